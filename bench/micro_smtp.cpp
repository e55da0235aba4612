// The sending session's own text work: the message slot with its dots stuffed, and gathering
// the server's replies.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "smtp/reply_framer.h"
#include "smtp/message_data.h"

namespace {

// 10 KB in lines of 76 characters; one line in 20 begins with a full stop.
std::string message10k() {
  std::string m = "From: bench@example.org\r\nTo: sink@example.net\r\nSubject: bench\r\n\r\n";
  for (int i = 0; m.size() < 10240; ++i) {
    std::string line(76, static_cast<char>('a' + i % 26));
    if (i % 20 == 0) line[0] = '.';
    m += line + "\r\n";
  }
  m.resize(10240);
  return m;
}

// The message slot as the session builds it: line ends made CR LF, dots
// stuffed, the end of data appended, in one pass.
void BM_MessageData10K(benchmark::State& state) {
  const std::string body = message10k();
  for (auto _ : state) benchmark::DoNotOptimize(tavro::smtp::messageData(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MessageData10K);

// One dialogue's replies (a multi-line greeting among them), fed in pieces of
// the given size.
void BM_ReplyFramerDialogue(benchmark::State& state) {
  const std::string replies =
      "220-smtp.example.net ESMTP ready\r\n220 no UCE\r\n"
      "250 smtp.example.net\r\n"
      "250 2.1.0 Ok\r\n"
      "250 2.1.5 Ok\r\n"
      "354 End data with <CR><LF>.<CR><LF>\r\n"
      "250 2.0.0 Ok: queued as 4F2A31C0B7\r\n";
  const size_t piece = static_cast<size_t>(state.range(0));
  tavro::smtp::ReplyFramer framer;
  size_t count = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < replies.size(); at += piece) {
      framer.append(std::string_view(replies).substr(at, piece));
      while (auto reply = framer.next()) {
        benchmark::DoNotOptimize(reply);
        ++count;
      }
    }
  }
  if (count != 6 * static_cast<size_t>(state.iterations())) state.SkipWithError("wrong reply count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * replies.size()));
}
BENCHMARK(BM_ReplyFramerDialogue)->Arg(1)->Arg(16)->Arg(4096);

}  // namespace
