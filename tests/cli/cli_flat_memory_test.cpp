// The memory of `tavro check` against Dovecot, over STLS and in clear
// (--security none): the same small figure for a mailbox five times the size
// of another, since each message is on the disk before the next one is read,
// and a single large message never held, whatever the destination (a
// Maildir, an mbox, a delivery command, --out), since each takes the message
// as it arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/live/dovecot_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_ca.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;
using testing::DovecotOptions;
using testing::DovecotServer;
using testing::kSanitized;
using testing::TestCa;

constexpr long kMiB = 1024;  // in KiB, as peakRssKiB counts
// Whatever the mailbox: the program, its libraries, OpenSSL's and GMime's
// tables, one message and the buffers of one read.
constexpr long kFlatBoundKiB = 32 * kMiB;
// One large message: the program and the buffers of a few reads, far below
// the message.
constexpr long kLargeBoundKiB = 16 * kMiB;
// How much more the larger mailbox may take: allocator noise, not a copy of
// anything that grows with the count (a list of sizes or UIDs is some bytes
// a message).
constexpr long kGrowthKiB = 4 * kMiB;
constexpr size_t kMessageSize = 60 << 10;
constexpr int kSmallCount = 300, kLargeCount = 1500;

struct Route {
  const char* name;
  bool tls;  // over STLS; else in clear
};
void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

// Where check puts the messages: its option, and the files that stand for
// the messages kept.
enum class Dest { Maildir, Mbox, Mda, Out };

// A message of about `size` bytes: headers, then lines of 76 characters.
std::string message(int n, size_t size) {
  std::string m = "From: load@example.org\r\nSubject: m" + std::to_string(n) + "\r\n\r\n";
  for (size_t line = 0; m.size() < size; ++line)
    m += std::string(76, static_cast<char>('a' + (n + line) % 26)) + "\r\n";
  return m;
}

class CliFlatMemory : public ::testing::TestWithParam<Route> {
 protected:
  // Runs check into a new Maildir; returns its peak memory in KiB once every
  // one of `expected` messages is there.
  long check(size_t expected, const std::string& maxSize = {}, Dest dest = Dest::Maildir) {
    const fs::path md = tavro_.dir() / ("inbox" + std::to_string(++runs_));
    std::vector<std::string> argv = {TAVRO_CLI, "check", "--user", std::string(DovecotServer::kUser)};
    switch (dest) {
      case Dest::Maildir:
        argv.insert(argv.end(), {"--maildir", md.string()});
        break;
      case Dest::Mbox:
        argv.insert(argv.end(), {"--mbox", (tavro_.dir() / "mbox").string()});
        break;
      case Dest::Mda:
        argv.insert(argv.end(), {"--mda", "cat > /dev/null"});
        break;
      case Dest::Out:
        fs::create_directories(md / "new");
        argv.insert(argv.end(), {"--out", (md / "new").string()});
        break;
    }
    if (GetParam().tls) {
      argv.insert(argv.end(), {"--server", std::string(DovecotServer::kTlsHost), "--port",
                               std::to_string(server_.stlsPort()), "--cafile",
                               TestCa::get().caCert().string()});
    } else {
      argv.insert(argv.end(), {"--server", "127.0.0.1", "--port", std::to_string(server_.port()),
                               "--security", "none"});
    }
    if (!maxSize.empty()) argv.insert(argv.end(), {"--max-message-size", maxSize});
    testing::RunResult r = testing::runChild(
        {.argv = argv,
         .env = testing::environmentWith(
             {"TAVRO_PASSWORD=" + std::string(DovecotServer::kPassword),
              "XDG_CONFIG_HOME=" + (tavro_.dir() / "config").string(),
              "XDG_DATA_HOME=" + (tavro_.dir() / "data").string(),
              "XDG_STATE_HOME=" + (tavro_.dir() / "state").string()},
             {"NETRC"}),
         .limit = std::chrono::seconds(600)});
    EXPECT_EQ(r.status, 0) << r.err << server_.log();
    if (dest == Dest::Maildir || dest == Dest::Out) {
      size_t files = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(md / "new", ec)) files += e.is_regular_file();
      EXPECT_EQ(files, expected);
    }
    EXPECT_EQ(server_.count(), 0u);
    return r.peakRssKiB;
  }

  DovecotServer server_{DovecotOptions{.tls = true}};
  Tavro tavro_;
  int runs_ = 0;
};

TEST_P(CliFlatMemory, PeakDoesNotGrowWithTheMailbox) {
  long peak[2] = {};
  const int counts[2] = {kSmallCount, kLargeCount};
  for (int i = 0; i < 2; ++i) {
    for (int n = 0; n < counts[i]; ++n) server_.deliver(message(n, kMessageSize));
    peak[i] = check(static_cast<size_t>(counts[i]));
    std::printf("[ figures  ] check %s of %d x %zu KiB: peak %ld KiB\n", GetParam().name,
                counts[i], kMessageSize >> 10, peak[i]);
  }
  if (kSanitized) return;  // its shadow memory and quarantine say nothing of ours
  EXPECT_LT(peak[0], kFlatBoundKiB);
  EXPECT_LT(peak[1], kFlatBoundKiB);
  EXPECT_LT(peak[1] - peak[0], kGrowthKiB) << "the larger mailbox took more";
}

// Every destination takes a message as it arrives, so a large one takes no
// more than a small one: the program's own baseline (some 11 MiB of
// libraries and tables) and the buffers of a few reads, under 16 MiB. Held
// whole once, the peak would be 40 MiB more.
TEST_P(CliFlatMemory, ALargeMessageIsNeverHeld) {
  constexpr size_t kLarge = 40 << 20;
  const struct {
    const char* name;
    Dest dest;
  } kDests[] = {{"maildir", Dest::Maildir}, {"mbox", Dest::Mbox}, {"mda", Dest::Mda}, {"out", Dest::Out}};
  for (const auto& d : kDests) {
    server_.deliver(message(0, kLarge));
    const long peak = check(1, "1G", d.dest);
    std::printf("[ figures  ] check %s --%s of one %zu MiB message: peak %ld KiB\n", GetParam().name,
                d.name, kLarge >> 20, peak);
    if (!kSanitized) {
      EXPECT_LT(peak, kLargeBoundKiB) << d.name << ": the message was held";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, CliFlatMemory,
                         ::testing::Values(Route{"starttls", true}, Route{"none", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro::cli_test
