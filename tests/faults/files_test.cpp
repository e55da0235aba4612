// The programs as built against bad files: every subcommand of the
// command-line host that reads or writes a file, and the console programs
// MIME and DEBASE, given inputs that are missing, unreadable, empty, a folder
// or huge, and outputs in a folder that is missing, read-only or on a full
// disk. Each must say what went wrong, exit with its documented status, and
// leave every file that existed before either as it was or wholly replaced.
//
// Root reads every file whatever its permission bits, so an unreadable input
// is read by a run as the user "nobody" (fork, setuid 65534, exec); read-only
// folders and full disks are tmpfs mounts, read-only or of 64 KiB, in a mount
// namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/faults/child_process.h"
#include "tests/live/server_process.h"

namespace tavro::faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr const char* kOld = "the output of an earlier run\n";

enum class Cmd { Send, Parse, Encode, Decode, Prep, PasswordFile, Mime, Debase };
constexpr const char* kCmdNames[] = {"send FILE",   "parse FILE",
                                     "encode FILE", "decode FILE SAVEAS",
                                     "prep FILE",   "check --password-file",
                                     "MIME",        "DEBASE"};
const char* name(Cmd c) { return kCmdNames[static_cast<int>(c)]; }
bool console(Cmd c) { return c == Cmd::Mime || c == Cmd::Debase; }

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // "nobody" must reach the files of its runs.
    fs::permissions(dir_.path(), fs::perms::all, fs::perm_options::replace);
    fs::permissions(dir_.path(), fs::perms::others_write | fs::perms::group_write,
                    fs::perm_options::remove);
    fs::create_directories(dir_ / "home");
    fs::permissions(dir_ / "home", fs::perms::all);
    closedPort_ = closed_.port();
  }

  // The command line of `c` reading `in` and writing `out` where it writes.
  std::vector<std::string> argv(Cmd c, const fs::path& in, const fs::path& out) const {
    const std::string cli = programPath("TAVRO_CLI");
    const std::string port = std::to_string(closedPort_);
    switch (c) {
      case Cmd::Send:
        return {cli,  "send",   "--security",    "none", "--server",      "127.0.0.1", "--port",
                port, "--from", "a@example.org", "--to", "b@example.net", in.string()};
      case Cmd::Parse:
        return {cli, "parse", in.string()};
      case Cmd::Encode:
        return {cli, "encode", in.string()};
      case Cmd::Decode:
        return {cli, "decode", in.string(), out.string()};
      case Cmd::Prep:
        return {cli, "prep", in.string()};
      case Cmd::PasswordFile:
        return {cli,      "check", "--security", "none", "--server",        "127.0.0.1",
                "--port", port,    "--user",     "ann",  "--password-file", in.string()};
      case Cmd::Mime:
        return {programPath("MIME"), in.string(), out.string()};
      case Cmd::Debase:
        return {programPath("DEBASE"), in.string(), out.string()};
    }
    return {};
  }

  // The file that `c` writes, if any.
  static fs::path outputOf(Cmd c, const fs::path& in, const fs::path& out) {
    switch (c) {
      case Cmd::Encode:
        return in.string() + "_64enc";
      case Cmd::Decode:
      case Cmd::Mime:
      case Cmd::Debase:
        return out;
      default:
        return {};
    }
  }

  Outcome run(const std::vector<std::string>& args, RunOptions options = {}) const {
    options.env.push_back("XDG_CONFIG_HOME=" + (dir_ / "home" / "config").string());
    options.env.push_back("XDG_DATA_HOME=" + (dir_ / "home" / "data").string());
    return runProgram(args, options);
  }

  // What the program said: the console programs speak on standard output.
  static const std::string& said(Cmd c, const Outcome& o) { return console(c) ? o.out : o.err; }

  TempDir dir_;
  testing::ClosedLoopbackPort closed_;
  uint16_t closedPort_ = 0;
};

// ---------------------------------------------------------------------------
// Bad inputs.

enum class Kind { Missing, Unreadable, Empty, Folder };
constexpr const char* kKindNames[] = {"missing", "unreadable", "empty", "a folder"};

struct InputCase {
  Cmd cmd;
  Kind kind;
  int status;
  const char* says;  // part of what it says ("" for nothing at all)
  bool outputKept;   // an output that existed before is left as it was
};

