#include "platform/memory.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavro::platform {
namespace fs = std::filesystem;
namespace {

// The kernel writes "no limit" in v1 as a page-rounded 2^63 - 1.
constexpr uint64_t kNoV1Limit = uint64_t{1} << 62;

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<uint64_t> number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

std::optional<uint64_t> fileNumber(const fs::path& p) {
  std::optional<std::string> text = slurp(p);
  return text ? number(*text) : std::nullopt;
}

// The value of "Key:   123 kB" in a /proc status-like file, in bytes.
std::optional<uint64_t> keyedKiB(const fs::path& p, std::string_view key) {
  std::optional<std::string> text = slurp(p);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::optional<uint64_t> kib = number(std::string_view(line).substr(key.size() + 1));
    if (kib) return *kib * 1024;
  }
  return std::nullopt;
}

// The soft limit of a row of /proc/self/limits ("Max address space  unlimited
// unlimited bytes"); unknown when unlimited.
std::optional<uint64_t> softLimit(const std::string& limits, std::string_view row) {
  size_t at = limits.find(row);
  if (at == std::string::npos) return std::nullopt;
  return number(std::string_view(limits).substr(at + row.size()));
}

std::optional<uint64_t> headroom(std::optional<uint64_t> limit, std::optional<uint64_t> used) {
  if (!limit) return std::nullopt;
  const uint64_t u = used.value_or(0);
  return *limit > u ? *limit - u : 0;
}

void keepLeast(std::optional<uint64_t>& least, std::optional<uint64_t> v) {
  if (v) least = least ? std::min(*least, *v) : *v;
}

// The cgroup paths of <proc>/self/cgroup: the v2 one ("0::/path") and the
// one of the v1 memory controller ("4:memory:/path").
struct GroupPaths {
  std::optional<std::string> v2, v1;
};

GroupPaths groupPaths(const fs::path& procRoot) {
  GroupPaths g;
  std::optional<std::string> text = slurp(procRoot / "self" / "cgroup");
  if (!text) return g;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1), path = line.substr(c2 + 1);
    if (line.starts_with("0::")) {
      g.v2 = path;
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');)
      if (name == "memory") g.v1 = path;
  }
  return g;
}

// The least headroom over the group at `path` under `mount` and every group
// above it: a limit set on a parent holds its children too. Levels whose
// folder is not there (a path from outside this mount's namespace) are
// passed over.
std::optional<uint64_t> groupHeadroom(const fs::path& mount, const std::string& path,
                                      const char* limitFile, const char* usageFile, bool v1) {
  std::error_code ec;
  if (!fs::is_directory(mount, ec)) return std::nullopt;
  std::optional<uint64_t> least;
  fs::path rel = fs::path(path).relative_path();
  for (;;) {
    const fs::path dir = mount / rel;
    if (std::optional<uint64_t> limit = fileNumber(dir / limitFile);
        limit && !(v1 && *limit >= kNoV1Limit))  // v2 writes "max" for none: no number
      keepLeast(least, headroom(limit, fileNumber(dir / usageFile)));
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return least;
}

}  // namespace

uint64_t MemoryFigures::available() const {
  std::optional<uint64_t> least;
  for (const std::optional<uint64_t>& f : {memAvailable, cgroupV2, cgroupV1, addressSpace, data})
    keepLeast(least, f);
  return least.value_or(kWhenUnknown);
}

MemoryFigures readMemoryFigures(const fs::path& procRoot, const fs::path& sysRoot) {
  MemoryFigures f;
  f.memAvailable = keyedKiB(procRoot / "meminfo", "MemAvailable");

  const GroupPaths groups = groupPaths(procRoot);
  const fs::path cgroup = sysRoot / "fs" / "cgroup";
  if (groups.v2) {
    // v2 alone is mounted at the top; beside v1 it is "unified".
    for (const fs::path& mount : {cgroup, cgroup / "unified"})
      keepLeast(f.cgroupV2,
                groupHeadroom(mount, *groups.v2, "memory.max", "memory.current", false));
  }
  if (groups.v1)
    f.cgroupV1 = groupHeadroom(cgroup / "memory", *groups.v1, "memory.limit_in_bytes",
                               "memory.usage_in_bytes", true);

  if (std::optional<std::string> limits = slurp(procRoot / "self" / "limits")) {
    const fs::path status = procRoot / "self" / "status";
    f.addressSpace = headroom(softLimit(*limits, "Max address space"), keyedKiB(status, "VmSize"));
    f.data = headroom(softLimit(*limits, "Max data size"), keyedKiB(status, "VmData"));
  }
  return f;
}

uint64_t availableMemory() { return readMemoryFigures().available(); }

}  // namespace tavro::platform
