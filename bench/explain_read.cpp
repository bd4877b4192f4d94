// Why a picture gives the text it gives on the plain road (the command line without --grid):
// every strategy and turn in the road's order, each read either reader makes there, where the
// code was found, and what each witness of the read check said, with the verdict.
//
//   build/bench/explain_read [--all] [--draw PREFIX] PICTURE
//
// The road stops at its first confirmed read, as the program does; --all goes on through every
// strategy. --draw writes each checked read's view with the code's place drawn on it to
// PREFIX-N.png. The program itself logs none of this.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/cli/image_file.h"
#include "scan/check/ean13_symbol.h"
#include "scan/check/read_check.h"
#include "scan/core/image_ops.h"
#include "scan/read/box_geometry.h"
#include "scan/read/decoder.h"
#include "scan/read/reader_backend.h"
#include "scan/read/witness_readers.h"
#include "scan/read/zbar_reader.h"
#include "scan/read/zxing_reader.h"

namespace {

using namespace velunor::scan;

// Abstains leaves the switch for the last return, which also gives a value outside the enumerators
// a text. With no default label, the compiler can warn when a new enumerator is not handled.
const char *said(Opinion o) {
  switch (o) {
  case Opinion::Agrees:
    return "agrees";
  case Opinion::Contradicts:
    return "contradicts";
  case Opinion::Abstains:
    break;
  }
  return "abstains";
}

// The corners are in pixels of the view that was read, which may be turned or enlarged, so they
// need not match the picture file.
void print_place(const SymbolQuad &q) {
  std::printf("    place: (%.0f,%.0f) (%.0f,%.0f) (%.0f,%.0f) (%.0f,%.0f)\n", q[0].x, q[0].y,
              q[1].x, q[1].y, q[2].x, q[2].y, q[3].x, q[3].y);
}

// Empty means no drawing; main sets it before the first read.
std::string draw_prefix;
// Counts over the whole run, not per strategy, so that no file of one run overwrites another.
int drawn = 0;

// The view a read was made on, with the code's place and its bands' lines drawn.
void draw(const GrayImage &view, const SymbolQuad &q) {
  if (draw_prefix.empty())
    return;
  // The Mat borrows the view's pixels without a copy and takes the rows as lying back to back. The
  // const_cast is only for the constructor's signature: cvtColor reads from it, and the lines are
  // drawn on the separate colour copy.
  cv::Mat grey(static_cast<int>(view.height), static_cast<int>(view.width), CV_8UC1,
               const_cast<uint8_t *>(view.pixels.data()));
  cv::Mat out;
  cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
  const auto at = [](PointF p) { return cv::Point(static_cast<int>(p.x), static_cast<int>(p.y)); };
  // Eight lines, at 0.15, 0.25 and so on to 0.85 of the way from the edge q[0]-q[1] to the edge
  // q[3]-q[2]. The limit is 0.86 because adding 0.1f repeatedly may land slightly above 0.85.
  for (float v = 0.15f; v <= 0.86f; v += 0.1f)
    cv::line(out, at(q[0] + (q[3] - q[0]) * v), at(q[1] + (q[2] - q[1]) * v), {0, 200, 255}, 1);
  // The modulo closes the outline from q[3] back to q[0]. Colours are in BGR order: the edge
  // q[0]-q[1] is green and the other three blue, which shows how the place is turned.
  for (size_t i = 0; i < 4; ++i)
    cv::line(out, at(q[i]), at(q[(i + 1) % 4]),
             i == 0 ? cv::Scalar(0, 255, 0) : cv::Scalar(255, 0, 0), 1);
  const std::string file = draw_prefix + "-" + std::to_string(++drawn) + ".png";
  cv::imwrite(file, out);
  std::printf("    drawn: %s\n", file.c_str());
}

void print_trace(const GrayImage &view, const CheckTrace &t) {
  print_place(t.place);
  draw(view, t.place);
  std::printf("    other reader as it is: %s\n", said(t.other_reader));
  // The bar fit is optional. When it is missing, a line is printed only if the other reader
  // abstained too.
  if (t.bars) {
    const BarFit &b = *t.bars;
    std::printf("    bars: %s", said(t.bar_opinion));
    // Both margins are optional and must be tested before they are dereferenced. Each of the three
    // branches leaves its bracket open; the rival and the band counts follow, and the last printf
    // closes it.
    if (b.fitted && b.digit_margin && b.pair_margin)
      std::printf(" (explained %.3f, digit margin %.1f at digit %d, pair margin %.1f at digits %d "
                  "and %d",
                  b.explained, *b.digit_margin, b.weakest_digit, *b.pair_margin, b.weakest_pair,
                  b.weakest_pair + 1);
    else if (b.fitted)
      std::printf(" (explained %.3f", b.explained);
    else
      std::printf(" (no place for the pattern");
    if (!b.rival.empty())
      std::printf(", rival %s margin %+.3f", b.rival.c_str(), b.margin);
    std::printf(", bands decoding the read %d, another text %d)\n", b.bands_read, b.bands_other);
  } else if (t.other_reader == Opinion::Abstains) {
    std::printf("    bars: abstains (no profile: too small, or off the picture)\n");
  }
  std::printf("    straightened: %s, cores: %s, enlarged: %s\n", said(t.straightened),
              said(t.cores), said(t.enlarged));
  // Only Agrees confirms: a check that merely abstains refuses the read just as a contradiction
  // does.
  std::printf("    verdict: %s\n", t.verdict == Opinion::Agrees ? "CONFIRMED" : "refused");
}

// The plain road's readers, each EAN-13 read checked as the program checks it and told.
class ExplainingReaders final : public ReaderBackend {
public:
  // The callback from told prints and judges a read while the reader is still at work, so the
  // trace appears ahead of the result returned here.
  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &hints) const override {
    if (auto read = zxing_read(grey, hints, told("single read")))
      return read->text;
    return std::nullopt;
  }
  std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                          PyramidStart start) const override {
    if (auto read = zxing_read_pyramid(grey, hints, told("pyramid read"), start))
      return read->text;
    return std::nullopt;
  }
  std::vector<std::string> read_ean13(const GrayImage &grey) const override {
    std::vector<std::string> out;
    // Every symbol is printed, but only those whose check agrees are returned.
    for (ZbarSymbol &symbol : zbar_scan_ean13(grey)) {
      std::vector<PointF> points;
      for (const ReaderPoint &p : symbol.points)
        points.push_back(to_point(p));
      std::printf("  second reader: %s, %zu points:", symbol.data.c_str(), points.size());
      for (const PointF &p : points)
        std::printf(" (%.0f,%.0f)", p.x, p.y);
      std::printf("\n");
      // Without points there is no place to check, and check_ean13 is meant for EAN-13 texts only;
      // such symbols are told but not returned.
      if (points.empty() || !is_ean13_text(symbol.data))
        continue;
      const CheckTrace t =
          check_ean13(grey, symbol.data, EanReader::Second,
                      place_of_read(grey, EanReader::Second, points), platform_witness_readers());
      print_trace(grey, t);
      if (t.verdict == Opinion::Agrees)
        out.push_back(symbol.data);
    }
    return out;
  }

