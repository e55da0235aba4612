// How much memory this process can still take before something stops it:
// the kernel's estimate for the machine, the limits of the control groups the
// process is in, and its own resource limits. A session asks once, before it
// believes a server's claim, so that a claim is weighed against what the
// process really has rather than against the machine's size.
//
// Every figure is read from files (the /proc and /sys trees are parameters),
// so that a test can feed fixtures. A figure that cannot be read is unknown,
// never zero: a missing file means "no limit of that kind".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavro::platform {

struct MemoryFigures {
  // MemAvailable of <proc>/meminfo: what can be taken without swapping.
  std::optional<uint64_t> memAvailable;
  // The least of memory.max - memory.current over the process's cgroup v2
  // (from the "0::" line of <proc>/self/cgroup) and the groups above it.
  std::optional<uint64_t> cgroupV2;
  // The same for the cgroup v1 memory controller: memory.limit_in_bytes -
  // memory.usage_in_bytes; a limit of 2^62 or more is the kernel's "none".
  std::optional<uint64_t> cgroupV1;
  // The soft RLIMIT_AS less VmSize, and the soft RLIMIT_DATA less VmData
  // (<proc>/self/limits and <proc>/self/status); unknown when unlimited.
  std::optional<uint64_t> addressSpace;
  std::optional<uint64_t> data;

  // The least of the known figures, or kWhenUnknown when none is known.
  uint64_t available() const;
  // A process that can read none of the figures is believed to have this
  // much, so that it neither refuses every mailbox nor believes any claim.
  static constexpr uint64_t kWhenUnknown = uint64_t{1} << 30;
};

// Reads the figures of the calling process. The cgroup folders are looked
// for under <sys>/fs/cgroup (v2 alone, or v1 controllers in subfolders) and
// <sys>/fs/cgroup/unified (v2 beside v1). Never throws.
MemoryFigures readMemoryFigures(const std::filesystem::path& procRoot = "/proc",
                                const std::filesystem::path& sysRoot = "/sys");

// readMemoryFigures().available(), in bytes.
uint64_t availableMemory();

}  // namespace tavro::platform
