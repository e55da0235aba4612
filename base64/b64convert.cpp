#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base64/clean.h"
#include "base64/codec.h"
#include "base64/frm_progress.h"
#include "base64/helpers.h"
#include "kernels/line_encoder.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "tavro/converter.h"
#include "tavro/error.h"
#include "ui/msgbox.h"

namespace tavro {
namespace {

using ui::msgBox;

// The boxes' texts are the converter's own, odd spacing, bare CRs and run-on
// words ("accepts(and", "andwhite") included: hosts match them as they have
// always stood, so they are not to be tidied.
constexpr std::string_view kEncodeEngineFailure =
    "Err in B64EncodeEngine. This function accepts (and returns) only base 1 string arrays of "
    "individual characters\r\n\r\n";
constexpr std::string_view kDecodeEngineFailure =
    "Err in B64DecodeEngine. This function accepts(and returns) only base 1 string arrays of "
    "individual characters\r\n\r\n";
constexpr std::string_view kDamageNotice =
    " It appears this file was damaged in transport or not\ror not correctly encoded, there is a "
    "good chance the\rdata is still viable.";
constexpr std::string_view kFileEncodeFailure = "b64encode";
constexpr std::string_view kFileDecodeFailure =
    "err in file decode..did you forget to remove all carriage returns andwhite space?\r\n\r\n";
constexpr std::string_view kFileNotFound = "file not found!";
constexpr std::string_view kReadFailure = "here is the error!";

constexpr size_t kChunk = 3024;

const Error kTypeMismatch(Error::kTypeMismatch, "Type mismatch");

// The eight binary digits of every byte, which the encoder leaves in the
// caller's array.
const std::array<std::string, 256>& bitTexts() {
  static const std::array<std::string, 256> texts = [] {
    std::array<std::string, 256> t;
    for (int b = 0; b < 256; ++b)
      for (int i = 7; i >= 0; --i) t[static_cast<size_t>(b)] += (b >> i & 1) ? '1' : '0';
    return t;
  }();
  return texts;
}

// A character array of the text: element 0 empty, one character an element.
StringArray toCharArray(std::string_view text) {
  StringArray a;
  a.items.reserve(text.size() + 1);
  a.items.emplace_back();
  for (char c : text) a.items.emplace_back(1, c);
  return a;
}

void pumpEvents(int n) {
  for (int i = 0; i < 2 * n + 1; ++i) platform::Loop::current().pumpOnce();
}

// Appends the Base64 text of one piece of a file.
void encodePiece(std::string_view bytes, std::string& out) {
  size_t at = out.size();
  out.resize(at + base64::encodedSize(bytes.size(), true));
  out.resize(at + base64::encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                 out.data() + at, true));
}

// Appends the bytes of one piece of a file's Base64 text, decoded on its own;
// the damage notice is shown for a piece whose bits do not fill whole bytes.
void decodePiece(std::string_view text, std::string& out) {
  size_t at = out.size();
  out.resize(at + base64::decodedCapacity(text.size()));
  try {
    auto d = base64::decodePiece(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                 reinterpret_cast<unsigned char*>(out.data() + at));
    out.resize(at + d.bytes);
    if (d.damaged) msgBox(kDamageNotice);
  } catch (const Error& e) {
    out.resize(at);
    // What the decoding engine shows for such a piece, before the operation's
    // own message.
    msgBox(std::string(kDecodeEngineFailure) + e.description());
    throw kTypeMismatch;
  }
}

// A failure whose place in the conversion says what kind of outcome it is.
// what() is the description that the operation's message box shows; detail
// is what the outcome tells (for a read that failed inside readWholeFile, the
// read's own description, not the "Type mismatch" that follows it).
class Failure : public std::runtime_error {
 public:
  Failure(ConversionStatus::State state, const std::string& shown, std::string detail)
      : std::runtime_error(shown), state(state), detail(std::move(detail)) {}
  Failure(ConversionStatus::State state, const std::string& shown) : Failure(state, shown, shown) {}
  ConversionStatus::State state;
  std::string detail;
};

// Runs one step; a failure of the platform in it becomes a Failure of `state`.
template <class Fn>
void step(ConversionStatus::State state, Fn&& fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    throw Failure(state, platform::describe(e));
  } catch (const Error& e) {
    throw Failure(state, e.description());
  }
}

ConversionStatus& lastConversion() {
  thread_local ConversionStatus status;
  return status;
}

