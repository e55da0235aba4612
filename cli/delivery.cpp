#include "cli/delivery.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/helper_command.h"
#include "platform/files.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string reason(int error) { return std::generic_category().message(error); }

[[noreturn]] void fail(const fs::path& path, const std::string& what, int error) {
  throw DeliveryError(EX_IOERR, path.string() + ": " + what + ": " + reason(error));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void writeOrFail(int fd, std::string_view bytes, const fs::path& path) {
  try {
    platform::writeAll(fd, bytes, path);
  } catch (const std::system_error& e) {
    fail(path, "cannot be written", e.code().value());
  }
}

// The name itself must survive a crash, not only the bytes: the server
// deletes the only other copy once deliver() returns.
void syncFolder(const fs::path& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0 || ::fsync(d.fd) != 0) fail(dir, "cannot be flushed to the disk", errno);
}

// Moves `from` to `to` unless `to` exists; false when it does. The rename of
// a plain rename(2) would replace a file that another delivery made there.
bool moveIfFree(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail(to, "cannot be made", errno);
  // A file system without RENAME_NOREPLACE: a hard link fails on a name
  // that exists just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail(to, "cannot be made", errno);
  }
  ::unlink(from.c_str());
  return true;
}

// A file made new (never one that exists) with `bytes` in it, flushed.
// Removed again when anything fails.
class NewFile {
 public:
  // False when the name is taken.
  bool create(const fs::path& path) {
    fd_.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_.fd < 0) {
      if (errno == EEXIST) return false;
      fail(path, "cannot be created", errno);
    }
    path_ = path;
    return true;
  }
  void write(std::string_view bytes) { writeOrFail(fd_.fd, bytes, path_); }
  void flush() {
    if (::fsync(fd_.fd) != 0) fail(path_, "cannot be flushed to the disk", errno);
    ::close(fd_.fd);
    fd_.fd = -1;
  }
  // The file has its final name now: nothing to remove.
  void placed() { path_.clear(); }
  ~NewFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  Fd fd_;
  fs::path path_;
};

// The message between the element's status line and its terminating line,
// the CR LF of its last line kept; empty when there is no status line.
std::string_view messageText(std::string_view element) {
  const size_t statusEnd = element.find("\r\n");
  if (statusEnd == std::string_view::npos) return {};
  std::string_view text = element.substr(statusEnd + 2);
  if (text == ".\r\n") return {};
  if (text.ends_with("\r\n.\r\n")) text.remove_suffix(3);
  return text;
}

// How much of a converted message is gathered before it goes out: a write
// per piece, never a copy of the whole message (it is held once already,
// by the retrieval). Lines longer than this go out as the slices they are.
constexpr size_t kPiece = 256 * 1024;

// The plain message with its CR LF ends kept, handed to `put` as slices of
// the element itself: only the stuffed dots are left out, and they are rare.
// The search goes from dot to dot (memchr), since dots are far sparser than
// line ends: none at all in the Base64 of an attachment.
template <typename Put>
void eachCrLfSlice(std::string_view element, Put&& put) {
  const std::string_view text = messageText(element);
  size_t from = !text.empty() && text[0] == '.' ? 1 : 0;
  for (size_t at = from; at < text.size();) {
    const void* hit = std::memchr(text.data() + at, '.', text.size() - at);
    if (hit == nullptr) break;
    const size_t dot = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    at = dot + 1;
    if (dot < 2 || text[dot - 2] != '\r' || text[dot - 1] != '\n') continue;
    put(text.substr(from, dot - from));
    from = dot + 1;
  }
  if (from < text.size()) put(text.substr(from));
}

