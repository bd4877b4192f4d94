// The decoding roads on fixture pictures: the plain road on a pack photo and a blank frame, all
// barcodes of a whole sheet with positions, the identifier search, and the per-box decoding of a
// 28-code sheet (with the fixture model, and without inference at all).
//
//   build/bench/decode_bench --benchmark_min_time=1
//
// Times are wall-clock; the CPU column is the whole process (every worker thread).

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "scan/core/image_ops.h"
#include "scan/model/yolo.h"
#include "scan/read/barcode_decoder.h"
#include "scan/read/box_decoding.h"
#include "scan/read/multiple_read.h"
#include "scan/read/region_finder.h"
#include "scan/read/zbar_reader.h"
#include "support/barcode_images.h"
#include "support/paths.h"
#include "support/sheet_fixture.h"
#include "support/sheet_model.h"

namespace {

namespace vt = velunor::testing;
using velunor::scan::BarcodeDecoder;
using velunor::scan::BarcodeResult;
using velunor::scan::RgbImage;

// A pack as a camera sees it: printed colour around the code, soft focus and sensor noise.
RgbImage pack_photo() {
  RgbImage photo(1280, 960);
  for (uint32_t y = 0; y < photo.height; ++y)
    for (uint32_t x = 0; x < photo.width; ++x) {
      uint8_t *p = photo.pixel(x, y);
      p[0] = static_cast<uint8_t>(180 + (x * 40) / photo.width);
      p[1] = static_cast<uint8_t>(200 - (y * 60) / photo.height);
      p[2] = 150;
    }
  RgbImage label = vt::blank_canvas(420, 260);
  vt::place(label, vt::render_ean13(vt::national_ean13(712345), {.module = 3, .quiet = 0}), 60, 40);
  vt::place(photo, label, 430, 350);
  cv::Mat mat(static_cast<int>(photo.height), static_cast<int>(photo.width), CV_8UC3,
              photo.pixels.data());
  cv::GaussianBlur(mat, mat, cv::Size(0, 0), 0.8);
  std::minstd_rand noise(3);
  for (uint8_t &v : photo.pixels)
    v = static_cast<uint8_t>(std::clamp(int{v} + static_cast<int>(noise() % 9) - 4, 0, 255));
  return photo;
}

const vt::SheetPicture &sheet(uint32_t width, uint32_t height) {
  static const vt::SheetPicture hd = vt::make_sheet(vt::default_sheet(1920, 1080));
  static const vt::SheetPicture large = vt::make_sheet(vt::default_sheet(3264, 2448));
  return width == 1920 ? hd : large;
}

// A decoder whose model returns the 1920 × 1080 sheet's 28 boxes (built once).
const BarcodeDecoder &decoder_with_sheet_model() {
  static vt::TempDir dir;
  static const BarcodeDecoder decoder = [] {
    const auto &s = sheet(1920, 1080);
    const auto model = vt::make_box_model(dir.path(), "sheet.onnx", 1920, 1080,
                                          vt::shuffled(vt::boxes_of(s.codes)));
    auto loaded = velunor::scan::with_yolo(BarcodeDecoder{}, model);
    if (!loaded)
      throw std::runtime_error(loaded.error().to_string());
    return std::move(*loaded);
  }();
  return decoder;
}

void BM_DecodeImagePackPhoto(benchmark::State &state) {
  const BarcodeDecoder decoder;
  const RgbImage photo = pack_photo();
  if (!decoder.decode_image(photo))
    state.SkipWithError("the pack photo is not readable");
  for (auto _ : state)
    benchmark::DoNotOptimize(decoder.decode_image(photo));
}
BENCHMARK(BM_DecodeImagePackPhoto)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_DecodeImageBlankFrame(benchmark::State &state) {
  const BarcodeDecoder decoder;
  const RgbImage frame = vt::blank_canvas(1920, 1080);
  for (auto _ : state)
    benchmark::DoNotOptimize(decoder.decode_image(frame));
}
BENCHMARK(BM_DecodeImageBlankFrame)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_DecodeWithPositionsSheet(benchmark::State &state) {
  const BarcodeDecoder decoder;
  const auto &s =
      sheet(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  size_t found = 0;
  for (auto _ : state) {
    const auto results = decoder.decode_with_positions(s.image);
    found = results.size();
    benchmark::DoNotOptimize(results.data());
  }
  state.counters["codes_found"] = static_cast<double>(found);
  state.counters["codes_on_sheet"] = static_cast<double>(s.codes.size());
}
BENCHMARK(BM_DecodeWithPositionsSheet)
    ->Args({1920, 1080})
    ->Args({3264, 2448})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The parts of decode_with_positions on their own (they run side by side there).
void BM_FindCodeRegions(benchmark::State &state) {
  const auto &s =
      sheet(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  const auto gray = velunor::scan::to_luma(s.image);
  for (auto _ : state)
    benchmark::DoNotOptimize(velunor::scan::find_code_regions(gray));
}
BENCHMARK(BM_FindCodeRegions)
    ->Args({1920, 1080})
    ->Args({3264, 2448})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_ReadAllCodes(benchmark::State &state) {
  const auto &s =
      sheet(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  const auto gray = velunor::scan::to_luma(s.image);
  for (auto _ : state)
    benchmark::DoNotOptimize(velunor::scan::read_all_codes(gray, std::nullopt));
}
BENCHMARK(BM_ReadAllCodes)
    ->Args({1920, 1080})
    ->Args({3264, 2448})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Third argument: the line density decode_with_positions uses at that size.
void BM_SecondReaderWholeSheet(benchmark::State &state) {
  const auto &s =
      sheet(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  const auto gray = velunor::scan::to_luma(s.image);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        velunor::scan::zbar_scan_ean13(gray, static_cast<uint32_t>(state.range(2))));
}
BENCHMARK(BM_SecondReaderWholeSheet)
    ->Args({1920, 1080, 1})
    ->Args({3264, 2448, 2})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_DecodeHeader(benchmark::State &state) {
  const BarcodeDecoder decoder;
  const auto &s = sheet(1920, 1080);
  for (auto _ : state)
    benchmark::DoNotOptimize(decoder.decode_header(s.image));
}
BENCHMARK(BM_DecodeHeader)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The whole of decode_yolo with the fixture model: its inference is nearly free (constant
// outputs), so this is the picture's preparation for the network plus the 28 boxes.
void BM_DecodeYoloFixtureModel(benchmark::State &state) {
  const BarcodeDecoder &decoder = decoder_with_sheet_model();
  const auto &s = sheet(1920, 1080);
  size_t read = 0;
  for (auto _ : state) {
    const auto results = decoder.decode_yolo(s.image);
    read = 0;
    if (results)
      for (const BarcodeResult &r : *results)
        read += !r.text.empty();
  }
  state.counters["boxes_read"] = static_cast<double>(read);
}
BENCHMARK(BM_DecodeYoloFixtureModel)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The box decoding alone: the 28 boxes handed in as the detector would give them.
void BM_DecodeBoxes28(benchmark::State &state) {
  const BarcodeDecoder decoder;
  const auto &s = sheet(1920, 1080);
  std::vector<BarcodeResult> boxes;
  for (const auto &box : vt::boxes_of(s.codes))
    boxes.push_back({"", std::nullopt, box});
  velunor::scan::DetectorSlot slot(nullptr);
  const velunor::scan::DetectStep detect =
      [&](const RgbImage &) -> velunor::scan::ScanResult<std::vector<BarcodeResult>> {
    return boxes;
  };
  size_t read = 0;
  for (auto _ : state) {
    const auto results =
        velunor::scan::decode_boxes_locked(slot, s.image, detect, [&](BarcodeResult box) {
          return decoder.decode_crop(s.image, std::move(box));
        });
    read = 0;
    if (results)
      for (const BarcodeResult &r : *results)
        read += !r.text.empty();
  }
  state.counters["boxes_read"] = static_cast<double>(read);
}
BENCHMARK(BM_DecodeBoxes28)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace

BENCHMARK_MAIN();
