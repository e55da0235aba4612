// Gathers the bytes of a POP3 connection into the units the session judges.
//
// The session says what it waits for; the reader yields it once it is there,
// however the data was cut into arrivals:
// - a status reply ("+OK ..." or "-ERR ..."), complete at its first CR LF;
// - a multi-line reply (the reply to RETR): first its status line alone, for
//   the session to judge, then the reply itself in pieces as the data came,
//   the status line in front of the first piece. The last piece ends with the
//   terminator CR LF "." CR LF, found across any cut; the status line's own
//   CR LF counts as the one before "." (an empty message is "+OK" CR LF "."
//   CR LF). Pieces follow arrivals: each append() adds at most one piece, so
//   progress and transcripts move per arrival;
// - in text form (expectMultiLine(Form::Text), for RETR), the same pieces
//   with the status line left out in front, the dot-stuffing undone and the
//   terminating line left out at the end: the message as its sender wrote it,
//   CR LF line ends kept (the last line's included). A dot at a line's start
//   that may yet be the terminator's waits for the next arrival; nothing else
//   is held back. Each unit's `raw` says how many bytes of the reply it
//   stands for, whatever its text;
// - after skip(), nothing of the current multi-line reply: its rest is read
//   up to the terminator and dropped, then one Skipped unit says it is over.
// Whatever follows the end of a unit stays for the next one. After a
// multi-line reply or a skipped one the reader waits for status replies
// again.
//
// A status line (either kind) may be at most kMaxStatusLine bytes, CR LF
// included; RFC 1939 allows 512, and a server that sends more without ending
// the line gets one TooLong unit instead, after which the reader holds and
// yields nothing until reset(). A multi-line reply's body has no line cap:
// whoever takes its pieces bounds it. Each byte is looked at a bounded number
// of times however the data is cut: a line that comes a byte at a time costs
// what it would cost in one arrival.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavro::pop3 {

class ReplyReader {
 public:
  struct Unit {
    enum Kind {
      Status,           // a complete status reply, CR LF included
      MultiLineStatus,  // the status line of a multi-line reply, CR LF included
      Piece,            // the next piece of the multi-line reply
      Skipped,          // the skipped reply has ended
      TooLong,          // a status line went past kMaxStatusLine bytes
    };
    Kind kind;
    std::string text;   // empty for Skipped
    bool last = false;  // Piece: the multi-line reply ends with it
    size_t raw = 0;     // the bytes of the reply it stands for (text's size but for Form::Text)
  };
  // How the pieces of a multi-line reply come.
  enum class Form {
    Element,  // as on the wire: status line in front, dot-stuffed, terminating line at the end
    Text,     // the message alone: no status line, stuffing undone, no terminating line
  };

  static constexpr size_t kMaxStatusLine = 8192;

  void append(std::string_view data);

  // The next reply is a multi-line one. Takes effect at a reply's start only.
  void expectMultiLine(Form form = Form::Element) {
    multiLine_ = true;
    nextForm_ = form;
  }

  // Drops the rest of the multi-line reply under way (its status line has
  // been yielded).
  void skip();

  // The multi-line reply whose status line was just yielded ends with that
  // line (a -ERR has no body): what follows it is the next reply. Call it
  // before next(); replies behind a refused one stay whole.
  void endWithStatus();

  // The next unit, or nothing while it is incomplete.
  std::optional<Unit> next();

  // True between a multi-line reply's status line and its last piece.
  bool inMultiLine() const { return phase_ == Phase::Body; }

  // Forgets everything (a new or closed connection).
  void reset();

 private:
  enum class Phase { Start, Body, Skip, TooLong };

  // Where the terminator ends in buf_, searching from `from` with the tail
  // of the reply before buf_ in front; npos when it has not come.
  size_t terminatorEnd(size_t from) const;
  // Where the multi-line reply ends in buf_ (past its terminator), or npos
  // when it goes on past buf_, whose last bytes are then kept in tail_.
  size_t replyEnd();
  // The multi-line reply is over: the next unit starts a reply.
  void endReply();
  void keepTail(size_t from, size_t to);
  // Drops the bytes before head_.
  void compact();
  // Form::Text: the text of the raw bytes of a piece (the status line
  // already left out), the state of a line's start carried across pieces.
  std::string unstuff(std::string_view raw);

  std::string buf_;     // arrived; what is not yet handed out begins at head_
  size_t head_ = 0;     // Start: where the next reply begins in buf_
  size_t scanned_ = 0;  // Start: bytes after head_ known to hold no CR LF
  Phase phase_ = Phase::Start;
  bool multiLine_ = false;
  bool statusPending_ = false;  // Body: the status line is still at the front of buf_
  size_t statusLen_ = 0;
  std::string tail_;  // the last bytes of the reply so far (at most 4)
  Form nextForm_ = Form::Element;
  Form form_ = Form::Element;  // of the multi-line reply under way
  // Form::Text: where the bytes seen of the reply's body leave off.
  bool lineStart_ = true;   // the next byte starts a line
  bool afterCr_ = false;    // the last byte was a CR
  enum class Dot { None, Dot, DotCr } dot_ = Dot::None;  // a line's first dot (and CR) held
};

}  // namespace tavro::pop3