// The plain message with every CR LF as LF alone, handed to `put` in pieces
// of about kPiece bytes; with `quoteFrom`, every line that needsFromQuote
// gets one more ">" (mboxrd). Only CR LF ends a line; a CR or LF alone is
// text. Returns whether the last byte put was an LF (false for nothing).
template <typename Put>
bool eachLfPiece(std::string_view element, bool quoteFrom, Put&& put) {
  const std::string_view text = messageText(element);
  std::string piece;
  piece.reserve(std::min(kPiece + 1024, text.size() + 1));
  bool endsWithLf = false;
  auto flush = [&] {
    if (piece.empty()) return;
    endsWithLf = piece.back() == '\n';
    put(std::string_view(piece));
    piece.clear();
  };
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '.') ++at;  // a dot-stuffed line
    const size_t crLf = text.find("\r\n", at);
    const bool ended = crLf != std::string_view::npos;
    const std::string_view line = text.substr(at, ended ? crLf - at : std::string_view::npos);
    at = ended ? crLf + 2 : text.size();
    if (quoteFrom && needsFromQuote(line)) piece += '>';
    if (line.size() > kPiece) {
      flush();
      put(line);
      endsWithLf = line.back() == '\n';
    } else {
      piece += line;
    }
    if (ended) piece += '\n';
    if (piece.size() >= kPiece) flush();
  }
  flush();
  return endsWithLf;
}

// The message's header with LF ends, up to and with its blank line (the
// whole message when it has none): what envelopeSender reads.
std::string headerWithLf(std::string_view element) {
  std::string header;
  const std::string_view text = messageText(element);
  for (size_t at = 0; at < text.size();) {
    if (text[at] == '.') ++at;
    const size_t crLf = text.find("\r\n", at);
    const bool ended = crLf != std::string_view::npos;
    const size_t before = header.size();
    header += text.substr(at, ended ? crLf - at : std::string_view::npos);
    if (ended) header += '\n';
    at = ended ? crLf + 2 : text.size();
    // The blank line may also come from an LF alone within the line.
    if (header.find("\n\n", before == 0 ? 0 : before - 1) != std::string::npos) break;
  }
  return header;
}

std::string hostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

class Maildir : public Destination {
 public:
  explicit Maildir(fs::path dir) : dir_(std::move(dir)), host_(hostName()) {
    for (const char* sub : {"", "tmp", "new", "cur"}) {
      const fs::path p = dir_ / sub;
      try {
        platform::makeDirs(p, 0700);
      } catch (const std::system_error& e) {
        fail(p, "cannot be made", e.code().value());
      }
      std::error_code ec;
      if (!fs::is_directory(p, ec)) fail(p, "is no folder", ENOTDIR);
    }
  }

  std::string deliver(const Incoming& message) override {
    NewFile file;
    const std::string unique = create(file);
    eachLfPiece(message.element, false, [&](std::string_view piece) { file.write(piece); });
    return place(file, unique);
  }

  std::unique_ptr<Arrival> receive(int32_t) override {
    class Taken final : public Arrival {
     public:
      explicit Taken(Maildir& box) : box_(box), unique_(box.create(file_)) {}
      void take(std::string_view piece) override { file_.write(text_.take(piece)); }
      std::string commit() override {
        file_.write(text_.finish());
        return box_.place(file_, unique_);
      }

     private:
      Maildir& box_;
      NewFile file_;
      std::string unique_;
      Unstuffer text_{true};
    };
    return std::make_unique<Taken>(*this);
  }
  bool takesArrivals() const override { return true; }

  std::string name() const override {
    std::string n = dir_.string();
    return n.ends_with('/') ? n : n + "/";
  }

 private:
  // A new file in tmp/ under a name no other delivery uses; returns the name.
  std::string create(NewFile& file) {
    std::string unique;
    do unique = nextName();
    while (!file.create(dir_ / "tmp" / unique));
    return unique;
  }

  // Flushes the file written in tmp/ and moves it into new/.
  std::string place(NewFile& file, const std::string& unique) {
    file.flush();
    // A name taken in new/ is taken by another delivery: a fresh name.
    std::string final = unique;
    while (!moveIfFree(dir_ / "tmp" / unique, dir_ / "new" / final)) final = nextName();
    file.placed();
    try {
      syncFolder(dir_ / "new");
    } catch (...) {
      ::unlink((dir_ / "new" / final).c_str());
      throw;
    }
    return (dir_ / "new" / final).string();
  }

