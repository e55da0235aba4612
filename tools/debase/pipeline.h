// DEBASE's reads and writes beside its decoding: a reader thread fills a ring
// of input blocks ahead of the decoder, and a writer thread writes out a ring
// of output blocks behind it, so that the copies of read() and write() run
// while the text is decoded. Each block is handed over under a mutex with a
// condition variable (no busy waiting); a block is never touched by two
// threads at once. Blocks keep their sizes (reads of kInputBytes, writes of
// what the decoder made of them), so the calls on the files are those of
// reading and writing in turn. When a thread cannot be started, or is not
// worth it (a pipe to read, a character device to write), the same calls are
// made in the decoding thread itself.
//
// DEBASE-floor runs the same pipeline with no decoding.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "decode.h"
#include "io.h"

namespace debase {

struct InputBlock {
  // The text, a 0 behind it and the decoder's read slack.
  alignas(64) std::uint8_t data[kInputBytes + 1 + kReadSlack];
  std::size_t size = 0;
  bool last = false;  // shorter than kInputBytes: the end of the file or a read error
};

struct OutputBlock {
  // Room for kOutputBytes, the piece that passes them and the write slack.
  alignas(64) std::uint8_t data[kOutputBytes + kPieceBytes + kWriteSlack];
  std::size_t size = 0;
  bool last = false;
};

// Blocks passed from one thread to one other in order. Four of each: the
// reader and the writer can run a block or two ahead, and a thread that
// waits is woken once two are there for it (woken for every block, DEBASE
// took about a third longer to /dev/null: a block's copy takes less time
// than waking a processor that has gone idle). The blocks (io.h) are
// larger than a level 2 cache would keep: the output crosses to the writer's
// processor in any case, and fewer, larger writes into a file on disk cost
// less than the cache that smaller ones would keep (measured: 256 KiB of
// input a block wrote to ext4 about an eighth slower than 512 KiB).
template <class Block>
class Ring {
 public:
  static constexpr std::size_t kBlocks = 4;

  Ring() : blocks_(new Block[kBlocks]) {}

  // How many blocks a waiting thread is woken for (1 to kBlocks): a thread
  // that waits for a block is woken once that many are there for it (or
  // the last), so that it is woken once for them all.
  void wakeFor(std::size_t n) { wake_for_ = n; }

  Block& at(std::size_t i) { return blocks_[i % kBlocks]; }

  // The producer's next block, once the consumer has given it back; nullptr
  // once the ring is closed.
  Block* awaitFree();
  // The producer has filled the block awaitFree() gave; `last`: no other
  // follows.
  void publish(bool last = false);
  // The consumer's next block, once the producer has filled it.
  Block* awaitFull();
  // The consumer is done with the block awaitFull() gave.
  void release();
  // No more blocks are wanted: a producer waiting for one gets nullptr.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<Block[]> blocks_;
  std::size_t filled_ = 0;    // blocks published
  std::size_t released_ = 0;  // blocks given back
  std::size_t wake_for_ = 1;
  bool closed_ = false;
  bool producer_waiting_ = false;  // in awaitFree()
  bool consumer_waiting_ = false;  // in awaitFull()
};

class Pipeline {
 public:
  static constexpr std::size_t kWakeFor = 2;

  // Starts reading `in` (when it is a regular file, whose reads always
  // return) and writing `out` (when it is no character device, which takes
  // a write at once) on threads of their own.
  Pipeline(int in, int out);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The next input block; the one before it is given back.
  const InputBlock& nextInput();
  // The output block being filled.
  std::uint8_t* output() { return current_->data; }
  // Passes the first n bytes of the output block to the writer and takes the
  // next one.
  void emit(std::size_t n);
  // Passes the last n bytes, stops the reading and waits until everything is
  // written. Returns the number of bytes written.
  std::uint64_t finish(std::size_t n);

 private:
  void fill(InputBlock& block);
  void readLoop();
  void writeLoop();

  const int in_, out_;
  Ring<InputBlock> input_;
  Ring<OutputBlock> output_;
  bool holding_input_ = false;
  OutputBlock* current_ = nullptr;
  std::uint64_t written_ = 0;  // by the writer, read after it has ended
  bool finished_ = false;
  std::thread reader_, writer_;  // joinable while they run
};

}  // namespace debase
