#include "cli/uid_state.h"
#include "cli/state_folder.h"

#include <sysexits.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "platform/files.h"

namespace tavro::cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongestKey = 200;  // far below NAME_MAX, with room for the hash

bool plainByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '@';
}

// A UIDL id: 1 to 70 bytes from 0x21 to 0x7E. Anything else in the file is
// no record of ours.
bool isUid(std::string_view uid) {
  if (uid.empty() || uid.size() > 70) return false;
  for (unsigned char c : uid)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace

fs::path uidStateFolder() { return stateFolder() / "uidl"; }

std::string accountKey(std::string_view server, int32_t port, std::string_view user) {
  const std::string whole = std::string(user) + "@" + std::string(server) + ":" + std::to_string(port);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  for (unsigned char c : whole) {
    // A leading dot is escaped too, so no key is a hidden name, "." or "..". '%' is not plain
    // either and becomes %25, so two different accounts cannot share an uncut key: bob@mx:110
    // gives bob@mx%3A110.
    if (plainByte(c) && !(key.empty() && c == '.')) {
      key += static_cast<char>(c);
    } else {
      key += '%';
      key += kHex[c >> 4];
      key += kHex[c & 15];
    }
  }
  if (key.size() <= kLongestKey) return key;
  // FNV-1a: only needs to tell accounts apart, not to resist anyone.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : whole) h = (h ^ c) * 1099511628211ull;
  std::string hash;
  for (int i = 60; i >= 0; i -= 4) hash += kHex[(h >> i) & 15];
  // Leaves 200 - 16 - 1 = 183 characters, then '~' and 16 hex digits. An uncut key holds no '~',
  // as plainByte() refuses it, so the two forms cannot collide.
  key.resize(kLongestKey - hash.size() - 1);
  return key + "~" + hash;
}

UidState::UidState(fs::path file) : file_(std::move(file)) {
  const platform::OwnFile f = platform::readOwnFile(file_, kLongestUidState);
  if (f.state == platform::OwnFile::Missing) {
    if (auto why = platform::untrustedPath(file_))
      throw UidStateError(EX_CONFIG, file_.string() + ": " + *why);
    return;
  }
  if (f.state != platform::OwnFile::Read)
    throw UidStateError(f.state == platform::OwnFile::Refused ? EX_CONFIG : EX_IOERR,
                        file_.string() + ": " + f.why);
  std::string_view text = f.content;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Digits alone, every one of them: a time cut short by NUL bytes or
    // anything else is no time, and would date the message far back.
    const size_t tab = line.find('\t');
    const std::string_view when =
        tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    int64_t seconds = -1;
    const bool digits =
        !when.empty() && when.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || !isUid(line.substr(0, tab)) ||
        std::from_chars(when.data(), when.data() + when.size(), seconds).ec != std::errc()) {
      ++damaged_;
      continue;
    }
    fetched_.emplace(std::string(line.substr(0, tab)), seconds);
  }
}

int64_t UidState::firstFetched(std::string_view uid) const {
  const auto it = fetched_.find(uid);
  return it == fetched_.end() ? -1 : it->second;
}

void UidState::onServer(std::string_view uid) { present_.emplace(uid); }

void UidState::fetched(std::string_view uid, int64_t now) {
  // A tab or line end in an id would break the line format, and the constructor would skip such a
  // record anyway.
  if (!isUid(uid)) return;
  present_.emplace(uid);
  fetched_.emplace(std::string(uid), now);  // the first fetch is the one that counts
}

void UidState::save() {
  std::string text;
  for (auto it = fetched_.begin(); it != fetched_.end();) {
    if (!present_.contains(it->first)) {
      // The record leaves memory as well, so firstFetched() gives -1 for it from here on.
      it = fetched_.erase(it);
      continue;
    }
    text += it->first + "\t" + std::to_string(it->second) + "\n";
    ++it;
  }
  platform::makeDirs(file_.parent_path(), 0700);
  platform::writeFileAtomically(file_, text, {.mode = 0600, .syncFolder = true});
}

}  // namespace tavro::cli
