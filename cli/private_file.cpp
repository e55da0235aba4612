#include "cli/private_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/files.h"

namespace tavro::cli {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

PrivateFile own(const std::filesystem::path& path, size_t maxBytes) {
  platform::OwnFile f = platform::readOwnFile(path, maxBytes);
  PrivateFile out;
  out.why = std::move(f.why);
  switch (f.state) {
    case platform::OwnFile::Missing:
      out.state = PrivateFile::Missing;
      break;
    case platform::OwnFile::Read:
      out.state = PrivateFile::Read;
      out.content = std::move(f.content);
      break;
    case platform::OwnFile::Refused:
      out.state = PrivateFile::Refused;
      break;
    case platform::OwnFile::Failed:
      out.state = PrivateFile::ReadFailed;
      break;
  }
  return out;
}

}  // namespace

PrivateFile readPrivateFile(const std::filesystem::path& path, const PrivateFileRules& rules) {
  if (rules.ownOnly) return own(path, rules.maxBytes);
  PrivateFile out;
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (in.fd < 0) {
    out.error = errno;
    out.state = errno == ENOENT ? PrivateFile::Missing : PrivateFile::NotOpened;
    return out;
  }
  struct stat st{};
  if (::fstat(in.fd, &st) != 0 || !(rules.pipe ? S_ISFIFO(st.st_mode) : S_ISREG(st.st_mode))) {
    out.state = PrivateFile::WrongKind;
    return out;
  }
  out.mode = st.st_mode & 07777;
  if (!rules.firstLine && static_cast<uint64_t>(st.st_size) > rules.maxBytes) {
    out.state = PrivateFile::TooLarge;
    return out;
  }
  if (!rules.pipe && !rules.firstLine) out.content.reserve(static_cast<size_t>(st.st_size));
  // What passed through the buffer may be a password.
  struct Buffer {
    char bytes[4096];
    ~Buffer() { ::explicit_bzero(bytes, sizeof bytes); }
  } buffer;
  char* const buf = buffer.bytes;
  for (;;) {
    if (rules.pipe) {
      // Before any writer came, a read would say end of file: poll first,
      // which waits until one has written or has come and gone.
      pollfd p{in.fd, POLLIN, 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          rules.until - std::chrono::steady_clock::now());
      const int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        out.error = errno;
        out.state = PrivateFile::ReadFailed;
        return out;
      }
      if (ready == 0) {
        out.state = PrivateFile::Late;
        return out;
      }
    }
    const ssize_t n = ::read(in.fd, buf, rules.firstLine ? 512 : sizeof buffer.bytes);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      out.error = errno;
      out.state = PrivateFile::ReadFailed;
      return out;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t lf = rules.firstLine ? chunk.find('\n') : std::string_view::npos;
    if (lf != std::string_view::npos) chunk = chunk.substr(0, lf + 1);
    out.content.append(chunk);
    const size_t line = out.content.size() - (lf != std::string_view::npos ? 1 : 0);
    if (line > rules.maxBytes) {
      ::explicit_bzero(out.content.data(), out.content.size());
      out.content.clear();
      out.state = PrivateFile::TooLarge;
      return out;
    }
    if (lf != std::string_view::npos) break;
  }
  out.state = PrivateFile::Read;
  return out;
}

}  // namespace tavro::cli
