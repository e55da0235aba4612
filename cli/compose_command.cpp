#include "cli/compose_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "cli/attachment_name.h"
#include "cli/safe_text.h"
#include "platform/files.h"
#include "tavro/error.h"
#include "tavro/limits.h"
#include "tavro/message.h"

namespace tavro::cli {
namespace {

void say(std::string_view text) { std::fputs(("tavro: " + safeText(text) + "\n").c_str(), stderr); }

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd > STDIN_FILENO) ::close(fd);
  }
};

// FILE (or - for standard input) whole, its bytes as they are: GMime takes
// any line ends. At most the largest message.
std::optional<std::string> readWhole(const std::string& file, int& status) {
  const bool standardInput = file == "-";
  const std::string name = standardInput ? "standard input" : file;
  Descriptor in{standardInput ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st{};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
    say(name + (errno == ENOENT ? ": no such file" : ": cannot be read"));
    status = errno == ENOENT ? EX_NOINPUT : EX_IOERR;
    return std::nullopt;
  }
  if (!standardInput && !S_ISREG(st.st_mode)) {
    say(name + ": not a regular file");
    status = EX_NOINPUT;
    return std::nullopt;
  }
  const uint64_t limit = sessionLimits().maxMessageSize;
  std::string text;
  if (S_ISREG(st.st_mode) && (limit == 0 || static_cast<uint64_t>(st.st_size) <= limit))
    text.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      say(name + ": cannot be read");
      status = EX_IOERR;
      return std::nullopt;
    }
    if (n == 0) break;
    if (limit != 0 && text.size() + static_cast<size_t>(n) > limit) {
      say(name + ": larger than the largest message, " + std::to_string(limit) +
          " bytes (see --max-message-size)");
      status = EX_IOERR;
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The exit status for a failure of the message library.
int messageFailure(const Error& e) {
  say(e.what());
  switch (e.number()) {
    case Error::kFileNotFound:
      return EX_NOINPUT;
    case Error::kInvalidArgument:
      return EX_USAGE;
    case Error::kIoError:
    case Error::kOverflow:  // as an input too large, elsewhere
      return EX_IOERR;
    default:
      return EX_SOFTWARE;
  }
}

}  // namespace

bool composing(const SendArgs& args) { return args.subject || args.body || !args.attach.empty(); }

int composeForSend(const SendArgs& args, int fd) {
  Composition c{.from = args.from, .to = args.to, .cc = args.cc,
                .subject = args.subject.value_or(""), .body = {}, .attachments = {}};
  if (args.body) {
    int status = EX_OK;
    auto body = readWhole(*args.body, status);
    if (!body) return status;
    c.body = std::move(*body);
  }
  for (const std::string& path : args.attach)
    c.attachments.push_back({.fileName = {}, .contentType = {}, .data = {}, .path = path});
  try {
    composeMessageTo(c, fd);
    return EX_OK;
  } catch (const Error& e) {
    return messageFailure(e);
  }
}

namespace {

// What reading the message left out, as one line: the counts, and the cap
// behind each.
std::string unreadText(const Unread& u) {
  std::string text;
  const auto add = [&](uint64_t n, const std::string& what) {
    if (n == 0) return;
    text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
  };
  add(u.parts, std::string(u.parts == 1 ? "part" : "parts") + " past the first " +
                   std::to_string(kMaxParts));
  add(u.nested, std::string(u.nested == 1 ? "part" : "parts") + " nested " +
                    std::to_string(kMaxDepth) + " deep");
  add(u.bytes, std::string(u.bytes == 1 ? "byte" : "bytes") + " past the first " +
                   std::to_string(kMaxMarkedLines) + " lines that begin a part or a header field");
  return "not every part of the message was looked at: " + text;
}

}  // namespace