void record(ConversionStatus::State state, std::string detail = {}) {
  lastConversion() = ConversionStatus{state, std::move(detail)};
}

// Reads a whole file that is shorter than one chunk. A file that cannot be
// read, an empty one among them, is reported in a message box of its own and
// leaves the engine without an array.
std::string readWholeFile(const std::string& path, std::string_view engineFailure) {
  std::string why;
  try {
    platform::InputFile in(path);
    std::string text(in.size(), '\0');
    text.resize(in.read(text.data(), text.size()));
    if (text.empty()) throw Error(Error::kInputPastEndOfFile, "Input past end of file");
    return text;
  } catch (const std::exception& e) {
    why = platform::describe(e);
    msgBox(std::string(kReadFailure) + why);
  }
  msgBox(std::string(engineFailure) + kTypeMismatch.description());
  throw Failure(ConversionStatus::ReadFailed, kTypeMismatch.description(), why);
}

// The output of a conversion: it keeps the permission bits of a file it
// replaces (never set-user-ID, set-group-ID or sticky).
constexpr platform::AtomicOptions kOutput{.mode = std::nullopt};

// The output of a conversion of `in`: no more open to group and others than
// the input is, so that the text of a private file stays private.
platform::AtomicOptions outputFor(const platform::InputFile& in) {
  platform::AtomicOptions options = kOutput;
  options.inputMode = in.mode();
  return options;
}

// Full chunks of the encoder's input: 3024 bytes are 56 whole lines, whose
// text (72 characters and CR LF each) is exactly what codec::encode writes for
// such a chunk on its own, so a run of full chunks is one run of lines for the
// line encoder.
struct EncodeChunks {
  static constexpr size_t kOut = kChunk / kernels::kLineBytes * kernels::kLineOut;  // 4144
  kernels::LineEncoder lines = kernels::pickLineEncoder();
  // `in` may be read kernels::kReadSlack bytes either side.
  size_t operator()(const char* in, size_t chunks, char* out) const {
    lines(reinterpret_cast<const unsigned char*>(in), chunks * (kChunk / kernels::kLineBytes), out);
    return chunks * kOut;
  }
};

// Full chunks of a text to decode. A chunk decoded on its own is never
// damaged (3024 characters less p padding give 18144 - 8p bits) and fills its
// groups of four exactly, so a run of chunks decodes as one piece gives the
// same bytes as the chunks one by one, as long as only the run's last chunk
// has a "=" among its last two characters (those decide the padding).
struct DecodeChunks {
  size_t operator()(const char* in, size_t chunks, char* out) const {
    size_t written = 0;
    while (chunks != 0) {
      size_t run = 1;
      while (run < chunks && !paddingAtEnd(in + run * kChunk - 2)) ++run;
      const auto d = base64::decodePiece(reinterpret_cast<const unsigned char*>(in), run * kChunk,
                                         reinterpret_cast<unsigned char*>(out + written));
      written += d.bytes;
      in += run * kChunk;
      chunks -= run;
    }
    return written;
  }
  static bool paddingAtEnd(const char* last2) { return last2[0] == '=' || last2[1] == '='; }
};

// The slots of one side of the converting, `count` of `bytes` each, each
// starting on a page of its own with a page before it (for a reader's slack),
// in one mapping: nobody reads a slot before writing it, so nothing is zeroed
// beyond what the system does for fresh pages. A mapping of a huge page and
// more asks for huge pages: every slot is touched page by page the first time
// it is filled, and those three thousand faults of small pages took about a
// tenth of the time of converting a file of 12 to 24 MB.
class SlotMemory {
 public:
  static constexpr size_t kPage = 4096;
  SlotMemory(unsigned count, size_t bytes)
      : count_(count), stride_(kPage + roundUp(bytes + kernels::kReadSlack, kPage)) {
    size_ = count * stride_;
    const bool huge = size_ >= kHugePage;
    if (huge) size_ = roundUp(size_, kHugePage);
    const size_t mapped = size_ + (huge ? kHugePage : 0);
    void* const at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(at);
    if (huge) {
      // Only what lies on whole huge pages is kept.
      char* const aligned = base_ + (kHugePage - reinterpret_cast<uintptr_t>(base_) % kHugePage) % kHugePage;
      if (aligned != base_) ::munmap(base_, static_cast<size_t>(aligned - base_));
      if (const size_t after = mapped - size_ - static_cast<size_t>(aligned - base_); after != 0)
        ::munmap(aligned + size_, after);
      base_ = aligned;
      ::madvise(base_, size_, MADV_HUGEPAGE);
    }
  }
  ~SlotMemory() { ::munmap(base_, size_); }
  SlotMemory(const SlotMemory&) = delete;
  SlotMemory& operator=(const SlotMemory&) = delete;

