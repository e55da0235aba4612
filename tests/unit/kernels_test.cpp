// Every vector path of the line encoder and of prepMIME's cleaner, held to
// the portable one on this processor, and to the bounds of memory that each
// may touch.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "base64/clean.h"
#include "kernels/line_encoder.h"

namespace {

// Readable memory of exactly [begin, end), with pages that fault on either side.
class Fenced {
 public:
  explicit Fenced(size_t bytes) {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_ = (bytes + page_ - 1) / page_ * page_;
    base_ = static_cast<char*>(::mmap(nullptr, size_ + 2 * page_, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(base_, page_, PROT_NONE);
    ::mprotect(base_ + page_ + size_, page_, PROT_NONE);
  }
  ~Fenced() { ::munmap(base_, size_ + 2 * page_); }
  char* begin() const { return base_ + page_; }
  char* end() const { return base_ + page_ + size_; }

 private:
  char* base_;
  size_t page_, size_;
};

TEST(LineEncoders, EveryPathWritesWhatThePortableOneWrites) {
  const kernels::NamedLineEncoder* paths = kernels::lineEncoders();
  ASSERT_STREQ(paths[0].name, "portable");
  std::mt19937 rng(7);
  for (const size_t lines : {0u, 1u, 2u, 3u, 7u, 64u, 4097u}) {
    const size_t bytes = lines * kernels::kLineBytes;
    // The input ends where the memory does, slack included, so a read past
    // what the encoders may read faults.
    Fenced input(bytes + 2 * kernels::kReadSlack);
    unsigned char* in =
        reinterpret_cast<unsigned char*>(input.end()) - kernels::kReadSlack - bytes;
    for (size_t i = 0; i < bytes; ++i) in[i] = static_cast<unsigned char>(rng());
    std::string expected(lines * kernels::kLineOut, '\0');
    paths[0].encode(in, lines, expected.data());
    for (const kernels::NamedLineEncoder* p = paths + 1; p->name; ++p) {
      SCOPED_TRACE(std::string(p->name) + ", lines " + std::to_string(lines));
      // Guards either side of the output: nothing may be written there.
      std::string out(expected.size() + 128, '#');
      p->encode(in, lines, out.data() + 64);
      EXPECT_EQ(out.substr(0, 64), std::string(64, '#'));
      EXPECT_EQ(out.substr(64 + expected.size()), std::string(64, '#'));
      EXPECT_TRUE(out.substr(64, expected.size()) == expected);
    }
  }
}

TEST(Cleaner, TheChosenPathKeepsWhatThePortableOneKeeps) {
  std::mt19937 rng(3);
  static constexpr char kChars[] = "QUJD\r\n \t=+/z\x80\xff";
  for (const size_t n : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 1000u, 100000u}) {
    for (const int density : {0, 1, 50}) {  // percent of CR, LF and space
      SCOPED_TRACE(std::to_string(n) + " bytes, " + std::to_string(density) + "%");
      std::string text(n, '\0');
      for (char& c : text)
        c = static_cast<int>(rng() % 100) < density ? "\r\n "[rng() % 3] : kChars[rng() % 13];
      std::string expected = text;
      expected.resize(tavro::base64::cleanPortable(expected.data(), expected.size()));
      std::string kept;
      for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ') kept += c;
      ASSERT_EQ(expected, kept);
      // The text ends where the memory does.
      Fenced memory(n);
      char* at = memory.end() - n;
      std::memcpy(at, text.data(), n);
      EXPECT_EQ(std::string(at, tavro::base64::pickCleaner()(at, n)), expected);
    }
  }
}

}  // namespace
