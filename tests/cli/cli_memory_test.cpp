// `tavro send` of a large message against a sink on 127.0.0.1 that keeps only
// a checksum: the message arrives with its line ends made CR LF, and the
// program holds it only a few times over, not once per step of its way.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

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
  std::string file = "Subject: large\n\n" + std::string((64 << 10) - 17, 'a') + "\r\n";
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

TEST(CliMemory, ALargeMessageIsSentWholeAndHeldOnlyAFewTimes) {
  constexpr size_t kSize = 48 << 20;
  std::string wire;
  const std::string file = largeMessage(kSize, wire);
  ASSERT_EQ(file[(64 << 10) - 1], '\r');
  Tavro tavro;
  const auto path = tavro.dir() / "large.eml";
  writeFile(path, file);

  faults::SmtpSink sink;
  sink.expect(faults::checksum(wire));
  testing::RunResult r = testing::runChild(
      {.argv = {TAVRO_CLI, "send", "--security", "none", "--server", "127.0.0.1", "--port",
                std::to_string(sink.port()), "--from", "ann@example.org", "--to", "bob@example.net",
                "--max-message-size", "1G", path.string()},
       .env = testing::environmentWith({"XDG_CONFIG_HOME=" + (tavro.dir() / "config").string(),
                                        "XDG_DATA_HOME=" + (tavro.dir() / "data").string()}),
       .limit = std::chrono::seconds(300)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sink.messages(), 1u);
  EXPECT_EQ(sink.matching(), 1u) << "the message arrived changed";
  std::printf("[ figures  ] send of %zu bytes: peak %ld KiB\n", file.size(), r.peakRssKiB);
  // The message is held twice at most: the program's copy, read with its CRs
  // added, until sendMail has made the wire form, then the wire form and the
  // status row showing it. A third copy anywhere (a stream, a converted copy,
  // a transport that copies what it is given) fails this.
  if (!kSanitized) {
    EXPECT_LT(r.peakRssKiB, static_cast<long>((file.size() * 5 / 2 + (16 << 20)) >> 10));
  }
}

// send --attach composes the message and sends it without a second copy: the
// composed text becomes the data on the wire in its own buffer and goes to
// the connection as it is. Held twice (the composed text beside a wire form
// made from it) the peak is past 2.7 times the attachment.
TEST(CliMemory, AComposedLargeAttachmentIsHeldOnce) {
  constexpr size_t kSize = 20 << 20;
  Tavro tavro;
  const auto path = tavro.dir() / "data.bin";
  std::string data(kSize, '\0');
  uint64_t x = 88172645463325252u;  // bytes of no kind that libmagic knows
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  writeFile(path, data);
  data = std::string();

  faults::SmtpSink sink;
  testing::RunResult r = testing::runChild(
      {.argv = {TAVRO_CLI, "send", "--security", "none", "--server", "127.0.0.1", "--port",
                std::to_string(sink.port()), "--from", "ann@example.org", "--to", "bob@example.net",
                "--subject", "report", "--body", "-", "--attach", path.string()},
       .env = testing::environmentWith({"XDG_CONFIG_HOME=" + (tavro.dir() / "config").string(),
                                        "XDG_DATA_HOME=" + (tavro.dir() / "data").string()}),
       .input = "see the attachment\n.\nand this line\n",
       .limit = std::chrono::seconds(300)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sink.messages(), 1u);
  std::printf("[ figures  ] send --attach of %zu bytes: peak %ld KiB\n", kSize, r.peakRssKiB);
  // The message is its Base64, 4 bytes for 3 and a CR LF for each 76; beside
  // it the program's libraries and the database that types the attachment.
  if (!kSanitized) {
    const size_t message = kSize / 3 * 4 / 76 * 78;
    EXPECT_LT(r.peakRssKiB, static_cast<long>((message + (16 << 20)) >> 10));
  }
}

}  // namespace
}  // namespace tavro::cli_test
