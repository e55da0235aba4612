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

// Every write to the file system that holds `path`, on the disk: the
// messages committed without a flush of their own, and their names.
void syncFileSystem(const fs::path& path) {
  Fd d(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (d.fd < 0 || ::syncfs(d.fd) != 0) fail(path, "cannot be flushed to the disk", errno);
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
    // Named for the signals that end the program before the file is in
    // place: it is written as the message arrives, for as long as that takes.
    temporary_.emplace(path.string());
    fd_.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_.fd < 0) {
      temporary_.reset();
      if (errno == EEXIST) return false;
      fail(path, "cannot be created", errno);
    }
    path_ = path;
    return true;
  }
  void write(std::string_view bytes) { writeOrFail(fd_.fd, bytes, path_); }
  // Closes the file, flushed to the disk first when `sync`.
  void finish(bool sync) {
    if (sync && ::fsync(fd_.fd) != 0) fail(path_, "cannot be flushed to the disk", errno);
    ::close(fd_.fd);
    fd_.fd = -1;
  }
  // The file has its final name now: nothing to remove.
  void placed() {
    path_.clear();
    temporary_.reset();
  }
  ~NewFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    temporary_.reset();
  }

 private:
  Fd fd_;
  fs::path path_;
  std::optional<platform::TemporaryName> temporary_;
};

// CR LF made LF alone, across the edges of pieces: a CR at a piece's end
// waits for the next. Only CR LF ends a line; a CR or LF alone is text.
class LfText {
 public:
  std::string_view take(std::string_view s) {
    out_.clear();
    if (s.empty()) return out_;
    size_t from = 0;
    if (cr_) {
      cr_ = false;
      if (s[0] == '\n') {
        out_ += '\n';
        from = 1;
      } else {
        out_ += '\r';
      }
    }
    while (from < s.size()) {
      const void* hit = std::memchr(s.data() + from, '\r', s.size() - from);
      if (hit == nullptr) {
        out_.append(s, from);
        break;
      }
      const size_t r = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
      if (r + 1 == s.size()) {
        out_.append(s, from, r - from);
        cr_ = true;
        break;
      }
      if (s[r + 1] == '\n') {
        out_.append(s, from, r - from);
        out_ += '\n';
        from = r + 2;
      } else {
        out_.append(s, from, r + 1 - from);
        from = r + 1;
      }
    }
    return out_;
  }
  // The message is whole: a CR held back is text.
  std::string_view finish() {
    out_.clear();
    if (std::exchange(cr_, false)) out_ += '\r';
    return out_;
  }

 private:
  bool cr_ = false;
  std::string out_;
};

// Text with LF line ends quoted for mboxrd as it comes: one more ">" in
// front of every line that needsFromQuote. The ">" of a line go out as they
// come (the one added may stand anywhere among them); only what may be the
// start of "From " waits, at most four bytes.
class FromQuoter {
 public:
  std::string_view take(std::string_view s) {
    out_.clear();
    for (size_t i = 0; i < s.size();) {
      if (deciding_) {
        const char c = s[i];
        if (matched_ == 0 && c == '>') {
          out_ += c;
          ++i;
          continue;
        }
        if (c == kFrom[matched_]) {
          ++i;
          if (++matched_ == kFrom.size()) {
            out_ += '>';
            out_ += kFrom;
            matched_ = 0;
            deciding_ = false;
          }
          continue;
        }
        out_.append(kFrom.substr(0, matched_));
        matched_ = 0;
        deciding_ = false;
      }
      const void* nl = std::memchr(s.data() + i, '\n', s.size() - i);
      if (nl == nullptr) {
        out_.append(s, i);
        break;
      }
      const size_t e = static_cast<size_t>(static_cast<const char*>(nl) - s.data()) + 1;
      out_.append(s, i, e - i);
      i = e;
      deciding_ = true;
    }
    return out_;
  }
  std::string_view finish() {
    out_.assign(kFrom.substr(0, matched_));
    matched_ = 0;
    deciding_ = true;
    return out_;
  }

