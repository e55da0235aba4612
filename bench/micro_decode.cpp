// The decoding kernels in cache, each path this processor runs: DEBASE's line
// decoder on 64 KiB of 72-column CR LF text, and the converter's zero-fill
// group decoder on 64 KiB of characters. Bytes per second are of input.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "kernels/line_decoder.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Random lines of `chars` characters and CR LF, about `bytes` in all, then the
// 0 that stops a line decoder and its read slack.
std::vector<std::uint8_t> lines(std::size_t chars, std::size_t bytes) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> text;
  while (text.size() + chars + 2 <= bytes) {
    for (std::size_t i = 0; i < chars; ++i) text.push_back(static_cast<std::uint8_t>(kAlphabet[rng() % 64]));
    text.push_back('\r');
    text.push_back('\n');
  }
  text.resize(text.size() + 1 + kernels::kLineReadSlack, 0);
  return text;
}

void decodeLines(benchmark::State& state, kernels::DecodePath path, std::size_t chars) {
  const std::vector<std::uint8_t> text = lines(chars, 64 * 1024);
  const std::size_t size = text.size() - 1 - kernels::kLineReadSlack;
  std::vector<std::uint8_t> out(size + kernels::kMaxLineBytes + kernels::kLineWriteSlack);
  const kernels::LineDecoder decode = kernels::lineDecoder(path);
  for (auto _ : state) {
    const kernels::LineRun run = decode(text.data(), out.data(), out.data() + size);
    if (run.in != text.data() + size) state.SkipWithError("the decoder stopped early");
    benchmark::DoNotOptimize(run);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void zeroFill(benchmark::State& state, kernels::DecodePath path) {
  std::mt19937 rng(2);
  std::vector<std::uint8_t> text(64 * 1024);
  for (auto& c : text) c = static_cast<std::uint8_t>(kAlphabet[rng() % 64]);
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const kernels::GroupDecoder decode = kernels::zeroFillDecoder(path);
  for (auto _ : state) {
    decode(text.data(), text.size() / 4, out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const bool kRegistered = [] {
  for (const kernels::DecodePath path : kernels::decodePaths()) {
    const std::string name = kernels::pathName(path);
    for (const std::size_t chars : {72, 76, 64})
      benchmark::RegisterBenchmark(("lines" + std::to_string(chars) + "/" + name).c_str(),
                                   decodeLines, path, chars);
    benchmark::RegisterBenchmark(("zero_fill/" + name).c_str(), zeroFill, path);
  }
  return true;
}();

}  // namespace
