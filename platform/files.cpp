#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tavro::platform {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

fs::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path xdgDir(const char* var, const char* fallback) {
  // Only an absolute path counts; a relative one is to be ignored.
  if (const char* v = std::getenv(var); v && v[0] == '/') return v;
  return homeDir() / fallback;
}

// The registry of live temporaries. A slot is Free, Claimed (its name being
// filled in: the handler leaves it) or Live (the handler removes the name).
enum SlotState : int { kFree, kClaimed, kLive };
struct TemporarySlot {
  std::atomic<int> state{kFree};
  char name[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the states");
// Initialized when the program is loaded, all zero: a dynamic initializer
// would write every slot's state at start, touching a page per slot (32
// page faults in every process that links this file, twice for a program
// on libtavro.so).
constinit TemporarySlot temporaries[kTemporarySlots];

// Takes a free slot for `name`, or returns -1 when none is free or the name
// does not fit (the file is then made, unregistered).
int registerTemporary(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTemporarySlots; ++i) {
    int expected = kFree;
    if (!temporaries[i].state.compare_exchange_strong(expected, kClaimed)) continue;
    std::memcpy(temporaries[i].name, name.c_str(), name.size() + 1);
    temporaries[i].state.store(kLive);
    return i;
  }
  return -1;
}

// Called once the name is renamed or removed, never before: a signal in
// between only tries to remove a name that is gone.
void releaseTemporary(int& slot) {
  if (slot >= 0) temporaries[slot].state.store(kFree);
  slot = -1;
}

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[std::size(kCleanedSignals)];

void onTerminatingSignal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  for (TemporarySlot& slot : temporaries)
    if (slot.state.load() == kLive) ::unlink(slot.name);
  for (size_t i = 0; i < std::size(kCleanedSignals); ++i) {
    if (kCleanedSignals[i] != sig) continue;
    const struct sigaction& before = previousActions[i];
    if (before.sa_flags & SA_SIGINFO) {
      before.sa_sigaction(sig, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
      before.sa_handler(sig);
    } else {
      // Blocked while this handler runs, the signal raised again is taken by
      // its default action as soon as the handler returns.
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    }
  }
  errno = saved;
}

// Six characters from [A-Za-z0-9], as mkstemp makes them.
std::string randomSuffix() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("cannot make a name beside", ".");
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

// Whether a link at `path` may be followed to a file that is written into:
// one that we or the owner of its folder made, as the kernel's own rule for
// links in shared folders has it. A link planted by anyone else is replaced.
bool trustedLink(const fs::path& path, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return true;
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  struct stat folder;
  return ::stat(dir.c_str(), &folder) == 0 && folder.st_uid == link.st_uid;
}

// Opens an existing file that is no regular file for writing in place: no
// creation, no truncation, and no wait for the reader of a FIFO. Returns -1
// with errno when it cannot be opened, and -2 when what was opened turns out
// to be a regular file after all (swapped since it was looked at), which is
// then replaced as any regular file is.
int openInPlace(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    int e = errno;
    bool regular = S_ISREG(st.st_mode);
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : e;
    return regular ? -2 : -1;
  }
  // Written as a plain open would: blocking from here on.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

TemporaryName::TemporaryName(const std::string& path) : slot_(registerTemporary(path)) {}
TemporaryName::~TemporaryName() { releaseTemporary(slot_); }

void removeTemporariesOnSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < std::size(kCleanedSignals); ++i) {
      struct sigaction now;
      if (::sigaction(kCleanedSignals[i], nullptr, &now) != 0) continue;
      if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
      previousActions[i] = now;
      struct sigaction ours{};
      ours.sa_sigaction = onTerminatingSignal;
      ours.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&ours.sa_mask);
      for (int other : kCleanedSignals) sigaddset(&ours.sa_mask, other);
      ::sigaction(kCleanedSignals[i], &ours, nullptr);
    }
  });
}

fs::path userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
fs::path userDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

void makeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty() || fs::is_directory(dir)) return;
  makeDirs(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throwErrno("cannot create folder", dir);
}

