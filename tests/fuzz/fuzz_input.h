#pragma once
// Shared by the fuzz harnesses: reading typed values from the fuzzer's bytes, and the check that
// stops the run on a broken promise (a crash the fuzzer reports and keeps as a reproducer).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace velunor::fuzz {

// Hands out the input's bytes front to back; once they are used up every value reads as zero.
class FuzzInput {
public:
  FuzzInput(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  template <class T> T take() {
    T value{};
    const std::size_t n = sizeof(T) < size_ ? sizeof(T) : size_;
    std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }
  // A value in [0, bound) (0 when bound is 0).
  uint32_t below(uint32_t bound) { return bound == 0 ? 0 : take<uint32_t>() % bound; }
  bool empty() const { return size_ == 0; }

private:
  const uint8_t *data_;
  std::size_t size_;
};

// Checks a promise of the code under test; a broken one aborts with its text.
inline void require(bool holds, const char *promise) {
  if (!holds) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
  }
}

} // namespace velunor::fuzz
