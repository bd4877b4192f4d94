#pragma once
// The one error type of the scanning library.

#include <string>
#include <utility>

#include "common/expected.h"

namespace velunor::scan {

class ScanError {
public:
  enum class Kind { Camera, Decode, NoBarcodes, Image };

  static ScanError camera(std::string text) { return {Kind::Camera, std::move(text)}; }
  static ScanError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static ScanError no_barcodes() { return {Kind::NoBarcodes, {}}; }
  static ScanError image(std::string text) { return {Kind::Image, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The carried text (empty for NoBarcodes).
  const std::string &detail() const noexcept { return detail_; }
  // The display text, e.g. "Decode error: model missing".
  std::string to_string() const;

  bool operator==(const ScanError &) const = default;

private:
  ScanError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T> using ScanResult = Expected<T, ScanError>;

} // namespace velunor::scan
