// Whether the read check can confirm a wrong product code, and what the bars say of right ones.
// Two studies:
//
//   build/bench/bar_fit_study photos < LIST   LIST: one picture a line, "PATH TEXT[,TEXT...]"
//   build/bench/bar_fit_study sweep [--per-cell N] [--seed S] [--verbose]
//
// photos: every EAN-13 read that either reader makes, unchecked, in every view of each picture
// (quarter turn and grey, bar cores, channel, enlarged copy), checked as the plain road checks it:
// one line per distinct read with the bars' figures and the verdict; then, under each right
// read, ten near-miss texts checked at its place ("CONFIRMED" where one would be). NONEAR=1 leaves
// the near misses out.
//
// sweep: drawn camera-like codes at 1, 1.5, 2 and 3 pixels per module, blur σ from 0.5 to 2
// pixels, ink spread up to ±30 % of a module, sensor noise and JPEG compression; on each, the
// true text and 25 near misses (the nine other first digits, and one or two digits changed, the
// check digit made right each time) are checked as the read of either reader at the code's
// place. Prints per cell of module size and blur the true reads confirmed and the near misses
// confirmed (by which witness), and the highest digit margin the bars gave a near miss; the bars'
// opinion is also taken alone, whatever the other witnesses said. --verbose lists every near
// miss confirmed or agreed by the bars; --dump writes every check's figures as CSV.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>

#include "app/cli/image_file.h"
#include "scan/check/bar_judgement.h"
#include "scan/check/code_place.h"
#include "scan/check/ean13_symbol.h"
#include "scan/check/read_check.h"
#include "scan/check/symbol_quad.h"
#include "scan/core/image_ops.h"
#include "scan/read/box_geometry.h"
#include "scan/read/decoder.h"
#include "scan/read/witness_readers.h"
#include "scan/read/zbar_reader.h"
#include "scan/read/zxing_reader.h"
#include "support/barcode_images.h"
#include "support/camera_like.h"
#include "support/pack_picture.h"

