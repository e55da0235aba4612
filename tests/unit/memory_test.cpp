// The memory a process can still take, read from fixture /proc and /sys
// trees: each row lays out the files a kernel would show and says which
// figure must win.
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

// Typed as 64 bits so that the products in the table below are computed in that width.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Laid out like the kernel's table, with the soft limit in the column before the hard one. It
// holds only the two rows that the tests set elsewhere.
const char* const kUnlimited =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max data size             unlimited            unlimited            bytes     \n"
    "Max address space         unlimited            unlimited            bytes     \n";

// A tree of its own per test: <root>/proc and <root>/sys.
class Tree {
 public:
  // The process id and a counter keep trees apart between processes and within one. Clearing the
  // path first removes what an earlier process with the same id may have left, since a stale file
  // would change the figures.
  Tree() {
    root_ = fs::temp_directory_path() /
            ("tavro-memory-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc" / "self");
    fs::create_directories(root_ / "sys");
  }
  ~Tree() {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void put(const std::string& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads the tree.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // Both roots are passed in, so the reader looks at the fixture and not at the machine's own
  // files.
  MemoryFigures read() const { return readMemoryFigures(root_ / "proc", root_ / "sys"); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(MemoryFigures, TheLeastOfWhatHoldsTheProcessWins) {
  struct Case {
    const char* why;
    // Paths relative to the tree's root. A file not listed does not exist, and the figure it would
    // give must then not hold the process.
    std::map<std::string, std::string> files;
    uint64_t available;
  };
  // 2097152 kB is 2048 MiB, the ceiling in each row that has this file: another figure wins only
  // by being smaller.
  const std::string meminfo =
      "MemTotal:       24677000 kB\nMemAvailable:    2097152 kB\n";  // 2 GiB
  // A limit counts as what is left of it. In the v2 row 536870912 - 134217728 is 384 MiB; in the
  // parent row 314572800 - 104857600 is 200 MiB, which also binds the child whose own limit is
  // "max". A usage above its limit gives 0, where an unsigned difference would wrap to a huge
  // number. The process limits work alike: 1073741824 bytes less a VmSize of 524288 kB leaves 512
  // MiB. With no file at all the fallback constant is returned.
  const Case cases[] = {
      {"the machine alone: MemAvailable",
       {{"proc/meminfo", meminfo}, {"proc/self/limits", kUnlimited}},
       2048 * kMiB},
      {"a cgroup v2 limit below it, with v2 alone mounted at the top",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/box/job\n"},
        {"sys/fs/cgroup/box/job/memory.max", "536870912\n"},
        {"sys/fs/cgroup/box/job/memory.current", "134217728\n"}},
       384 * kMiB},
      {"the limit set on a parent group holds its child; \"max\" is no limit",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/box/job\n"},
        {"sys/fs/cgroup/box/memory.max", "314572800\n"},
        {"sys/fs/cgroup/box/memory.current", "104857600\n"},
        {"sys/fs/cgroup/box/job/memory.max", "max\n"},
        {"sys/fs/cgroup/box/job/memory.current", "52428800\n"}},
       200 * kMiB},
      {"v2 beside v1, mounted as unified",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "4:memory:/\n0::/svc\n"},
        {"sys/fs/cgroup/unified/svc/memory.max", "104857600\n"},
        {"sys/fs/cgroup/unified/svc/memory.current", "0\n"}},
       100 * kMiB},
      {"a cgroup v1 memory controller named among others",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "5:cpu,memory:/ci/run7\n0::/\n"},
        {"sys/fs/cgroup/memory/ci/run7/memory.limit_in_bytes", "1073741824\n"},
        {"sys/fs/cgroup/memory/ci/run7/memory.usage_in_bytes", "805306368\n"}},
       256 * kMiB},
      {"v1's page-rounded 2^63 is no limit",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "4:memory:/x\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/x/memory.usage_in_bytes", "6629568512\n"}},
       2048 * kMiB},
      {"a group already over its limit has nothing left",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/full\n"},
        {"sys/fs/cgroup/full/memory.max", "1048576\n"},
        {"sys/fs/cgroup/full/memory.current", "2097152\n"}},
       0},
      {"the address-space limit less what is mapped",
       {{"proc/meminfo", meminfo},
        {"proc/self/limits",
         "Max data size             unlimited            unlimited            bytes\n"
         "Max address space         1073741824           unlimited            bytes\n"},
        {"proc/self/status", "Name:\tx\nVmSize:\t  524288 kB\nVmData:\t  1024 kB\n"}},
       512 * kMiB},
      {"the data-size limit less the data segment",
       {{"proc/meminfo", meminfo},
        {"proc/self/limits",
         "Max data size             419430400            unlimited            bytes\n"
         "Max address space         unlimited            unlimited            bytes\n"},
        {"proc/self/status", "VmSize:\t  9999999 kB\nVmData:\t  102400 kB\n"}},
       300 * kMiB},
      {"a cgroup path from outside this mount's namespace: the levels that are there count",
       {{"proc/meminfo", meminfo},
        {"proc/self/cgroup", "0::/not/here\n"},
        {"sys/fs/cgroup/memory.max", "209715200\n"},
        {"sys/fs/cgroup/memory.current", "0\n"}},
       200 * kMiB},
      {"nothing readable at all", {}, MemoryFigures::kWhenUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new tree for each row, so no file of one row is left to count in the next.
    Tree tree;
    for (const auto& [path, text] : c.files) tree.put(path, text);
    EXPECT_EQ(tree.read().available(), c.available);
  }
}

