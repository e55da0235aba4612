// Signals that stop a session instead of taking their usual action.
//
// A StopSignals catches its signals on this thread's loop for as long as it
// lives: each one that arrives wakes the loop (no polling) and runs the
// handler there, as an event, never inside the signal. What each signal did
// before (a handler, SIG_IGN, SIG_DFL) is saved when the first StopSignals
// of the process takes it and put back when the last one lets it go. A
// signal that arrives between the loop's handler going and the saved one
// coming back meets SIG_DFL for that instant.
//
// The list of signals a host asked for is process-wide (setStopSignalList);
// the sessions read it when they start.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace tavro::platform {

class StopSignals {
 public:
  // Signals outside 1 to 64, and those no handler may take (SIGKILL,
  // SIGSTOP), are left alone.
  StopSignals(const std::vector<int>& signals, std::function<void(int signal)> onSignal);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

void setStopSignalList(std::vector<int> signals);
std::vector<int> stopSignalList();

}  // namespace tavro::platform