namespace {

using namespace velunor::scan;
namespace vt = velunor::testing;

// Takes the text by value and overwrites index 12 with the check digit of the first twelve digits,
// so it needs at least 13 characters. For example, 2234567890128 becomes 2234567890127.
std::string with_check_digit(std::string text) {
  text[12] = static_cast<char>('0' + velunor::gtin_check_digit(text.substr(0, 12)));
  return text;
}

// A valid text one or two digits (first digit included) away from `text`.
std::string near_miss(const std::string &text, std::mt19937 &rng) {
  // Positions stop at 11, so the check digit itself is never drawn; it only follows from the
  // others. `two` is a coin toss for a second change.
  std::uniform_int_distribution<int> pos(0, 11), dig(0, 9), two(0, 1);
  for (;;) {
    std::string out = text;
    out[static_cast<size_t>(pos(rng))] = static_cast<char>('0' + dig(rng));
    if (two(rng))
      out[static_cast<size_t>(pos(rng))] = static_cast<char>('0' + dig(rng));
    out = with_check_digit(out);
    // A draw can pick the digit already there, or the second change can undo the first. Such a
    // round gives back the original text and is drawn again.
    if (out != text)
      return out;
  }
}

// The near misses of the sweep: the nine other first digits (another parity pattern of the left
// half), then one or two digits changed, each with its check digit made right.
std::vector<std::string> near_misses(const std::string &text, size_t count, std::mt19937 &rng) {
  // The first-digit changes come in regardless of `count`, so a count below nine still gives nine
  // texts.
  std::vector<std::string> out;
  for (char first = '0'; first <= '9'; ++first)
    if (first != text[0]) {
      std::string t = text;
      t[0] = first;
      out.push_back(with_check_digit(t));
    }
  // A random draw may repeat a text already listed, including one of the first-digit changes, so
  // duplicates are dropped and drawn again. The loop needs `count` to stay below the number of
  // distinct near misses; single-digit changes alone give 12 × 9 = 108.
  while (out.size() < count) {
    std::string t = near_miss(text, rng);
    if (std::find(out.begin(), out.end(), t) == out.end())
      out.push_back(std::move(t));
  }
  return out;
}

// Names the first agreeing witness in this order, even when several agree. It does not look at the
// verdict: a trace in which none of the tested witnesses agrees falls through to "enlarged", so
// callers ask only after the verdict is Agrees.
const char *witness_of(const CheckTrace &t) {
  if (t.other_reader == Opinion::Agrees)
    return "other reader";
  // A positive digit margin credits the digits; with no margin, or one of zero or less, the
  // agreement is put down to the bands.
  if (t.bar_opinion == Opinion::Agrees)
    return t.bars && t.bars->digit_margin && *t.bars->digit_margin > 0 ? "bars (digits)"
                                                                       : "bars (bands)";
  if (t.straightened == Opinion::Agrees)
    return "straightened";
  if (t.cores == Opinion::Agrees)
    return "cores";
  return "enlarged";
}

// Whether the check heard the bars' whole opinion: where the other reader agreed, it asked them
// only whether they contradict, and the bars alone are fitted again here.
bool whole_opinion(const CheckTrace &t) {
  // Also false when the trace holds no bars at all, so a caller that needs figures fits the bars
  // again in both cases.
  return t.bars.has_value() && t.other_reader != Opinion::Agrees;
}

// ---- photos ------------------------------------------------------------------------------------

struct Read {
  // One distinct read in photos(). `reader` is the short tag for printing, while `who` tells the
  // check which reader made the read and so which one is the other.
  std::string reader, view, text;
  EanReader who;
  SymbolQuad place;
  // Borrowed from the list of views in photos(), which must outlive the read and must not grow
  // once reads point into it.
  const GrayImage *picture;
};

// Appends printf-style text to `out`.
template <class... Args> void add(std::string &out, const char *format, Args... args) {
  // One call adds at most 511 characters, as snprintf cuts the rest, so a long line is built from
  // several calls. Strings must be passed as C strings.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, args...);
  out += buffer;
}

// One check's line: the bars' figures (fitted here when the check did not get to them) and the
// verdict. Gives the bars' figures.
std::optional<BarFit> print_check(std::string &out, const std::string &lead,
                                  const GrayImage &picture, const std::string &text,
                                  const CheckTrace &t, double ms) {
  // The bars are fitted again at the place recorded in the trace, so the figures belong to the
  // same spot that the check judged.
  const std::optional<BarFit> bars =
      whole_opinion(t) ? t.bars : fit_ean13_bars(picture, t.place, text);
  add(out, "%s %s", lead.c_str(), text.c_str());
  // A figure that was not measured is left out of the line, so a missing entry differs from a
  // measured zero. The number after @ is the weakest digit or pair.
  if (bars && bars->fitted)
    add(out, " expl=%.3f", bars->explained);
  if (bars && bars->digit_margin)
    add(out, " digits=%.1f@%d", *bars->digit_margin, bars->weakest_digit);
  if (bars && bars->pair_margin)
    add(out, " pairs=%.1f@%d", *bars->pair_margin, bars->weakest_pair);
  if (bars && !bars->rival.empty())
    add(out, " rival=%s margin=%.3f", bars->rival.c_str(), bars->margin);
  if (bars)
    add(out, " bands=%d/%d", bars->bands_read, bars->bands_other);
  // Judged from the figures rather than taken from the trace, whose opinion may be the partial one
  // heard after the other reader agreed. No figures count as abstaining.
  const Opinion said = bars ? judge_bars(*bars) : Opinion::Abstains;
  // The other reader's opinion is printed as its enum number. The temporary string behind the last
  // argument lives until the whole call ends, so its pointer stays valid while the text is
  // formatted.
  add(out, " other=%d bars=%s %s", static_cast<int>(t.other_reader),
      said == Opinion::Agrees        ? "AGREE"
      : said == Opinion::Contradicts ? "contradict"
                                     : "abstain",
      t.verdict == Opinion::Agrees ? (std::string("CONFIRMED by ") + witness_of(t)).c_str()
                                   : "refused");
  // A negative time means the check was not timed, as for the near misses.
  if (ms >= 0)
    add(out, " %.0fms", ms);
  out += "\n";
  return bars;
}

// Absent figures count as no agreement, so the tallies can take a check without bars.
bool agree(const std::optional<BarFit> &bars) {
  return bars && judge_bars(*bars) == Opinion::Agrees;
}

// Reads the whole list first, then works on the pictures in parallel. The tasks share only the
// counters; the text goes into one slot per picture.
int photos() {
  std::vector<std::string> lines;
  for (std::string line; std::getline(std::cin, line);)
    lines.push_back(line);
  // Each task writes only its own slot, so no lock is needed and the output keeps the order of the
  // list, whichever picture finishes first.
  std::vector<std::string> outputs(lines.size());
  std::atomic<int> misreads = 0, misreads_confirmed = 0, misreads_bars = 0, near = 0,
                   near_confirmed = 0, near_bars = 0, near_bands = 0, misread_bands = 0;
  tbb::parallel_for(size_t{0}, lines.size(), [&](size_t index) {
    std::string &out = outputs[index];
    // Seeded from the line's index, so the near misses do not depend on which thread takes the
    // picture or when.
    std::mt19937 rng(7 + static_cast<unsigned>(index));
    std::istringstream in(lines[index]);
    // Both fields end at white space, so a path cannot contain a blank. A line without texts
    // leaves the truth empty, and every read of that picture then counts as wrong.
    std::string path, truths;
    in >> path >> truths;
    std::set<std::string> truth;
    std::stringstream ts(truths);
    for (std::string t; std::getline(ts, t, ',');)
      truth.insert(t);
    auto image = velunor::app::read_image_file(path);
    // An unreadable picture gets a line of its own and adds nothing to the counters.
    if (!image) {
      add(out, "%s cannot be read\n", path.c_str());
      return;
    }
    std::vector<std::pair<std::string, GrayImage>> views;
    const RgbImage &rgb = *image;
    // The enlarged copy is made only where copy_enlargement gives a factor. Such a picture has
    // seven views per turn, 28 in all; another has five per turn, 20 in all.
    const bool small = copy_enlargement(rgb.width, rgb.height) != 0;
    const RgbImage big = small ? enlarge_with_border(rgb) : RgbImage{};
    for (int q = 0; q < 4; ++q) {
      const auto turn = [q](const RgbImage &p) {
        return q == 0 ? p : q == 1 ? rotate90(p) : q == 2 ? rotate180(p) : rotate270(p);
      };
      const RgbImage turned = turn(rgb);
      // The turn must stay the first two characters of a view's name, because the key of the
      // distinct reads is cut from there.
      const std::string t = "q" + std::to_string(q);
      views.push_back({t + ".luma", to_luma(turned)});
      views.push_back({t + ".cores", bar_cores(to_luma(turned))});
      for (uint32_t c = 0; c < 3; ++c)
        views.push_back({t + ".ch" + std::to_string(c), extract_channel(turned, c)});
      if (small) {
        const RgbImage bt = turn(big);
        views.push_back({t + ".big", to_luma(bt)});
        views.push_back({t + ".bigcores", bar_cores(to_luma(bt))});
      }
    }
    // The same text from the same reader is kept once per turn, from the earliest view that gave
    // it. The views are complete by now, so the picture addresses stored in the reads stay valid.
    std::map<std::string, Read> distinct; // reader|text|turn -> first read
    for (const auto &[name, grey] : views) {
      ReaderHints hints = build_hints(BarcodeFormat::Ean13);
      // The two multi-format reads carry separate tags, so a text found by both gives two entries
      // and two lines. Both are given to the check as the same reader.
      for (const auto &[tag, read] : {std::pair{"zx", zxing_read(grey, hints)},
                                      std::pair{"zp", zxing_read_pyramid(grey, hints)}})
        if (read && is_ean13_text(read->text)) {
          const std::array<PointF, 2> scan = {to_point(read->points[0]), to_point(read->points[1])};
          // try_emplace leaves an existing entry alone, so the first view wins. Its arguments are
          // still evaluated, so the place is worked out even for a repeat.
          distinct.try_emplace(std::string(tag) + "|" + read->text + "|" + name.substr(0, 2),
                               Read{tag, name, read->text, EanReader::MultiFormat,
                                    place_of_read(grey, EanReader::MultiFormat, scan), &grey});
        }
      for (auto &s : zbar_scan_ean13(grey)) {
        std::vector<PointF> pts;
        for (auto p : s.points)
          pts.push_back(to_point(p));
        // Without points there is no place to check at, so the symbol is skipped, as is any text
        // that is not a valid EAN-13.
        if (pts.empty() || !is_ean13_text(s.data))
          continue;
        distinct.try_emplace("zb|" + s.data + "|" + name.substr(0, 2),
                             Read{"zb", name, s.data, EanReader::Second,
                                  place_of_read(grey, EanReader::Second, pts), &grey});
      }
    }
    // The map orders reads by tag, then text, then turn, so the lines of one text from one reader
    // stand together.
    for (const auto &[key, read] : distinct) {
      // The clock covers the check alone; a second fit of the bars in print_check is not counted.
      const auto t0 = std::chrono::steady_clock::now();
      const CheckTrace t =
          check_ean13(*read.picture, read.text, read.who, read.place, platform_witness_readers());
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // Right means equal to one of the texts listed for the picture, so a picture may show
      // several codes.
      const bool right = truth.contains(read.text);
      const std::string lead =
          path + " " + read.reader + " " + read.view + (right ? " right" : " WRONG");
      // The figures are handed back so that the tallies below use the fit already made instead of
      // a third one.
      const std::optional<BarFit> bars = print_check(out, lead, *read.picture, read.text, t, ms);
      if (!right) {
        // Counts distinct reads, not pictures: the same wrong text in two turns or from two
        // readers adds two or more.
        ++misreads;
        misreads_confirmed += t.verdict == Opinion::Agrees;
        misreads_bars += agree(bars);
        misread_bands += bars && bars->bands_read > 0;
      }
      // Only the presence of NONEAR matters, so even NONEAR=0 turns the near misses off.
      if (right && !std::getenv("NONEAR"))
        for (int i = 0; i < 10; ++i) {
          // These are independent draws, so a text can come up twice among the ten, unlike in
          // near_misses(). The check gets the right read's picture, reader and place, so only the
          // text is wrong.
          const std::string miss = near_miss(read.text, rng);
          const CheckTrace m =
              check_ean13(*read.picture, miss, read.who, read.place, platform_witness_readers());
          ++near;
          near_confirmed += m.verdict == Opinion::Agrees;
          const std::optional<BarFit> bars =
              print_check(out, "  near-miss", *read.picture, miss, m, -1);
          near_bars += agree(bars);
          near_bands += bars && bars->bands_read > 0;
        }
    }
  });
  // Printed after all the tasks have ended, so lines of different pictures never mix.
  for (const std::string &out : outputs)
    std::fputs(out.c_str(), stdout);
  std::printf("misreads confirmed: %d of %d (the bars alone agree with %d, bands decode %d); near "
              "misses confirmed: %d of %d (the bars alone agree with %d, bands decode %d)\n",
              misreads_confirmed.load(), misreads.load(), misreads_bars.load(),
              misread_bands.load(), near_confirmed.load(), near.load(), near_bars.load(),
              near_bands.load());
  return 0;
}

// ---- sweep -------------------------------------------------------------------------------------

constexpr double kModules[] = {1.0, 1.5, 2.0, 3.0};
// Blur varies fastest in the cell number: module index × 6 + blur index. Cell 8 is thus module 8 /
// 6 = 1, which is 1.5 pixels, and blur 8 % 6 = 2, which is 1.1.
constexpr double kBlurs[] = {0.5, 0.8, 1.1, 1.4, 1.7, 2.0};
// Nine of these are the first-digit changes, leaving 16 random ones. With the true text and two
// readers, one picture costs 26 × 2 = 52 checks.
constexpr size_t kMissesPerPicture = 25;

// Serves at three levels: the result of one picture, the sum of a cell and the sum of the whole
// sweep. Each level is built from the one below with add().
struct Cell {
  int pictures = 0;
  int true_checks = 0, true_confirmed = 0, true_by_bars = 0, true_contradicted = 0;
  int near_checks = 0, near_confirmed = 0, near_by_bars = 0;
  // The bars' highest digit margin of a near miss, and the lowest of a true text, where measured.
  double highest_near_digits = -std::numeric_limits<double>::infinity();
  // The two infinities are neutral for min and max, so an empty cell does not disturb a sum. A
  // cell with nothing measured prints them as they are.
  double lowest_true_digits = std::numeric_limits<double>::infinity();
  // The counts overlap: a check with two bands read is in both, so the second is never above the
  // first.
  int near_one_band = 0, near_two_bands = 0; // near misses that bands decode by their edges
  int true_one_band = 0, true_two_bands = 0;
  // Also holds near misses that only the bars agreed with while the check refused them.
  std::vector<std::string> confirmed;           // near misses confirmed, described
  // Kept one by one because quantiles of the whole sweep cannot be worked out from the quantiles
  // of its cells.
  std::vector<double> true_digits, near_digits; // every digit margin measured
  std::string rows;                             // for the dump

