// `tavro send` of a large message against a sink on 127.0.0.1 that keeps only
// a checksum: the message arrives with its line ends made CR LF, and the
// program never holds it: a FILE is read as its data goes out, standard
// input from a pipe is kept in a private file first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/faults/smtp_sink.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

// Under AddressSanitizer its shadow memory and quarantine say nothing of ours.
using testing::kSanitized;

// A message of about `size` bytes with lines of every kind: LF alone, CR LF
// already, and a first line long enough that its CR is the last byte of the
// program's first read (64 KiB) and its LF the first of the next.
std::string largeMessage(size_t size, std::string& onTheWire) {
  // Complete (From, Date, Message-ID), so that it goes as it is.
  const std::string head =
      "From: a@example.org\nDate: Sun, 3 Jan 2027 10:00:00 +0000\nMessage-ID: <large@example.org>\n"
      "Subject: large\n\n";
  std::string file = head + std::string((64 << 10) - 1 - head.size(), 'a') + "\r\n";
  size_t line = 0;
  while (file.size() < size) {
    file += std::string(40 + line % 37, static_cast<char>('b' + line % 20));
    file += line % 3 == 0 ? "\r\n" : "\n";
    ++line;
  }
  onTheWire.clear();
  onTheWire.reserve(file.size() + file.size() / 16);
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n' && (i == 0 || file[i - 1] != '\r')) onTheWire += '\r';
    onTheWire += file[i];
  }
  return file;
}

// The program itself takes about 9 MiB; the message is 48 MiB, so holding
// it even once, or a fair part of it, passes this.
constexpr long kFlatBoundKiB = 32L << 10;

TEST(CliMemory, ALargeMessageIsSentWholeAndNeverHeld) {
  constexpr size_t kSize = 48 << 20;
  Tavro tavro;
  const auto path = tavro.dir() / "large.eml";
  uint64_t sum = 0;
  size_t size = 0;
  {
    // The child's peak counts what this process held when it forked, so the
    // test holds nothing large while the program runs.
    std::string wire;
    const std::string file = largeMessage(kSize, wire);
    ASSERT_EQ(file[(64 << 10) - 1], '\r');
    writeFile(path, file);
    sum = faults::checksum(wire);
    size = file.size();
  }

  struct Way {
    const char* name;
    bool piped;  // standard input a pipe: kept in a private file first
  } const ways[] = {{"FILE", false}, {"a pipe", true}};
  for (const Way& w : ways) {
    faults::SmtpSink sink;
    sink.expect(sum);
    std::vector<std::string> argv = {TAVRO_CLI, "send", "--security", "none", "--server",
                                     "127.0.0.1", "--port", std::to_string(sink.port()), "--from",
                                     "ann@example.org", "--to", "bob@example.net",
                                     "--max-message-size", "1G"};
    if (!w.piped) {
      argv.push_back(path.string());
    } else {
      // cat feeds the pipe: the test's process holds nothing while it runs.
      std::string line = "cat '" + path.string() + "' |";
      for (const std::string& a : argv) line += " '" + a + "'";
      argv = {"/bin/sh", "-c", line};
    }
    testing::RunResult r = testing::runChild(
        {.argv = argv,
         .env = testing::environmentWith({"XDG_CONFIG_HOME=" + (tavro.dir() / "config").string(),
                                          "XDG_DATA_HOME=" + (tavro.dir() / "data").string(),
                                          "TMPDIR=" + tavro.dir().string()}),
         .limit = std::chrono::seconds(300)});
    ASSERT_EQ(r.status, 0) << w.name << ": " << r.err;
    EXPECT_EQ(sink.messages(), 1u) << w.name;
    EXPECT_EQ(sink.matching(), 1u) << w.name << ": the message arrived changed";
    std::printf("[ figures  ] send of %zu bytes from %s: peak %ld KiB\n", size, w.name, r.peakRssKiB);
    if (!kSanitized) {
      EXPECT_LT(r.peakRssKiB, kFlatBoundKiB) << w.name;
    }
  }
  // The private file had no name: nothing is left of it.
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tavro.dir())) left += e.path() != path;
  EXPECT_LE(left, 2u) << "only config and data beside the message";
}

// send --attach composes the message into a private file as it reads and
// encodes the attachment, and sends it as it reads that file: the message,
// 65 MiB of Base64, is never held, nor the attachment.
TEST(CliMemory, AComposedLargeAttachmentIsNeverHeld) {
  constexpr size_t kSize = 48 << 20;
  Tavro tavro;
  const auto path = tavro.dir() / "data.bin";
  {
    // Gone before the program starts: its peak counts what this process
    // holds when it forks.
    std::string data(kSize, '\0');
    uint64_t x = 88172645463325252u;  // bytes of no kind that libmagic knows
    for (char& c : data) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    writeFile(path, data);
  }

  faults::SmtpSink sink;
  testing::RunResult r = testing::runChild(
      {.argv = {TAVRO_CLI, "send", "--security", "none", "--server", "127.0.0.1", "--port",
                std::to_string(sink.port()), "--from", "ann@example.org", "--to", "bob@example.net",
                "--subject", "report", "--body", "-", "--attach", path.string(),
                "--max-message-size", "1G"},
       .env = testing::environmentWith({"XDG_CONFIG_HOME=" + (tavro.dir() / "config").string(),
                                        "XDG_DATA_HOME=" + (tavro.dir() / "data").string(),
                                        "TMPDIR=" + tavro.dir().string()}),
       .input = "see the attachment\n.\nand this line\n",
       .limit = std::chrono::seconds(300)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sink.messages(), 1u);
  std::printf("[ figures  ] send --attach of %zu bytes: peak %ld KiB\n", kSize, r.peakRssKiB);
  if (!kSanitized) {
    EXPECT_LT(r.peakRssKiB, kFlatBoundKiB);
  }
  // The private file had no name: nothing is left of it.
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tavro.dir())) left += e.path() != path;
  EXPECT_LE(left, 2u) << "only config and data beside the attachment";
}

}  // namespace
}  // namespace tavro::cli_test
