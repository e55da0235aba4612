// Retrieval figures: tavro's checkMail against Python's poplib and curl, all
// against one Dovecot on 127.0.0.1 started by this program, in the same run.
//
//   tavro-bench-pop3 [--count N] [--size BYTES] [--large BYTES] [--rounds R]
//                    [--silent SECONDS] [--python PATH] [--peer SCRIPT] [--curl PATH]
//                    [--tavro PATH] [--time PATH]
//   tavro-bench-pop3 client --port PORT --user USER --password PASSWORD [--allow-boxes]
//
// Without "client" it runs the comparison. Scenarios: a mailbox of N messages
// of SIZE bytes, and one of a single message of LARGE bytes; the mailbox is
// filled afresh before every run. The library (checkMail in a program of its
// own), the command line (tavro check --out DIR) and poplib retrieve and
// delete every message on one connection; curl retrieves them (RETR only,
// one connection, its URL glob). Every client is a child process of its own,
// run under /usr/bin/time: its wall time and CPU seconds (user + sys) come
// from wait4, its peak memory (max RSS) from time, which started it from a
// small process. (Forked, vforked or spawned from this program, which holds
// the large message, a child's peak would count this program's pages too.)
// Each run is checked: the bytes received and what is left in the mailbox.
// Last, a server that accepts and says nothing for SECONDS, then closes: the
// CPU seconds that checkMail uses while it waits.
//
// "client" is one such child: it runs one checkMail and prints the elements
// of the list, their bytes and the seconds the call took.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavro/engine.h"
#include "tavro/msgbox.h"
#include "tests/live/dovecot_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavro::testing::DovecotServer;

std::string argValue(int argc, char** argv, std::string_view name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

bool hasFlag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == name) return true;
  return false;
}

// One checkMail, as a host calls it.
int clientMain(int argc, char** argv) {
  const long port = std::strtol(argValue(argc, argv, "--port", "0").c_str(), nullptr, 10);
  const std::string user = argValue(argc, argv, "--user", "");
  const std::string pass = argValue(argc, argv, "--password", "");
  const bool allowBoxes = hasFlag(argc, argv, "--allow-boxes");
  int boxes = 0;
  tavro::setMessageBoxHandler([&](const tavro::MessageBox& box) {
    ++boxes;
    if (!allowBoxes) std::fprintf(stderr, "tavro-bench-pop3: %s\n", box.prompt.c_str());
  });
  const auto start = Clock::now();
  tavro::StringArray list = tavro::tavroEngine().checkMail(
      "127.0.0.1", user, pass, tavro::Variant(static_cast<int32_t>(port)));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  size_t bytes = 0;
  for (const std::string& m : list.items) bytes += m.size();
  std::printf("elements=%zu bytes=%zu boxes=%d session_s=%.3f\n", list.items.size(), bytes, boxes,
              wall);
  return boxes > 0 && !allowBoxes ? 1 : 0;
}

// The message that the SMTP benchmark sends too: header lines, then lines of
// 76 characters, SIZE bytes exactly. No line begins with a full stop.
std::string benchMessage(size_t size) {
  std::string m = "From: bench@example.org\r\nTo: sink@example.net\r\nSubject: bench\r\n\r\n";
  std::string line;
  for (int i = 0; i < 76; ++i) line += static_cast<char>('a' + i % 26);
  line += "\r\n";
  m.reserve(size);
  while (m.size() + line.size() <= size) m += line;
  if (m.size() + 2 <= size) m += std::string(size - m.size() - 2, 'z') + "\r\n";
  return m;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// key=value pairs of a client's last line.
std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) kv[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return kv;
}

