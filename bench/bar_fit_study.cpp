// What the bars say of every EAN-13 read that the readers make, unchecked, on pictures whose true
// texts are known: the fit of the read, its rival and the margin between them, and the same for
// near-miss texts (one or two digits changed, check digit kept) at the place of each right read.
// Used to choose how the bars' opinion is judged.
//
//   build/bench/bar_fit_study < LIST     LIST: one picture a line, "PATH TEXT[,TEXT...]"
//
// Prints one line a distinct read (reader zx single, zp pyramid, zb second reader; view: quarter
// turn and grey, cores, channel, enlarged): picture, reader, view, text, right or WRONG, share of
// the profile explained, margin, rival; then, under each right read, ten near misses fitted at
// its place ("AGREES" where the bars would confirm one). NONEAR=1 leaves the near misses out;
// ONLY=TEXT keeps the reads whose reader|text|turn key holds TEXT.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/image_file.h"
#include "scan/core/image_ops.h"
#include "scan/read/bar_fit.h"
#include "scan/read/code_extent.h"
#include "scan/read/decoder.h"
#include "scan/read/ean13_symbol.h"
#include "scan/read/read_check.h"
#include "scan/read/symbol_area.h"
#include "scan/read/zbar_reader.h"
#include "scan/read/zxing_reader.h"

namespace {

using namespace velunor::scan;

struct Read {
  std::string reader, view, text;
  SymbolQuad quad;
  const GrayImage *picture;
};

std::string near_miss(const std::string &text, std::mt19937 &rng) {
  for (;;) {
    std::string out = text;
    std::uniform_int_distribution<int> pos(0, 11), dig(0, 9), two(0, 1);
    out[static_cast<size_t>(pos(rng))] = static_cast<char>('0' + dig(rng));
    if (two(rng))
      out[static_cast<size_t>(pos(rng))] = static_cast<char>('0' + dig(rng));
    int sum = 0;
    for (int i = 0; i < 12; ++i)
      sum += (out[static_cast<size_t>(i)] - '0') * (i % 2 ? 3 : 1);
    out[12] = static_cast<char>('0' + (10 - sum % 10) % 10);
    if (out != text)
      return out;
  }
}

} // namespace

int main() {
  std::string line;
  std::mt19937 rng(7);
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string path, truths;
    in >> path >> truths;
    std::set<std::string> truth;
    std::stringstream ts(truths);
    for (std::string t; std::getline(ts, t, ',');)
      truth.insert(t);
    auto image = velunor::app::read_image_file(path);
    if (!image) {
      std::printf("%s cannot be read\n", path.c_str());
      continue;
    }
    std::vector<std::pair<std::string, GrayImage>> views;
    const RgbImage &rgb = *image;
    const bool small = std::min(rgb.width, rgb.height) < kEnlargeBelow;
    const RgbImage big = small ? enlarge_with_border(rgb) : RgbImage{};
    for (int q = 0; q < 4; ++q) {
      const RgbImage turned = q == 0   ? rgb
                              : q == 1 ? rotate90(rgb)
                              : q == 2 ? rotate180(rgb)
                                       : rotate270(rgb);
      const std::string t = "q" + std::to_string(q);
      views.push_back({t + ".luma", to_luma(turned)});
      views.push_back({t + ".cores", bar_cores(to_luma(turned))});
      for (uint32_t c = 0; c < 3; ++c)
        views.push_back({t + ".ch" + std::to_string(c), extract_channel(turned, c)});
      if (small) {
        const RgbImage bt = q == 0   ? big
                            : q == 1 ? rotate90(big)
                            : q == 2 ? rotate180(big)
                                     : rotate270(big);
        views.push_back({t + ".big", to_luma(bt)});
        views.push_back({t + ".bigcores", bar_cores(to_luma(bt))});
      }
    }
    std::map<std::string, Read> distinct; // reader|text -> first read
    for (const auto &[name, grey] : views) {
      ReaderHints hints = build_hints(BarcodeFormat::Ean13);
      if (auto r = zxing_read(grey, hints); r && is_ean13_text(r->text)) {
        const SymbolQuad quad =
            bars_around_scan_line(grey, to_point(r->points[0]), to_point(r->points[1]));
        distinct.try_emplace("zx|" + r->text + "|" + name.substr(0, 2),
                             Read{"zx", name, r->text, quad, &grey});
      }
      if (auto r = zxing_read_pyramid(grey, hints); r && is_ean13_text(r->text)) {
        const SymbolQuad quad =
            bars_around_scan_line(grey, to_point(r->points[0]), to_point(r->points[1]));
        distinct.try_emplace("zp|" + r->text + "|" + name.substr(0, 2),
                             Read{"zp", name, r->text, quad, &grey});
      }
      for (auto &s : zbar_scan_ean13(grey)) {
        std::vector<PointF> pts;
        for (auto p : s.points)
          pts.push_back(to_point(p));
        if (pts.empty() || !is_ean13_text(s.data))
          continue;
        distinct.try_emplace("zb|" + s.data + "|" + name.substr(0, 2),
                             Read{"zb", name, s.data,
                                  whole_code(grey, bars_around_points(grey, pts), 40.0f), &grey});
      }
    }
    for (const auto &[key, read] : distinct) {
      if (std::getenv("ONLY") && key.find(std::getenv("ONLY")) == std::string::npos)
        continue;
      const auto t0 = std::chrono::steady_clock::now();
      const auto fit = fit_ean13_bars(*read.picture, read.quad, read.text);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const bool right = truth.contains(read.text);
      if (!fit) {
        std::printf("%s %s %s %s %s nofit %.0fms quad %.0f,%.0f %.0f,%.0f %.0f,%.0f %.0f,%.0f\n",
                    path.c_str(), read.reader.c_str(), read.view.c_str(), read.text.c_str(),
                    right ? "right" : "WRONG", ms, read.quad[0].x, read.quad[0].y, read.quad[1].x,
                    read.quad[1].y, read.quad[2].x, read.quad[2].y, read.quad[3].x, read.quad[3].y);
        continue;
      }
      std::printf("%s %s %s %s %s expl=%.3f margin=%.3f rival=%s edges=%d/%d %s %.0fms\n",
                  path.c_str(), read.reader.c_str(), read.view.c_str(), read.text.c_str(),
                  right ? "right" : "WRONG", fit->explained, fit->margin, fit->rival.c_str(),
                  fit->edge_lines_read, fit->edge_lines_other,
                  judge_bars(*fit) == BarOpinion::Agrees ? "AGREES" : "", ms);
      if (right && !std::getenv("NONEAR")) {
        for (int i = 0; i < 10; ++i) {
          const std::string miss = near_miss(read.text, rng);
          if (auto f = fit_ean13_bars(*read.picture, read.quad, miss))
            std::printf("  near-miss %s expl=%.3f margin=%.3f rival=%s edges=%d/%d %s\n",
                        miss.c_str(), f->explained, f->margin, f->rival.c_str(), f->edge_lines_read,
                        f->edge_lines_other, judge_bars(*f) == BarOpinion::Agrees ? "AGREES" : "");
        }
      }
    }
    std::fflush(stdout);
  }
}
