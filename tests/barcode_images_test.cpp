// The test pictures themselves: right sizes, right check digits, and readable by a reader.
#include <gtest/gtest.h>

#include <ZXing/ReadBarcode.h>

#include <stdexcept>

#include "support/barcode_images.h"

namespace velunor::testing {
namespace {

// Draws each kind of code and reads it back with ZXing, so that a renderer is checked against an
// independent reader, while sizes, quiet zones and rotations are checked on single pixels. The
// reading helper turns an invalid result into an empty string, so a failed read shows up as a text
// mismatch.
std::string read_with_zxing(const scan::RgbImage &image) {
  ZXing::ImageView view(image.pixels.data(), static_cast<int>(image.width),
                        static_cast<int>(image.height), ZXing::ImageFormat::RGB);
  auto result = ZXing::ReadBarcode(view, ZXing::DecodeHints().setTryHarder(true));
  return result.isValid() ? result.text() : std::string();
}

TEST(BarcodeImages, Ean13CheckDigit) {
  // Weights 1 and 3 alternate from the left: the sum is 89, and 1 brings it to 90.
  EXPECT_EQ(ean13_check_digit("400638133393"), '1');
  EXPECT_EQ(ean13_with_check("841234567890"), "8412345678905");
  // A sum that is already a multiple of ten must give 0, not 10.
  EXPECT_EQ(ean13_check_digit("000000000000"), '0');
  EXPECT_THROW(ean13_check_digit("12345"), std::invalid_argument);
  EXPECT_THROW(render_ean13("8412345678900"), std::invalid_argument); // wrong check digit
}

TEST(BarcodeImages, Ean13HasModuleScaleAndQuietZone) {
  const auto image = render_ean13("8412345678905", {.module = 2, .quiet = 10, .height = 40});
  // 95 modules plus 10 quiet modules on each side.
  EXPECT_EQ(image.width, (95u + 20u) * 2u);
  EXPECT_EQ(image.pixel(0, 0)[0], 255);
  // Ten quiet modules of two pixels fill columns 0 to 19, so column 19 is the last white one.
  EXPECT_EQ(image.pixel(19, image.height / 2)[0], 255);
  EXPECT_EQ(image.pixel(20, image.height / 2)[0], 0); // first guard bar
  EXPECT_EQ(read_with_zxing(image), "8412345678905");
}

TEST(BarcodeImages, Gs1DataMatrixBothForms) {
  const std::string bracketed = "[01]08412345678905[17]261231[10]AB12[21]XYZ";
  const std::string scanned = gs1_scanned_form(bracketed);
  // The literal is split after \x1d because a hex escape would otherwise swallow the digits 21
  // that follow.
  EXPECT_EQ(scanned, "010841234567890517261231"
                     "10AB12\x1d"
                     "21XYZ");
  EXPECT_EQ(read_with_zxing(render_gs1_datamatrix(bracketed)), scanned);
  EXPECT_EQ(read_with_zxing(render_gs1_datamatrix(scanned)), scanned);
  EXPECT_THROW(render_gs1_datamatrix("XX12"), std::invalid_argument);
}

TEST(BarcodeImages, Code128) { EXPECT_EQ(read_with_zxing(render_code128("QZ123456")), "QZ123456"); }

TEST(BarcodeImages, PlaceRotateInvert) {
  scan::RgbImage code(3, 2, 0);
  code.pixel(2, 0)[1] = 7;
  auto canvas = blank_canvas(5, 4);
  // Code row 1 lands on canvas row 0, and code column 2 would fall at x = 5, past the edge.
  place(canvas, code, 3, -1); // partly outside
  EXPECT_EQ(canvas.pixel(3, 0)[0], 0);
  EXPECT_EQ(canvas.pixel(4, 0)[0], 0);
  EXPECT_EQ(canvas.pixel(2, 0)[0], 255);
  EXPECT_EQ(canvas.pixel(3, 1)[0], 255);

  const auto r90 = rotated(code, 90);
  ASSERT_EQ(r90.width, 2u);
  ASSERT_EQ(r90.height, 3u);
  EXPECT_EQ(r90.pixel(1, 2)[1], 7); // top-right corner goes to bottom-right
  EXPECT_EQ(rotated(code, 270).pixel(0, 0)[1], 7);
  EXPECT_EQ(rotated(code, 180).pixel(0, 1)[1], 7);
  EXPECT_THROW(rotated(code, 45), std::invalid_argument);
  EXPECT_EQ(inverted(code).pixel(2, 0)[1], 248);
}

} // namespace
} // namespace velunor::testing