  // Slot i; kernels::kReadSlack bytes before it and after its `bytes` are
  // its own too.
  char* operator[](size_t i) const { return base_ + i * stride_ + kPage; }
  unsigned count() const { return count_; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }
  unsigned count_;
  size_t stride_, size_ = 0;
  char* base_ = nullptr;
};

// The hand-offs between the converting thread and the threads that read and
// write for it. A thread that finds nothing to do sleeps until a few blocks
// (kWake) are ready for it, not the next one alone, and the other side wakes
// it only then and only when it sleeps: when one side is much faster than the
// other (a write to /dev/null, a decoding that outruns its reads), handing
// each block over with a wake-up made the two threads take turns, a pair of
// task switches per block, which cost as much as the conversion itself. A
// side that has to see one particular block through (the writes before a
// notice, the end of the file) says so and is woken for it alone.
constexpr unsigned kSlots = 6;
constexpr unsigned kWake = 2;

// Reads the file ahead of the converting on kReaders threads of their own,
// each a block of `blockBytes` at a time at the block's own place (block i
// from i * blockBytes), into a few slots with kernels::kReadSlack bytes of
// zeros either side of what was read: copying the file's pages out of the
// page cache is most of the work of a conversion, and one thread copies at
// about the pace at which another converts. The converting thread takes the
// blocks in order and sees what reading in turn would have given: blocks up to
// `length`; a read that fails (one that finds nothing before `length` among
// them) is the last, its failure coming with its block; after a block cut
// short by a file that shrank, the next read finds the end of the file.
class BlockReader {
 public:
  static constexpr unsigned kReaders = 3;
  struct Block {
    // The text starts on a page of its own: the kernel copies a file's pages
    // into it whole, not each across two.
    explicit Block(char* start) : start(start) {
      if (start) std::memset(start - kernels::kReadSlack, 0, kernels::kReadSlack);
    }
    char* start;
    char* data() const { return start; }
    size_t size = 0;
    std::exception_ptr failure;
    bool failed = false;  // `failure` is a Failure of reading
    bool full = false;    // read, and not yet given back
  };