// `@` stands for the input's path.
const InputCase kInputCases[] = {
    {Cmd::Send, Kind::Missing, 66, "@: no such file", true},
    {Cmd::Parse, Kind::Missing, 66, "@: no such file", true},
    {Cmd::Encode, Kind::Missing, 66, "file not found!", true},
    {Cmd::Decode, Kind::Missing, 66, "file not found!", true},
    {Cmd::Prep, Kind::Missing, 66, "File not found", true},
    {Cmd::PasswordFile, Kind::Missing, 66, "@: cannot read the password", true},
    {Cmd::Mime, Kind::Missing, 0, "Unable to open @ for input!", true},
    {Cmd::Debase, Kind::Missing, 0, "Unable to open @ for input!", true},

    {Cmd::Send, Kind::Unreadable, 74, "@: cannot be read", true},
    {Cmd::Parse, Kind::Unreadable, 74, "@: cannot be read", true},
    {Cmd::Encode, Kind::Unreadable, 74, "Permission denied", true},
    {Cmd::Decode, Kind::Unreadable, 74, "Permission denied", true},
    {Cmd::Prep, Kind::Unreadable, 74, "Permission denied", true},
    // check --password-file: see DISABLED_AnUnreadablePasswordFileExits74.
    {Cmd::Mime, Kind::Unreadable, 0, "Unable to open @ for input!", true},
    {Cmd::Debase, Kind::Unreadable, 0, "Unable to open @ for input!", true},

    // An empty message is a message; no server listens on the port.
    {Cmd::Send, Kind::Empty, 69, "Connection refused", true},
    {Cmd::Parse, Kind::Empty, 0, "", true},
    // The converter counts an empty file as one it cannot read.
    {Cmd::Encode, Kind::Empty, 74, "Input past end of file", true},
    {Cmd::Decode, Kind::Empty, 74, "Input past end of file", true},
    {Cmd::Prep, Kind::Empty, 74, "Input past end of file", true},
    {Cmd::PasswordFile, Kind::Empty, 66, "@: cannot read the password", true},
    // The console programs convert it into an empty file.
    {Cmd::Mime, Kind::Empty, 0, "", false},
    {Cmd::Debase, Kind::Empty, 0, "", false},

    {Cmd::Send, Kind::Folder, 66, "@: not a regular file", true},
    {Cmd::Parse, Kind::Folder, 66, "@: not a regular file", true},
    {Cmd::Encode, Kind::Folder, 66, "file not found!", true},
    {Cmd::Decode, Kind::Folder, 66, "file not found!", true},
    {Cmd::Prep, Kind::Folder, 66, "File not found", true},
    {Cmd::PasswordFile, Kind::Folder, 66, "@: cannot read the password", true},
    // MIME and DEBASE: see DISABLED_AFolderIsNoInputFile.
};

std::string withPath(const char* text, const fs::path& p) {
  std::string s = text;
  if (size_t at = s.find('@'); at != std::string::npos) s.replace(at, 1, p.string());
  return s;
}

// Makes the input of the kind at `in`, in a folder of its own.
void makeInput(Kind kind, const fs::path& in) {
  switch (kind) {
    case Kind::Missing:
      break;
    case Kind::Unreadable:
      writeFile(in, "Subject: secret\r\n\r\nQUJD\r\n");
      fs::permissions(in, fs::perms::none);
      break;
    case Kind::Empty:
      writeFile(in, "");
      break;
    case Kind::Folder:
      fs::create_directory(in);
      writeFile(in / "inside", "QUJD");
      break;
  }
}

