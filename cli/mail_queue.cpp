#include "cli/mail_queue.h"
#include "cli/state_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <system_error>

#include "platform/files.h"

namespace tavro::cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongestEnvelope = 1u << 20;
constexpr int64_t kLeftoverAge = 24 * 3600;

[[noreturn]] void failErrno(int status, const fs::path& path, const char* what) {
  throw QueueError(status, path.string() + ": " + what + ": " + std::strerror(errno));
}

std::string escaped(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= v.size()) return std::nullopt;
    if (std::from_chars(v.data() + i + 1, v.data() + i + 3, value, 16).ptr != v.data() + i + 3)
      return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

template <typename T>
bool number(std::string_view v, T& out) {
  return !v.empty() && std::from_chars(v.data(), v.data() + v.size(), out).ptr == v.data() + v.size();
}

bool yesNo(std::string_view v, bool& out) {
  if (v != "yes" && v != "no") return false;
  out = v == "yes";
  return true;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void syncPath(const fs::path& path) {
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0 || ::fsync(d.fd) != 0) failErrno(EX_IOERR, path, "cannot be flushed to the disk");
}

void writeNew(const fs::path& path, std::string_view bytes) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (f.fd < 0) failErrno(EX_CANTCREAT, path, "cannot be created");
  try {
    platform::writeAll(f.fd, bytes, path);
  } catch (const std::exception& e) {
    throw QueueError(EX_IOERR, e.what());
  }
  if (::fsync(f.fd) != 0) failErrno(EX_IOERR, path, "cannot be flushed to the disk");
}

// The pid in an id "SECONDS.PPID_N.RANDOM".
std::optional<pid_t> writerOf(const std::string& id) {
  const size_t dot = id.find('.'), under = id.find('_');
  if (dot == std::string::npos || under == std::string::npos || under < dot) return std::nullopt;
  pid_t pid = 0;
  if (!number(std::string_view(id).substr(dot + 2, under - dot - 2), pid) || pid <= 0)
    return std::nullopt;
  return pid;
}

}  // namespace

fs::path mailQueueFolder() { return stateFolder() / "queue"; }

std::string formatEnvelope(const Envelope& e) {
  std::string t;
  t += "account: " + escaped(e.account) + "\n";
  t += "server: " + escaped(e.server) + "\n";
  t += "from: " + escaped(e.from) + "\n";
  for (const std::string& r : e.recipients) t += "to: " + escaped(r) + "\n";
  t += "size: " + std::to_string(e.size) + "\n";
  t += "queued: " + std::to_string(e.queued) + "\n";
  t += "attempts: " + std::to_string(e.attempts) + "\n";
  t += "next-try: " + std::to_string(e.nextTry) + "\n";
  t += "last-reply: " + escaped(e.lastReply) + "\n";
  const ConnectionArgs& c = e.connection;
  t += "connect: " + escaped(c.server) + "\n";
  t += "port: " + std::to_string(c.port) + "\n";
  t += "security: " + escaped(c.security) + "\n";
  t += "cafile: " + escaped(c.caFile) + "\n";
  t += "fingerprint: " + escaped(c.fingerprint) + "\n";
  t += "tls-host: " + escaped(c.tlsHost) + "\n";
  t += "mechanism: " + escaped(c.mechanism) + "\n";
  t += "insecure-skip-verify: " + std::string(c.insecure ? "yes" : "no") + "\n";
  t += "oauth2: " + std::string(c.oauth2 ? "yes" : "no") + "\n";
  t += "password-file: " + escaped(c.passwordFile) + "\n";
  t += "password-command: " + escaped(c.passwordCommand) + "\n";
  t += "user: " + escaped(e.user) + "\n";
  t += "hello: " + escaped(e.hello) + "\n";
  t += "partial: " + std::string(e.partial ? "yes" : "no") + "\n";
  return t;
}