  // Without `threaded`, next() reads each block itself, in turn, into a
  // single slot no larger than the file.
  BlockReader(platform::InputFile& in, uint64_t length, size_t blockBytes, bool threaded)
      : in_(in), length_(length), blockBytes_(blockBytes), count_((length + blockBytes - 1) / blockBytes),
        threaded_(threaded),
        memory_(threaded ? kSlots : 1,
                threaded ? blockBytes : static_cast<size_t>(std::min<uint64_t>(blockBytes, length))) {
    blocks_.reserve(memory_.count());
    for (unsigned i = 0; i < memory_.count(); ++i) blocks_.emplace_back(memory_[i]);
    if (threaded)
      for (unsigned r = 0; r < kReaders; ++r) threads_[r] = std::thread([this, r] { run(r); });
  }
  ~BlockReader() {
    if (!threaded_) return;
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    for (auto& c : toReader_) c.notify_one();
    for (auto& t : threads_) t.join();
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block, once it has been read; the one before it is given back.
  const Block& next() {
    if (!threaded_) return nextInTurn();
    std::unique_lock lock(mutex_);
    if (holding_) {
      Block& done = at(released_);
      done.full = false;
      giveBack(done);
      for (unsigned r = 0; r < kReaders; ++r)
        if (waiting_[r] && mayRead(want_[r])) toReader_[r].notify_one();
    }
    holding_ = true;
    if (cutShort_) return ended();
    if (!ready()) {
      consumerWaiting_ = true;
      toConsumer_.wait(lock, [&] { return ready(); });
      consumerWaiting_ = false;
    }
    return at(released_);
  }

 private:
  // The converting thread is done with block `released_`, `done`: a read
  // that came back short without a failure means the file shrank, and what
  // the next read in turn finds is its end.
  void giveBack(const Block& done) {
    if (expected(released_) != done.size && !done.failure) cutShort_ = true;
    ++released_;
  }

  // What the next read in turn finds after a block cut short: the end of the
  // file.
  const Block& ended() {
    ended_.failure = nullptr;
    try {
      step(ConversionStatus::ReadFailed, [] { throw Error(Error::kInputPastEndOfFile, "Input past end of file"); });
    } catch (const Failure&) {
      ended_.failure = std::current_exception();
      ended_.failed = true;
    }
    return ended_;
  }

  const Block& nextInTurn() {
    Block& block = blocks_[0];
    if (holding_) giveBack(block);
    holding_ = true;
    if (cutShort_) return ended();
    fill(block, released_);
    return block;
  }

  // Reads block i into `block`; a failure comes with the block.
  void fill(Block& block, uint64_t i) {
    block.size = 0;
    block.failure = nullptr;
    block.failed = false;
    try {
      step(ConversionStatus::ReadFailed, [&] {
        block.size = in_.readAt(block.data(), expected(i), i * blockBytes_);
        if (block.size == 0) throw Error(Error::kInputPastEndOfFile, "Input past end of file");
      });
    } catch (const Failure&) {
      block.failure = std::current_exception();
      block.failed = true;
    } catch (...) {
      block.failure = std::current_exception();
    }
    std::memset(block.data() + block.size, 0, kernels::kReadSlack);
  }

  Block& at(uint64_t i) { return blocks_[i % kSlots]; }
  size_t expected(uint64_t i) const { return static_cast<size_t>(std::min<uint64_t>(blockBytes_, length_ - i * blockBytes_)); }
  // Block i has a free slot, a few at once (under the lock).
  bool mayRead(uint64_t i) const { return i + kWake <= released_ + kSlots || (i < released_ + kSlots && i >= last_); }
  // The converting thread's next block and a few behind it have been read, or
  // the last of all (under the lock).
  bool ready() {
    for (uint64_t i = released_; i < released_ + kWake; ++i) {
      if (!at(i).full) return false;
      if (i >= last_) return true;
    }
    return true;
  }

  void run(unsigned r) {
    std::unique_lock lock(mutex_);
    for (uint64_t i = r; i < count_; i += kReaders) {
      if (!closing_ && i <= last_ && !(i < released_ + kSlots && mayRead(i))) {
        waiting_[r] = true;
        want_[r] = i;
        toReader_[r].wait(lock, [&] { return closing_ || i > last_ || (i < released_ + kSlots && mayRead(i)); });
        waiting_[r] = false;
      }
      if (closing_ || i > last_) return;
      Block& block = at(i);
      lock.unlock();
      fill(block, i);
      lock.lock();
      block.full = true;
      if ((block.failure || block.size != expected(i)) && i < last_) {
        last_ = i;  // nothing behind it is read
        for (unsigned o = 0; o < kReaders; ++o)
          if (waiting_[o]) toReader_[o].notify_one();
      }
      if (consumerWaiting_ && ready()) toConsumer_.notify_one();
    }
  }

  platform::InputFile& in_;
  const uint64_t length_;
  const size_t blockBytes_;
  const uint64_t count_;
  const bool threaded_;
  SlotMemory memory_;
  std::vector<Block> blocks_;
  Block ended_{nullptr};
  std::mutex mutex_;
  std::condition_variable toReader_[kReaders], toConsumer_;
  uint64_t released_ = 0;          // blocks given back by the converting thread
  uint64_t last_ = count_ - 1;     // the last block to read: the file's, or one whose read failed
  uint64_t want_[kReaders] = {};   // the block a waiting reader waits to read
  bool waiting_[kReaders] = {}, consumerWaiting_ = false;
  bool holding_ = false, cutShort_ = false, closing_ = false;
  std::thread threads_[kReaders];  // last: they start once the rest is made
};

// Writes blocks into the output, in order, on a thread of its own, while the
// caller converts those that follow into the next of a few slots. After a
// failure no further block is written; the failure is kept for rethrow().
// Without `threaded`, each block is written as it is handed over, in the
// caller's thread, from a single slot: for a device or a pipe, written in
// place, whose writes are no copy into a file's pages that could run beside
// the converting (a write to /dev/null costs nothing), a thread of its own
// would only add the switches of handing over.
class BlockWriter {
 public:
  // The output's blocks are reserved for `total` bytes (platform::AtomicFile::
  // reserve) on the writing thread, before its first write: on tmpfs that
  // takes the memory of the whole output, which the converting need not wait
  // for.
  BlockWriter(platform::AtomicFile& out, size_t slotBytes, bool threaded, uint64_t total)
      : out_(out),
        total_(total),
        lengths_(threaded ? kSlots : 1),
        slots_(threaded ? kSlots : 1, slotBytes) {
    if (threaded)
      thread_ = std::thread([this] { run(); });
    else
      out_.reserve(total);
  }
  ~BlockWriter() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    toWriter_.notify_one();
    thread_.join();
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // The slot to convert the next block into, once it has been written from.
  char* slot() {
    if (!thread_.joinable()) return slots_[0];
    std::unique_lock lock(mutex_);
    if (handed_ - taken_ == kSlots) {
      // The writer has kSlots >= kWake blocks to write: it is awake.
      waitingFor_ = Wait::Slots;
      toConverter_.wait(lock, [&] { return ready(); });
      waitingFor_ = Wait::None;
    }
    return slots_[handed_ % kSlots];
  }
  // The slot holds a block of `bytes`: to be written.
  void handOver(size_t bytes) {
    if (!thread_.joinable()) {
      ++handed_;
      ++taken_;
      if (failure_) return;
      try {
        if (bytes != 0) out_.write(std::string_view(slots_[0], bytes));
        ++written_;
      } catch (...) {
        failure_ = std::current_exception();
      }
      return;
    }
    const std::lock_guard lock(mutex_);
    lengths_[handed_ % kSlots] = bytes;
    ++handed_;
    if (writerWaiting_ && hasWork()) toWriter_.notify_one();
  }
  // How many blocks have been written whole, from the first on: with `wait`,
  // once that is `blocks` or a write has failed.
  uint64_t written(bool wait, uint64_t blocks) {
    std::unique_lock lock(mutex_);
    if (wait && written_ < blocks && !failure_) {
      flushTo_ = std::max(flushTo_, blocks);
      if (writerWaiting_) toWriter_.notify_one();
      waitingFor_ = Wait::Written;
      wantWritten_ = blocks;
      toConverter_.wait(lock, [&] { return ready(); });
      waitingFor_ = Wait::None;
    }
    return written_;
  }
  void rethrow() {
    const std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  enum class Wait { None, Slots, Written };
  // What the converting thread waits for has come (under the lock).
  bool ready() const {
    switch (waitingFor_) {
      case Wait::Slots: return kSlots - (handed_ - taken_) >= kWake;
      case Wait::Written: return written_ >= wantWritten_ || failure_;
      case Wait::None: break;
    }
    return true;
  }
  bool hasWork() const { return handed_ - taken_ >= kWake || taken_ < flushTo_ || (closing_ && taken_ < handed_); }

  void run() {
    out_.reserve(total_);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!hasWork()) {
        if (closing_) return;
        writerWaiting_ = true;
        toWriter_.wait(lock, [&] { return hasWork() || closing_; });
        writerWaiting_ = false;
        continue;
      }
      if (!failure_) {
        const std::string_view block(slots_[taken_ % kSlots], lengths_[taken_ % kSlots]);
        lock.unlock();
        std::exception_ptr failure;
        try {
          if (!block.empty()) out_.write(block);
        } catch (...) {
          failure = std::current_exception();
        }
        lock.lock();
        failure_ = failure;
        if (!failure_) ++written_;
      }
      ++taken_;
      if (waitingFor_ != Wait::None && ready()) toConverter_.notify_one();
    }
  }

