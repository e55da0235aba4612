// The data of a message as both SMTP sessions send it after DATA.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::smtp {

// The message as it goes out after DATA, made piece by piece from pieces of
// the message cut anywhere. Every line break, CR LF, a bare CR or a bare LF,
// goes out as CR LF, and a line that then begins with a full stop gets a
// second one; CR LF "." CR LF ends it. So however a server reads line ends,
// no line of the message is the end of the data. A CR at the end of one
// piece and an LF at the start of the next are one line break. The line
// break last seen is held until something follows it: finish() drops it
// (the final dot's line takes its place) or, asked to, sends it.
class DataStuffer {
 public:
  static constexpr std::string_view kEnd = "\r\n.\r\n";

  // Appends the data of the next piece to `out`.
  void add(std::string_view piece, std::string& out);
  // The bytes add() would append, with the same change of state.
  uint64_t count(std::string_view piece);
  // Appends the end of the data: the line break held (only with
  // keepLastBreak), then CR LF "." CR LF. The stuffer starts again after it.
  void finish(std::string& out, bool keepLastBreak = false);
  // The bytes finish() appends.
  uint64_t finishCount(bool keepLastBreak = false) const;

 private:
  template <class Text, class Break, class Stop>
  void walk(std::string_view piece, Text&& text, Break&& lineBreak, Stop&& stop);

  bool lineStart_ = true;  // the next byte begins a line
  bool held_ = false;      // a line break seen and not yet sent
  bool crOpen_ = false;    // it was a CR: an LF next belongs to it
};

// The whole message's data at once (a DataStuffer that keeps the last line
// break), allocated once at its final size.
std::string messageData(std::string_view body);

}  // namespace tavro::smtp
