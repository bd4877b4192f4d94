// Draws the sample pack pictures under samples/ and the SQL script of a matching product
// database:
//   make_sample_packs [output folder]      (default: the source tree's samples/)
// The pictures are made with the test helpers' own barcode rendering, so they can be made
// again at any time and always hold the codes named below.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/barcode_images.h"
#include "support/pack_picture.h"
#include "support/paths.h"
#include "support/sheet_fixture.h"

namespace vt = velunor::testing;

int main(int argc, char **argv) {
  try {
    const std::filesystem::path out =
        argc > 1 ? std::filesystem::path(argv[1]) : vt::source_dir() / "samples";
    std::filesystem::create_directories(out);

    // An EAN-13 of the national range: 847000 712345 and its check digit.
    const std::string ean = vt::national_ean13(712345);
    vt::write_png(out / "pack_ean13.png", vt::make_pack_picture(vt::render_ean13(ean)));

    // A GS1 Data Matrix with product code, expiry, batch and serial number.
    const std::string gs1 = vt::national_gs1(654321, "L2407A", "SN00012345");
    vt::write_png(out / "pack_datamatrix.png",
                  vt::make_pack_picture(vt::render_gs1_datamatrix(gs1, {.module = 8, .quiet = 4})));

    std::ofstream sql(out / "prescriptions.sql");
    sql << "-- A small product database for the sample pictures:\n"
           "--   sqlite3 ~/.velunor/prescriptions.db < samples/prescriptions.sql\n"
           "CREATE TABLE IF NOT EXISTS prescriptions (\n"
           "  national_code TEXT NOT NULL,\n"
           "  trade_name TEXT,\n"
           "  presentation TEXT\n"
           ");\n"
           "CREATE INDEX IF NOT EXISTS prescriptions_national_code ON prescriptions "
           "(national_code);\n"
           "INSERT INTO prescriptions (national_code, trade_name, presentation) VALUES\n"
           "  ('712345', 'Ibuprofeno Velunor 600 mg', '40 comprimidos recubiertos'),\n"
           "  ('654321', 'Paracetamol Velunor 1 g', '20 comprimidos');\n";
    if (!sql)
      throw std::runtime_error("cannot write prescriptions.sql");
    fmt::print("{}\n{}\n", ean, gs1);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make_sample_packs: %s\n", e.what());
    return 1;
  }
}
