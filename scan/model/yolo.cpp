/*
 * Loads a detection network and turns a picture into a list of barcode boxes. load_detector goes
 * from the runtime through the checked model file to a session, and hands over a detector only
 * when all of it succeeded. detect fits the picture into the input tensor, runs the session and
 * checks the reported shapes before indexing the data. It then maps the queries that pass the
 * score threshold back to picture pixels and removes overlapping boxes. Failures come back as
 * decode errors that name the step.
 */
#include "scan/model/yolo.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging.h"
#include "common/regular_file.h"
#include "scan/model/ort_api.h"
#include "scan/model/yolo_boxes.h"
#include "scan/model/yolo_input.h"

namespace velunor::scan {

// Defined here so that the header needs none of the runtime's types. rt is borrowed from
// ort::runtime(), which keeps it for the life of the process. The run returns its values in the
// order of output_names, so an index into the names also selects the output.
struct YoloDetector::Impl {
  const ort::Runtime *rt = nullptr;
  // The null deleter stands only until load_detector moves a session in, which brings its own
  // deleter along; a unique_ptr that holds null never calls its deleter.
  ort::Owned<ort::Session> session{nullptr, nullptr};
  std::string input_name;
  std::vector<std::string> output_names;
};

namespace {

ScanError decode_error(std::string_view what, const std::string &cause) {
  return ScanError::decode(fmt::format("{}: {}", what, cause));
}

// The output's position among the run's outputs: the first name, else the second.
std::optional<size_t> find_output(const std::vector<std::string> &names, std::string_view first,
                                  std::string_view second) {
  // Looping over the wanted names on the outside lets the first one win wherever it stands: in
  // {"output_0", "logits"}, a search for "logits" before "output_0" gives 1.
  for (std::string_view wanted : {first, second}) {
    auto it = std::find(names.begin(), names.end(), wanted);
    if (it != names.end())
      return static_cast<size_t>(it - names.begin());
  }
  return std::nullopt;
}

std::string shape_text(const std::vector<int64_t> &shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Why the tensor cannot be viewed as a three-dimensional array of its reported shape.
std::optional<std::string> shape_problem(const ort::FloatTensor &t) {
  if (t.shape.size() != 3)
    return fmt::format("expected 3 dimensions, got {} {}", t.shape.size(), shape_text(t.shape));
  // The overflow check keeps a huge shape from wrapping to a small count that would pass the size
  // test below. [1, 300, 4] needs 1200 values; [0, 300, 4] needs none, so even an empty tensor
  // passes, and detect has to deal with zero dimensions itself.
  uint64_t needed = 1;
  for (int64_t dim : t.shape) {
    if (dim < 0)
      return fmt::format("negative dimension in {}", shape_text(t.shape));
    if (__builtin_mul_overflow(needed, static_cast<uint64_t>(dim), &needed))
      return fmt::format("shape {} is too large", shape_text(t.shape));
  }
  if (t.data.size() < needed)
    return fmt::format("shape {} needs {} values, the tensor holds {}", shape_text(t.shape), needed,
                       t.data.size());
  return std::nullopt;
}

} // namespace

YoloDetector::YoloDetector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
YoloDetector::~YoloDetector() = default;

const std::string &YoloDetector::input_name() const { return impl_->input_name; }

ScanResult<std::unique_ptr<YoloDetector>> load_detector(std::filesystem::path model_path) {
  constexpr std::string_view kBuilder = "Failed to create ORT session builder";
  constexpr std::string_view kLoad = "Failed to load model";

  auto rt = ort::runtime();
  if (!rt)
    return unexpected(decode_error(kBuilder, rt.error()));
  auto options = ort::create_session_options(**rt);
  if (!options)
    return unexpected(decode_error(kBuilder, options.error()));

  // The runtime never opens the path itself: whatever is placed at the path after the check (a
  // FIFO would make an open wait forever), the session is made from the bytes of the regular file
  // that was checked, read through the same opening.
  auto file = open_regular_file(model_path);
  if (!file)
    return unexpected(
        decode_error(kLoad, fmt::format("{}: {}", model_path.string(), file.error())));
  struct stat info {};
  // Refuses an oversized file before any of it is read. If fstat fails, the limit given to
  // read_all still applies.
  if (::fstat(file->fd(), &info) == 0 && static_cast<uint64_t>(info.st_size) > kMaxModelBytes)
    return unexpected(decode_error(kLoad, fmt::format("{}: the file is larger than {} MiB",
                                                      model_path.string(), kMaxModelBytes >> 20)));
  auto bytes = file->read_all(kMaxModelBytes); // also bounds a file that grows meanwhile
  if (!bytes)
    return unexpected(
        decode_error(kLoad, fmt::format("{}: {}", model_path.string(), bytes.error())));
  auto session = ort::create_session(**rt, *bytes, **options);
  *bytes = std::vector<uint8_t>(); // the session keeps its own copy of what it needs
  if (!session)
    return unexpected(decode_error(kLoad, session.error()));
  auto inputs = ort::input_names(**rt, **session);
  if (!inputs)
    return unexpected(decode_error(kLoad, inputs.error()));
  if (inputs->empty())
    return unexpected(decode_error(kLoad, "the model has no input"));
  auto outputs = ort::output_names(**rt, **session);
  if (!outputs)
    return unexpected(decode_error(kLoad, outputs.error()));

  auto impl = std::make_unique<YoloDetector::Impl>();
  impl->rt = *rt;
  impl->session = std::move(*session);
  impl->input_name = inputs->front();
  impl->output_names = std::move(*outputs);
  return std::make_unique<YoloDetector>(std::move(impl));
}

ScanResult<std::vector<BarcodeResult>> YoloDetector::detect(const RgbImage &image) {
  const ort::Runtime &rt = *impl_->rt;
  const Letterbox box = letterbox(image.width, image.height);

  // Owned by this call; the tensor reads it in place and is released before it.
  std::vector<float> input = prepare_input(image, box);
  constexpr std::array<int64_t, 4> shape = {1, 3, kDetectorSide, kDetectorSide};
  auto tensor = ort::create_tensor(rt, input, shape);
  if (!tensor)
    return unexpected(decode_error("Failed to create input tensor", tensor.error()));

  // The outputs own the memory that scores and boxes view below, so they must stay alive until the
  // loop over the queries has ended.
  auto outputs = ort::run(rt, *impl_->session, impl_->input_name, **tensor, impl_->output_names);
  if (!outputs)
    return unexpected(decode_error("Inference failed", outputs.error()));

  const auto scores_at = find_output(impl_->output_names, "logits", "output_0");
  if (!scores_at)
    return unexpected(ScanError::decode("Could not find logits output"));
  const auto boxes_at = find_output(impl_->output_names, "pred_boxes", "output_1");
  if (!boxes_at)
    return unexpected(ScanError::decode("Could not find boxes output"));

  auto scores = ort::read_float_tensor(rt, *(*outputs)[*scores_at]);
  if (!scores)
    return unexpected(decode_error("Failed to extract logits", scores.error()));
  auto boxes = ort::read_float_tensor(rt, *(*outputs)[*boxes_at]);
  if (!boxes)
    return unexpected(decode_error("Failed to extract boxes", boxes.error()));
  // The offsets computed further down rely on both checks: three dimensions, none negative, and a
  // product that the data really covers.
  if (auto problem = shape_problem(*scores))
    return unexpected(decode_error("Invalid logits shape", *problem));
  if (auto problem = shape_problem(*boxes))
    return unexpected(decode_error("Invalid boxes shape", *problem));
  // Zero dimensions pass shape_problem but would break the score lookup: with no data, [0, 300, 2]
  // still announces 300 queries, and [1, 300, 0] would still read index 0.
  if (scores->shape[0] == 0 || scores->shape[2] == 0)
    return unexpected(
        decode_error("Invalid logits shape",
                     fmt::format("no batch or class values in {}", shape_text(scores->shape))));

  const auto queries = static_cast<size_t>(scores->shape[1]);
  const auto classes = static_cast<size_t>(scores->shape[2]);
  // Only the first batch entry is used. Without one there are no box rows, whatever the second
  // dimension says.
  const auto box_rows = boxes->shape[0] > 0 ? static_cast<size_t>(boxes->shape[1]) : 0;
  const auto box_width = static_cast<size_t>(boxes->shape[2]);

  auto &log = log::logger(log::kYolo);
  std::vector<PixelBox> found;
  for (size_t q = 0; q < queries; ++q) {
    // The first class value alone gives the query's score: with 2 classes, query 3 reads index 6.
    const float score = sigmoid(scores->data[q * classes]);
    if (!passes_threshold(score))
      continue;
    // Checked only for queries above the threshold, so a boxes output with fewer rows than queries
    // is accepted as long as the surplus queries score too low. It keeps the four reads below
    // inside the data: with a width of 4, query 3 reads indices 12 to 15.
    if (q >= box_rows || box_width < 4)
      return unexpected(decode_error(
          "Invalid boxes shape",
          fmt::format("no box of four values for query {} in {}", q, shape_text(boxes->shape))));
    const float *b = boxes->data.data() + q * box_width;
    const MappedBox m = map_box(box, image.width, image.height, b[0], b[1], b[2], b[3]);
    log.info("🔲 YOLO box {}: score={:.2f} → x1={:.0f} y1={:.0f} w={:.0f} h={:.0f}", q, score, m.x,
             m.y, m.width, m.height);
    found.push_back(to_pixel_box(m));
  }

  // The flags run parallel to found, so one index serves both in the loop below.
  const std::vector<bool> kept = suppress_overlaps(found);
  std::vector<BarcodeResult> results;
  for (size_t i = 0; i < found.size(); ++i)
    if (kept[i])
      results.push_back(BarcodeResult{{}, std::nullopt, found[i]});
  return results;
}

} // namespace velunor::scan
