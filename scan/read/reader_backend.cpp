#include "scan/read/reader_backend.h"

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include <tbb/task_arena.h>

#include "scan/check/read_check.h"
#include "scan/read/attempt_protocol.h"
#include "scan/read/box_geometry.h"
#include "scan/read/witness_readers.h"

namespace velunor::scan {
namespace {

// Places of the same code in two reads of one picture differ by a few pixels (a pyramid layer's
// points scaled back, another option's edges): places are compared on a grid of this share of the
// picture's longer side.
constexpr float kPlaceGrid = 1.0f / 32;

// A verdict holds for the pixels it was reached on: a colour channel, or a turned or enlarged copy
// of the same size, shows the bars otherwise and is checked on its own.
std::size_t pixels_digest(const GrayImage &picture) {
  return std::hash<std::string_view>{}(std::string_view(
      reinterpret_cast<const char *>(picture.pixels.data()), picture.pixels.size()));
}

using Judge = ReadJudge;

// A multi-format read is taken unless it is an EAN-13 that the check does not confirm.
AcceptRead multi_format_check(const Judge &judge) {
  return [&judge](const GrayImage &picture, const ZxingRead &read) {
    if (read.format != BarcodeFormat::Ean13)
      return true;
    const std::array<PointF, 2> line = {to_point(read.points[0]), to_point(read.points[1])};
    return judge(picture, read.text, EanReader::MultiFormat, line);
  };
}

// The readers with every EAN-13 read put to `judge`.
class JudgedReaders : public ReaderBackend {
public:
  // `first_pass_empty`, when given, is told when a single read goes on to the inverted picture.
  explicit JudgedReaders(Judge judge, std::function<void()> first_pass_empty = {})
      : judge_(std::move(judge)), first_pass_empty_(std::move(first_pass_empty)) {}
  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &hints) const override {
    if (auto read = zxing_read_throwing(grey, hints, multi_format_check(judge_), first_pass_empty_))
      return std::move(read->text);
    return std::nullopt;
  }
  std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                          PyramidStart start) const override {
    if (auto read = zxing_read_pyramid(grey, hints, multi_format_check(judge_), start))
      return std::move(read->text);
    return std::nullopt;
  }
  std::vector<std::string> read_ean13(const GrayImage &grey) const override {
    std::vector<std::string> out;
    for (SymbolRead &read : platform_witness_readers().second(grey))
      if (!read.points.empty() && judge_(grey, read.text, EanReader::Second, read.points))
        out.push_back(std::move(read.text));
    return out;
  }
  // Without kept verdicts an attempt has nothing to wait for at its checks.
  std::unique_ptr<AttemptReaders> attempt_readers(CheckGate *) const override {
    return std::make_unique<ForwardingAttempt>(*this);
  }
  bool offers_attempt_readers() const override { return true; }

private:
  const Judge judge_;
  const std::function<void()> first_pass_empty_;
};

// Where a verdict is kept: the text, the reader that read it (one reader's verdict is not the
// other's: each is checked against the other reader), the picture's width, height and pixels,
// the place's centre on the grid.
using VerdictKey = std::tuple<std::string, EanReader, uint32_t, uint32_t, std::size_t, long, long>;

VerdictKey verdict_key(const GrayImage &picture, const std::string &text, EanReader reader,
                       std::span<const PointF> points) {
  const float grid =
      std::max(1.0f, kPlaceGrid * static_cast<float>(std::max(picture.width, picture.height)));
  PointF centre{0, 0};
  for (const PointF &p : points)
    centre = centre + p;
  centre = centre * (1.0f / static_cast<float>(points.size()));
  return {text,
          reader,
          picture.width,
          picture.height,
          pixels_digest(picture),
          std::lround(centre.x / grid),
          std::lround(centre.y / grid)};
}

// The readers of one scan, which keep the verdicts they have reached.
class ScanReaders final : public JudgedReaders {
public:
  explicit ScanReaders(ReadJudge judge)
      : JudgedReaders([this](const GrayImage &picture, const std::string &text, EanReader reader,
                             std::span<const PointF> points) {
          return remembered(picture, text, reader, points);
        }),
        judge_(std::move(judge)) {}
  ScanReaders(const ScanReaders &) = delete;
  ScanReaders &operator=(const ScanReaders &) = delete;

  std::unique_ptr<AttemptReaders> attempt_readers(CheckGate *gate) const override;

