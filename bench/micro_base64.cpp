// The converter's engines on character arrays of 1 MiB.
#include <benchmark/benchmark.h>

#include <random>

#include "tavro/converter.h"

namespace {

// The fixed seed gives every run the same bytes, one character to an element.
tavro::StringArray randomChars(size_t n) {
  std::mt19937 rng(1);
  tavro::StringArray a{1, {}};
  a.items.reserve(n);
  for (size_t i = 0; i < n; ++i) a.items.emplace_back(1, static_cast<char>(rng()));
  return a;
}

void BM_EncodeEngine1MiB(benchmark::State& state) {
  const tavro::StringArray input = randomChars(1 << 20);
  tavro::b64convert cv;
  for (auto _ : state) {
    // The copy is made with the clock stopped, but its release at the end of the pass is timed.
    state.PauseTiming();
    tavro::Variant it(input);  // the engine writes into its argument
    state.ResumeTiming();
    benchmark::DoNotOptimize(cv.b64EncodeEngine(it));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_EncodeEngine1MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeEngine1MiB(benchmark::State& state) {
  tavro::b64convert cv;
  tavro::Variant it(randomChars(1 << 20));
  tavro::StringArray text = cv.b64EncodeEngine(it).toArray();
  // The decoder wants the text without its line breaks.
  tavro::StringArray clean{1, {}};
  // Element 0 is skipped, and only the first character of each later element is kept.
  for (size_t k = 1; k < text.items.size(); ++k) clean.items.emplace_back(1, text.items[k][0]);
  tavro::Variant in(clean);
  for (auto _ : state) benchmark::DoNotOptimize(cv.b64DecodeEngine(in));
  // The rate is over the Base64 characters read, about a third more than the bytes they decode to.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(clean.items.size()));
}
BENCHMARK(BM_DecodeEngine1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