TEST_F(Files, BadInputsAreToldWithTheirStatusAndTouchNothing) {
  int k = 0;
  for (const InputCase& c : kInputCases) {
    const std::string what = std::string(name(c.cmd)) + ", input " + kKindNames[int(c.kind)];
    fs::path row = dir_ / ("row" + std::to_string(k++));
    fs::create_directory(row);
    const fs::path in = row / "input", out = row / "output";
    makeInput(c.kind, in);
    const fs::path output = outputOf(c.cmd, in, out);
    if (!output.empty()) writeFile(output, kOld);
    RunOptions options;
    if (c.kind == Kind::Unreadable) {
      // Everything else is open to the unprivileged run: only the input's
      // own permission bits stand in its way.
      options.asNobody = true;
      ASSERT_EQ(::chown(row.c_str(), kNobody, kNobody), 0);
      if (!output.empty()) {
        ASSERT_EQ(::chown(output.c_str(), kNobody, kNobody), 0);
      }
    }
    Outcome o = run(argv(c.cmd, in, out), options);
    EXPECT_EQ(o.status, c.status) << what << ": " << o.err << o.out;
    const std::string says = withPath(c.says, in);
    if (says.empty() && c.status == 0) {
      EXPECT_EQ(said(c.cmd, o), "") << what;
    } else {
      EXPECT_NE(said(c.cmd, o).find(says), std::string::npos)
          << what << ": says \"" << said(c.cmd, o) << "\", not \"" << says << "\"";
    }
    if (c.kind == Kind::Unreadable) {
      fs::permissions(in, fs::perms::owner_read);
      EXPECT_EQ(readFile(in), "Subject: secret\r\n\r\nQUJD\r\n") << what << ": the input changed";
    }
    if (!output.empty() && c.outputKept) {
      EXPECT_EQ(readFile(output), kOld) << what << ": an earlier output was touched";
    }
    if (c.kind == Kind::Missing) {
      EXPECT_FALSE(fs::exists(in)) << what << ": the missing input was made";
    }
  }
}

// FAULT (tools/mime/main.cpp, tools/debase/main.cpp): a folder opens like a
// file (open(2) with O_RDONLY succeeds on one), its read fails with EISDIR,
// which both programs take for the end of the input: they empty the output
// file, print nothing and exit 0, as for an empty input. Expected, as for any
// input that cannot be opened as a file: "Unable to open NAME for input!" and
// the output not touched. Seen: no message, and an earlier output emptied.
TEST_F(Files, AFolderIsNoInputFile) {
  for (Cmd c : {Cmd::Mime, Cmd::Debase}) {
    fs::path in = dir_ / (std::string(name(c)) + "-folder"), out = dir_ / "out.txt";
    fs::create_directory(in);
    writeFile(out, kOld);
    Outcome o = run(argv(c, in, out));
    EXPECT_EQ(o.status, 0) << name(c);
    EXPECT_EQ(o.out, "Unable to open " + in.string() + " for input!") << name(c);
    EXPECT_EQ(readFile(out), kOld) << name(c) << ": the earlier output was emptied";
  }
}

// FAULT (cli/secret.cpp, readSecret): a password file that exists but
// cannot be read exits with 66, which the host's own table keeps for a
// missing input; `send FILE` and `parse FILE` say 74 for the same file, as
// the table does ("74 a file could not be read or written").
TEST_F(Files, AnUnreadablePasswordFileExits74) {
  fs::path in = dir_ / "password";
  writeFile(in, "secret\n");
  fs::permissions(in, fs::perms::none);
  RunOptions options;
  options.asNobody = true;
  Outcome o = run(argv(Cmd::PasswordFile, in, {}), options);
  EXPECT_EQ(o.status, 74) << o.err;
  EXPECT_NE(o.err.find(in.string()), std::string::npos) << o.err;
}

// ---------------------------------------------------------------------------
// Huge inputs: a sparse file of 2 GiB and a byte, on a tmpfs of 64 KiB so
// that whatever is written beside it meets a full disk at once, read under an
// address space of 3 GiB so that a program that holds it several times over
// runs out of memory. Whatever happens, the program must end with its status
// and a message, never by a signal.
//
// Under AddressSanitizer a failed allocation ends the program with the
// sanitizer's report by design, and the sanitizer cannot run under an address
// space limit: that build runs the same rows on a sparse file of 64 MiB
// without a limit, for the sanitizer's sake.
constexpr unsigned long long kHuge = kSanitized ? (64ull << 20) : (2ull << 30) + 1;
constexpr unsigned long long kHugeLimit = kSanitized ? 0 : 3ull << 30;

struct HugeCase {
  Cmd cmd;
  std::vector<int> statuses;  // any of these
  const char* says;
};

