// Loading an 8-megapixel JPEG (3264 × 2448, a sheet photo with sensor noise, quality 90): the
// program's whole load (file to the RgbImage the decoding roads take) against libjpeg-turbo's
// own decode of the same bytes (tjDecompress2 to RGB into a ready buffer), in one process, each
// after a warm-up run; and, for comparison, OpenCV's reader as the program used it before.
//
//   build/bench/image_load_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The program's load should take at most 1.5 times the bare decode.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/cli/image_file.h"
#include "scan/picture/picture_codec.h"
#include "support/paths.h"
#include "support/sheet_fixture.h"

namespace {

namespace vt = velunor::testing;
using velunor::scan::RgbImage;

class JpegFile {
public:
  JpegFile() {
    RgbImage photo = vt::make_sheet(vt::default_sheet(3264, 2448)).image;
    std::minstd_rand noise(7);
    for (uint8_t &v : photo.pixels)
      v = static_cast<uint8_t>(std::clamp(int{v} + static_cast<int>(noise() % 13) - 6, 0, 255));
    auto jpeg = velunor::scan::encode_picture(photo, velunor::scan::PictureFormat::Jpeg, 90);
    if (!jpeg)
      throw std::runtime_error(jpeg.error());
    bytes_ = std::move(*jpeg);
    path_ = dir_.path() / "photo.jpg";
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
  }
  const std::filesystem::path &path() const { return path_; }
  const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
  vt::TempDir dir_;
  std::filesystem::path path_;
  std::vector<uint8_t> bytes_;
};

const JpegFile &jpeg_file() {
  static const JpegFile file;
  return file;
}

void BM_ProgramLoadsJpegFile(benchmark::State &state) {
  const auto &file = jpeg_file();
  if (!velunor::app::read_image_file(file.path())) // warm-up, and the file must read
    throw std::runtime_error("the picture does not load");
  for (auto _ : state) {
    auto image = velunor::app::read_image_file(file.path());
    benchmark::DoNotOptimize(image.value().pixels.data());
  }
  state.counters["megapixels"] = 3264.0 * 2448 / 1e6;
}
BENCHMARK(BM_ProgramLoadsJpegFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurboJpegDecodesBytes(benchmark::State &state) {
  const auto &file = jpeg_file();
  tjhandle handle = tjInitDecompress();
  std::vector<uint8_t> rgb(3264u * 2448u * 3u);
  auto decode = [&] {
    return tjDecompress2(handle, file.bytes().data(), file.bytes().size(), rgb.data(), 3264, 0,
                         2448, TJPF_RGB, 0);
  };
  if (decode() != 0) // warm-up
    throw std::runtime_error(tjGetErrorStr2(handle));
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode());
    benchmark::DoNotOptimize(rgb.data());
  }
  tjDestroy(handle);
}
BENCHMARK(BM_TurboJpegDecodesBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the program did before: OpenCV's reader, then BGR to RGB into an RgbImage.
void BM_OpenCvReadsJpegFile(benchmark::State &state) {
  const auto &file = jpeg_file();
  auto load = [&] {
    const cv::Mat bgr =
        cv::imread(file.path().string(), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    RgbImage image(static_cast<uint32_t>(rgb.cols), static_cast<uint32_t>(rgb.rows));
    std::memcpy(image.pixels.data(), rgb.data, image.pixels.size());
    return image;
  };
  load(); // warm-up
  for (auto _ : state)
    benchmark::DoNotOptimize(load().pixels.data());
}
BENCHMARK(BM_OpenCvReadsJpegFile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
