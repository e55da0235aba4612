// Where the command line keeps its state: $XDG_STATE_HOME/tavro, else
// ~/.local/state/tavro (the UIDL state of --keep, the queue).
#pragma once

#include <cstdlib>
#include <filesystem>

namespace tavro::cli {

inline std::filesystem::path stateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::filesystem::path(state) / "tavro";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && home[0] ? home : "/") / ".local" / "state" / "tavro";
}

}  // namespace tavro::cli
