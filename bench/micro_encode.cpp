// The line encoder's paths (on a block of MIME's and on 64 MiB) and prepMIME's
// cleaner (on 64 MiB of lines), each path this processor runs; bytes per
// second are over the input.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base64/clean.h"
#include "kernels/line_encoder.h"

namespace {

constexpr size_t kLines = (64u << 20) / kernels::kLineBytes;

// state.range(0) lines: MIME's block of 4096 (in the cache) or 64 MiB.
void BM_LineEncoder(benchmark::State& state, kernels::LineEncoder encode) {
  const auto kLines = static_cast<size_t>(state.range(0));
  std::mt19937 rng(1);
  std::vector<unsigned char> in(kLines * kernels::kLineBytes + 2 * kernels::kReadSlack);
  for (auto& b : in) b = static_cast<unsigned char>(rng());
  std::string out(kLines * kernels::kLineOut, '\0');
  for (auto _ : state) {
    encode(in.data() + kernels::kReadSlack, kLines, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLines * kernels::kLineBytes));
}

void BM_Cleaner(benchmark::State& state, tavro::base64::Cleaner clean) {
  // MIME's text: lines of 72 characters and CR LF.
  std::string text;
  for (size_t i = 0; i < kLines; ++i) text += std::string(72, 'Q') + "\r\n";
  std::string work;
  for (auto _ : state) {
    state.PauseTiming();
    work = text;
    state.ResumeTiming();
    benchmark::DoNotOptimize(clean(work.data(), work.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const int kRegistered = [] {
  for (const kernels::NamedLineEncoder* p = kernels::lineEncoders(); p->name; ++p)
    benchmark::RegisterBenchmark((std::string("LineEncoder/") + p->name).c_str(), BM_LineEncoder,
                                 p->encode)
        ->Arg(4096)
        ->Arg(kLines)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Cleaner/portable", BM_Cleaner, tavro::base64::cleanPortable)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Cleaner/chosen", BM_Cleaner, tavro::base64::pickCleaner())
      ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