private:
  // The lambda keeps the bare pointer, so how must outlive it; the callers pass string literals.
  static AcceptRead told(const char *how) {
    return [how](const GrayImage &picture, const ZxingRead &read) {
      std::printf("  multi-format %s: %s (%s) from (%d,%d) to (%d,%d)\n", how, read.text.c_str(),
                  read.format == BarcodeFormat::Ean13 ? "EAN-13" : "not a product code",
                  read.points[0].x, read.points[0].y, read.points[1].x, read.points[1].y);
      // Other formats are accepted unchecked, since the check knows only EAN-13. They can
      // therefore end the road without a verdict line.
      if (read.format != BarcodeFormat::Ean13)
        return true;
      // The reader gives two points here, not four corners; place_of_read works out the quad from
      // them and the picture.
      const std::array<PointF, 2> line = {to_point(read.points[0]), to_point(read.points[1])};
      const CheckTrace t = check_ean13(picture, read.text, EanReader::MultiFormat,
                                       place_of_read(picture, EanReader::MultiFormat, line),
                                       platform_witness_readers());
      print_trace(picture, t);
      return t.verdict == Opinion::Agrees;
    };
  }
};

// Quarter counts steps of 90 degrees, and anything but 0, 1 or 2 gives 270. The result is a
// picture of its own even for 0, so the caller's image stays as it was for the next turn.
RgbImage turned(const RgbImage &image, int quarter) {
  return quarter == 0   ? image
         : quarter == 1 ? rotate90(image)
         : quarter == 2 ? rotate180(image)
                        : rotate270(image);
}

} // namespace

