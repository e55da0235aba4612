#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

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

}  // namespace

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
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throwErrno("cannot replace", path);
  }
  temp_ = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  fd_ = ::mkstemp(temp_.data());
  if (fd_ < 0) throwErrno("cannot create a file beside", path);
  if (options_.mode && ::fchmod(fd_, *options_.mode) != 0) {
    int e = errno;
    ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
    errno = e;
    throwErrno("cannot set permissions of", path);
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.c_str());
  }
}

void AtomicFile::write(std::string_view bytes) { writeAll(fd_, bytes, path_); }

void AtomicFile::commit() {
  // Every failure from here on removes the new content; errno is kept for the
  // report.
  auto fail = [&](const char* what) {
    int e = errno;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(temp_.c_str());
    errno = e;
    throwErrno(what, path_);
  };
  if (!options_.mode) {
    struct stat st;
    mode_t mode;
    if (::stat(path_.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    if (::fchmod(fd_, mode) != 0) fail("cannot set permissions of");
  }
  if (options_.syncFile && ::fsync(fd_) != 0) fail("cannot flush");
  if (::close(std::exchange(fd_, -1)) != 0) fail("cannot write");
  if (::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot replace");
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
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throwErrno("cannot open", path);
}

InputFile::~InputFile() { ::close(fd_); }

uint64_t InputFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throwErrno("cannot read", path_);
  return static_cast<uint64_t>(st.st_size);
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
