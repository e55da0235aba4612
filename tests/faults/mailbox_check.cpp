/*
 * Compares what a client kept and what a server still holds with the mailbox as it was filled, and
 * finds the boundaries in a recorded POP3 conversation. The judgement is meaningful only on a
 * settled mailbox, so the wait for the mail processes comes before the replies are read back. The
 * boundary functions return offsets just past a CR LF, usable directly as byte counts at which to
 * cut.
 */
#include "tests/faults/mailbox_check.h"

#include <dirent.h>

#include <fstream>
#include <thread>

namespace tavro::faults {

std::vector<std::string> judgeSession(const std::vector<std::string>& expected,
                                      const std::vector<std::string>& received,
                                      const std::vector<std::string>& left) {
  std::vector<std::string> faults;
  // `expected` must hold at least its element 0, as the subtraction is unsigned.
  const size_t k = expected.size() - 1;
  if (received.size() > 1 && received.size() != k + 1)
    faults.push_back("the list has " + std::to_string(received.size()) + " elements, not " +
                     std::to_string(k + 1));
  if (!received.empty() && !received[0].empty()) faults.push_back("element 0 is not empty");
  std::vector<int> onServer(k + 1, 0);
  for (size_t j = 1; j < left.size(); ++j) {
    bool known = false;
    // The expected messages must differ from one another: a reply equal to two of them counts for
    // both.
    for (size_t n = 1; n <= k; ++n) {
      if (left[j] == expected[n]) {
        ++onServer[n];
        known = true;
      }
    }
    if (!known) faults.push_back("the server holds a message that was never delivered");
  }
  for (size_t n = 1; n <= k; ++n) {
    const std::string got = n < received.size() ? received[n] : std::string();
    const std::string which = "message " + std::to_string(n);
    if (onServer[n] > 1) faults.push_back(which + " is on the server twice");
    if (got == expected[n]) continue;  // whole: on the server or not, nothing is lost
    // An empty `got` is no corruption; whether it is a loss depends on the server's copy alone.
    if (!got.empty() && !expected[n].starts_with(got))
      faults.push_back(which + " was received with bytes the server never sent (" +
                       std::to_string(got.size()) + " bytes)");
    if (!onServer[n])
      faults.push_back(
          which + (got.empty() ? " is lost: not received and gone from the server"
                               : " was deleted after only " + std::to_string(got.size()) + " of " +
                                     std::to_string(expected[n].size()) + " bytes had arrived"));
  }
  return faults;
}

bool waitForMailProcesses(pid_t master, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    size_t busy = 0;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process can end between the directory read and this one; it is then no longer at work.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        // From the last ')' the number is four characters on, past a space, the state letter and a
        // space: in "812 (pop3) S 790" from index 9 to 13.
        pid_t ppid = static_cast<pid_t>(std::atol(line.c_str() + close + 4));
        if (ppid == master && comm == "pop3") ++busy;
      }
      ::closedir(d);
    }
    if (busy == 0) return true;
    // Tested after the scan, so even a bound of zero gets one look.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<size_t> pop3ReplyEnds(const std::string& s) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (at < s.size()) {
    size_t eol = s.find("\r\n", at);
    if (eol == std::string::npos) break;
    std::string first = s.substr(at, eol - at);
    size_t end = eol + 2;
    if (first.starts_with("+OK ") && first.ends_with(" octets")) {
      // Searching from the status line's own CR LF also finds the end of an empty message: "+OK 0
      // octets\r\n.\r\n" gives 12 here and an end of 17.
      size_t term = s.find("\r\n.\r\n", eol);
      if (term == std::string::npos) break;
      end = term + 5;
    }
    ends.push_back(end);
    at = end;
  }
  return ends;
}

std::vector<size_t> lineEnds(const std::string& s) {
  std::vector<size_t> ends;
  // "USER a\r\nQUIT\r\n" gives 8 and 14; an unfinished last line gives nothing.
  for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", p + 2))
    ends.push_back(p + 2);
  return ends;
}

}  // namespace tavro::faults
