// The plain road and the resampler on pictures of camera size.
#include <benchmark/benchmark.h>

#include "scan/core/image_ops.h"
#include "scan/read/barcode_decoder.h"
#include "support/barcode_images.h"

namespace {

using velunor::scan::BarcodeDecoder;
using velunor::scan::RgbImage;

// The decoding and the shrinking benchmark both start from this frame, so a change of its size or
// code moves both timings.
RgbImage frame_with_ean13() {
  RgbImage frame = velunor::testing::blank_canvas(1920, 1080);
  velunor::testing::place(frame, velunor::testing::render_ean13("8412345678905"), 800, 450);
  return frame;
}

void BM_DecodeImageEan13Frame(benchmark::State &state) {
  const BarcodeDecoder decoder;
  // Built before the loop, so drawing the frame stays out of the timing.
  const RgbImage frame = frame_with_ean13();
  // DoNotOptimize marks the result as used; without it the compiler could drop work whose outcome
  // nothing reads.
  for (auto _ : state)
    benchmark::DoNotOptimize(decoder.decode_image(frame));
}
BENCHMARK(BM_DecodeImageEan13Frame)->Unit(benchmark::kMillisecond);

// Nothing to read: every strategy and turn runs.
void BM_DecodeImageBlankFrame(benchmark::State &state) {
  const BarcodeDecoder decoder;
  const RgbImage frame = velunor::testing::blank_canvas(1920, 1080);
  for (auto _ : state)
    benchmark::DoNotOptimize(decoder.decode_image(frame));
}
BENCHMARK(BM_DecodeImageBlankFrame)->Unit(benchmark::kMillisecond);

// A small blank cut-out: the three phases, then the enlarged copy.
void BM_DecodeImageBlankCrop(benchmark::State &state) {
  const BarcodeDecoder decoder;
  // The size matters: a picture too large for the enlarged copy would leave that last step out of
  // the timing.
  const RgbImage crop = velunor::testing::blank_canvas(220, 120);
  for (auto _ : state)
    benchmark::DoNotOptimize(decoder.decode_image(crop));
}
BENCHMARK(BM_DecodeImageBlankCrop)->Unit(benchmark::kMillisecond);

// The sides shrink by different factors, 1920 / 480 = 4 across and 1080 / 480 = 2.25 down, so the
// proportions are not kept.
void BM_ResizeTriangleFrameTo480(benchmark::State &state) {
  const RgbImage frame = frame_with_ean13();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        velunor::scan::resize(frame, 480, 480, velunor::scan::ResizeFilter::Triangle));
}
BENCHMARK(BM_ResizeTriangleFrameTo480)->Unit(benchmark::kMillisecond);

void BM_ResizeLanczos3Enlarge(benchmark::State &state) {
  // Each side exactly doubles, 399 to 798, so four times as many pixels come out as go in.
  const RgbImage crop = velunor::testing::blank_canvas(399, 399, 128);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        velunor::scan::resize(crop, 798, 798, velunor::scan::ResizeFilter::Lanczos3));
}
BENCHMARK(BM_ResizeLanczos3Enlarge)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