std::optional<Envelope> parseEnvelope(std::string_view text) {
  Envelope e;
  unsigned seen = 0;  // a bit per key that must be there
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, colon), raw = line.substr(colon + 2);
    auto value = unescaped(raw);
    if (!value) return std::nullopt;
    bool ok = true;
    if (key == "account") e.account = *value, seen |= 1;
    else if (key == "server") e.server = *value, seen |= 2;
    else if (key == "from") e.from = *value, seen |= 4;
    else if (key == "to") e.recipients.push_back(*value);
    else if (key == "size") ok = number(raw, e.size), seen |= 8;
    else if (key == "queued") ok = number(raw, e.queued), seen |= 16;
    else if (key == "attempts") ok = number(raw, e.attempts), seen |= 32;
    else if (key == "next-try") ok = number(raw, e.nextTry), seen |= 64;
    else if (key == "last-reply") e.lastReply = *value, seen |= 128;
    else if (key == "connect") e.connection.server = *value;
    else if (key == "port") ok = number(raw, e.connection.port);
    else if (key == "security") e.connection.security = *value;
    else if (key == "cafile") e.connection.caFile = *value;
    else if (key == "fingerprint") e.connection.fingerprint = *value;
    else if (key == "tls-host") e.connection.tlsHost = *value;
    else if (key == "mechanism") e.connection.mechanism = *value;
    else if (key == "insecure-skip-verify") ok = yesNo(raw, e.connection.insecure);
    else if (key == "oauth2") ok = yesNo(raw, e.connection.oauth2);
    else if (key == "password-file") e.connection.passwordFile = *value;
    else if (key == "password-command") e.connection.passwordCommand = *value;
    else if (key == "user") e.user = *value;
    else if (key == "hello") e.hello = *value;
    else if (key == "partial") ok = yesNo(raw, e.partial);
    // other keys: from a later version, left alone
    if (!ok) return std::nullopt;
  }
  if (seen != 255 || e.recipients.empty()) return std::nullopt;
  return e;
}

MessageFate fateOf(const SubmitResult& r, size_t i) {
  auto first = [](const std::string& t) { return t.substr(0, t.find_first_of("\r\n")); };
  const SubmittedMessage none;
  const SubmittedMessage& m = i < r.messages.size() ? r.messages[i] : none;
  if (m.sent) return {MessageFate::Sent, first(m.reply)};
  if (m.command == "SIZE") return {MessageFate::Refused, first(m.reply.empty() ? r.detail : m.reply)};
  // Refused recipients: worth another try only when none was refused for good.
  for (const std::string& reply : m.recipientReplies)
    if (reply.empty() || reply[0] != '4') return {MessageFate::Refused, first(reply)};
  if (!m.reply.empty())
    return {m.reply[0] == '4' ? MessageFate::Temporary : MessageFate::Refused, first(m.reply)};
  if (!m.recipientReplies.empty()) return {MessageFate::Temporary, first(m.recipientReplies.front())};
  switch (r.state) {
    case Result::ConnectionLost:
    case Result::TimedOut:
      return {MessageFate::Temporary, first(r.detail)};
    case Result::Refused:  // the greeting or EHLO: 421 and its kind are temporary
      return {!r.detail.empty() && r.detail[0] == '4' ? MessageFate::Temporary
                                                      : MessageFate::Refused,
              first(r.detail)};
    default:
      return {MessageFate::Failed, first(r.detail)};
  }
}

int64_t backoffSeconds(int32_t attempts) {
  int64_t wait = 60;
  for (int32_t i = 1; i < attempts && wait < 3600; ++i) wait *= 2;
  return std::min<int64_t>(wait, 3600);
}

MailQueue::MailQueue(fs::path root) : root_(std::move(root)) {
  for (const char* sub : {"", "tmp", "new", "failed"}) {
    const fs::path dir = *sub ? root_ / sub : root_;
    try {
      platform::makeDirs(dir, 0700);
    } catch (const std::exception& e) {
      throw QueueError(EX_CANTCREAT, e.what());
    }
    if (auto why = platform::untrustedPath(dir)) throw QueueError(EX_CONFIG, dir.string() + ": " + *why);
  }
  cleanTemporaries();
}

std::string MailQueue::newId() const {
  static std::atomic<unsigned> counter{0};
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  uint64_t bits = rng();
  for (int i = 0; i < 8; ++i, bits >>= 4) r += kHex[bits & 15];
  return std::to_string(std::time(nullptr)) + ".P" + std::to_string(::getpid()) + "_" +
         std::to_string(counter++) + "." + r;
}

std::string MailQueue::add(Envelope envelope, int fd) { return addFrom(std::move(envelope), fd); }

std::string MailQueue::add(Envelope envelope, const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) failErrno(EX_NOINPUT, path, "cannot be opened");
  return addFrom(std::move(envelope), f.fd);
}