int main(int argc, char **argv) {
  bool all = false;
  const char *path = nullptr;
  // A second picture name clears path and ends the loop, so it leads to the same usage message as
  // no name at all.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0)
      all = true;
    else if (std::strcmp(argv[i], "--draw") == 0 && i + 1 < argc)
      draw_prefix = argv[++i];
    else if (!path)
      path = argv[i];
    else
      path = nullptr, i = argc;
  }
  if (!path) {
    std::fprintf(stderr, "usage: %s [--all] [--draw PREFIX] PICTURE\n", argv[0]);
    // Exit status 2 is for a wrong command line and 1 for a picture that does not load; a picture
    // without a readable code still ends with 0.
    return 2;
  }
  const auto image = velunor::app::read_image_file(path);
  if (!image) {
    std::fprintf(stderr, "%s: %s\n", path, image.error().message.c_str());
    return 1;
  }
  const BarcodeDecoder decoder;
  const ExplainingReaders readers;
  std::printf("%s: %u × %u\n", path, image->width, image->height);
  using Strategy = std::optional<std::string> (*)(const ExplainingReaders &, const BarcodeDecoder &,
                                                  const RgbImage &);
  // The order of this list is the order of the trace. The lambdas capture nothing, so they convert
  // to the plain function pointer type and share one signature, even where the decoder is not
  // needed.
  const std::vector<std::pair<const char *, Strategy>> strategies = {
      {"grey (multi-format reader)", [](const ExplainingReaders &r, const BarcodeDecoder &d,
                                        const RgbImage &p) { return decode_luma(r, d, p); }},
      {"grey (second reader)", [](const ExplainingReaders &r, const BarcodeDecoder &,
                                  const RgbImage &p) { return decode_ean13(r, p); }},
      {"red, green, blue (multi-format reader)",
       [](const ExplainingReaders &r, const BarcodeDecoder &d, const RgbImage &p) {
         return decode_channels(r, d, p);
       }}};
  // Makes up to twelve attempts, three strategies by four turns. With turn_first false, the first
  // strategy sees 0, 90, 180 and 270 degrees before the second starts; with it true, all three
  // strategies see 0 degrees before the picture turns to 90. Returning true tells main to stop.
  const auto run = [&](const RgbImage &picture, const char *which, bool turn_first) {
    // The road tries each strategy on every turn of the picture; on the enlarged copy every
    // strategy on each turn.
    for (int outer = 0; outer < (turn_first ? 4 : 3); ++outer)
      for (int inner = 0; inner < (turn_first ? 3 : 4); ++inner) {
        // The loops swap roles with turn_first, so the turn and the strategy are picked from
        // whichever counter holds them; their limits of 4 and 3 swap along with them.
        const int quarter = turn_first ? outer : inner;
        const auto &[name, strategy] = strategies[static_cast<size_t>(turn_first ? inner : outer)];
        std::printf("%s, %s, turned %d°:\n", which, name, 90 * quarter);
        if (auto text = strategy(readers, decoder, turned(picture, quarter))) {
          std::printf("=> %s\n", text->c_str());
          if (!all)
            return true;
        }
      }
    return false;
  };
  if (run(*image, "picture", false))
    return 0;
  // An enlargement of 0 means that this size gets no enlarged copy. It is tested first, so the
  // copy is made only where it applies.
  if (copy_enlargement(image->width, image->height) != 0 &&
      run(enlarge_with_border(*image), "enlarged copy", true))
    return 0;
  std::printf("=> nothing confirmed\n");
  return 0;
}