 private:
  static constexpr std::string_view kFrom = "From ";
  bool deciding_ = true;  // at a line's start, within its ">" and what may be "From "
  size_t matched_ = 0;    // of "From "
  std::string out_;
};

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
      LfText text_;
    };
    return std::make_unique<Taken>(*this);
  }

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
    file.finish(flushEach_);
    // A name taken in new/ is taken by another delivery: a fresh name.
    std::string final = unique;
    while (!moveIfFree(dir_ / "tmp" / unique, dir_ / "new" / final)) final = nextName();
    file.placed();
    try {
      if (flushEach_) syncFolder(dir_ / "new");
    } catch (...) {
      ::unlink((dir_ / "new" / final).c_str());
      throw;
    }
    return (dir_ / "new" / final).string();
  }

 public:
  void flush() override { syncFileSystem(dir_ / "new"); }

 private:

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

  // The header that the From line waits for is held up to this much.
  static constexpr size_t kMaxHeader = size_t{1} << 20;

  std::unique_ptr<Arrival> receive(int32_t) override {
    // Appended under the locks as it comes; the From line waits for the
    // header, whose Return-Path it names.
    class Taken final : public Arrival {
     public:
      explicit Taken(Mbox& box)
          : box_(box), dot_(box.lock_, box.patience_),
            fd_(::open(box.file_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC)) {
        if (fd_.fd < 0) fail(box_.file_, "cannot be opened for writing", errno);
        box_.lockFile(fd_.fd);
        struct stat st{};
        if (::fstat(fd_.fd, &st) != 0) fail(box_.file_, "cannot be read", errno);
        before_ = st.st_size;
        // A "From " line starts a message only after a blank line.
        if (before_ > 0) {
          char tail[2] = {};
          const off_t from = before_ >= 2 ? before_ - 2 : 0;
          const ssize_t n = ::pread(fd_.fd, tail, static_cast<size_t>(before_ - from), from);
          const std::string_view t(tail, n > 0 ? static_cast<size_t>(n) : 0);
          gap_ = t.ends_with("\n\n") || (before_ == 1 && t == "\n") ? ""
                 : t.ends_with('\n')                              ? "\n"
                                                                  : "\n\n";
        }
      }
      // Not committed: the file ends as it did, a reader never sees half a
      // message.
      ~Taken() override {
        if (!committed_ && written_ && ::ftruncate(fd_.fd, before_) == 0) ::fsync(fd_.fd);
      }
      void take(std::string_view piece) override {
        const std::string_view lf = lf_.take(piece);
        if (!headed_) {
          // The header, up to and with its blank line (the first bytes of
          // the text when it is longer than kMaxHeader).
          const size_t was = header_.size();
          header_ += lf;
          if (header_.find("\n\n", was == 0 ? 0 : was - 1) == std::string::npos &&
              header_.size() < kMaxHeader)
            return;
          head();
          return;
        }
        write(quote_.take(lf));
      }
      std::string commit() override {
        const std::string_view rest = lf_.finish();
        if (!headed_) {
          header_ += rest;
          head();
        } else {
          write(quote_.take(rest));
        }
        write(quote_.finish());
        // The message ends its last line, then the blank line before the next.
        write(last_ == '\n' || !any_ ? "\n" : "\n\n");
        if (box_.flushEach_ && ::fsync(fd_.fd) != 0)
          fail(box_.file_, "cannot be flushed to the disk", errno);
        committed_ = true;
        return {};
      }

     private:
      void head() {
        headed_ = true;
        std::string from = gap_ + "From " + envelopeSender(header_) + " " + fromLineDate() + "\n";
        written_ = true;
        writeOrFail(fd_.fd, from, box_.file_);
        write(quote_.take(header_));
        header_ = std::string();
      }
      void write(std::string_view bytes) {
        if (bytes.empty()) return;
        written_ = any_ = true;
        last_ = bytes.back();
        writeOrFail(fd_.fd, bytes, box_.file_);
      }

      Mbox& box_;
      DotLock dot_;
      Fd fd_;
      off_t before_ = 0;
      std::string gap_;
      std::string header_;
      bool headed_ = false, written_ = false, any_ = false, committed_ = false;
      char last_ = 0;
      LfText lf_;
      FromQuoter quote_;
    };
    return std::make_unique<Taken>(*this);
  }

  std::string name() const override { return file_.string(); }
  void flush() override { syncFileSystem(file_); }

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

  std::unique_ptr<Arrival> receive(int32_t) override {
    // The command reads the message while it arrives. Its input ends only
    // at commit(): a message dropped on the way ends the command with its
    // group before it could take the message for whole.
    class Taken final : public Arrival {
     public:
      explicit Taken(const Mda& mda) : limit_(mda.limit_) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
          throw DeliveryError(EX_TEMPFAIL, "no pipe: " + reason(errno));
        // Our copy of the read end stays open: a command that ends without
        // reading all leaves the rest in the pipe, where it is counted, and
        // a write never fails for it.
        readEnd_.fd = pipeFds[0];
        writeEnd_.fd = pipeFds[1];
        try {
          command_.emplace(mda.command_, readEnd_.fd, -1, limit_);
        } catch (const std::system_error& e) {
          throw DeliveryError(EX_TEMPFAIL, "/bin/sh cannot be started: " + reason(e.code().value()));
        }
        ::fcntl(writeEnd_.fd, F_SETFL, O_NONBLOCK);
      }
      ~Taken() override {
        // Ended before its input ends, so that it never sees the part
        // written as a whole message.
        if (command_ && !done_) command_->end();
      }
      void take(std::string_view piece) override { write(lf_.take(piece)); }
      std::string commit() override {
        write(lf_.finish());
        return finish(Stop::None);
      }

     private:
      enum class Stop { None, Ended, Late };

      // Written while the command reads; a command that ends first, or the
      // limit, stops the writing and decides.
      void write(std::string_view bytes) {
        for (size_t done = 0; done < bytes.size();) {
          const ssize_t n = ::write(writeEnd_.fd, bytes.data() + done, bytes.size() - done);
          if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          Stop stop = Stop::None;
          if (n < 0 && errno != EAGAIN) {
            stop = Stop::Ended;  // EPIPE: nobody reads
          } else if (const auto e = command_->wait(writeEnd_.fd, POLLOUT, true);
                     e != HelperCommand::Event::Ready) {
            stop = e == HelperCommand::Event::Exited ? Stop::Ended : Stop::Late;
          }
          if (stop != Stop::None) finish(stop);  // throws: the message is not kept
        }
      }

      // The input ends; the command's end says whether it kept the message.
      std::string finish(Stop stop) {
        done_ = true;
        ::close(writeEnd_.fd);
        writeEnd_.fd = -1;
        if (stop != Stop::Late && command_->wait(-1, 0, true) == HelperCommand::Event::TimedOut)
          stop = Stop::Late;
        if (stop == Stop::Late) {
          command_->end();
          throw DeliveryError(EX_TEMPFAIL,
                              "the delivery command did not finish within " + secondsText(limit_));
        }
        const int status = command_->status();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
          int unread = 0;
          if (stop == Stop::Ended || ::ioctl(readEnd_.fd, FIONREAD, &unread) != 0 || unread > 0)
            throw DeliveryError(EX_TEMPFAIL,
                                "the delivery command exited with 0 without reading the whole "
                                "message");
          return {};
        }
        throw DeliveryError(EX_TEMPFAIL, WIFEXITED(status)
                                             ? "the delivery command exited with " +
                                                   std::to_string(WEXITSTATUS(status))
                                             : "the delivery command was ended by signal " +
                                                   std::to_string(WTERMSIG(status)));
      }

      std::chrono::milliseconds limit_;
      Fd readEnd_, writeEnd_;
      std::optional<HelperCommand> command_;  // ended (destroyed) before the pipe closes
      bool done_ = false;
      LfText lf_;
    };
    return std::make_unique<Taken>(*this);
  }

  std::string name() const override { return "the delivery command"; }

 private:
  std::string command_;
  std::chrono::milliseconds limit_;
};

