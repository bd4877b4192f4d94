// Read quality of every decoding road on generated camera-like pictures: packs (one EAN-13 or
// GS1 Data Matrix each), round packs (an EAN-13 on the label of a bottle or tube) and whole
// sheets (28 codes), with blur, ink spread, perspective, noise, JPEG compression and 1 to 2
// pixels per module. Prints, per road, the codes read right, the wrong codes reported (any text
// that is not on the picture) and the time per picture.
//
//   build/bench/read_quality_bench [--packs 200] [--round 100] [--sheets 12] [--seed 1]
//                                  [--verbose] [--dump DIR]
//
// Roads: plain (decode_image on a pack, as the command line without --grid), round packs
// (decode_image on a round pack), fallback packs and fallback sheets (decode_with_positions, what
// --grid does without a model), boxes (decode_crop on each true box of a sheet, what --grid does
// with a model that finds every box). The round packs draw from their own random numbers, so
// the other roads' pictures do not depend on how many round packs there are.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scan/read/barcode_decoder.h"
#include "support/camera_like.h"
#include "support/pack_picture.h"
#include "support/sheet_fixture.h"

namespace {

namespace vt = velunor::testing;
using velunor::scan::BarcodeDecoder;
using velunor::scan::BarcodeResult;
using Clock = std::chrono::steady_clock;

struct Tally {
  const char *road;
  int pictures = 0;
  int codes = 0;
  int right = 0;
  int wrong = 0;
  int pictures_with_wrong = 0;
  double seconds = 0;
  std::vector<double> times = {};
};

struct Options {
  int packs = 200;
  int sheets = 12;
  int round = 100;
  unsigned seed = 1;
  bool verbose = false;
  std::string dump; // folder for the generated pictures
};

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return std::atoi(argv[++i]);
    };
    if (arg == "--packs")
      o.packs = next();
    else if (arg == "--sheets")
      o.sheets = next();
    else if (arg == "--round")
      o.round = next();
    else if (arg == "--seed")
      o.seed = static_cast<unsigned>(next());
    else if (arg == "--verbose")
      o.verbose = true;
    else if (arg == "--dump" && i + 1 < argc)
      o.dump = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--packs N] [--round N] [--sheets N] [--seed S] [--verbose] "
                   "[--dump DIR]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

std::string shown(const std::string &text) {
  std::string out;
  for (char c : text)
    out += c == '\x1d' ? std::string("<GS>") : std::string(1, c);
  return out;
}

// Scores one picture's reported texts against the texts on it.
void score(Tally &tally, const std::set<std::string> &truth,
           const std::vector<std::string> &reported, double seconds, const Options &options,
           int picture) {
  std::set<std::string> right;
  int wrong = 0;
  for (const std::string &text : reported) {
    if (text.empty())
      continue;
    if (truth.contains(text))
      right.insert(text);
    else {
      ++wrong;
      if (options.verbose)
        std::printf("  %s #%d: wrong %s\n", tally.road, picture, shown(text).c_str());
    }
  }
  tally.pictures += 1;
  tally.codes += static_cast<int>(truth.size());
  tally.right += static_cast<int>(right.size());
  tally.wrong += wrong;
  tally.pictures_with_wrong += wrong > 0;
  tally.seconds += seconds;
  tally.times.push_back(seconds);
}