std::optional<std::string> readFileIfExists(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno("cannot open", path);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      throwErrno("cannot read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

SmallFile readSmallFile(const fs::path& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throwErrno("cannot open", path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throwErrno("cannot read", path);
  if (!S_ISREG(st.st_mode)) return {SmallFile::NotRegular, {}};
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return {SmallFile::TooLarge, {}};
  // One byte more than the bound tells a file that has grown since.
  std::string out(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("cannot read", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return {SmallFile::TooLarge, {}};
  out.resize(got);
  return {SmallFile::Read, std::move(out)};
}

namespace {

bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string errorText(int error) { return std::generic_category().message(error); }

// Why someone else could change what is in the folder, or nothing.
std::optional<std::string> openFolder(const fs::path& dir, const struct stat& st) {
  if (!trustedOwner(st.st_uid))
    return "the folder " + dir.string() + " belongs to another user (uid " +
           std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_uid == 0 && (st.st_mode & S_ISVTX)))
    return "the folder " + dir.string() + " can be written by other users (chmod go-w " +
           dir.string() + ")";
  return std::nullopt;
}

// The links followed on one way at most, as the kernel's own bound.
constexpr int kMostLinks = 40;

}  // namespace

std::optional<std::string> untrustedPath(const fs::path& path) {
  std::error_code ec;
  fs::path whole = path;
  if (whole.is_relative()) {
    whole = fs::current_path(ec) / path;
    if (ec) return "the current folder cannot be found: " + ec.message();
  }
  fs::path home = fs::canonical(homeDir(), ec);
  if (ec || home == "/") home.clear();
  const std::string homeText = home.string();
  auto aboveHome = [&](const fs::path& dir) {
    if (home.empty()) return false;
    const std::string d = dir.string();
    return d == "/" || homeText.starts_with(d + "/");
  };

  // The names still to walk, the next one last; `at` is where the walk is,
  // a real folder (every link before it resolved).
  std::vector<std::string> todo;
  auto push = [&](const fs::path& p) {
    std::vector<std::string> names;
    for (const fs::path& name : p.relative_path()) names.push_back(name.string());
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  push(whole);
  fs::path at = "/";
  // The first fault of the folders above the home folder on this way, held
  // back: forgiven when the way goes on into the home folder, said when it
  // turns elsewhere.
  std::optional<std::string> above;
  auto visit = [&](const fs::path& dir, const struct stat& st) -> std::optional<std::string> {
    std::optional<std::string> why = openFolder(dir, st);
    if (!home.empty() && dir == home) {
      above.reset();
      return why;
    }
    if (aboveHome(dir)) {
      if (!above) above = std::move(why);
      return std::nullopt;
    }
    return above ? above : why;
  };
  auto lookAt = [&](const fs::path& dir) -> std::optional<std::string> {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
      return "the folder " + dir.string() + " cannot be looked at: " + errorText(errno);
    return visit(dir, st);
  };
  if (auto why = lookAt(at)) return why;
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      if (auto why = lookAt(at)) return why;
      continue;
    }
    const fs::path next = at / name;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      // Nothing there yet: nothing there to doubt.
      if (errno == ENOENT || errno == ENOTDIR) return above;
      return next.string() + " cannot be looked at: " + errorText(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trustedOwner(st.st_uid))
        return "the link " + next.string() + " was made by another user (uid " +
               std::to_string(st.st_uid) + ")";
      if (++links > kMostLinks) return "the way to it has more than 40 links";
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return "the link " + next.string() + " cannot be read: " + errorText(errno);
      target.resize(static_cast<size_t>(n));
      if (target.starts_with('/')) {
        if (above) return above;
        at = "/";
        if (auto why = lookAt(at)) return why;
      }
      push(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return above;  // a file: its reader judges it
    at = next;
    if (auto why = visit(at, st)) return why;
  }
  return above;
}

OwnFile readOwnFile(const fs::path& path, size_t maxBytes) {
  auto refused = [](std::string why) { return OwnFile{OwnFile::Refused, {}, std::move(why)}; };
  auto failed = [](std::string why) { return OwnFile{OwnFile::Failed, {}, std::move(why)}; };
  // Opened once and judged by what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return failed("cannot be opened: " + errorText(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto why = untrustedPath(path)) return refused(*why);
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed("cannot be read: " + errorText(errno));
  if (!S_ISREG(st.st_mode)) return refused("is not a regular file");
  if (st.st_uid != ::geteuid())
    return refused("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return refused("can be written by other users (chmod go-w " + path.string() + ")");
  const std::string larger = "is larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return refused(larger);
  // One byte more than the size tells a file that has grown since.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > maxBytes) return refused(larger);
      out.resize(std::min(maxBytes + 1, out.size() * 2));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("cannot be read: " + errorText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return {OwnFile::Read, std::move(out), {}};
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("cannot write", path);
    done += static_cast<size_t>(n);
  }
}

AtomicFile::AtomicFile(const fs::path& path, AtomicOptions options)
    : path_(path), options_(options) {
  struct stat here, there;
  const bool exists = ::lstat(path.c_str(), &here) == 0;
  if (exists && S_ISDIR(here.st_mode)) {
    errno = EISDIR;
    throwErrno("cannot replace", path);
  }
  const bool inPlace = exists && ::stat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode) &&
                       !S_ISDIR(there.st_mode) &&
                       (!S_ISLNK(here.st_mode) || trustedLink(path, here));
  if (inPlace) {
    fd_ = openInPlace(path);
    if (fd_ >= 0) {
      stream_ = true;
      return;
    }
    if (fd_ == -1) throwErrno("cannot open", path);
  }
  // The name is registered before the file is made, so that no moment has a
  // file the signal handler does not know of.
  const std::string base = (path.parent_path() / ("." + path.filename().string() + ".")).string();
  for (int attempt = 0; fd_ < 0; ++attempt) {
    temp_ = base + randomSuffix();
    slot_ = registerTemporary(temp_);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) break;
    int e = errno;
    releaseTemporary(slot_);
    errno = e;
    if (e != EEXIST || attempt == 100) throwErrno("cannot create a file beside", path);
  }
  if (options_.mode && ::fchmod(fd_, *options_.mode) != 0) {
    int e = errno;
    ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
    releaseTemporary(slot_);
    errno = e;
    throwErrno("cannot set permissions of", path);
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  if (stream_) return;
  ::unlink(temp_.c_str());
  releaseTemporary(slot_);
}

void AtomicFile::write(std::string_view bytes) {
  writeAll(fd_, bytes, path_);
  written_ += bytes.size();
  // Content that is to be flushed before the rename starts on its way to the
  // disk while the rest is still being written, so that the flush at commit
  // waits for the last stretch only. A file system that cannot start it early
  // flushes it all at commit, as without this.
  if (stream_ || !options_.syncFile || written_ - flushing_ < kWritebackStretch) return;
#if defined(__linux__)
  [[maybe_unused]] const int r = ::sync_file_range(fd_, static_cast<off_t>(flushing_),
                                                   static_cast<off_t>(written_ - flushing_),
                                                   SYNC_FILE_RANGE_WRITE);
#endif
  flushing_ = written_;
}

void AtomicFile::reserve(uint64_t bytes) {
#if defined(__linux__)
  if (stream_ || bytes == 0) return;
  // On tmpfs a reservation finds no room that writing would have to look
  // for: it allocates and clears every page of the file at once, which the
  // writes then copy over again (measured: a 256 MiB conversion into tmpfs
  // took a tenth longer with it).
  struct statfs fs;
  if (::fstatfs(fd_, &fs) == 0 && fs.f_type == TMPFS_MAGIC) return;
  reserved_ = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(written_),
                          static_cast<off_t>(bytes)) == 0;
#else
  (void)bytes;
#endif
}

void AtomicFile::commit() {
  if (stream_) {
    if (::close(std::exchange(fd_, -1)) != 0) throwErrno("cannot write", path_);
    return;
  }
  // Every failure from here on removes the new content; errno is kept for the
  // report.
  auto fail = [&](const char* what) {
    int e = errno;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
    releaseTemporary(slot_);
    errno = e;
    throwErrno(what, path_);
  };
  if (!options_.mode) {
    struct stat st;
    mode_t mode;
    if (::stat(path_.c_str(), &st) == 0) {
      mode = st.st_mode & 0777;
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (options_.inputMode) mode = limitToInput(mode, *options_.inputMode);
    if (::fchmod(fd_, mode) != 0) fail("cannot set permissions of");
  } else if (options_.inputMode &&
             ::fchmod(fd_, limitToInput(*options_.mode, *options_.inputMode)) != 0) {
    fail("cannot set permissions of");
  }
  if (reserved_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) fail("cannot write");
  if (options_.syncFile && ::fsync(fd_) != 0) fail("cannot flush");
  if (::close(std::exchange(fd_, -1)) != 0) fail("cannot write");
  if (::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot replace");
  releaseTemporary(slot_);
  if (!options_.syncFolder) return;
  const fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = d >= 0 && ::fsync(d) == 0;
  int e = errno;
  if (d >= 0) ::close(d);
  if (synced) return;
  ::unlink(path_.c_str());
  errno = e;
  throwErrno("cannot flush the folder of", path_);
}

void writeFileAtomically(const fs::path& path, std::string_view content, AtomicOptions options) {
  AtomicFile file(path, options);
  file.write(content);
  file.commit();
}

void writeFileAtomically(const fs::path& path, std::string_view content, unsigned mode) {
  writeFileAtomically(path, content, AtomicOptions{.mode = mode});
}

InputFile::InputFile(const fs::path& path) : path_(path) {
  // Opened without waiting for the writer of a FIFO swapped in for the file.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) throwErrno("cannot open", path);
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    ::close(fd_);
    errno = S_ISREG(st.st_mode) ? e : EINVAL;
    throwErrno("not a regular file:", path);
  }
}

InputFile::~InputFile() { ::close(fd_); }

uint64_t InputFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throwErrno("cannot read", path_);
  return static_cast<uint64_t>(st.st_size);
}

unsigned InputFile::mode() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throwErrno("cannot read", path_);
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::pair<uint64_t, uint64_t> InputFile::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throwErrno("cannot read", path_);
  return {st.st_dev, st.st_ino};
}

size_t InputFile::read(char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd_, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throwErrno("cannot read", path_);
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

size_t InputFile::readAt(char* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throwErrno("cannot read", path_);
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

bool isFile(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::pair<uint64_t, uint64_t>> fileIdentity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{st.st_dev, st.st_ino};
}

std::optional<unsigned> fileMode(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

std::string describe(const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  return e.what();
}

FileLock::FileLock(const fs::path& path) {
  // A link planted at the lock's name is not followed: it is replaced by the
  // lock file itself.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0)
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throwErrno("cannot open lock", path);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd_);
    errno = e;
    throwErrno("cannot lock", path);
  }
}

FileLock::~FileLock() { ::close(fd_); }

}  // namespace tavro::platform