  platform::AtomicFile& out_;
  const uint64_t total_;
  std::vector<size_t> lengths_;
  SlotMemory slots_;
  std::mutex mutex_;
  std::condition_variable toWriter_, toConverter_;
  // Blocks handed over, taken from their slots (written or, after a failure,
  // passed over) and written; the blocks the converting thread wants written
  // without waiting for kWake of them.
  uint64_t handed_ = 0, taken_ = 0, written_ = 0, flushTo_ = 0, wantWritten_ = 0;
  Wait waitingFor_ = Wait::None;
  bool writerWaiting_ = false, closing_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // started once the rest is made
};

// Whether the output is written in place (platform::AtomicFile): a device, a
// pipe or a socket that the name already stands for, not a new file beside it.
bool writtenInPlace(const std::string& path) {
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  return !ec && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory &&
         type != std::filesystem::file_type::not_found;
}

// A file of fewer blocks than this is read, converted and written in turn by
// the calling thread, through buffers no larger than the file: starting the
// threads, and the page faults of their slots, each filled once, took longer
// than all that they let run side by side.
constexpr uint64_t kThreadedFrom = 16;  // 12 MB: measured, the threads win from about there

// Converts a file piece by piece: chunks of 3024 bytes and the rest, each
// converted on its own, as if written one after the other. The progress
// window shows for files of one chunk and more and moves once per full chunk.
// Reading and writing go through blocks of 256 chunks (756 KiB of input,
// whole pages: a read that starts inside a page of the file copies slower),
// so memory stays the same whatever the size of the file. For a file of
// kThreadedFrom blocks and more, reader threads read them ahead (BlockReader)
// and, for a file, a thread of its own writes them a few blocks behind the
// converting (BlockWriter): handing each block over and waiting for it to be
// written, the threads took turns (each woken once a block) instead of
// working at once.
//
// The bar's value is set for every chunk, but the loop is pumped only when a
// slice of time has passed since it last was: pumping costs a poll of every
// source (a window system's among them), which per chunk took more time than
// the conversion itself; a slice keeps the windows as lively as a screen can
// show.
//
// The output is created before the first piece is converted (for a long file
// once its window shows, the bar at 0): an output that cannot be written fails
// before the bar moves or a piece shows a notice, so nothing tells of work that
// was never kept. It is written beside its name and
// put in place when the whole file has been converted: a failure, a full disk
// among them, leaves an older file of that name as it was.
template <class Chunks, class Convert>
void convertFile(const std::string& path, const std::string& outPath, std::string_view engineFailure,
                 Chunks chunks, size_t chunkOut, Convert convert) {
  using State = ConversionStatus::State;
  std::optional<platform::InputFile> in;
  uint64_t length = 0;
  step(State::ReadFailed, [&] {
    in.emplace(path);
    length = in->size();
  });
  // An interrupted conversion leaves no hidden part of its output behind.
  platform::removeTemporariesOnSignals();
  std::optional<platform::AtomicFile> out;
  auto makeOutput = [&] { step(State::WriteFailed, [&] { out.emplace(outPath, outputFor(*in)); }); };
  if (length < kChunk) {
    makeOutput();
    std::string result;
    convert(readWholeFile(path, engineFailure), result);
    step(State::WriteFailed, [&] {
      out->write(result);
      out->commit();
    });
    return;
  }
  const uint64_t full = length / kChunk;
  base64::FrmProgress& window = base64::FrmProgress::forThisThread();
  window.progbar().setMax(static_cast<float>(full));
  window.progbar().setValue(0);
  window.Show();
  pumpEvents(1);
  // After a failure from here on the window stays shown, the bar where it
  // was, until the next long conversion ends.
  makeOutput();

  using Clock = std::chrono::steady_clock;
  constexpr auto kSlice = std::chrono::milliseconds(10);
  auto pumped = Clock::now();

  constexpr size_t kBlockChunks = 256;  // 774144 bytes: 189 pages
  constexpr size_t kBlock = kChunk * kBlockChunks;
  // The most the whole file can give, and room for a block's full chunks and
  // the text of its rest: a slot holds no more than the first.
  const uint64_t total = full * chunkOut + base64::encodedSize(length % kChunk, true);
  const size_t slotBytes =
      static_cast<size_t>(std::min<uint64_t>(kBlockChunks * chunkOut + base64::encodedSize(kChunk, true), total));
  const bool threaded = length >= kThreadedFrom * kBlock;
  BlockWriter writer(*out, slotBytes, threaded && !writtenInPlace(outPath), total);
  BlockReader reader(*in, length, kBlock, threaded);

  // Every block is converted as soon as it is read, and written as soon as a
  // slot is free; what shows of it (the bar's moves, then a notice of its
  // rest) waits until the block before it has been written. An observer so
  // sees the bar move, notices and failures exactly as when each block is
  // converted and written before the next is read.
  std::deque<size_t> unshown;  // the full chunks of each block handed over and not yet shown
  unsigned handed = 0, shown = 0;
  uint64_t read = 0, moved = 0;
  auto throwWriteFailure = [&] { step(State::WriteFailed, [&] { writer.rethrow(); }); };
  // Shows the blocks whose predecessors have been written: with `wait`,
  // every block handed over, waiting for the writes that they need.
  auto catchUp = [&](bool wait) {
    while (!unshown.empty()) {
      if (writer.written(wait, shown) < shown) {
        throwWriteFailure();  // the block before has failed, or is not done yet
        return;
      }
      for (size_t c = unshown.front(); c != 0; --c) {
        window.progbar().setValue(static_cast<float>(++moved));
        if (const auto now = Clock::now(); now - pumped >= kSlice) {
          pumpEvents(1);
          pumped = Clock::now();
        }
      }
      unshown.pop_front();
      ++shown;
    }
  };
  auto allWritten = [&] {
    if (writer.written(true, handed) < handed) throwWriteFailure();
  };
  std::string rest;
  while (read < length) {
    const BlockReader::Block& block = reader.next();
    if (block.failed) {
      catchUp(true);
      allWritten();
    }
    if (block.failure) std::rethrow_exception(block.failure);
    const size_t n = block.size;
    const char* const bytes = block.data();
    read += n;
    const size_t whole = n / kChunk;
    char* const slot = writer.slot();
    size_t size = chunks(bytes, whole, slot);
    unshown.push_back(whole);
    if (n % kChunk == 0) {
      writer.handOver(size);
      ++handed;
      catchUp(false);
      continue;
    }
    // A block with a rest (the file's last) shows its notice before it is
    // written.
    catchUp(true);
    rest.clear();
    convert(std::string_view(bytes + whole * kChunk, n % kChunk), rest);
    std::memcpy(slot + size, rest.data(), rest.size());
    size += rest.size();
    writer.handOver(size);
    ++handed;
  }
  catchUp(true);
  allWritten();
  pumpEvents(1);
  step(State::WriteFailed, [&] { out->commit(); });
  window.Hide();
}

