/*
 * Reduces a scanned code to its national code before the lookup, so text without one never reaches
 * the database.
 */
#include "app/gui/scan_context.h"

#include "model/domain/drug.h"

namespace velunor::app {

std::optional<ProductInfo> lookup_medicine(const PrescriptionDb &db, std::string_view code) {
  const auto national_code = domain::extract_national_code(code);
  if (!national_code)
    return std::nullopt;
  return lookup_product(db, *national_code);
}

} // namespace velunor::app