class OutFolder : public Destination {
 public:
  OutFolder(fs::path dir, bool raw) : dir_(std::move(dir)), raw_(raw) {}

  std::unique_ptr<Arrival> receive(int32_t number) override {
    class Taken final : public Arrival {
     public:
      Taken(OutFolder& folder, int32_t number)
          : folder_(folder), number_(number),
            temp_(folder.named(number, [&] { return folder.create(file_); })) {}
      void take(std::string_view piece) override {
        folder_.named(number_, [&] { file_.write(piece); });
      }
      std::string commit() override {
        folder_.named(number_, [&] { file_.finish(folder_.flushEach_); });
        return folder_.place(file_, temp_, number_);
      }

     private:
      OutFolder& folder_;
      int32_t number_;
      NewFile file_;
      fs::path temp_;
    };
    return std::make_unique<Taken>(*this, number);
  }
  bool wantsElement() const override { return raw_; }

  std::string name() const override {
    std::string n = dir_.string();
    return n.ends_with('/') ? n : n + "/";
  }
  void flush() override { syncFileSystem(dir_); }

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
      if (flushEach_) syncFolder(dir_);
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

std::string deliver(Destination& to, int32_t number, std::string_view text) {
  std::unique_ptr<Arrival> arrival = to.receive(number);
  arrival->take(text);
  return arrival->commit();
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
