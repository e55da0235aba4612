// The file of accounts and .netrc, read as text and from files of every mode.
#include "cli/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/netrc.h"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

// Feeds configuration and netrc text to the parsers and compares the fields found, or the exact
// error text and exit status, with what is expected. Cases made of text alone go through parse,
// which hands kFile on as the file's name, so that path heads the expected messages. The
// ConfigFile tests write real files, because modes, links and $NETRC need them. HOME and NETRC are
// set for the whole process, so a value set in one test is still there for the next.
const fs::path kFile = "/home/me/.config/tavro/config";

Config parse(const std::string& text) { return parseConfig(text, kFile); }

// The two servers of one account share the plain keys; a key with smtp- or
// pop3- is that server's alone, wherever it stands in the section.
TEST(Config, PlainKeysServeBothServersAndPrefixedOnesOneOfThem) {
  // HOME has to be set before parse, since ~/ca.pem and ~/Mail/inbox are expected as paths under
  // /home/me.
  setenv("HOME", "/home/me", 1);
  // smtp-port = 465 stands before the plain port = 587 and must survive it. Its line ends in a
  // space and a CR that must not reach the number. The # in password-command belongs to the value,
  // while a # or ; that begins a line makes a comment.
  const Config c = parse(
      "# accounts\n"
      "default = work\n"
      "\n"
      "[account home]\n"
      "server = mail.example.net\n"
      "[account work]\n"
      "  smtp-port = 465 \r\n"
      "server = mail.example.org\n"
      "pop3-server = pop.example.org\n"
      "port = 587\n"
      "security = starttls\n"
      "user = me@example.org\n"
      "password-command = pass show mail # all of it\n"
      "pop3-cafile = ~/ca.pem\n"
      "oauth2 = Yes\n"
      "from = Me <me@example.org>\n"
      "maildir = ~/Mail/inbox\n"
      "keep = off\n"
      "; the end\n");
  ASSERT_EQ(c.accounts.size(), 2u);
  EXPECT_EQ(c.defaultAccount, "work");
  // An empty name asks for the default account, which is work here although home comes first in
  // the text.
  const Account* w = chooseAccount(c, "");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->name, "work");
  EXPECT_EQ(w->smtp.server, "mail.example.org");
  EXPECT_EQ(w->pop3.server, "pop.example.org");
  EXPECT_EQ(w->smtp.port, 465);
  EXPECT_EQ(w->pop3.port, 587);
  EXPECT_EQ(w->smtp.security, "starttls");
  EXPECT_EQ(w->pop3.user, "me@example.org");
  EXPECT_EQ(w->smtp.passwordCommand, "pass show mail # all of it");
  EXPECT_EQ(w->pop3.caFile, "/home/me/ca.pem");
  // Only pop3-cafile was given, so the SMTP side must stay without a value instead of taking over
  // the POP3 one.
  EXPECT_EQ(w->smtp.caFile, std::nullopt);
  EXPECT_EQ(w->smtp.oauth2, true);
  EXPECT_EQ(w->smtp.insecure, std::nullopt);
  EXPECT_EQ(w->from, "Me <me@example.org>");
  EXPECT_EQ(w->delivery.maildir, "/home/me/Mail/inbox");
  EXPECT_EQ(w->delivery.keep, false);
  EXPECT_EQ(chooseAccount(c, "home")->pop3.server, "mail.example.net");
}

TEST(Config, NoDefaultIsNoAccountAndAnUnknownNameIsAUsageError) {
  const Config c = parse("[account a]\nserver = x\n");
  // Without a default line not even a sole account is picked: the answer is a null pointer, and
  // only a name that does not exist throws.
  EXPECT_EQ(chooseAccount(c, ""), nullptr);
  try {
    chooseAccount(c, "b");
    // Reached only when nothing was thrown; without it the test would pass although the error
    // never came.
    ADD_FAILURE() << "b was found";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.status(), EX_USAGE);
    EXPECT_STREQ(e.what(), ("no account b in " + kFile.string() + " (it has a)").c_str());
  }
}