int printSummary(std::string_view message, bool json) {
  MessageSummary s;
  try {
    s = summarize(message);
  } catch (const Error& e) {
    return messageFailure(e);
  }
  const bool any = !s.attachments.empty();
  // Where parts were left out and none of those read is an attachment, it
  // cannot tell: "unknown" (null), and the status says so.
  const bool unknown = !any && s.unread.any();
  const int status = s.unread.any() ? EX_DATAERR : EX_OK;
  if (s.unread.any()) say(unreadText(s.unread));
  if (!json) {
    std::printf("From: %s\nSubject: %s\nAttachment: %s\n", safeText(s.from).c_str(),
                safeText(s.subject).c_str(), any ? "yes" : unknown ? "unknown" : "no");
    return status;
  }
  std::string list;
  for (const PartInfo& p : s.attachments)
    list += std::string(list.empty() ? "" : ", ") + "{\"fileName\": " + jsonString(p.fileName) +
            ", \"contentType\": " + jsonString(p.contentType) +
            ", \"size\": " + std::to_string(p.size) + "}";
  std::printf("{\"from\": %s, \"subject\": %s, \"attachment\": %s, \"attachments\": [%s]}\n",
              jsonString(s.from).c_str(), jsonString(s.subject).c_str(),
              any ? "true" : unknown ? "null" : "false", list.c_str());
  return status;
}

namespace {

// The most other names tried for one attachment before giving up.
constexpr size_t kMostNumberedNames = 10000;

// Writes `data` to a new file in `folder`, under the first name that `names`
// gives for `name` that is free; the name it took, or empty (errno set).
// O_EXCL creates the file or fails, so nothing there is overwritten, and a
// link planted under the name is not followed; the name has no slash, so
// the file is in the folder whatever the folder's path does meanwhile.
std::string writeNew(int folder, FreeNames& names, const std::string& name, std::string_view data) {
  for (size_t n = 0; n <= kMostNumberedNames; ++n) {
    const std::string candidate = names.next(name);
    Descriptor out{::openat(folder, candidate.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    for (std::string_view left = data; !left.empty();) {
      const ssize_t w = ::write(out.fd, left.data(), left.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int error = w < 0 ? errno : ENOSPC;
        ::unlinkat(folder, candidate.c_str(), 0);  // no file stands for a part of one
        errno = error;
        return {};
      }
      left.remove_prefix(static_cast<size_t>(w));
    }
    if (::close(out.fd) != 0) {
      out.fd = -1;
      const int error = errno;
      ::unlinkat(folder, candidate.c_str(), 0);
      errno = error;
      return {};
    }
    out.fd = -1;
    return candidate;
  }
  errno = EEXIST;
  return {};
}

}  // namespace

int runExtract(const Common&, const std::string& file, const std::string& dir) {
  Descriptor folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) {
    say(dir + ": not a folder that files can be written into");
    return EX_IOERR;
  }
  if (struct stat st{}; ::fstat(folder.fd, &st) == 0 && platform::openToAll(st.st_mode))
    say("warning: " + sharedFolderWarning(dir));
  int status = EX_OK;
  auto text = readWhole(file, status);
  if (!text) return status;
  std::vector<Attachment> found;
  Unread unread;
  try {
    found = attachments(*text, unread);
  } catch (const Error& e) {
    return messageFailure(e);
  }
  text.reset();
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  FreeNames names;
  for (size_t i = 0; i < found.size(); ++i) {
    const Attachment& a = found[i];
    const std::string name = safeFileName(a.fileName, i + 1, a.contentType);
    const std::string written = writeNew(folder.fd, names, name, a.data);
    if (written.empty()) {
      say(prefix + name + ": cannot be written");
      return EX_IOERR;
    }
    std::printf("%s\n", safeText(prefix + written).c_str());
    std::fflush(stdout);
  }
  if (unread.any()) {
    say(unreadText(unread) + "; " + std::to_string(found.size()) +
        (found.size() == 1 ? " attachment" : " attachments") +
        " saved, any among those parts not");
    return EX_DATAERR;
  }
  return EX_OK;
}

}  // namespace tavro::cli
