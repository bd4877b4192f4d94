/*
 * Holds either a result or an error and lets a function return both through implicit conversion: a
 * plain value becomes success, and the wrapper made by unexpected() becomes failure. The general
 * form keeps the two in a variant, and the void form keeps only an optional error. Callers test
 * the result before reading either side.
 */
#pragma once
// A small value-or-error result, shaped like C++23's std::expected so call sites read the same
// and can switch to the standard type when the toolchain allows it.

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace velunor {

template <class E> class Unexpected {
public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E &error() const & { return error_; }
  E &&error() && { return std::move(error_); }

private:
  E error_;
};

// Decay turns a string literal into `const char *`, which the converting constructor of Expected
// can then turn into a std::string error.
template <class E> Unexpected<std::decay_t<E>> unexpected(E &&error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <class T, class E> class [[nodiscard]] Expected {
public:
  Expected()
    requires std::is_default_constructible_v<T>
      : storage_(std::in_place_index<0>) {}
  // Building by index rather than by type keeps value and error apart even when T and E are the
  // same type.
  Expected(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires std::is_constructible_v<E, U>
  Expected(Unexpected<U> error) : storage_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const noexcept { return storage_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Reading the side that is not held throws std::bad_variant_access, here and in error().
  T &value() & { return std::get<0>(storage_); }
  const T &value() const & { return std::get<0>(storage_); }
  T &&value() && { return std::get<0>(std::move(storage_)); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T &&operator*() && { return std::move(*this).value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

  E &error() & { return std::get<1>(storage_); }
  const E &error() const & { return std::get<1>(storage_); }
  E &&error() && { return std::get<1>(std::move(storage_)); }

  // Copies the held value, so T must be copyable.
  template <class U> T value_or(U &&fallback) const & {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

private:
  std::variant<T, E> storage_;
};

// Success without a value.
template <class E> class [[nodiscard]] Expected<void, E> {
public:
  Expected() = default;
  template <class U>
    requires std::is_constructible_v<E, U>
  Expected(Unexpected<U> error) : error_(std::in_place, std::move(error).error()) {}

  // The sense is reversed here: an empty optional is success, which is why a default-constructed
  // result succeeds.
  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  // Unlike the general form, this has no check: calling it on a success is undefined behaviour.
  E &error() & { return *error_; }
  const E &error() const & { return *error_; }

private:
  std::optional<E> error_;
};

} // namespace velunor
