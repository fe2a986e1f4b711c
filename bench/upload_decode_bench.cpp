// One uploaded 1024 x 1024 reference picture turned into its stored form, on the calling thread:
// the upload path (UploadDecode/stream: decoder to encoder a strip at a time) against the whole
// decode followed by encode_jpeg_fit (UploadDecode/whole: the decoded picture in memory, then its
// colour bands copied out for the encoder), which stores the same bytes. Both run in the same
// process, one after the other in each round, on two inputs: the grey noise JPEG that the
// character burst sends (library_burst_bench.cpp) and a photo-like JPEG (smooth gradients with a
// little grain), whose entropy coding costs far less.
//
//   build/bench/drawlark_bench --benchmark_filter=UploadDecode
//
// Counters: ms per picture (median of the rounds) for each path, and whole_over_stream with the
// spread (lowest and highest ratio of one round).
#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "providers/image_module.h"
#include "providers/reference_images.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string jpeg_bytes(const vips::VImage& picture) {
  void* buf = nullptr;
  std::size_t len = 0;
  picture.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 85));
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// As library_burst_bench.cpp makes its product pictures.
std::string noise_jpeg() {
  vips::VImage noise =
      vips::VImage::gaussnoise(1024, 1024, vips::VImage::option()->set("sigma", 30.0)).cast(VIPS_FORMAT_UCHAR);
  return jpeg_bytes(noise.bandjoin({noise, noise}));
}

std::string photo_jpeg() {
  const vips::VImage xy = vips::VImage::xyz(1024, 1024);
  const vips::VImage grain = vips::VImage::gaussnoise(1024, 1024, vips::VImage::option()->set("sigma", 4.0));
  const vips::VImage r = ((xy[0] * 0.2 + xy[1] * 0.05).sin() * 60 + 128 + grain).cast(VIPS_FORMAT_UCHAR);
  const vips::VImage g = (xy[1] * 0.25 + grain).cast(VIPS_FORMAT_UCHAR);
  const vips::VImage b = (255 - xy[0] * 0.2 + grain).cast(VIPS_FORMAT_UCHAR);
  return jpeg_bytes(r.bandjoin({g, b}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void UploadDecode(benchmark::State& state, std::string (*make)()) {
  if (VIPS_INIT("drawlark_bench") != 0) return state.SkipWithError("libvips did not start");
  const auto api = drawlark::image_module_api();
  if (!api) return state.SkipWithError(api.error().message.c_str());
  const std::string bytes = make();
  std::vector<double> stream, whole, ratio;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      auto start = Clock::now();
      auto a = (*api)->upload_data_url(bytes, drawlark::PictureFormat::Jpeg);
      const double s = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      start = Clock::now();
      auto b = (*api)->stored_data_url(bytes, drawlark::kUploadSizeLimit);
      const double w = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!a || !b || *a != *b) return state.SkipWithError("the two paths stored different pictures");
      stream.push_back(s);
      whole.push_back(w);
      ratio.push_back(w / s);
    }
  }
  state.counters["input_kib"] = static_cast<double>(bytes.size()) / 1024;
  state.counters["stream_ms"] = median(stream);
  state.counters["whole_ms"] = median(whole);
  state.counters["whole_over_stream"] = median(ratio);
  state.counters["ratio_low"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_high"] = *std::max_element(ratio.begin(), ratio.end());
}

BENCHMARK_CAPTURE(UploadDecode, noise, noise_jpeg)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UploadDecode, photo, photo_jpeg)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