// Runs a file conversion, records its outcome for conversionStatus() and
// shows a failure in the operation's own message box.
template <class Body>
void runConversion(std::string_view failureBox, Body body) {
  record(ConversionStatus::Running);
  try {
    body();
    record(ConversionStatus::Done);
  } catch (const Failure& f) {
    record(f.state, f.detail);
    msgBox(std::string(failureBox) + f.what());
  } catch (const std::exception& e) {
    record(ConversionStatus::Failed, platform::describe(e));
    msgBox(std::string(failureBox) + platform::describe(e));
  }
}

bool inputMissing(const std::string& path) {
  if (platform::isFile(path)) return false;
  record(ConversionStatus::FileNotFound, "File not found");
  msgBox(kFileNotFound);
  return true;
}

}  // namespace

b64convert::b64convert() { base64::buildTables(tables_); }

Variant b64convert::b64EncodeEngine(Variant& it) const {
  try {
    StringArray* a = it.get<StringArray>();
    if (!a) throw kTypeMismatch;
    const int32_t n = a->ubound();
    std::string bytes;
    bytes.reserve(n > 0 ? static_cast<size_t>(n) : 0);
    for (int32_t i = 1; i <= n; ++i) {
      if (i < a->lbound) throw Error(Error::kSubscriptOutOfRange, "Subscript out of range");
      std::string& element = a->at(i);
      if (element.empty()) throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
      auto c = static_cast<unsigned char>(element[0]);
      bytes += static_cast<char>(c);
      element = bitTexts()[c];  // the caller's array is the engine's working storage
    }
    std::string text(base64::encodedSize(bytes.size(), false), '\0');
    base64::encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.data(),
                   false);
    StringArray result = toCharArray(text);
    for (size_t k = base64::kLineLength; k < result.items.size(); k += base64::kLineLength)
      result.items[k] += "\r\n";
    return Variant(std::move(result));
  } catch (const std::bad_alloc&) {
    msgBox(std::string(kEncodeEngineFailure) + "Out of memory");
  } catch (const Error& e) {
    msgBox(std::string(kEncodeEngineFailure) + e.description());
  }
  return Variant();
}

