// Which libraries a process has: this one (its mappings), or a child run
// with LD_DEBUG=files (the loader's list on its standard error).
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace tavro::testing {

// Whether a file whose path holds `name` is mapped into this process.
inline bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return all.find(name) != std::string::npos;
}

// Whether the loader's list has it open a file whose name holds `name`, by a
// bare name or by a path.
inline bool loaderOpened(const std::string& debug, const std::string& name) {
  for (size_t at = debug.find("file="); at != std::string::npos; at = debug.find("file=", at + 1)) {
    const size_t end = debug.find_first_of(" \n", at);
    if (debug.substr(at + 5, end - at - 5).find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavro::testing