// The five figures all differ, so a reader that mixed up two files or two fields would fail on the
// figure concerned and not only on the total.
TEST(MemoryFigures, EachFigureIsReadWhereItStands) {
  Tree tree;
  tree.put("proc/meminfo", "MemAvailable:    1024 kB\n");
  tree.put("proc/self/cgroup", "4:memory:/a\n0::/b\n");
  tree.put("sys/fs/cgroup/b/memory.max", "3000\n");
  tree.put("sys/fs/cgroup/b/memory.current", "1000\n");
  tree.put("sys/fs/cgroup/memory/a/memory.limit_in_bytes", "5000\n");
  tree.put("sys/fs/cgroup/memory/a/memory.usage_in_bytes", "1000\n");
  // The numbers stand in the soft column with the hard one unlimited, so it is the soft limit that
  // has to be read.
  tree.put("proc/self/limits",
           "Max data size             8192                 unlimited            bytes\n"
           "Max address space         20480                unlimited            bytes\n");
  // These sizes are in kB while the limits are in bytes, so they must be multiplied by 1024 before
  // they are subtracted.
  tree.put("proc/self/status", "VmSize:\t       4 kB\nVmData:\t       2 kB\n");
  const MemoryFigures f = tree.read();
  EXPECT_EQ(f.memAvailable, 1024u * 1024);
  // 3000 - 1000 from the v2 group /b, while the v1 figure below is 5000 - 1000 from group /a.
  EXPECT_EQ(f.cgroupV2, 2000u);
  EXPECT_EQ(f.cgroupV1, 4000u);
  // 20480 - 4 * 1024.
  EXPECT_EQ(f.addressSpace, 16384u);
  // 8192 - 2 * 1024.
  EXPECT_EQ(f.data, 6144u);
  // The v2 group's 2000 is the least of the five.
  EXPECT_EQ(f.available(), 2000u);
}

TEST(MemoryFigures, TheRunningProcessHasSomeMemory) {
  // Whatever the machine, a running test has more than a page to spare and
  // no more than the machine's memory.
  const uint64_t available = availableMemory();
  const uint64_t physical = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                            static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_GT(available, 4096u);
  // The fallback constant may be larger than a small machine's memory, so the bound is the greater
  // of the two.
  EXPECT_LE(available, std::max(physical, MemoryFigures::kWhenUnknown));
}

}  // namespace
}  // namespace tavro::platform