Variant b64convert::b64DecodeEngine(Variant& it) const {
  try {
    const StringArray* a = it.get<StringArray>();
    if (!a) throw kTypeMismatch;
    const int32_t u = a->ubound();
    if (u < 1 || a->lbound > 1) throw Error(Error::kSubscriptOutOfRange, "Subscript out of range");
    int pad = (a->at(u) == "=") + (u >= 2 && a->at(u - 1) == "=");
    std::string chars;
    chars.reserve(static_cast<size_t>(u));
    for (int32_t i = 1; i <= u - pad; ++i) {
      const std::string& element = a->at(i);
      if (element.empty()) throw Error(Error::kInvalidArgument, "Invalid procedure call or argument");
      // An element of more than one character stands for six zero bits.
      chars += element.size() == 1 ? element[0] : '\0';
    }
    std::string out(base64::decodedCapacity(chars.size()), '\0');
    auto d = base64::decodeValues(reinterpret_cast<const unsigned char*>(chars.data()), chars.size(),
                                  pad, reinterpret_cast<unsigned char*>(out.data()));
    if (d.damaged) msgBox(kDamageNotice);
    out.resize(d.bytes);
    return Variant(toCharArray(out));
  } catch (const std::bad_alloc&) {
    msgBox(std::string(kDecodeEngineFailure) + "Out of memory");
  } catch (const Error& e) {
    msgBox(std::string(kDecodeEngineFailure) + e.description());
  }
  return Variant();
}

