// The product database: opening it and looking products up, on a database of the size a
// pharmacy's would be (50 000 products, indexed) read through a table and through a view that
// adapts another program's table. Every opening reads the schema and prepares the look-up within
// its deadline, on a thread of its own; each look-up runs under its deadline.
//
//   cmake --build build --target lookup_bench
//   ./build/bench/lookup_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <string>

#include "common/prescription_db.h"
#include "support/paths.h"
#include "support/sqlite_fixture.h"

namespace {

using velunor::lookup_product;
using velunor::open_prescription_db;
namespace vt = velunor::testing;

constexpr int kProducts = 50000;

// 50 000 products, their codes 600000 to 649999.
std::string products(const std::string &table) {
  return "CREATE TABLE " + table +
         " (national_code TEXT, trade_name TEXT, presentation TEXT); WITH RECURSIVE n(i) AS "
         "(SELECT 600000 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(600000 + kProducts - 1) + ") INSERT INTO " + table +
         " SELECT CAST(i AS TEXT), 'Product ' || i, '20 comprimidos' FROM n; CREATE INDEX " +
         table + "_code ON " + table + " (national_code);";
}

const std::string kTable = products("prescriptions");
const std::string kView = products("vendor") +
                          "CREATE VIEW prescriptions AS SELECT national_code, trade_name, "
                          "presentation FROM vendor;";

struct Database {
  vt::TempDir dir;
  std::filesystem::path path = dir.path() / "prescriptions.db";
  explicit Database(const std::string &sql) { vt::write_sqlite_db(path, sql); }
};

void open_database(benchmark::State &state, const std::string &sql) {
  const Database db(sql);
  for (auto _ : state) {
    auto opened = open_prescription_db(db.path);
    if (!opened)
      state.SkipWithError(opened.error().c_str());
    benchmark::DoNotOptimize(opened);
  }
}

void look_up(benchmark::State &state, const std::string &sql) {
  const Database db(sql);
  auto opened = open_prescription_db(db.path);
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  int code = 600000;
  for (auto _ : state) {
    auto product = lookup_product(**opened, std::to_string(code));
    if (!product)
      state.SkipWithError("not found");
    benchmark::DoNotOptimize(product);
    code = code + 7919 < 600000 + kProducts ? code + 7919 : code + 7919 - kProducts;
  }
}

void OpenTable(benchmark::State &state) { open_database(state, kTable); }
void OpenView(benchmark::State &state) { open_database(state, kView); }
void LookUpTable(benchmark::State &state) { look_up(state, kTable); }
void LookUpView(benchmark::State &state) { look_up(state, kView); }

} // namespace

BENCHMARK(OpenTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenView)->Unit(benchmark::kMicrosecond);
BENCHMARK(LookUpTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(LookUpView)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