// A text with one mistake and the message it must give; why serves as the test's name and as its
// printed form.
struct Bad {
  const char* why;
  std::string text;
  // Starts with the line number, or with a space where the mistake belongs to the account as a
  // whole and to no single line, as with two deliveries.
  std::string error;  // after "FILE:"
};
// GoogleTest finds this by the namespace of Bad, so it must stay beside the struct; otherwise a
// failing case is printed as raw bytes.
void PrintTo(const Bad& b, std::ostream* os) { *os << b.why; }
class ConfigBadLine : public ::testing::TestWithParam<Bad> {};

// Every line that is not understood stops the reading, named by its number.
TEST_P(ConfigBadLine, IsNamedWithFileAndLine) {
  try {
    parse(GetParam().text);
    ADD_FAILURE() << "read";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.status(), EX_CONFIG);
    EXPECT_EQ(std::string(e.what()), kFile.string() + ":" + GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigBadLine,
    ::testing::Values(
        Bad{"unknown key", "[account a]\nserver = x\nsrever = y\n", "3: unknown key srever"},
        Bad{"send's key with a server's prefix", "[account a]\nsmtp-from = x\n",
            "2: unknown key smtp-from"},
        Bad{"port out of range", "[account a]\npop3-port = 65536\n",
            "2: pop3-port is a port from 1 to 65535, not 65536"},
        Bad{"port not a number", "[account a]\nport = 1x\n", "2: port is a port from 1 to 65535, not 1x"},
        Bad{"flag", "[account a]\nkeep = sometimes\n", "2: keep is yes or no, not sometimes"},
        Bad{"security", "[account a]\nsecurity = ssl\n",
            "2: security is tls, starttls or none, not ssl"},
        Bad{"fingerprint", "[account a]\nfingerprint = abc\n",
            "2: fingerprint is a SHA-256: 64 hex digits, colons optional"},
        Bad{"no =", "[account a]\nserver mail.example.org\n", "2: not a line of key = value"},
        Bad{"empty value", "[account a]\nuser =\n", "2: user needs a value"},
        Bad{"key twice", "[account a]\nuser = x\n\nuser = y\n",
            "4: user is given twice in this account (first on line 2)"},
        Bad{"key before a section", "server = x\n", "1: server stands before any [account NAME]"},
        Bad{"other section", "[general]\n", "1: not a section of accounts: use [account NAME]"},
        Bad{"section without name", "[account ]\n", "1: not a section of accounts: use [account NAME]"},
        Bad{"account twice", "[account a]\n[account a]\n", "2: the account a is given twice"},
        Bad{"default missing", "default = c\n[account a]\n",
            "1: default names the account c, which the file does not have"},
        Bad{"~name", "[account a]\nmbox = ~bob/mbox\n",
            "2: mbox: only ~ and ~/ stand for a home folder, not ~bob/mbox"},
        Bad{"two deliveries", "[account a]\nmaildir = /m\nmda = procmail\n",
            " account a: give one of maildir, mbox and mda, not more"}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in these names, so "no =" becomes
      // "no__". Two why texts must still differ after this change, as a name may not occur twice
      // in a suite.
      std::string name;
      for (char c : std::string(info.param.why)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's in place, so it needs a string of our own that can
    // be changed.
    std::string tmpl = (fs::temp_directory_path() / "tavro-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The mode is set by chmod after the file is made, because the umask would take bits from the
  // mode of a new file but does not touch chmod's.
  fs::path write(const std::string& name, const std::string& text, mode_t mode) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  fs::path dir_;
};

// Anyone who can write the file could make check or send run any command:
// such a file is refused; one that only others can read is fine.
TEST_F(ConfigFile, IsReadOnlyWhenNoOneButItsOwnerCanWriteIt) {
  const std::string text = "[account a]\nserver = x\n";
  EXPECT_EQ(readConfig(write("private", text, 0600)).accounts.size(), 1u);
  EXPECT_EQ(readConfig(write("readable", text, 0644)).accounts.size(), 1u);
  // On Linux a link itself has mode 0777, so this passes only if the mode of its target, 0600, is
  // the one judged.
  fs::create_symlink(dir_ / "private", dir_ / "link");
  EXPECT_EQ(readConfig(dir_ / "link").accounts.size(), 1u) << "a link is followed";
  // A missing file is a configuration without accounts, not an error.
  EXPECT_TRUE(readConfig(dir_ / "missing").accounts.empty());
  // Write permission for the group alone, for others alone and for both: each must be enough for a
  // refusal.
  for (mode_t mode : {0620, 0602, 0666}) {
    const fs::path p = write("open" + std::to_string(mode), text, mode);
    try {
      readConfig(p);
      ADD_FAILURE() << std::oct << mode << " read";
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.status(), EX_CONFIG);
      EXPECT_EQ(std::string(e.what()), p.string() + ": can be written by other users (chmod go-w " +
                                           p.string() + "); it is not read");
    }
  }
  // Something that is there but is not a file has to fail, unlike a missing one.
  fs::create_directory(dir_ / "folder");
  EXPECT_THROW(readConfig(dir_ / "folder"), ConfigError);
}

// text, machine and login go into the lookup. An empty password field means that no entry may be
// found, and login_ is then not looked at.
struct Lookup {
  const char* why;
  std::string text, machine, login;
  std::optional<std::string> login_, password;  // what is found
};
void PrintTo(const Lookup& l, std::ostream* os) { *os << l.why; }
class NetrcLookup : public ::testing::TestWithParam<Lookup> {};

// The macro lasts until the blank line, so the machine line inside it is no entry. In bob's quoted
// password a backslash keeps the next character, which gives two words, a quote and a backslash.
// The machine after the macro has capitals and no login, and default stands last to catch the
// rest.
const std::string kNetrc =
    "# mine\n"
    "machine pop.example.org login ann password first\n"
    "machine pop.example.org\n"
    "  login bob\n"
    "  password \"two words \\\" \\\\\"\n"
    "macdef init\n"
    "machine evil.example password taken-from-a-macro\n"
    "\n"
    "machine Smtp.Example.Org password nologin account x\n"
    "default login anon password guest\n";

TEST_P(NetrcLookup, FindsTheEntryOfTheMachine) {
  const Lookup& l = GetParam();
  auto e = findNetrcEntry(l.text, l.machine, l.login);
  if (!l.password) {
    EXPECT_EQ(e.has_value(), false) << (e ? e->password : "");
    return;
  }
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->password, *l.password);
  EXPECT_EQ(e->login, *l.login_);
}

// An entry without a login serves whichever login is asked for, so carl gets nologin and an empty
// login. The entry default has the login anon, so zoe gets nothing. An entry without a password,
// as in "nothing", counts as not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetrcLookup,
    ::testing::Values(
        Lookup{"first of the machine", kNetrc, "pop.example.org", "", "ann", "first"},
        Lookup{"by login, over lines, quoted", kNetrc, "pop.example.org", "bob", "bob",
               "two words \" \\"},
        Lookup{"any case of the name, an entry without login", kNetrc, "smtp.example.org", "carl",
               "", "nologin"},
        Lookup{"a macro is no entry", kNetrc, "evil.example", "", "anon", "guest"},
        Lookup{"default for the rest", kNetrc, "other.example", "", "anon", "guest"},
        Lookup{"default wants its login too", kNetrc, "other.example", "zoe", std::nullopt,
               std::nullopt},
        Lookup{"nothing", "machine a login b\n", "a", "", std::nullopt, std::nullopt},
        Lookup{"a comment is skipped", "#machine a password p\n", "a", "", std::nullopt,
               std::nullopt},
        Lookup{"all on one line", "machine a login b password p machine c password q", "c", "", "",
               "q"}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.why)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The file named by $NETRC; one that others can read is used all the same.
TEST_F(ConfigFile, NetrcIsReadFromTheFileNetrcNames) {
  const fs::path p = write("netrc", "machine m login u password p\n", 0600);
  setenv("NETRC", p.c_str(), 1);
  EXPECT_EQ(netrcFile(), p);
  // The variable is looked up at each call, which is why the changes to NETRC further down take
  // effect at once.
  auto e = netrcEntry("m", "u");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->password, "p");
  ::chmod(p.c_str(), 0644);
  EXPECT_TRUE(netrcEntry("m", "u").has_value());
  // A named file that does not exist gives no entry and no exception.
  setenv("NETRC", (dir_ / "none").c_str(), 1);
  EXPECT_FALSE(netrcEntry("m", "u").has_value());
  // With NETRC gone the path comes from HOME, which is set here so that the result does not depend
  // on who runs the test.
  unsetenv("NETRC");
  setenv("HOME", "/home/me", 1);
  EXPECT_EQ(netrcFile(), "/home/me/.netrc");
}

}  // namespace
}  // namespace tavro::cli