void b64convert::b64FileEncode(std::string_view path) const {
  const std::string in(path);
  if (inputMissing(in)) return;
  runConversion(kFileEncodeFailure,
                [&] { convertFile(in, in + "_64enc", kEncodeEngineFailure, EncodeChunks{}, EncodeChunks::kOut,
                              encodePiece); });
}

void b64convert::b64FileDecode(std::string_view path, std::string_view SaveAs) const {
  const std::string in(path), out(SaveAs);
  if (inputMissing(in)) return;
  runConversion(kFileDecodeFailure, [&] {
    // Writing the input while reading it would destroy it.
    auto inId = platform::fileIdentity(in), outId = platform::fileIdentity(out);
    if (outId && inId == outId)
      throw Error(Error::kInvalidArgument, "The file to write is the file to read");
    convertFile(in, out, kDecodeEngineFailure, DecodeChunks{}, base64::decodedCapacity(kChunk),
                decodePiece);
  });
}

ConversionStatus conversionStatus() { return lastConversion(); }

}  // namespace tavro

namespace tavro {
namespace {

// Removes every CR, LF and space; everything else keeps its order.
std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != ' ') out += c;
  return out;
}

}  // namespace

Variant b64convert::prepMIME(std::string_view pthOrStr, int32_t prepFile) const {
  if (prepFile != isPath) {
    record(ConversionStatus::Done);
    return Variant(clean(pthOrStr));
  }
  record(ConversionStatus::Running);
  const std::string path(pthOrStr);
  if (!platform::isFile(path)) {
    record(ConversionStatus::FileNotFound, "File not found");
    throw Error(Error::kFileNotFound, "File not found");
  }
  // The file streams through one block: read, cleaned in place, written.
  // Reading fails as a whole before anything is written (an empty file among
  // the failures); the output is made once the first block has been read.
  constexpr size_t kBlock = size_t{1} << 20;
  const base64::Cleaner cleanBlock = base64::pickCleaner();
  std::optional<platform::InputFile> in;
  std::optional<platform::AtomicFile> out;
  // Nobody reads the block before writing it: no zeroing, as a string would.
  const std::unique_ptr<char[]> block(new char[kBlock]);
  uint64_t left = 0;
  auto readBlock = [&] {
    try {
      if (!in) {
        in.emplace(path);
        left = in->size();
      }
      const size_t n = in->read(block.get(), static_cast<size_t>(std::min<uint64_t>(kBlock, left)));
      left -= n;
      return n;
    } catch (const std::exception& e) {
      record(ConversionStatus::ReadFailed, platform::describe(e));
      msgBox(std::string(kReadFailure) + platform::describe(e));
      throw Error(Error::kTypeMismatch, "Type mismatch");
    }
  };
  size_t n = readBlock();
  if (n == 0) {
    const Error empty(Error::kInputPastEndOfFile, "Input past end of file");
    record(ConversionStatus::ReadFailed, platform::describe(empty));
    msgBox(std::string(kReadFailure) + platform::describe(empty));
    throw Error(Error::kTypeMismatch, "Type mismatch");
  }
  // Replaced as a whole or not at all: an interrupted write never leaves half
  // a file. The file keeps its permission bits.
  auto writing = [&](auto&& fn) {
    try {
      fn();
    } catch (const std::system_error& e) {
      record(ConversionStatus::WriteFailed, e.code().message());
      throw Error(Error::kIoError, e.code().message());
    }
  };
  writing([&] {
    platform::removeTemporariesOnSignals();
    // Through a link, the file it names is replaced, not the link.
    out.emplace(std::filesystem::canonical(path), kOutput);
  });
  for (; n != 0; n = left == 0 ? 0 : readBlock()) {
    const size_t kept = cleanBlock(block.get(), n);
    writing([&] { out->write(std::string_view(block.get(), kept)); });
  }
  writing([&] { out->commit(); });
  record(ConversionStatus::Done);
  return Variant();
}

}  // namespace tavro