class HugeFiles : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    disk_ = dir_ / "disk";
    fs::create_directory(disk_);
    mountTmpfs(disk_, 64 << 10);
    huge_ = disk_ / "huge";
    int fd = ::open(huge_.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kHuge)), 0);
    ::close(fd);
  }
  Outcome runHuge(Cmd c) {
    writeFile(disk_ / "out", kOld);
    writeFile(huge_.string() + "_64enc", kOld);
    RunOptions options;
    options.addressSpace = kHugeLimit;
    return run(argv(c, huge_, disk_ / "out"), options);
  }
  fs::path disk_, huge_;
};

TEST_F(HugeFiles, AHugeInputEndsWithAStatusNeverASignal) {
  const HugeCase cases[] = {
      {Cmd::Encode, {74}, "No space left on device"},
      {Cmd::Decode, {74}, "No space left on device"},
      // Cleaned in memory, then written beside it: either fails.
      {Cmd::Prep, {74}, ""},
      // Only the first line is read, and it is far too long for a password.
      {Cmd::PasswordFile, {66}, "that is no password"},
      // The console programs never report a write error.
      {Cmd::Mime, {0}, ""},
      {Cmd::Debase, {0}, ""},
  };
  for (const HugeCase& c : cases) {
    Outcome o = runHuge(c.cmd);
    EXPECT_LT(o.status, 128) << name(c.cmd) << " was ended by signal " << o.status - 128 << ": "
                             << o.err.substr(0, 2000);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), o.status), c.statuses.end())
        << name(c.cmd) << ": " << o.status << " " << o.err.substr(0, 2000);
    if (!console(c.cmd)) {
      EXPECT_NE(o.err, "") << name(c.cmd) << " says nothing";
    }
    EXPECT_NE(o.err.find(c.says), std::string::npos) << name(c.cmd) << ": " << o.err;
    std::printf("[ figures  ] %s on %llu bytes: exit %d, peak %ld KiB\n", name(c.cmd), kHuge,
                o.status, o.peakRssKiB);
  }
  EXPECT_EQ(fs::file_size(huge_), kHuge) << "the input is only read";
}

// FAULT (cli/command_support.cpp, readInput and its callers runSend and runParse):
// the whole file is read into memory and copied several times over (peak
// resident memory about 4 times the file for parse, 5 times for send: 8.4 and
// 10.5 GB for a file of 2 GiB), and a failed allocation is not caught:
// std::bad_alloc ends the program by SIGABRT. Expected: a message and exit 74
// (or the message handled); seen: "terminate called after throwing an
// instance of 'std::bad_alloc'", status 134.
TEST_F(HugeFiles, AHugeMessageIsRefusedNotAborted) {
  for (Cmd c : {Cmd::Parse, Cmd::Send}) {
    Outcome o = runHuge(c);
    EXPECT_LT(o.status, 128) << name(c) << " was ended by signal " << o.status - 128 << ": "
                             << o.err.substr(0, 2000);
    // send reads no more than 1 MiB for a header: a file that has none
    // within them is refused as no message (65).
    EXPECT_TRUE(o.status == 74 || o.status == 0 || o.status == 69 ||
                (c == Cmd::Send && o.status == 65))
        << name(c) << ": " << o.status;
    // Where memory allows (the sanitizer build's smaller file, no limit) the
    // message is parsed; a refusal must say why.
    if (o.status != 0) {
      EXPECT_NE(o.err, "") << name(c);
    }
  }
}

// ---------------------------------------------------------------------------
// Outputs that cannot be written: a folder that does not exist, a read-only
// one (a tmpfs remounted read-only), a full disk (a tmpfs of 64 KiB).