std::string MailQueue::addFrom(Envelope envelope, int fd) {
  std::string id;
  fs::path entry;
  for (;;) {
    id = newId();
    entry = root_ / "tmp" / id;
    if (::mkdir(entry.c_str(), 0700) == 0) break;
    if (errno != EEXIST) failErrno(EX_CANTCREAT, entry, "cannot be made");
  }
  try {
    const fs::path message = entry / "message";
    Fd out(::open(message.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.fd < 0) failErrno(EX_CANTCREAT, message, "cannot be created");
    char buf[1 << 16];
    uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failErrno(EX_IOERR, "the message", "cannot be read");
      if (n == 0) break;
      try {
        platform::writeAll(out.fd, std::string_view(buf, static_cast<size_t>(n)), message);
      } catch (const std::exception& e) {
        throw QueueError(EX_IOERR, e.what());
      }
      total += static_cast<uint64_t>(n);
    }
    if (::fsync(out.fd) != 0) failErrno(EX_IOERR, message, "cannot be flushed to the disk");
    envelope.size = total;
    writeNew(entry / "envelope", formatEnvelope(envelope));
    syncPath(entry);
    const fs::path final = root_ / "new" / id;
    if (::rename(entry.c_str(), final.c_str()) != 0) failErrno(EX_CANTCREAT, final, "cannot be made");
    syncPath(root_ / "new");
    syncPath(root_ / "tmp");
  } catch (...) {
    std::error_code ec;
    fs::remove_all(entry, ec);
    throw;
  }
  return id;
}

std::vector<QueuedMessage> MailQueue::entries(const char* folder) const {
  std::vector<QueuedMessage> out;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(root_ / folder, ec)) {
    const std::string id = d.path().filename().string();
    if (id.empty() || id[0] == '.') continue;
    const platform::OwnFile f = platform::readOwnFile(d.path() / "envelope", kLongestEnvelope);
    if (f.state != platform::OwnFile::Read) continue;
    auto e = parseEnvelope(f.content);
    if (!e || !platform::isFile(d.path() / "message")) continue;
    out.push_back({id, std::move(*e), d.path() / "message"});
  }
  if (ec) throw QueueError(EX_IOERR, (root_ / folder).string() + ": cannot be read: " + ec.message());
  std::sort(out.begin(), out.end(), [](const QueuedMessage& a, const QueuedMessage& b) {
    return a.envelope.queued != b.envelope.queued ? a.envelope.queued < b.envelope.queued
                                                  : a.id < b.id;
  });
  return out;
}

std::vector<QueuedMessage> MailQueue::list() const { return entries("new"); }
std::vector<QueuedMessage> MailQueue::failed() const { return entries("failed"); }

bool MailQueue::remove(std::string_view id) {
  if (id.empty() || id[0] == '.' || id.find('/') != std::string_view::npos) return false;
  for (const char* folder : {"new", "failed"}) {
    const fs::path entry = root_ / folder / std::string(id);
    // Out of the queue at once with a rename; what is left in tmp/ goes
    // now, or with the next clean-up after a crash.
    const fs::path gone = root_ / "tmp" / std::string(id);
    if (::rename(entry.c_str(), gone.c_str()) != 0) {
      if (errno == ENOENT) continue;
      failErrno(EX_IOERR, entry, "cannot be removed");
    }
    syncPath(root_ / folder);
    std::error_code ec;
    fs::remove_all(gone, ec);
    return true;
  }
  return false;
}

void MailQueue::update(const QueuedMessage& m) {
  try {
    platform::writeFileAtomically(root_ / "new" / m.id / "envelope", formatEnvelope(m.envelope),
                                  {.mode = 0600u, .syncFolder = true});
  } catch (const std::exception& e) {
    throw QueueError(EX_IOERR, e.what());
  }
}

void MailQueue::fail(QueuedMessage m, std::string_view reply) {
  m.envelope.lastReply = std::string(reply);
  update(m);
  const fs::path from = root_ / "new" / m.id, to = root_ / "failed" / m.id;
  if (::rename(from.c_str(), to.c_str()) != 0) failErrno(EX_IOERR, from, "cannot be moved to failed/");
  syncPath(root_ / "failed");
  syncPath(root_ / "new");
}

void MailQueue::cleanTemporaries() const {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& d : fs::directory_iterator(root_ / "tmp", ec)) {
    const std::string id = d.path().filename().string();
    const auto pid = writerOf(id);
    const bool gone = !pid || (*pid != ::getpid() && ::kill(*pid, 0) != 0 && errno == ESRCH);
    std::error_code tec;
    const auto when = fs::last_write_time(d.path(), tec);
    const bool old = !tec && now - when > std::chrono::seconds(kLeftoverAge);
    if (gone || old) fs::remove_all(d.path(), tec);
  }
}

MailQueue::Lock::~Lock() { ::close(fd_); }

std::unique_ptr<MailQueue::Lock> MailQueue::lock() const {
  const fs::path path = root_ / "lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) failErrno(EX_CANTCREAT, path, "cannot be opened");
  auto held = std::make_unique<Lock>(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      throw QueueError(EX_TEMPFAIL, path.string() + ": another queue run holds the lock");
    failErrno(EX_IOERR, path, "cannot be locked");
  }
  return held;
}

}  // namespace tavro::cli
