#pragma once
// The read-only product database: a SQLite file that maps a six-character national code to a
// product's trade name and presentation (table `prescriptions`, columns `national_code`,
// `trade_name`, `presentation`). It is opened once at start-up when the file exists and is
// then shared by every scan; lookups may run on many threads at once.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/connection_pool.h"
#include "common/expected.h"

namespace velunor {

// A product as the database knows it.
struct ProductInfo {
  std::string trade_name;
  std::string presentation; // empty when the column is NULL
  bool operator==(const ProductInfo &) const = default;
};

// The open database: a pool of read-only connections (common/connection_pool.h). Never changes
// after opening; share it through a shared_ptr.
class PrescriptionDb {
public:
  PrescriptionDb(std::filesystem::path path, PoolSettings settings);
  PrescriptionDb(const PrescriptionDb &) = delete;
  PrescriptionDb &operator=(const PrescriptionDb &) = delete;

  const std::filesystem::path &path() const noexcept { return path_; }
  ConnectionPool &pool() const noexcept { return *pool_; }

private:
  std::filesystem::path path_;
  std::unique_ptr<ConnectionPool> pool_;
};

// ~/.velunor/prescriptions.db (the home folder of home_dir()).
std::filesystem::path default_db_path();

// Opens the file read-only. The path is used as a file name only (never read as a URI) and no
// file is created, neither the database nor any beside it (common/readonly_vfs.h). A file that is
// no SQLite database fails here. The error is a description.
Expected<std::shared_ptr<const PrescriptionDb>, std::string>
open_prescription_db(const std::filesystem::path &path, PoolSettings settings = {});

// The product of a national code, or nothing when no row matches. A database error (also a
// trade name or presentation stored as a number or blob, or a wait for a free connection that
// times out) is logged at ERROR and gives nothing.
std::optional<ProductInfo> lookup_product(const PrescriptionDb &db, std::string_view national_code);

// The start-up step: no file at `path` gives nothing with an INFO line; otherwise the database
// is opened, with an INFO line on success and a WARN line on failure (then nothing).
std::shared_ptr<const PrescriptionDb> load_prescription_db(const std::filesystem::path &path);

} // namespace velunor
