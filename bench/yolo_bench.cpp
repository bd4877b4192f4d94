// The detector's own work around the network: letterbox, contrast and normalisation of a
// picture, and one detection with a tiny model (so that the figure is the overhead the program
// adds to the network's run, not the network).

#include <benchmark/benchmark.h>

#include <random>

#include "scan/model/yolo.h"
#include "scan/model/yolo_input.h"
#include "support/model_fixture.h"

using namespace velunor::scan;

namespace {

RgbImage noise(uint32_t width, uint32_t height) {
  RgbImage image(width, height);
  std::mt19937 random(7);
  for (auto &v : image.pixels)
    v = static_cast<uint8_t>(random());
  return image;
}

void BM_PrepareInput(benchmark::State &state) {
  const RgbImage image =
      noise(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
  const Letterbox box = letterbox(image.width, image.height);
  for (auto _ : state)
    benchmark::DoNotOptimize(prepare_input(image, box));
}
BENCHMARK(BM_PrepareInput)
    ->Args({640, 480})
    ->Args({1920, 1080})
    ->Args({4000, 3000})
    ->Unit(benchmark::kMillisecond);

void BM_DetectTinyModel(benchmark::State &state) {
  const auto dir = velunor::testing::cached_models(R"([
    {"file": "bench.onnx", "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]}])");
  auto detector = load_detector(dir / "bench.onnx");
  if (!detector) {
    state.SkipWithError(detector.error().to_string().c_str());
    return;
  }
  const RgbImage image = noise(1920, 1080);
  for (auto _ : state)
    benchmark::DoNotOptimize((*detector)->detect(image));
}
BENCHMARK(BM_DetectTinyModel)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