struct Run {
  double wall = 0, user = 0, sys = 0;
  long maxRssKb = 0;
  int status = -1;
  std::string out, err;
  double cpu() const { return user + sys; }
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

std::string timeProgram = "/usr/bin/time";

// Runs argv as a child under time and measures it from fork to reap. Its
// standard output goes to a file, or to /dev/null when discardOut (curl
// writes the messages there).
Run runChild(const std::vector<std::string>& args, const fs::path& scratch, bool discardOut) {
  const fs::path outPath = scratch / "child.out", errPath = scratch / "child.err",
                 rssPath = scratch / "child.rss";
  int out = ::open(discardOut ? "/dev/null" : outPath.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) throw std::runtime_error("cannot open the child's files");
  std::vector<std::string> copy = {timeProgram, "-f", "%M", "-o", rssPath.string()};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  Run r;
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
  if (pid < 0) throw std::runtime_error("fork failed");
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.wall = std::chrono::duration<double>(Clock::now() - start).count();
  r.user = seconds(ru.ru_utime);
  r.sys = seconds(ru.ru_stime);
  // time's last line is the child's peak in KiB (a failing child's status
  // comes before it).
  std::istringstream rss(readFile(rssPath));
  for (std::string line; std::getline(rss, line);)
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      r.maxRssKb = std::strtol(line.c_str(), nullptr, 10);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!discardOut) r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

struct Config {
  std::string self, python, peer, curl, tavro;
  fs::path passwordFile;
  int rounds = 3;
};

struct Scenario {
  std::string name;
  size_t count, size;
};

struct Result {
  std::string scenario, client;
  std::vector<Run> runs;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(const std::string& scenario, const std::string& client, int round, const Run& r,
           const std::string& session) {
  std::printf(
      "%-16s %-11s round %d: wall %7.3f s (session %s s)  cpu %6.3f s (user %.3f, sys %.3f)"
      "  max rss %7.1f MiB\n",
      scenario.c_str(), client.c_str(), round, r.wall, session.c_str(), r.cpu(), r.user, r.sys,
      static_cast<double>(r.maxRssKb) / 1024);
  std::fflush(stdout);
}

[[noreturn]] void failRun(const std::string& what, const Run& r, const DovecotServer& server) {
  throw std::runtime_error(what + " (exit status " + std::to_string(r.status) +
                           ")\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err +
                           "\n--- server log ---\n" + server.log());
}

// One client against a freshly filled mailbox; checks what it received (for
// curl fully only when `check`: it is measured writing to /dev/null).
Run runClient(const std::string& client, const Scenario& s, const Config& cfg,
              DovecotServer& server, const std::string& message, const fs::path& scratch,
              bool check, std::string& session) {
  server.clear();
  for (size_t i = 0; i < s.count; ++i) server.deliver(message);
  const std::string port = std::to_string(server.port());
  const std::string user(DovecotServer::kUser), pass(DovecotServer::kPassword);
  // What the server sends for one RETR: its status line, the text, the end.
  const size_t reply = ("+OK " + std::to_string(s.size) + " octets\r\n").size() + s.size + 3;

  Run r;
  if (client == "library") {
    r = runChild({cfg.self, "client", "--port", port, "--user", user, "--password", pass}, scratch,
                 false);
    auto kv = keyValues(r.out);
    if (r.status != 0 || kv["elements"] != std::to_string(s.count + 1) ||
        kv["bytes"] != std::to_string(s.count * reply))
      failRun("the library did not receive every message whole", r, server);
    session = kv["session_s"];
  } else if (client == "tavro check") {
    // A fresh folder each run: --out numbers its files after those present.
    const fs::path out = scratch / "out";
    fs::remove_all(out);
    fs::create_directory(out);
    r = runChild({cfg.tavro, "check", "--security", "none", "--server", "127.0.0.1", "--port", port,
                  "--user", user, "--password-file", cfg.passwordFile.string(), "--out",
                  out.string()},
                 scratch, false);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(out)) files += e.is_regular_file();
    if (r.status != 0 || files != s.count)
      failRun("tavro check wrote " + std::to_string(files) + " messages", r, server);
    session = "-";
  } else if (client == "poplib") {
    r = runChild({cfg.python, cfg.peer, "--port", port, "--user", user, "--password", pass},
                 scratch, false);
    auto kv = keyValues(r.out);
    // poplib counts each line with its line end: the text, stuffing included.
    if (r.status != 0 || kv["messages"] != std::to_string(s.count) ||
        kv["bytes"] != std::to_string(s.count * s.size))
      failRun("poplib did not receive every message whole", r, server);
    session = kv["session_s"];
  } else {
    // curl's own download counter stays at 0 for POP3, so a checking run
    // counts what it writes; a measured run writes it to /dev/null.
    r = runChild({cfg.curl, "-sS", "--fail", "-u", user + ":" + pass,
                  "pop3://127.0.0.1:" + port + "/[1-" + std::to_string(s.count) + "]", "-w",
                  "%{stderr}time=%{time_total}\n"},
                 scratch, !check);
    double total = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      total += std::strtod(keyValues(line)["time"].c_str(), nullptr);
    // curl hands on the text alone: no status line, stuffing undone, no end line.
    if (r.status != 0 || (check && r.out.size() != s.count * s.size))
      failRun("curl did not receive every message", r, server);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", total);
    session = buf;
  }
  // Dovecot expunges when the client's QUIT is read: given a moment.
  const size_t expectLeft = client == "curl" ? s.count : 0;
  const size_t left = server.countOnceSettled(expectLeft);
  if (left != expectLeft)
    failRun(client + " left " + std::to_string(left) + " messages, expected " +
                std::to_string(expectLeft),
            r, server);
  return r;
}

// A server that accepts one connection, says nothing for `silence`, then
// closes it. Returns its port; the thread ends with the connection.
std::thread silentServer(std::chrono::seconds silence, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(a.sin_port);
  return std::thread([fd, silence] {
    int c = ::accept(fd, nullptr, nullptr);
    std::this_thread::sleep_for(silence);
    if (c >= 0) ::close(c);
    ::close(fd);
  });
}

int benchMain(int argc, char** argv) {
  Config cfg;
  cfg.self = fs::canonical("/proc/self/exe").string();
  cfg.python = argValue(argc, argv, "--python", "/usr/bin/python3");
  cfg.peer = argValue(argc, argv, "--peer", TAVRO_BENCH_DIR "/pop3_peer.py");
  cfg.curl = argValue(argc, argv, "--curl", "/usr/bin/curl");
  cfg.tavro = argValue(argc, argv, "--tavro", TAVRO_BENCH_CLI);
  timeProgram = argValue(argc, argv, "--time", timeProgram);
  cfg.rounds = std::max(1, std::atoi(argValue(argc, argv, "--rounds", "3").c_str()));
  const size_t count = std::strtoull(argValue(argc, argv, "--count", "1000").c_str(), nullptr, 10);
  const size_t size = std::strtoull(argValue(argc, argv, "--size", "10240").c_str(), nullptr, 10);
  const size_t large =
      std::strtoull(argValue(argc, argv, "--large", "52428800").c_str(), nullptr, 10);
  const int silence = std::atoi(argValue(argc, argv, "--silent", "5").c_str());
  if (count < 1 || size < 100 || large < 100) {
    std::fprintf(stderr, "tavro-bench-pop3: --count, --size and --large must be positive\n");
    return 2;
  }

  // The check-mail window saves its position: into a folder of our own.
  std::string tmpl = (fs::temp_directory_path() / "tavro-bench-pop3-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path scratch = tmpl;
  ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  // The command line's password from a file of our own: a .netrc of the
  // user's would come before the environment.
  cfg.passwordFile = scratch / "password";
  {
    std::ofstream pw(cfg.passwordFile);
    pw << DovecotServer::kPassword << "\n";
  }
  fs::permissions(cfg.passwordFile, fs::perms::owner_read | fs::perms::owner_write);

  DovecotServer server;
  std::printf("Dovecot on 127.0.0.1:%u (pid %d); every client is a process of its own\n",
              server.port(), static_cast<int>(server.pid()));

  auto human = [](size_t n) {
    return n % (1024 * 1024) == 0 ? std::to_string(n / (1024 * 1024)) + " MB"
           : n % 1024 == 0        ? std::to_string(n / 1024) + " KB"
                                  : std::to_string(n) + " B";
  };
  const std::vector<Scenario> scenarios = {
      {std::to_string(count) + " x " + human(size), count, size},
      {"1 x " + human(large), 1, large},
  };
  const std::vector<std::string> clients = {"library", "tavro check", "poplib", "curl"};
  std::vector<Result> results;
  for (const Scenario& s : scenarios) {
    const std::string message = benchMessage(s.size);
    // One warm-up run each, not reported, which also checks curl's output:
    // the first start of a program and of the server's mail process costs
    // more than the rest.
    std::string session;
    for (const auto& c : clients) runClient(c, s, cfg, server, message, scratch, true, session);
    for (const auto& c : clients) results.push_back({s.name, c, {}});
    for (int round = 1; round <= cfg.rounds; ++round) {
      for (size_t i = 0; i < clients.size(); ++i) {
        Run r = runClient(clients[i], s, cfg, server, message, scratch, false, session);
        print(s.name, clients[i], round, r, session);
        results[results.size() - clients.size() + i].runs.push_back(r);
      }
    }
  }
  server.clear();

  std::printf("\nmedians of %d rounds (library, tavro check and poplib: RETR + DELE; curl: RETR "
              "only)\n",
              cfg.rounds);
  std::map<std::pair<std::string, std::string>, Run> med;
  for (const Result& res : results) {
    std::vector<double> wall, cpu, rss;
    for (const Run& r : res.runs) {
      wall.push_back(r.wall);
      cpu.push_back(r.cpu());
      rss.push_back(static_cast<double>(r.maxRssKb));
    }
    Run m;
    m.wall = median(wall);
    m.user = median(cpu);
    m.maxRssKb = static_cast<long>(median(rss));
    med[{res.scenario, res.client}] = m;
    std::printf("%-16s %-11s wall %7.3f s  cpu %6.3f s  max rss %7.1f MiB\n", res.scenario.c_str(),
                res.client.c_str(), m.wall, m.cpu(), static_cast<double>(m.maxRssKb) / 1024);
  }

  // The silent server: checkMail must wait without spinning.
  uint16_t silentPort = 0;
  std::thread silent = silentServer(std::chrono::seconds(silence), silentPort);
  Run quiet = runChild({cfg.self, "client", "--port", std::to_string(silentPort), "--user", "u",
                        "--password", "p", "--allow-boxes"},
                       scratch, false);
  silent.join();
  std::printf("\nsilent server for %d s: checkMail wall %.3f s, cpu %.3f s (user %.3f, sys %.3f)\n",
              silence, quiet.wall, quiet.cpu(), quiet.user, quiet.sys);

  const auto& small = scenarios[0].name;
  const auto& big = scenarios[1].name;
  auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
  // Ratios of one run: the clients of a round ran back to back, so each
  // round's ratio is a paired one; its median stands beside the ratio of
  // the medians.
  std::printf("\nratios, the peer's figure / the first's (above 1: the first is faster or "
              "smaller)\n");
  for (const Scenario& sc : scenarios) {
    auto runsOf = [&](const std::string& c) -> const std::vector<Run>& {
      for (const Result& res : results)
        if (res.scenario == sc.name && res.client == c) return res.runs;
      throw std::logic_error("no runs of " + c);
    };
    for (const char* first : {"library", "tavro check"}) {
      for (const char* peer : {"tavro check", "poplib", "curl"}) {
        if (std::string_view(first) == peer) continue;
        const auto &a = runsOf(first), &b = runsOf(peer);
        std::vector<double> wall, cpu;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
          wall.push_back(b[i].wall / a[i].wall);
          cpu.push_back(a[i].cpu() > 0 ? b[i].cpu() / a[i].cpu() : 0);
        }
        const Run &ma = med[{sc.name, first}], &mb = med[{sc.name, peer}];
        std::printf("  %-16s %-11s vs %-11s wall %6.2fx (rounds %6.2fx)  cpu %6.2fx (rounds "
                    "%6.2fx)  peak %6.2fx\n",
                    sc.name.c_str(), first, peer, mb.wall / ma.wall, median(wall),
                    ma.cpu() > 0 ? mb.cpu() / ma.cpu() : 0, median(cpu),
                    static_cast<double>(mb.maxRssKb) / static_cast<double>(ma.maxRssKb));
      }
    }
  }

  std::printf("\ntargets\n");
  std::printf("  %s: the library faster than poplib (%.3f s vs %.3f s): %s\n", small.c_str(),
              med[{small, "library"}].wall, med[{small, "poplib"}].wall,
              verdict(med[{small, "library"}].wall < med[{small, "poplib"}].wall));
  std::printf("  %s: the library faster than poplib (%.3f s vs %.3f s): %s\n", big.c_str(),
              med[{big, "library"}].wall, med[{big, "poplib"}].wall,
              verdict(med[{big, "library"}].wall < med[{big, "poplib"}].wall));
  std::printf("  %s: the library within 1.2 x curl (%.3f s vs %.3f s): %s\n", big.c_str(),
              med[{big, "library"}].wall, med[{big, "curl"}].wall,
              verdict(med[{big, "library"}].wall <= 1.2 * med[{big, "curl"}].wall));
  for (const auto& s : {small, big}) {
    const double t = med[{s, "library"}].cpu();
    const double least = std::min(med[{s, "poplib"}].cpu(), med[{s, "curl"}].cpu());
    std::printf("  %s: the library cpu below poplib's and curl's (%.3f s vs %.3f s): %s\n", s.c_str(), t,
                least, verdict(t < least));
  }
  const double peakMb = static_cast<double>(med[{big, "library"}].maxRssKb) / 1024;
  const double limitMb = 2.0 * static_cast<double>(large) / (1024 * 1024);
  std::printf("  %s: the library max rss below twice the message (%.1f MB vs %.1f MB): %s\n", big.c_str(),
              peakMb, limitMb, verdict(peakMb < limitMb));

  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string_view(argv[1]) == "client") return clientMain(argc, argv);
    return benchMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro-bench-pop3: %s\n", e.what());
    return 1;
  }
}
