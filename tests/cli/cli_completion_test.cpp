// What `tavro --help` and each subcommand's --help say of the exit statuses,
// and the bash and zsh completions, run in their shells against the built
// program: subcommands, options, values, accounts and file names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/tavro_program.h"
#include "tests/support/child_process.h"

namespace tavro::cli_test {
namespace {

namespace fs = std::filesystem;

// The statuses a help text lists, in its order.
std::vector<int> statusesIn(const std::string& help) {
  std::vector<int> codes;
  const size_t table = help.find("Exit status:\n");
  if (table == std::string::npos) return codes;
  std::istringstream lines(help.substr(table));
  std::string line;
  std::getline(lines, line);
  const std::regex row(R"(^  (\d+) +\S.*)");
  std::smatch m;
  while (std::getline(lines, line) && !line.empty())
    if (std::regex_match(line, m, row)) codes.push_back(std::stoi(m[1]));
  return codes;
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

struct Help {
  std::vector<std::string> args;
  std::vector<int> statuses;
};
void PrintTo(const Help& h, std::ostream* os) { *os << h.args[0]; }
class CliHelp : public ::testing::TestWithParam<Help> {};

// The whole table once in tavro --help; a subcommand's only the statuses it
// can end with, so a script sees what to handle.
TEST_P(CliHelp, ListsTheExitStatusesOfTheCommand) {
  Tavro tavro;
  Outcome r = tavro(GetParam().args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(occurrences(r.out, "Exit status:"), 1u) << r.out;
  EXPECT_EQ(statusesIn(r.out), GetParam().statuses) << r.out;
}

const std::vector<int> kWhole = {0, 64, 65, 66, 69, 70, 74, 75, 76, 77, 78, 79, 80, 81};
const std::vector<int> kSession = {0, 64, 66, 69, 70, 74, 75, 76, 77, 78, 79, 80, 81};
const std::vector<int> kFiles = {0, 64, 66, 70, 74};
const std::vector<int> kMessages = {0, 64, 65, 66, 70, 74};

INSTANTIATE_TEST_SUITE_P(
    Cases, CliHelp,
    ::testing::Values(Help{{"--help"}, kWhole}, Help{{"send", "--help"}, kSession},
                      Help{{"check", "--help"}, kSession}, Help{{"parse", "--help"}, kMessages},
                      Help{{"extract", "--help"}, kMessages},
                      Help{{"encode", "--help"}, kFiles}, Help{{"decode", "--help"}, kFiles},
                      Help{{"prep", "--help"}, kFiles}, Help{{"register", "--help"}, {0, 64, 70, 74}},
                      Help{{"unregister", "--help"}, {0, 64, 70, 74}}),
    [](const auto& info) {
      std::string n = info.param.args[0] == "--help" ? "tavro" : info.param.args[0];
      return n;
    });

// The completions in a folder with a config of two accounts and a few files:
// each case is the words on the line, the last the one completed, and what
// the completion offers.
class CliCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tavro_.dir() / "config" / "tavro");
    writeFile(tavro_.dir() / "config" / "tavro" / "config",
              "default = work\n[account work]\nserver = a\n[account  home-2 ]\n# [account no]\n");
    writeFile(tavro_.dir() / "note.eml", "x");
    writeFile(tavro_.dir() / "ca.pem", "x");
    fs::create_directory(tavro_.dir() / "inbox");
  }

  // What the shell's completion offers, one a line, sorted.
  std::set<std::string> complete(const std::string& shell, const std::vector<std::string>& words) {
    std::string list;
    for (const std::string& w : words) list += " '" + w + "'";
    const fs::path source = fs::path(TAVRO_SOURCE_DIR) / "completions";
    std::string script;
    if (shell == "bash") {
      script = "source '" + (source / "tavro.bash").string() +
               "'\n"
               "COMP_WORDS=(" + list + ")\n"
               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
               "_tavro\n"
               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    } else {
      // compadd and the file completers are zsh's own, ready only inside
      // its completion system: these stand in for them, and the prefix is
      // matched here as compadd would.
      script = "compadd() { [[ $1 == -- ]] && shift; local w; for w in \"$@\"; do "
               "[[ $w == ${PREFIX}* ]] && print -r -- $w; done }\n"
               "_files() { print -l -- ${PREFIX}*(N) }\n"
               "_directories() { print -l -- ${PREFIX}*(N/) }\n"
               "_hosts() { print -r -- '<hosts>' }\n"
               "words=(" + list + ")\n"
               "CURRENT=${#words}\n"
               "PREFIX=${words[-1]}\n"
               "source '" + (source / "_tavro").string() +
               "'\n"
               ":\n";  // the function's own status tells nothing
    }
    const fs::path program = fs::path(TAVRO_CLI).parent_path();
    testing::RunResult r = testing::runChild(
        {.argv = {shell, shell == "bash" ? "--norc" : "-f", "-c", "cd '" + tavro_.dir().string() +
                                                                   "' && " + script},
         .searchPath = true,
         .env = testing::environmentWith(
             {"PATH=" + program.string() + ":/usr/bin:/bin",
              "XDG_CONFIG_HOME=" + (tavro_.dir() / "config").string()}),
         .limit = std::chrono::seconds(60)});
    EXPECT_EQ(r.status, 0) << shell << r.err;
    EXPECT_EQ(r.err, "") << shell;
    std::set<std::string> offered;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) offered.insert(line);
    return offered;
  }

  Tavro tavro_;
};

struct Words {
  const char* why;
  std::vector<std::string> words;
  std::set<std::string> offered;
};

const Words kWords[] = {
    {"subcommand", {"tavro", "c"}, {"check"}},
    {"subcommand after the program's option", {"tavro", "--verbose", "se"}, {"send", "sendmail"}},
    {"the program's options", {"tavro", "--ver"}, {"--verbose", "--version"}},
    {"a subcommand's options", {"tavro", "check", "--pa"}, {"--password-command", "--password-file"}},
    {"accounts of the config file", {"tavro", "send", "--account", ""}, {"home-2", "work"}},
    {"security", {"tavro", "check", "--security", "s"}, {"starttls"}},
    {"USER only for check", {"tavro", "check", "--mechanism", "U"}, {"USER"}},
    {"no USER for send", {"tavro", "send", "--mechanism", "U"}, {}},
    {"a value of its own", {"tavro", "send", "--port", ""}, {}},
    {"a file for a file option", {"tavro", "check", "--cafile", "c"}, {"ca.pem", "config"}},
    {"a folder for --out", {"tavro", "check", "--out", "i"}, {"inbox"}},
    {"the messages to send", {"tavro", "send", "--to", "b@example.net", "n"}, {"note.eml"}},
    {"nothing positional for check", {"tavro", "check", "n"}, {}},
};

TEST_F(CliCompletion, BashOffersWhatFitsTheWord) {
  for (const Words& w : kWords) EXPECT_EQ(complete("bash", w.words), w.offered) << w.why;
  // bash splits at "=": "--account=h" reaches the function as three words.
  EXPECT_EQ(complete("bash", {"tavro", "check", "--account", "=", "h"}),
            std::set<std::string>{"home-2"});
}

TEST_F(CliCompletion, ZshOffersWhatFitsTheWord) {
  for (const Words& w : kWords) EXPECT_EQ(complete("zsh", w.words), w.offered) << w.why;
}

}  // namespace
}  // namespace tavro::cli_test
