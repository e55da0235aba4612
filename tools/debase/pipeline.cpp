#include "pipeline.h"

#include <sys/stat.h>

#include <system_error>

namespace debase {

template <class Block>
Block* Ring<Block>::awaitFree() {
  std::unique_lock lock(mutex_);
  producer_waiting_ = true;
  changed_.wait(lock, [&] { return closed_ || filled_ - released_ < kBlocks; });
  producer_waiting_ = false;
  return closed_ ? nullptr : &at(filled_);
}

template <class Block>
void Ring<Block>::publish(bool last) {
  bool wake;
  {
    const std::lock_guard lock(mutex_);
    ++filled_;
    wake = consumer_waiting_ && (last || filled_ - released_ >= wake_for_);
  }
  if (wake) changed_.notify_one();
}

template <class Block>
Block* Ring<Block>::awaitFull() {
  std::unique_lock lock(mutex_);
  consumer_waiting_ = true;
  changed_.wait(lock, [&] { return filled_ != released_; });
  consumer_waiting_ = false;
  return &at(released_);
}

template <class Block>
void Ring<Block>::release() {
  bool wake;
  {
    const std::lock_guard lock(mutex_);
    ++released_;
    wake = producer_waiting_ && kBlocks - (filled_ - released_) >= wake_for_;
  }
  if (wake) changed_.notify_one();
}

template <class Block>
void Ring<Block>::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_one();
}

template class Ring<InputBlock>;
template class Ring<OutputBlock>;

Pipeline::Pipeline(int in, int out) : in_(in), out_(out) {
  // A pipe or a terminal may keep a read waiting for ever; then the reading
  // stays here, where it ends with the program.
  struct stat st;
  const bool read_ahead = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  // A device such as /dev/null takes a write at once: a thread of its own
  // would only cost the waking.
  const bool write_behind = ::fstat(out, &st) != 0 || !S_ISCHR(st.st_mode);
  // Each thread is woken once for half a ring: a thread woken for every
  // block costs more than the block's copy. While reading waits on a pipe
  // or a terminal, the writer is woken for each block, so that what is
  // decoded is written before the next read returns.
  input_.wakeFor(kWakeFor);
  output_.wakeFor(read_ahead ? kWakeFor : 1);
  // A thread that cannot be started leaves its work to this one.
  if (write_behind) {
    try {
      writer_ = std::thread(&Pipeline::writeLoop, this);
    } catch (const std::system_error&) {
    }
  }
  current_ = writer_.joinable() ? output_.awaitFree() : &output_.at(0);
  if (read_ahead) {
    try {
      reader_ = std::thread(&Pipeline::readLoop, this);
    } catch (const std::system_error&) {
    }
  }
}

Pipeline::~Pipeline() {
  if (!finished_) finish(0);
}

void Pipeline::fill(InputBlock& block) {
  block.size = readFull(in_, block.data, kInputBytes);
  block.data[block.size] = 0;
  block.last = block.size < kInputBytes;
}

void Pipeline::readLoop() {
  for (;;) {
    InputBlock* block = input_.awaitFree();
    if (block == nullptr) return;
    fill(*block);
    input_.publish(block->last);
    if (block->last) return;
  }
}

void Pipeline::writeLoop() {
  for (;;) {
    OutputBlock* block = output_.awaitFull();
    written_ += debase::writeFull(out_, block->data, block->size);
    const bool last = block->last;
    output_.release();
    if (last) return;
  }
}

const InputBlock& Pipeline::nextInput() {
  if (!reader_.joinable()) {
    fill(input_.at(0));
    return input_.at(0);
  }
  if (holding_input_) input_.release();
  holding_input_ = true;
  return *input_.awaitFull();
}

void Pipeline::emit(std::size_t n) {
  if (!writer_.joinable()) {
    written_ += debase::writeFull(out_, current_->data, n);
    return;
  }
  current_->size = n;
  current_->last = false;
  output_.publish();
  current_ = output_.awaitFree();
}

std::uint64_t Pipeline::finish(std::size_t n) {
  finished_ = true;
  if (writer_.joinable()) {
    current_->size = n;
    current_->last = true;
    output_.publish(true);
    writer_.join();
  } else {
    written_ += debase::writeFull(out_, current_->data, n);
  }
  if (reader_.joinable()) {
    input_.close();
    reader_.join();
  }
  return written_;
}

}  // namespace debase
