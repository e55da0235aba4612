/*
 * Starts the programs under test, reads this process's own figures from /proc, and provides the
 * scratch folders, files and mounts that the fault tests work in. runProgram only translates its
 * options into a RunSpec; the shared test support does the launching. mountTmpfs has to come
 * before remount or unmount, as it creates the mount they act on and first moves the process into
 * a private mount namespace. A mount still in place when its TempDir ends is found through
 * /proc/self/mounts and detached there. The helpers report failure by throwing, but the TempDir
 * destructor ignores errors.
 */
#include "tests/faults/child_process.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace tavro::faults {
namespace fs = std::filesystem;
namespace {

// Takes the reason from errno, so call it directly after the failing call.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Outcome runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  testing::RunSpec spec{.argv = argv,
                        .env = testing::environmentWith(options.env, {"TAVRO_PASSWORD"}),
                        .input = options.stdinText,
                        .addressSpace = options.addressSpace,
                        .umask = options.umask,
                        .limit = options.limit};
  if (options.asNobody) spec.user = testing::kNobody;
  return testing::runChild(spec);
}

std::string programPath(const char* variable) {
  const char* p = std::getenv(variable);
  // An empty value counts as unset, so a test stops here and not at an attempt to run an empty
  // path.
  if (!p || !*p) throw std::runtime_error(std::string("the build sets no ") + variable);
  return p;
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  // The 6 skips "VmRSS:"; strtol then passes over the blanks and stops at the unit, so "VmRSS:
  // 5120 kB" gives 5120. Without such a line the result is -1.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

size_t openFileDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

TempDir::TempDir(const char* prefix) {
  // mkdtemp replaces the X characters in place, so it needs a writable buffer; path_ is set only
  // once the folder exists.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Undo any mount made inside, deepest first, before removing the files.
  std::vector<std::string> mounts;
  std::ifstream in("/proc/self/mounts");
  // The getline swallows the rest of each line so that the next read starts at a device name. The
  // added slash keeps a sibling such as /tmp/a-12 from matching /tmp/a-1.
  for (std::string dev, dir, rest; in >> dev >> dir && std::getline(in, rest);)
    if (dir.starts_with(path_.string() + "/") || dir == path_.string()) mounts.push_back(dir);
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  std::error_code ec;
  // Folders a test made unreadable or unwritable would keep their content.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // is_directory follows links, so without the second test a link could change the permissions
    // of a folder outside this one. The change comes before the iterator steps into the folder,
    // which it could not open otherwise.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so an error that appears only then, such as a full disk, is still
  // caught by the check below.
  out.close();
  if (!out) fail("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void mountTmpfs(const fs::path& dir, size_t bytes, bool readOnly) {
  // The outcome is kept for the whole process: after a failed setup, every later call throws the
  // same reason without trying again.
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (::unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    // Mounts made from now on stay in this namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      why = std::string("making / private: ") + std::strerror(errno);
  });
  if (!why.empty())
    throw std::runtime_error("this test needs a mount namespace of its own (run it as root): " +
                             why);
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, opts.c_str()) != 0)
    throw std::runtime_error("cannot mount a tmpfs at " + dir.string() + ": " +
                             std::strerror(errno));
}

void remount(const fs::path& dir, bool readOnly) {
  // A remount replaces the mount's flags, so nosuid and nodev are repeated here to keep them.
  unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  if (::mount(nullptr, dir.c_str(), nullptr, flags, nullptr) != 0)
    throw std::runtime_error("cannot remount " + dir.string() + ": " + std::strerror(errno));
}

void unmount(const fs::path& dir) {
  if (::umount2(dir.c_str(), MNT_DETACH) != 0)
    throw std::runtime_error("cannot unmount " + dir.string() + ": " + std::strerror(errno));
}

}  // namespace tavro::faults