TEST_F(Files, OutputsInMissingOrReadOnlyFoldersAreToldAndTouchNothing) {
  const fs::path ro = dir_ / "readonly", missing = dir_ / "no-such-folder";
  fs::create_directory(ro);
  mountTmpfs(ro, 1 << 20);
  const std::string data = randomBytes(5000, 1);
  writeFile(dir_ / "data.bin", data);
  writeFile(dir_ / "data.b64", "QUJDREVGR0g=");
  writeFile(ro / "data.bin", data);
  writeFile(ro / "data.bin_64enc", kOld);
  writeFile(ro / "text.b64", "QUJD\r\nREVG\r\n");
  writeFile(ro / "out", kOld);
  remount(ro, true);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::string cli = programPath("TAVRO_CLI");
  const std::string mime = programPath("MIME"), debase = programPath("DEBASE");
  const Case cases[] = {
      {"encode, the input in a read-only folder",
       {cli, "encode", (ro / "data.bin").string()},
       74,
       "Read-only file system"},
      {"decode into a missing folder",
       {cli, "decode", (dir_ / "data.b64").string(), (missing / "out").string()},
       74,
       "No such file or directory"},
      {"decode into a read-only folder",
       {cli, "decode", (dir_ / "data.b64").string(), (ro / "out").string()},
       74,
       "Read-only file system"},
      {"prep in a read-only folder",
       {cli, "prep", (ro / "text.b64").string()},
       74,
       "Read-only file system"},
      {"MIME into a missing folder",
       {mime, (dir_ / "data.bin").string(), (missing / "o").string()},
       0,
       "Unable to open " + (missing / "o").string() + " for output!"},
      {"MIME into a read-only folder",
       {mime, (dir_ / "data.bin").string(), (ro / "out").string()},
       0,
       "Unable to open " + (ro / "out").string() + " for output!"},
      {"DEBASE into a missing folder",
       {debase, (dir_ / "data.b64").string(), (missing / "o").string()},
       0,
       "Unable to open " + (missing / "o").string() + " for output!"},
      {"DEBASE into a read-only folder",
       {debase, (dir_ / "data.b64").string(), (ro / "out").string()},
       0,
       "Unable to open " + (ro / "out").string() + " for output!"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err << o.out;
    EXPECT_NE((o.err + o.out).find(c.says), std::string::npos) << c.what << ": " << o.err << o.out;
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(readFile(ro / "data.bin_64enc"), kOld);
  EXPECT_EQ(readFile(ro / "out"), kOld);
  EXPECT_EQ(readFile(ro / "text.b64"), "QUJD\r\nREVG\r\n");
}

TEST_F(Files, RegistrationsInAReadOnlyOrFullStoreFailWholeOrNotAtAll) {
  const fs::path data = dir_ / "home" / "data";
  fs::create_directories(data);
  mountTmpfs(data, 64 << 10);
  ASSERT_EQ(run({programPath("TAVRO_CLI"), "register"}).status, 0);
  const fs::path registry = data / "tavro" / "registry.ini";
  const std::string before = readFile(registry);
  ASSERT_NE(before, "");
  // Full: a ballast file takes every block that is left.
  {
    std::string block(4096, 'x');
    int fd = ::open((data / "ballast").c_str(), O_WRONLY | O_CREAT, 0600);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  Outcome full = run({programPath("TAVRO_CLI"), "register"});
  EXPECT_EQ(full.status, 74) << full.err;
  EXPECT_NE(full.err.find("cannot be written"), std::string::npos) << full.err;
  EXPECT_EQ(readFile(registry), before) << "a full disk leaves the registry as it was";
  fs::remove(data / "ballast");
  remount(data, true);
  Outcome ro = run({programPath("TAVRO_CLI"), "unregister"});
  EXPECT_EQ(ro.status, 74) << ro.err;
  EXPECT_EQ(readFile(registry), before);
}

// A full disk: the conversion says so (74) and the input is kept. What it had
// written stays, so the output is the beginning of the right output, never a
// mixture with what was there before.
TEST_F(Files, AFullDiskIsToldAndLeavesNoMixedFile) {
  const fs::path disk = dir_ / "full";
  fs::create_directory(disk);
  mountTmpfs(disk, 64 << 10);
  const std::string data = randomBytes(100'000, 2);
  // The right outputs, made on a disk with room.
  writeFile(dir_ / "data.bin", data);
  ASSERT_EQ(run({programPath("TAVRO_CLI"), "encode", (dir_ / "data.bin").string()}).status, 0);
  const std::string encoded = readFile(dir_ / "data.bin_64enc");
  std::string clean;
  for (char ch : encoded)
    if (ch != '\r' && ch != '\n') clean += ch;
  writeFile(dir_ / "clean.b64", clean);
  ASSERT_EQ(
      run({programPath("MIME"), (dir_ / "data.bin").string(), (dir_ / "mime.txt").string()}).status,
      0);
  const std::string mimeText = readFile(dir_ / "mime.txt");

  struct Case {
    const char* what;
    std::vector<std::string> args;
    fs::path output;
    const std::string* right;
    int status;
  };
  const std::string cli = programPath("TAVRO_CLI");
  writeFile(disk / "small.bin", data.substr(0, 40'000));
  const Case cases[] = {
      {"decode onto a full disk",
       {cli, "decode", (dir_ / "clean.b64").string(), (disk / "out.bin").string()},
       disk / "out.bin",
       &data,
       74},
      {"MIME onto a full disk",
       {programPath("MIME"), (dir_ / "data.bin").string(), (disk / "out.txt").string()},
       disk / "out.txt",
       &mimeText,
       0},
      {"DEBASE onto a full disk",
       {programPath("DEBASE"), (dir_ / "mime.txt").string(), (disk / "out.dat").string()},
       disk / "out.dat",
       &data,
       0},
  };
  for (const Case& c : cases) {
    writeFile(c.output, kOld);
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err << o.out;
    if (c.status != 0) {
      EXPECT_NE(o.err.find("No space left on device"), std::string::npos)
          << c.what << ": " << o.err;
    }
    const std::string after = readFile(c.output);
    EXPECT_TRUE(after == kOld || c.right->starts_with(after))
        << c.what << ": " << after.size() << " bytes that are neither the old file nor the "
        << "beginning of the right one";
    fs::remove(c.output);
  }
  // encode writes beside its input, which must then be on the full disk.
  writeFile(disk / "small.bin_64enc", kOld);
  Outcome o = run({cli, "encode", (disk / "small.bin").string()});
  EXPECT_EQ(o.status, 74) << o.err;
  EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
  const std::string after = readFile(disk / "small.bin_64enc");
  EXPECT_TRUE(after == kOld || encoded.starts_with(after)) << after.size() << " mixed bytes";
  EXPECT_EQ(readFile(disk / "small.bin"), data.substr(0, 40'000)) << "the input is only read";

  // prep replaces its file whole or not at all.
  fs::remove(disk / "small.bin_64enc");
  fs::remove(disk / "small.bin");
  const std::string text = encoded.substr(0, 40'000);
  writeFile(disk / "text.b64", text);
  Outcome p = run({cli, "prep", (disk / "text.b64").string()});
  EXPECT_EQ(p.status, 74) << p.err;
  EXPECT_NE(p.err.find("No space left on device"), std::string::npos) << p.err;
  EXPECT_EQ(readFile(disk / "text.b64"), text) << "a failed prep leaves the file as it was";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(disk)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"text.b64"}) << "no temporary file is left behind";
}

// FAULT (base64/b64convert.cpp, convertFile): a conversion of 3024 bytes or
// more opens its output with O_TRUNC when the first piece is ready and writes
// piece by piece, so a disk that fills up leaves the output cut short and
// whatever file was there before is gone: `tavro encode` and `tavro decode`
// exit 74 and leave a partial FILE_64enc or SAVEAS. Expected: the earlier file
// unchanged or wholly replaced (write beside it, rename when complete), as
// `prep` does. Seen: a 61 440-byte FILE_64enc of a 2 GiB input, the old
// content lost.
TEST_F(Files, AFullDiskLeavesTheEarlierOutputAsItWas) {
  const fs::path disk = dir_ / "full";
  fs::create_directory(disk);
  mountTmpfs(disk, 64 << 10);
  writeFile(disk / "data.bin", randomBytes(40'000, 3));
  writeFile(disk / "data.bin_64enc", kOld);
  Outcome e = run({programPath("TAVRO_CLI"), "encode", (disk / "data.bin").string()});
  EXPECT_EQ(e.status, 74);
  const std::string encoded = readFile(disk / "data.bin_64enc");
  EXPECT_TRUE(encoded == kOld) << "encode left " << encoded.size() << " bytes of a new text";
  fs::remove(disk / "data.bin");
  fs::remove(disk / "data.bin_64enc");
  writeFile(dir_ / "data.b64", std::string(120'000, 'Q'));
  writeFile(disk / "out.bin", kOld);
  Outcome d = run({programPath("TAVRO_CLI"), "decode", (dir_ / "data.b64").string(),
                   (disk / "out.bin").string()});
  EXPECT_EQ(d.status, 74);
  const std::string decoded = readFile(disk / "out.bin");
  EXPECT_TRUE(decoded == kOld) << "decode left " << decoded.size() << " bytes of new data";
}

// ---------------------------------------------------------------------------
// What stands at an output name: a FIFO, a device node, a link planted to a
// set-user-ID file, a private input. Device nodes are made with mknod in the
// test's own folder (c 1 3: a node like /dev/null); /dev itself is never
// touched.

// The four commands that write an output, each given an input it converts.
struct Writer {
  Cmd cmd;
  const char* input;
  const char* output;  // what it writes for that input
};
const Writer kWriters[] = {
    {Cmd::Encode, "abcd", "YWJjZA=="},
    {Cmd::Decode, "YWJjZA==", "abcd"},
    {Cmd::Mime, "abcd", "YWJjZA"},
    {Cmd::Debase, "YWJjZA==", "abcd"},
};

TEST_F(Files, AnOutputThatIsNoRegularFileIsWrittenIntoNeverReplaced) {
  int k = 0;
  for (const Writer& w : kWriters) {
    for (bool viaLink : {false, true}) {
      for (const char* target : {"fifo with a reader", "device", "fifo nobody reads"}) {
        const std::string what = std::string(name(w.cmd)) + " into a " + target +
                                 (viaLink ? " through our own link" : "");
        const fs::path row = dir_ / ("target" + std::to_string(k++));
        fs::create_directory(row);
        const fs::path in = row / "input", out = row / "output";
        writeFile(in, w.input);
        const fs::path node = viaLink ? row / "node" : outputOf(w.cmd, in, out);
        const bool device = std::string(target) == "device";
        if (device) {
          ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        } else {
          ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
        }
        if (viaLink) fs::create_symlink(node, outputOf(w.cmd, in, out));
        struct stat before;
        ASSERT_EQ(::stat(node.c_str(), &before), 0);
        // The read end is held open without waiting; what the run writes
        // stays in the pipe until it is read below.
        int reader = std::string(target) == "fifo with a reader"
                         ? ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                         : -1;
        RunOptions options;
        options.limit = std::chrono::seconds(60);  // a run that waits for a reader fails
        Outcome o = run(argv(w.cmd, in, out), options);
        EXPECT_FALSE(o.killed) << what << ": it waited";
        if (reader >= 0) {
          EXPECT_EQ(o.status, 0) << what << ": " << o.err << o.out;
          char buf[256];
          ssize_t n = ::read(reader, buf, sizeof buf);
          EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), w.output) << what;
          ::close(reader);
        } else if (device) {
          EXPECT_EQ(o.status, 0) << what << ": " << o.err << o.out;
          EXPECT_EQ(said(w.cmd, o), "") << what;
        } else if (console(w.cmd)) {
          EXPECT_EQ(o.out, "Unable to open " + outputOf(w.cmd, in, out).string() + " for output!")
              << what;
        } else {
          EXPECT_EQ(o.status, 74) << what << ": " << o.err;
          EXPECT_NE(o.err.find("No such device or address"), std::string::npos) << what << o.err;
        }
        struct stat after;
        ASSERT_EQ(::lstat(node.c_str(), &after), 0) << what;
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << what << ": replaced";
        EXPECT_EQ(after.st_ino, before.st_ino) << what << ": replaced";
        if (viaLink) {
          EXPECT_TRUE(fs::is_symlink(outputOf(w.cmd, in, out))) << what << ": the link replaced";
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(row)) left.push_back(e.path().filename());
        EXPECT_EQ(left.size(), viaLink ? 3u : 2u) << what << ": a file was left beside it";
      }
    }
  }
}

// prep cleans a file in place; what is no regular file is not its to clean.
TEST_F(Files, PrepLeavesAFifoAndADeviceAlone) {
  const fs::path fifo = dir_ / "fifo", device = dir_ / "device";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  for (const fs::path& p : {fifo, device}) {
    RunOptions options;
    options.limit = std::chrono::seconds(60);
    Outcome o = run(argv(Cmd::Prep, p, {}), options);
    EXPECT_EQ(o.status, 66) << p << ": " << o.err;
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << p;
  }
}

// A link planted at the output name (made by "nobody" in our folder) to a
// set-user-ID file of root. The converter replaces the link, never the file,
// and its new file is never set-user-ID; the console programs, which write in
// place, do not follow a link planted by another user, and follow our own
// but strip the bits before writing. A set-user-ID output replaced directly
// loses its bits too.
TEST_F(Files, NoOutputCarriesSetUserIdBitsAndAPlantedLinkIsNeverWrittenThrough) {
  enum At { PlantedLink, OwnLink, TheFileItself };
  struct Case {
    Cmd cmd;
    At at;
    bool targetKept;  // the set-user-ID file is left as it was
    const char* says;
  };
  const Case cases[] = {
      {Cmd::Decode, PlantedLink, true, ""},   {Cmd::Decode, OwnLink, true, ""},
      {Cmd::Decode, TheFileItself, false, ""}, {Cmd::Encode, PlantedLink, true, ""},
      {Cmd::Mime, PlantedLink, true, "Unable to open"},
      {Cmd::Debase, PlantedLink, true, "Unable to open"},
      {Cmd::Mime, OwnLink, false, ""},          {Cmd::Debase, TheFileItself, false, ""},
  };
  const char* kAtNames[] = {"a planted link", "our own link", "the file itself"};
  int k = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(name(c.cmd)) + " over " + kAtNames[c.at];
    const Writer& w = *std::find_if(std::begin(kWriters), std::end(kWriters),
                                    [&](const Writer& x) { return x.cmd == c.cmd; });
    const fs::path row = dir_ / ("suid" + std::to_string(k++));
    fs::create_directory(row);
    const fs::path in = row / "input", out = row / "output";
    writeFile(in, w.input);
    ASSERT_EQ(::chmod(in.c_str(), 0644), 0);
    const fs::path name = outputOf(c.cmd, in, out);
    const fs::path target = c.at == TheFileItself ? name : row / "tool";
    writeFile(target, "#!/bin/sh\necho the original\n");
    ASSERT_EQ(::chmod(target.c_str(), 04755), 0);
    if (c.at != TheFileItself) {
      fs::create_symlink(target, name);
      if (c.at == PlantedLink) {
        ASSERT_EQ(::lchown(name.c_str(), kNobody, kNobody), 0);
      }
    }
    Outcome o = run(argv(c.cmd, in, out));
    EXPECT_EQ(o.status, 0) << what << ": " << o.err;
    EXPECT_NE(said(c.cmd, o).find(c.says), std::string::npos) << what << ": " << said(c.cmd, o);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if (c.targetKept) {
      EXPECT_EQ(readFile(target), "#!/bin/sh\necho the original\n") << what;
      EXPECT_EQ(st.st_mode & 07777, 04755u) << what;
    } else {
      EXPECT_EQ(st.st_mode & 07000, 0u) << what << ": new content kept set-user-ID";
      EXPECT_EQ(readFile(target), w.output) << what;
    }
    if (fs::is_regular_file(fs::symlink_status(name))) {
      ASSERT_EQ(::lstat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07000, 0u) << what << ": the output is set-user-ID";
    }
  }
}

// An output made from a private input is no more readable than the input,
// whatever the umask, and also where it replaces a file that all could read.
TEST_F(Files, AnOutputOfAPrivateInputIsPrivate) {
  int k = 0;
  for (const Writer& w : kWriters) {
    for (bool existing : {false, true}) {
      for (unsigned inputMode : {0600u, 0640u}) {
        const std::string what = std::string(name(w.cmd)) + (existing ? " over a 0666 file" : "") +
                                 ", input " + std::to_string(inputMode);
        const fs::path row = dir_ / ("private" + std::to_string(k++));
        fs::create_directory(row);
        const fs::path in = row / "input", out = row / "output";
        writeFile(in, w.input);
        ASSERT_EQ(::chmod(in.c_str(), inputMode), 0);
        const fs::path output = outputOf(w.cmd, in, out);
        if (existing) {
          writeFile(output, kOld);
          ASSERT_EQ(::chmod(output.c_str(), 0666), 0);
        }
        RunOptions options;
        options.umask = 0;
        Outcome o = run(argv(w.cmd, in, out), options);
        EXPECT_EQ(o.status, 0) << what << ": " << o.err << o.out;
        EXPECT_EQ(readFile(output), w.output) << what;
        struct stat st;
        ASSERT_EQ(::stat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077 & ~inputMode, 0u)
            << what << ": the output is " << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_mode & 0600, 0600u) << what << ": the owner lost access";
      }
    }
  }
}

}  // namespace
}  // namespace tavro::faults