  // Every field but `rows` is merged; the rows go straight from the picture's own Cell to the
  // dump. A new field must be added here too, or it stays at its default in the table.
  void add(const Cell &o) {
    pictures += o.pictures;
    true_checks += o.true_checks, true_confirmed += o.true_confirmed;
    true_by_bars += o.true_by_bars, true_contradicted += o.true_contradicted;
    near_checks += o.near_checks, near_confirmed += o.near_confirmed;
    near_by_bars += o.near_by_bars;
    highest_near_digits = std::max(highest_near_digits, o.highest_near_digits);
    lowest_true_digits = std::min(lowest_true_digits, o.lowest_true_digits);
    near_one_band += o.near_one_band, near_two_bands += o.near_two_bands;
    true_one_band += o.true_one_band, true_two_bands += o.true_two_bands;
    confirmed.insert(confirmed.end(), o.confirmed.begin(), o.confirmed.end());
    true_digits.insert(true_digits.end(), o.true_digits.begin(), o.true_digits.end());
    near_digits.insert(near_digits.end(), o.near_digits.begin(), o.near_digits.end());
  }
};

// The code's place as each reader would give it: the multi-format reader's scan line through the
// middle of the bars from end to end, the second reader's scan lines' ends on a few rows.
std::vector<PointF> points_of(const velunor::scan::PixelBox &box, EanReader reader) {
  // For a box at y 200 with height 80 the middle is 240: the multi-format reader gets two points
  // on that row, the second reader ten, a left and a right end on rows 236, 238, 240, 242 and 244.
  // The lines are horizontal, so the code must be drawn roughly upright.
  const auto x0 = static_cast<float>(box.x), x1 = static_cast<float>(box.x + box.width);
  const float middle = static_cast<float>(box.y) + 0.5f * static_cast<float>(box.height);
  if (reader == EanReader::MultiFormat)
    return {PointF{x0, middle}, PointF{x1, middle}};
  std::vector<PointF> points;
  for (float dy : {-4.0f, -2.0f, 0.0f, 2.0f, 4.0f})
    points.push_back({x0, middle + dy}), points.push_back({x1, middle + dy});
  return points;
}

int sweep(int per_cell, unsigned seed, bool verbose, const char *dump_path, double least_blur) {
  // A null file means no dump: that is so without a path and also when the file cannot be opened,
  // and the sweep then runs on without it.
  FILE *dump = dump_path ? std::fopen(dump_path, "w") : nullptr;
  if (dump)
    std::fprintf(dump, "picture,module,blur,spread,noise,reader,true,explained,digits,weakest,"
                       "rival_margin,bands_read,bands_other,bars,verdict,pairs,weakest_pair\n");
  // Each job carries its own seed, so a picture depends on its cell and number, not on the order
  // in which threads take jobs.
  struct Job {
    size_t cell;
    unsigned seed;
  };
  constexpr size_t kCells = std::size(kModules) * std::size(kBlurs);
  std::vector<Job> jobs;
  // Cells below the least blur get no jobs but keep their number, so the table still shows them
  // with 0 pictures.
  for (size_t c = 0; c < kCells; ++c)
    for (int i = 0; i < per_cell; ++i)
      if (kBlurs[c % std::size(kBlurs)] >= least_blur)
        jobs.push_back({c, seed * 1000003u + static_cast<unsigned>(c * 1000 + i)});
  // One slot per cell, touched by the tasks only under the mutex.
  std::vector<Cell> cells(kCells);
  std::mutex mutex;
  std::atomic<size_t> done{0};
  const auto start = std::chrono::steady_clock::now();
  tbb::parallel_for(size_t{0}, jobs.size(), [&](size_t j) {
    const Job &job = jobs[j];
    std::mt19937 random(job.seed);
    const double module = kModules[job.cell / std::size(kBlurs)];
    const double blur = kBlurs[job.cell % std::size(kBlurs)];
    const std::string text = vt::national_ean13(600000 + random() % 400000);
    // The whole look is drawn first and then partly overwritten: module and blur are set by the
    // cell, while what is not set below, such as the noise, stays random.
    vt::CameraLook look = vt::random_pack_look(random);
    look.module = module;
    look.blur = blur;
    look.ink_spread = std::uniform_real_distribution<double>(-0.3, 0.3)(random);
    // No quarter turns, since points_of() gives horizontal scan lines; the tilt stays within 3
    // either way for the same reason.
    look.quarter_turns = 0;
    look.tilt = std::uniform_real_distribution<double>(-3.0, 3.0)(random);
    look.width = 1280, look.height = 960;
    const vt::CameraPicture pack = vt::make_camera_pack(text, vt::CodeKind::Ean13, look, random);
    const GrayImage grey = to_luma(pack.image);
    const velunor::scan::PixelBox box = pack.codes.at(0).box;
    // With STUDY_ONLY set to a text, pictures of other texts return before they are counted, so
    // the table covers only that code. The picture is saved and its figures go to stderr.
    if (const char *only = std::getenv("STUDY_ONLY")) {
      if (text != only)
        return;
      vt::write_png("/tmp/study.png", pack.image);
      std::fprintf(stderr, "box %u %u %u %u\n", box.x, box.y, box.width, box.height);
    }
    // Collected without a lock and merged once at the end, so the long checks do not hold up other
    // tasks.
    Cell local;
    local.pictures = 1;
    // The true text must stay at index 0: the tests of k == 0 below tell it from the near misses
    // by that alone.
    std::vector<std::string> texts = {text};
    for (std::string &miss : near_misses(text, kMissesPerPicture, random))
      texts.push_back(std::move(miss));
    for (const EanReader reader : {EanReader::MultiFormat, EanReader::Second}) {
      const std::vector<PointF> points = points_of(box, reader);
      // Worked out once per reader and shared by all the texts, so the true text and its near
      // misses are judged at exactly the same place.
      const SymbolQuad place = place_of_read(grey, reader, points);
      for (size_t k = 0; k < texts.size(); ++k) {
        const CheckTrace t = check_ean13(grey, texts[k], reader, place, platform_witness_readers());
        const bool confirmed = t.verdict == Opinion::Agrees;
        // The bars alone, whatever the other witnesses said.
        const std::optional<BarFit> bars =
            whole_opinion(t) ? t.bars : fit_ean13_bars(grey, place, texts[k]);
        const bool by_bars = bars && judge_bars(*bars) == Opinion::Agrees;
        if (std::getenv("STUDY_ONLY") && bars && (k == 0 || by_bars))
          std::fprintf(stderr, "%s %s err %.2f expl %.4f rival %s margin %.3f digits %.1f\n",
                       reader == EanReader::MultiFormat ? "m" : "s", texts[k].c_str(), bars->error,
                       bars->explained, bars->rival.c_str(), bars->margin,
                       bars->digit_margin ? *bars->digit_margin : 0.0);
        if (dump) {
          char row[512];
          // The order of values must match the heading written at the start. Values that were not
          // measured appear as -1 for the explained share, nan for the margins and 0 for the
          // counts and the opinion. The first column is the job number, shared by a picture's 52
          // rows.
          std::snprintf(row, sizeof row,
                        "%zu,%.1f,%.1f,%.3f,%.2f,%s,%d,%.4f,%.2f,%d,%.4f,%d,%d,%d,%d,%.2f,%d\n", j,
                        module, blur, look.ink_spread, look.noise,
                        reader == EanReader::MultiFormat ? "m" : "s", k == 0 ? 1 : 0,
                        bars && bars->fitted ? bars->explained : -1.0,
                        bars && bars->digit_margin ? *bars->digit_margin : std::nan(""),
                        bars ? bars->weakest_digit : 0,
                        bars && !bars->rival.empty() ? bars->margin : std::nan(""),
                        bars ? bars->bands_read : 0, bars ? bars->bands_other : 0,
                        bars ? static_cast<int>(judge_bars(*bars)) : 0, static_cast<int>(t.verdict),
                        bars && bars->pair_margin ? *bars->pair_margin : std::nan(""),
                        bars ? bars->weakest_pair : 0);
          local.rows += row;
        }
        // The bars' whole opinion where the check heard it.
        const std::optional<BarFit> heard = whole_opinion(t) ? t.bars : std::nullopt;
        const int bands = heard ? heard->bands_read : 0;
        if (k == 0) {
          local.true_one_band += bands >= 1;
          local.true_two_bands += bands >= 2;
          if (heard && heard->digit_margin) {
            local.lowest_true_digits = std::min(local.lowest_true_digits, *heard->digit_margin);
            local.true_digits.push_back(*heard->digit_margin);
          }
          ++local.true_checks;
          local.true_confirmed += confirmed;
          local.true_by_bars += by_bars;
          // Taken from the verdict of the whole check, not from the bars alone.
          local.true_contradicted += t.verdict == Opinion::Contradicts;
          continue;
        }
        ++local.near_checks;
        local.near_confirmed += confirmed;
        local.near_by_bars += by_bars;
        local.near_one_band += bands >= 1;
        local.near_two_bands += bands >= 2;
        if (heard && heard->digit_margin) {
          local.highest_near_digits = std::max(local.highest_near_digits, *heard->digit_margin);
          local.near_digits.push_back(*heard->digit_margin);
        }
        // Lists a near miss if either the check or the bars alone accept it. The figures in the
        // line are those in the trace, with 0 where it has none.
        if (confirmed || by_bars) {
          char line[256];
          std::snprintf(line, sizeof line,
                        "%s for %s (%s, module %.1f, blur %.1f, spread %+.2f, noise %.1f): %s, "
                        "explained %.3f, digits %.1f, margin %.3f, bands %d/%d",
                        texts[k].c_str(), text.c_str(),
                        reader == EanReader::MultiFormat ? "multi-format" : "second", module, blur,
                        look.ink_spread, look.noise,
                        confirmed ? witness_of(t) : "the bars alone agree",
                        t.bars ? t.bars->explained : 0.0,
                        t.bars && t.bars->digit_margin ? *t.bars->digit_margin : 0.0,
                        t.bars ? t.bars->margin : 0.0, t.bars ? t.bars->bands_read : 0,
                        t.bars ? t.bars->bands_other : 0);
          local.confirmed.emplace_back(line);
        }
      }
    }
    // One lock covers the dump and the cells, so a picture's rows stay together in the file.
    // Pictures follow in the order they finish, which can change from run to run.
    const std::lock_guard lock(mutex);
    if (dump)
      std::fputs(local.rows.c_str(), dump);
    cells[job.cell].add(local);
    // Progress goes to stderr, which keeps the table on stdout clean when it is redirected.
    if (++done % 20 == 0)
      std::fprintf(stderr, "%zu of %zu pictures\n", done.load(), jobs.size());
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("%-7s %-5s %8s %16s %10s %13s %13s %18s %11s %14s\n", "module", "blur", "pictures",
              "true confirmed", "bars agree", "contradicted", "lowest digits", "near confirmed",
              "bars agree", "highest digits");
  Cell total;
  for (size_t c = 0; c < kCells; ++c) {
    const Cell &cell = cells[c];
    std::printf("%-7.1f %-5.1f %8d %9d of %4d %10d %13d %13.1f %9d of %6d %11d %14.1f\n",
                kModules[c / std::size(kBlurs)], kBlurs[c % std::size(kBlurs)], cell.pictures,
                cell.true_confirmed, cell.true_checks, cell.true_by_bars, cell.true_contradicted,
                cell.lowest_true_digits, cell.near_confirmed, cell.near_checks, cell.near_by_bars,
                cell.highest_near_digits);
    total.add(cell);
    // The lines are collected in any case; the flag decides only whether they are printed, below
    // their cell's row.
    for (const std::string &line : cell.confirmed)
      if (verbose)
        std::printf("  confirmed %s\n", line.c_str());
  }
  if (dump)
    std::fclose(dump);
  // Every near-miss text is checked once for each of the two readers, so half the checks is the
  // number of texts.
  std::printf("all: %d pictures, %d near-miss texts each asked of both readers (%d checks): %d "
              "confirmed, %d agreed by the bars alone; true texts confirmed %d of %d (%d agreed "
              "by the bars alone, %d contradicted); %.0f s\n",
              total.pictures, total.near_checks / 2, total.near_checks, total.near_confirmed,
              total.near_by_bars, total.true_confirmed, total.true_checks, total.true_by_bars,
              total.true_contradicted, seconds);
  // Sorts its own copy and takes the element at q × (n - 1), rounded down, without interpolating.
  // Of 10 values the median is index 4, the fifth lowest. No values give nan.
  const auto quantile = [](std::vector<double> v, double q) {
    if (v.empty())
      return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
  };
  std::printf("digit margins of true texts (%zu measured): 1%% %.1f, 5%% %.1f, 10%% %.1f, median "
              "%.1f\n",
              total.true_digits.size(), quantile(total.true_digits, 0.01),
              quantile(total.true_digits, 0.05), quantile(total.true_digits, 0.1),
              quantile(total.true_digits, 0.5));
  // A quantile of 1 is the last sorted value, so the final figure is the highest margin measured.
  std::printf("digit margins of near misses (%zu measured): median %.1f, 99%% %.1f, 99.9%% %.1f, "
              "highest %.1f\n",
              total.near_digits.size(), quantile(total.near_digits, 0.5),
              quantile(total.near_digits, 0.99), quantile(total.near_digits, 0.999),
              quantile(total.near_digits, 1.0));
  std::printf("bands decoding by their edges: true texts %d with one or more, %d with two or more; "
              "near misses %d with one or more, %d with two or more\n",
              total.true_one_band, total.true_two_bands, total.near_one_band, total.near_two_bands);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "photos") == 0)
    return photos();
  if (argc >= 2 && std::strcmp(argv[1], "sweep") == 0) {
    // The default gives 17 × 24 cells = 408 pictures, so 408 × 25 × 2 = 20400 near-miss checks.
    int per_cell = 17;
    unsigned seed = 1;
    bool verbose = false;
    const char *dump = nullptr;
    double least_blur = 0;
    // An option that takes a value matches only if another argument follows. As the last word it
    // falls through to the unknown-option message and exit status 2.
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--per-cell") == 0 && i + 1 < argc)
        per_cell = std::atoi(argv[++i]);
      else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
        seed = static_cast<unsigned>(std::atoi(argv[++i]));
      else if (std::strcmp(argv[i], "--verbose") == 0)
        verbose = true;
      else if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc)
        dump = argv[++i];
      else if (std::strcmp(argv[i], "--least-blur") == 0 && i + 1 < argc)
        least_blur = std::atof(argv[++i]);
      else
        return std::fprintf(stderr, "unknown option %s\n", argv[i]), 2;
    }
    return sweep(per_cell, seed, verbose, dump, least_blur);
  }
  // Reached when the first argument is missing or names neither study. Usage goes to stderr and
  // the status is 2, while a finished study returns 0 whatever it found.
  std::fprintf(stderr,
               "usage: %s photos < LIST | %s sweep [--per-cell N] [--seed S] [--least-blur SIGMA] "
               "[--verbose] [--dump CSV]\n",
               argv[0], argv[0]);
  return 2;
}