  // The verdict kept for `key`, if any.
  std::optional<bool> known_verdict(const VerdictKey &key) const {
    const std::lock_guard lock(mutex_);
    if (const auto it = verdicts_.find(key); it != verdicts_.end())
      return it->second;
    return std::nullopt;
  }
  // Keeps the verdicts of an attempt, unless one of them differs from a verdict kept already.
  bool keep_verdicts(const std::map<VerdictKey, bool> &verdicts) const {
    const std::lock_guard lock(mutex_);
    for (const auto &[key, confirmed] : verdicts)
      if (const auto it = verdicts_.find(key); it != verdicts_.end() && it->second != confirmed)
        return false;
    verdicts_.insert(verdicts.begin(), verdicts.end());
    return true;
  }
  const ReadJudge &judge() const { return judge_; }

private:
  bool remembered(const GrayImage &picture, const std::string &text, EanReader reader,
                  std::span<const PointF> points) const {
    const VerdictKey key = verdict_key(picture, text, reader, points);
    if (const auto known = known_verdict(key))
      return *known;
    const bool confirmed = judge_(picture, text, reader, points);
    const std::lock_guard lock(mutex_);
    verdicts_.emplace(key, confirmed);
    return confirmed;
  }

  const ReadJudge judge_;
  mutable std::mutex mutex_;
  mutable std::map<VerdictKey, bool> verdicts_; // every verdict reached or kept so far
};

// The judged readers of one attempt, made before the attempt that reads on them.
struct AttemptJudgedReaders {
  AttemptJudgedReaders(Judge judge, std::function<void()> first_pass_empty)
      : judged_readers(std::move(judge), std::move(first_pass_empty)) {}
  const JudgedReaders judged_readers;
};

// One attempt of a scan: the verdicts kept by the attempts before it, and those it reaches
// itself, which the scan keeps when the attempt commits (its outcome counts).
class ScanAttempt final : private AttemptJudgedReaders, public ForwardingAttempt {
public:
  ScanAttempt(const ScanReaders &scan, CheckGate *gate)
      : AttemptJudgedReaders(
            [this](const GrayImage &picture, const std::string &text, EanReader reader,
                   std::span<const PointF> points) {
              return judged(picture, text, reader, points);
            },
            [gate] {
              if (gate != nullptr)
                gate->first_pass_empty();
            }),
        ForwardingAttempt(judged_readers), scan_(scan), gate_(gate) {}
  ScanAttempt(const ScanAttempt &) = delete;
  ScanAttempt &operator=(const ScanAttempt &) = delete;

  bool commit() override { return !cut_short_ && scan_.keep_verdicts(reached_); }

private:
  // An attempt reads on one thread at a time: its own verdicts need no lock.
  bool judged(const GrayImage &picture, const std::string &text, EanReader reader,
              std::span<const PointF> points) const {
    const VerdictKey key = verdict_key(picture, text, reader, points);
    if (const auto it = reached_.find(key); it != reached_.end())
      return it->second;
    if (const auto known = scan_.known_verdict(key))
      return *known;
    if (gate_ != nullptr && !gate_->enter()) {
      cut_short_ = true;
      return false;
    }
    bool confirmed = false;
    try {
      // Isolated (ordered_attempts.h): while the check waits on work of the pool (OpenCV runs
      // its loops on oneTBB), this thread takes no other attempt, which could wait at its gate
      // for this very check.
      confirmed = tbb::this_task_arena::isolate(
          [&] { return scan_.judge()(picture, text, reader, points); });
    } catch (...) {
      if (gate_ != nullptr)
        gate_->leave(false);
      throw;
    }
    if (gate_ != nullptr)
      gate_->leave(confirmed);
    reached_.emplace(key, confirmed);
    return confirmed;
  }

  const ScanReaders &scan_;
  CheckGate *const gate_;
  mutable std::map<VerdictKey, bool> reached_;
  mutable bool cut_short_ = false;
};

std::unique_ptr<AttemptReaders> ScanReaders::attempt_readers(CheckGate *gate) const {
  return std::make_unique<ScanAttempt>(*this, gate);
}

} // namespace

bool checked_read(const GrayImage &picture, const std::string &text, EanReader reader,
                  std::span<const PointF> points) {
  return confirm_ean13(picture, text, reader, place_of_read(picture, reader, points),
                       platform_witness_readers());
}

const ReaderBackend &platform_readers() {
  static const JudgedReaders readers(checked_read);
  return readers;
}

std::unique_ptr<ReaderBackend> readers_for_one_scan(ReadJudge judge) {
  return std::make_unique<ScanReaders>(std::move(judge));
}

} // namespace velunor::scan
