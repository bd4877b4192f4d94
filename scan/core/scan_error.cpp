/*
 * Builds an error's display text: the kind picks the wording, and the carried detail follows
 * except when no barcodes were found.
 */
#include "scan/core/scan_error.h"

namespace velunor::scan {

std::string ScanError::to_string() const {
  switch (kind_) {
  case Kind::Camera:
    return "Camera error: " + detail_;
  case Kind::Decode:
    return "Decode error: " + detail_;
  case Kind::NoBarcodes:
    return "No barcodes found in image";
  case Kind::Image:
    return "Image processing error: " + detail_;
  }
  return detail_;
}

} // namespace velunor::scan