  std::string nextName() {
    return maildirName(static_cast<int64_t>(std::time(nullptr)), static_cast<int>(::getpid()),
                       ++counter_, host_);
  }

  fs::path dir_;
  std::string host_;
  uint64_t counter_ = 0;
};

// The sender for the "From " line: the address of the first Return-Path
// header, or MAILER-DAEMON. Only the header is looked at.
std::string envelopeSender(std::string_view text) {
  const size_t headerEnd = text.find("\n\n");
  std::string_view header = text.substr(0, headerEnd);
  for (size_t at = 0; at < header.size();) {
    size_t end = header.find('\n', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(at, end - at);
    at = end + 1;
    constexpr std::string_view kName = "return-path:";
    if (line.size() < kName.size() ||
        !std::equal(kName.begin(), kName.end(), line.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
      continue;
    std::string_view value = line.substr(kName.size());
    const size_t open = value.find('<');
    if (open != std::string_view::npos) {
      value.remove_prefix(open + 1);
      value = value.substr(0, value.find('>'));
    }
    std::string sender;
    for (char c : value)
      if (static_cast<unsigned char>(c) > ' ' && c != 0x7f) sender += c;
    return sender.empty() ? "MAILER-DAEMON" : sender;
  }
  return "MAILER-DAEMON";
}

std::string fromLineDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  // As asctime(3) writes it, the form mbox readers parse.
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

class Mbox : public Destination {
 public:
  Mbox(fs::path file, LockPatience patience)
      : file_(std::move(file)), lock_(file_.string() + ".lock"), patience_(patience) {
    Fd probe(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (probe.fd < 0) fail(file_, "cannot be opened for writing", errno);
    struct stat st{};
    if (::fstat(probe.fd, &st) != 0 || !S_ISREG(st.st_mode)) fail(file_, "is no regular file", EINVAL);
  }

  std::string deliver(const Incoming& message) override {
    const std::string fromLine =
        "From " + envelopeSender(headerWithLf(message.element)) + " " + fromLineDate() + "\n";

    DotLock dot(lock_, patience_);
    Fd fd(::open(file_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd.fd < 0) fail(file_, "cannot be opened for writing", errno);
    lockFile(fd.fd);
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) fail(file_, "cannot be read", errno);
    const off_t before = st.st_size;
    // A "From " line starts a message only after a blank line.
    std::string gap;
    if (before > 0) {
      char tail[2] = {};
      const off_t from = before >= 2 ? before - 2 : 0;
      const ssize_t n = ::pread(fd.fd, tail, static_cast<size_t>(before - from), from);
      const std::string_view t(tail, n > 0 ? static_cast<size_t>(n) : 0);
      gap = t.ends_with("\n\n") || (before == 1 && t == "\n") ? "" : t.ends_with('\n') ? "\n" : "\n\n";
    }
    try {
      writeOrFail(fd.fd, gap + fromLine, file_);
      const bool endsWithLf = eachLfPiece(message.element, true, [&](std::string_view piece) {
        writeOrFail(fd.fd, piece, file_);
      });
      // The message ends its last line, then the blank line before the next.
      writeOrFail(fd.fd, endsWithLf || messageText(message.element).empty() ? "\n" : "\n\n",
                  file_);
      if (::fsync(fd.fd) != 0) fail(file_, "cannot be flushed to the disk", errno);
    } catch (...) {
      // The file ends as it did: a reader never sees half a message.
      if (::ftruncate(fd.fd, before) == 0) ::fsync(fd.fd);
      throw;
    }
    return {};
  }

  std::string name() const override { return file_.string(); }

 private:
  // FILE.lock made new, as the mail readers of this file make it; removed
  // when the message is written. One older than patience.stale is a dead
  // writer's and is taken over.
  class DotLock {
   public:
    DotLock(const fs::path& path, const LockPatience& patience) : path_(path) {
      const auto until = Clock::now() + patience.wait;
      for (;;) {
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.fd >= 0) return;
        if (errno != EEXIST) fail(path, "cannot be made", errno);
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 &&
            std::time(nullptr) - st.st_mtime > static_cast<std::time_t>(patience.stale.count())) {
          ::unlink(path.c_str());
          continue;
        }
        if (Clock::now() >= until)
          throw DeliveryError(EX_TEMPFAIL, path.string() + ": held by another program");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ~DotLock() { ::unlink(path_.c_str()); }
    DotLock(const DotLock&) = delete;
    DotLock& operator=(const DotLock&) = delete;

   private:
    fs::path path_;
  };

  // The whole file, write-locked with fcntl and with flock, as mail readers
  // lock it, one or the other or both; the locks go with the descriptor.
  // Each is tried with the same patience as the dot-lock rather than waited
  // for without end (F_SETLKW, LOCK_EX alone), so that a reader that never
  // lets go cannot hold the session past every time limit.
  void lockFile(int fd) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    retryUntilFree([&] { return ::fcntl(fd, F_SETLK, &fl) == 0; });
    // On NFS flock is the fcntl lock on the server: taken once already.
    struct statfs fsInfo{};
    if (::fstatfs(fd, &fsInfo) == 0 && fsInfo.f_type == kNfsMagic) return;
    retryUntilFree([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; });
  }

  // Tries `take` until it succeeds or patience.wait has passed.
  template <typename Take>
  void retryUntilFree(Take&& take) {
    const auto until = Clock::now() + patience_.wait;
    while (!take()) {
      if (errno != EACCES && errno != EAGAIN && errno != EINTR)
        fail(file_, "cannot be locked", errno);
      if (Clock::now() >= until)
        throw DeliveryError(EX_TEMPFAIL, file_.string() + ": locked by another program");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static constexpr decltype(statfs::f_type) kNfsMagic = 0x6969;

  fs::path file_;
  fs::path lock_;
  LockPatience patience_;
};

class Mda : public Destination {
 public:
  Mda(std::string command, std::chrono::milliseconds limit)
      : command_(std::move(command)), limit_(limit) {
    // A command that stops reading must not end us: what it left unread
    // says that it did not take the message.
    ::signal(SIGPIPE, SIG_IGN);
  }

  std::string deliver(const Incoming& message) override {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw DeliveryError(EX_TEMPFAIL, "no pipe: " + reason(errno));
    // Our copy of the read end stays open: a command that ends without
    // reading all leaves the rest in the pipe, where it is counted, and a
    // write never fails for it.
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    std::optional<HelperCommand> mda;
    try {
      mda.emplace(command_, readEnd.fd, -1, limit_);
    } catch (const std::system_error& e) {
      throw DeliveryError(EX_TEMPFAIL, "/bin/sh cannot be started: " + reason(e.code().value()));
    }
    ::fcntl(writeEnd.fd, F_SETFL, O_NONBLOCK);

    // Written while the command reads; a command that ends first, or the
    // limit, stops the writing.
    enum class Stop { None, Ended, Late } stop = Stop::None;
    struct Stopped {};
    try {
      eachLfPiece(message.element, false, [&](std::string_view piece) {
        for (size_t done = 0; done < piece.size();) {
          const ssize_t n = ::write(writeEnd.fd, piece.data() + done, piece.size() - done);
          if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno != EAGAIN) stop = Stop::Ended;  // EPIPE: nobody reads
          else if (const auto e = mda->wait(writeEnd.fd, POLLOUT, true);
                   e != HelperCommand::Event::Ready)
            stop = e == HelperCommand::Event::Exited ? Stop::Ended : Stop::Late;
          if (stop != Stop::None) throw Stopped{};
        }
      });
    } catch (const Stopped&) {
    }
    ::close(writeEnd.fd);
    writeEnd.fd = -1;
    if (stop != Stop::Late && mda->wait(-1, 0, true) == HelperCommand::Event::TimedOut)
      stop = Stop::Late;
    if (stop == Stop::Late) {
      mda->end();
      throw DeliveryError(EX_TEMPFAIL,
                          "the delivery command did not finish within " + secondsText(limit_));
    }
    const int status = mda->status();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      int unread = 0;
      if (stop == Stop::Ended || ::ioctl(readEnd.fd, FIONREAD, &unread) != 0 || unread > 0)
        throw DeliveryError(EX_TEMPFAIL,
                            "the delivery command exited with 0 without reading the whole message");
      return {};
    }
    throw DeliveryError(EX_TEMPFAIL, WIFEXITED(status)
                                         ? "the delivery command exited with " +
                                               std::to_string(WEXITSTATUS(status))
                                         : "the delivery command was ended by signal " +
                                               std::to_string(WTERMSIG(status)));
  }

  std::string name() const override { return "the delivery command"; }

 private:
  std::string command_;
  std::chrono::milliseconds limit_;
};

class OutFolder : public Destination {
 public:
  OutFolder(fs::path dir, bool raw) : dir_(std::move(dir)), raw_(raw) {}

  std::string deliver(const Incoming& message) override {
    NewFile file;
    const fs::path temp = named(message.number, [&] {
      fs::path made = create(file);
      if (raw_)
        file.write(message.element);
      else
        eachCrLfSlice(message.element, [&](std::string_view slice) { file.write(slice); });
      file.flush();
      return made;
    });
    return place(file, temp, message.number);
  }

  std::unique_ptr<Arrival> receive(int32_t number) override {
    class Taken final : public Arrival {
     public:
      Taken(OutFolder& folder, int32_t number)
          : folder_(folder), number_(number),
            temp_(folder.named(number, [&] { return folder.create(file_); })) {}
      void take(std::string_view piece) override {
        folder_.named(number_, [&] { file_.write(folder_.raw_ ? piece : text_.take(piece)); });
      }
      std::string commit() override {
        folder_.named(number_, [&] {
          if (!folder_.raw_) file_.write(text_.finish());
          file_.flush();
        });
        return folder_.place(file_, temp_, number_);
      }

     private:
      OutFolder& folder_;
      int32_t number_;
      NewFile file_;
      fs::path temp_;
      Unstuffer text_{false};
    };
    return std::make_unique<Taken>(*this, number);
  }
  bool takesArrivals() const override { return true; }

  std::string name() const override {
    std::string n = dir_.string();
    return n.ends_with('/') ? n : n + "/";
  }

 private:
  // Runs `write` on the hidden file of message `number`; a failure names
  // the message's file, since the hidden name says nothing to the user.
  template <typename Write>
  auto named(int32_t number, Write&& write) -> decltype(write()) {
    try {
      return write();
    } catch (const DeliveryError& e) {
      const std::string what = e.what();
      const size_t reason = what.rfind(": ");
      throw DeliveryError(e.status(), (dir_ / (std::to_string(number) + ".eml")).string() +
                                          ": cannot be written" +
                                          (reason == std::string::npos ? "" : what.substr(reason)));
    }
  }

  fs::path create(NewFile& file) {
    for (;;) {
      fs::path temp = dir_ / (".tavro-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
      if (file.create(temp)) return temp;
    }
  }

  // Moves the flushed file to n.eml, or n-2.eml ... when that is taken.
  std::string place(NewFile& file, const fs::path& temp, int32_t number) {
    const std::string n = std::to_string(number);
    fs::path final = dir_ / (n + ".eml");
    for (int k = 2; !moveIfFree(temp, final); ++k) final = dir_ / (n + "-" + std::to_string(k) + ".eml");
    file.placed();
    try {
      syncFolder(dir_);
    } catch (...) {
      ::unlink(final.c_str());
      throw;
    }
    return final.string();
  }

  fs::path dir_;
  bool raw_;
  uint64_t counter_ = 0;
};

}  // namespace

std::string_view Unstuffer::take(std::string_view piece) {
  work_.append(piece);
  if (inStatus_) {
    // The status line comes whole in front of the first piece.
    const size_t end = work_.find("\r\n");
    if (end == std::string::npos) return {};
    work_.erase(0, end + 2);
    inStatus_ = false;
  }
  return convert(false);
}

std::string_view Unstuffer::finish() {
  if (inStatus_) {
    work_.clear();
    return {};
  }
  // The terminating line: ".\r\n" after a line end, or the whole of an
  // empty message's text.
  if (work_.ends_with(".\r\n")) {
    const size_t dot = work_.size() - 3;
    const char b2 = dot >= 2 ? work_[dot - 2] : dot == 1 ? before_[1] : before_[0];
    const char b1 = dot >= 1 ? work_[dot - 1] : before_[1];
    const bool first = dot == 0 && !anyText_;
    if (first || (b2 == '\r' && b1 == '\n' && (dot >= 2 || anyText_))) work_.resize(dot);
  }
  return convert(true);
}

std::string_view Unstuffer::convert(bool last) {
  size_t cut = work_.size();
  if (!last) {
    // What may be the terminating line waits, and so does a CR whose LF may
    // be the next piece's first byte.
    cut = cut > 3 ? cut - 3 : 0;
    if (cut > 0 && work_[cut - 1] == '\r') --cut;
  }
  out_.clear();
  for (size_t at = 0; at < cut;) {
    if (lineStart_ && work_[at] == '.') {  // a dot-stuffed line
      ++at;
      lineStart_ = false;
      continue;
    }
    lineStart_ = false;
    const size_t crLf = work_.find("\r\n", at);
    if (crLf == std::string::npos || crLf + 2 > cut) {
      out_.append(work_, at, cut - at);
      break;
    }
    out_.append(work_, at, crLf - at);
    out_ += lf_ ? "\n" : "\r\n";
    at = crLf + 2;
    lineStart_ = true;
  }
  if (cut >= 2) {
    before_[0] = work_[cut - 2];
    before_[1] = work_[cut - 1];
  } else if (cut == 1) {
    before_[0] = before_[1];
    before_[1] = work_[0];
  }
  anyText_ = anyText_ || cut > 0;
  work_.erase(0, cut);
  return out_;
}

std::string messageWithLf(std::string_view element) {
  std::string text;
  eachLfPiece(element, false, [&](std::string_view piece) { text += piece; });
  return text;
}
std::string messageWithCrLf(std::string_view element) {
  std::string text;
  eachCrLfSlice(element, [&](std::string_view slice) { text += slice; });
  return text;
}

std::string maildirName(int64_t seconds, int pid, uint64_t counter, std::string_view host) {
  std::string h;
  for (char c : host) {
    if (c == '/')
      h += "\\057";
    else if (c == ':')
      h += "\\072";
    else
      h += c;
  }
  return std::to_string(seconds) + "." + std::to_string(pid) + "_" + std::to_string(counter) + "." +
         h;
}

bool needsFromQuote(std::string_view line) {
  const size_t start = line.find_first_not_of('>');
  return start != std::string_view::npos && line.substr(start).starts_with("From ");
}

std::unique_ptr<Destination> openMaildir(const fs::path& dir) { return std::make_unique<Maildir>(dir); }
std::unique_ptr<Destination> openMbox(const fs::path& file, LockPatience patience) {
  return std::make_unique<Mbox>(file, patience);
}
std::unique_ptr<Destination> openMda(const std::string& command, std::chrono::milliseconds limit) {
  return std::make_unique<Mda>(command, limit);
}
std::unique_ptr<Destination> openOutFolder(const fs::path& dir, bool raw) {
  return std::make_unique<OutFolder>(dir, raw);
}

}  // namespace tavro::cli