template <class F> double timed(F &&work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  const Options options = parse(argc, argv);
  const BarcodeDecoder decoder;
  Tally plain{"plain"}, round_packs{"round packs"}, fallback_packs{"fallback packs"},
      fallback_sheets{"fallback sheets"}, boxes{"boxes"};

  std::mt19937 random(options.seed);
  for (int i = 0; i < options.packs; ++i) {
    const bool matrix = random() % 5 == 0;
    const uint32_t national = 600000 + random() % 400000;
    const std::string text =
        matrix ? vt::national_gs1(national, "LOTA", "SERIALB") : vt::national_ean13(national);
    const vt::CameraLook look = vt::random_pack_look(random);
    const vt::CameraPicture pack = vt::make_camera_pack(
        text, matrix ? vt::CodeKind::DataMatrix : vt::CodeKind::Ean13, look, random);
    const std::set<std::string> truth{text};
    if (!options.dump.empty())
      vt::write_png(options.dump + "/pack-" + std::to_string(i) + ".png", pack.image);

    std::vector<std::string> reported;
    double seconds = timed([&] {
      if (auto read = decoder.decode_image(pack.image))
        reported.push_back(*read);
    });
    score(plain, truth, reported, seconds, options, i);

    reported.clear();
    seconds = timed([&] {
      for (const BarcodeResult &r : decoder.decode_with_positions(pack.image))
        reported.push_back(r.text);
    });
    score(fallback_packs, truth, reported, seconds, options, i);
  }

  for (int i = 0; i < options.sheets; ++i) {
    const auto cells = vt::random_sheet_cells(random);
    const vt::CameraLook look = vt::random_sheet_look(random);
    const vt::CameraPicture sheet = vt::make_camera_sheet(cells, look, random);
    if (!options.dump.empty())
      vt::write_png(options.dump + "/sheet-" + std::to_string(i) + ".png", sheet.image);
    std::set<std::string> truth;
    for (const vt::CameraCode &code : sheet.codes)
      truth.insert(code.text);

    std::vector<std::string> reported;
    double seconds = timed([&] {
      for (const BarcodeResult &r : decoder.decode_with_positions(sheet.image))
        reported.push_back(r.text);
    });
    score(fallback_sheets, truth, reported, seconds, options, i);

    reported.clear();
    seconds = timed([&] {
      for (const vt::CameraCode &code : sheet.codes) {
        BarcodeResult box;
        box.position = code.box;
        reported.push_back(decoder.decode_crop(sheet.image, box).text);
      }
    });
    score(boxes, truth, reported, seconds, options, i);
  }

  std::mt19937 round_random(options.seed ^ 0x726f756eu);
  for (int i = 0; i < options.round; ++i) {
    const std::string text = vt::national_ean13(600000 + round_random() % 400000);
    const vt::CameraLook look = vt::random_round_look(round_random);
    const vt::RoundPack round = vt::random_round_pack(round_random);
    const vt::CameraPicture pack = vt::make_camera_round_pack(text, look, round, round_random);
    if (!options.dump.empty())
      vt::write_png(options.dump + "/round-" + std::to_string(i) + ".png", pack.image);

    std::vector<std::string> reported;
    const double seconds = timed([&] {
      if (auto read = decoder.decode_image(pack.image))
        reported.push_back(*read);
    });
    if (options.verbose)
      std::printf("  round packs #%d: %s, radius %.0f modules, %.0f degrees off the axis, module "
                  "%.2f px: %s\n",
                  i, round.along_axis ? "along the axis" : "around", round.radius, round.view,
                  look.module,
                  reported.empty()           ? "missed"
                  : reported.front() == text ? "right"
                                             : "wrong");
    score(round_packs, {text}, reported, seconds, options, i);
  }

  std::printf("%-16s %8s %8s %8s %8s %14s %12s %12s\n", "road", "pictures", "codes", "right",
              "wrong", "wrong pictures", "median ms", "mean ms");
  int codes = 0, right = 0;
  for (const Tally *t : {&plain, &round_packs, &fallback_packs, &fallback_sheets, &boxes}) {
    if (t->pictures == 0)
      continue;
    codes += t->codes;
    right += t->right;
    std::printf("%-16s %8d %8d %7.1f%% %8d %14d %12.1f %12.1f\n", t->road, t->pictures, t->codes,
                100.0 * t->right / t->codes, t->wrong, t->pictures_with_wrong,
                1000 * median(t->times), 1000 * t->seconds / t->pictures);
  }
  if (codes > 0)
    std::printf("pooled read rate %.1f%% of %d codes\n", 100.0 * right / codes, codes);
  return 0;
}
