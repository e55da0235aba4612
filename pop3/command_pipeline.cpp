#include "pop3/command_pipeline.h"

namespace tavro::pop3 {
namespace {

bool fetches(CommandPipeline::Command c) {
  return c == CommandPipeline::Command::Retr || c == CommandPipeline::Command::Top;
}

}  // namespace

void CommandPipeline::reset() {
  due_.clear();
  write_.clear();
  window_ = 1;
  fetchesOut_ = 0;
  quitSent_ = false;
}

void CommandPipeline::add(Command command, int32_t n) {
  if (quitSent_) return;
  switch (command) {
    case Command::List:
      write_ += "LIST\r\n";
      break;
    case Command::Uidl:
      write_ += "UIDL\r\n";
      break;
    case Command::Top:
      write_ += "TOP " + std::to_string(n) + " 0\r\n";
      break;
    case Command::Retr:
      write_ += "RETR " + std::to_string(n) + "\r\n";
      break;
    case Command::Dele:
      write_ += "DELE " + std::to_string(n) + "\r\n";
      break;
    case Command::Quit:
      write_ += "QUIT\r\n";
      quitSent_ = true;
      break;
  }
  due_.push_back({command, n});
  if (fetches(command)) ++fetchesOut_;
}

void CommandPipeline::pop() {
  if (due_.empty()) return;
  if (fetches(due_.front().command)) --fetchesOut_;
  due_.pop_front();
}

}  // namespace tavro::pop3
