// Checks for the fuzz harnesses. A failed check prints what was expected and
// aborts, so that libFuzzer keeps the input and the plain replay build fails;
// unlike assert(), it holds in every build type.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavro::fuzz {

[[noreturn]] inline void checkFailed(const char* file, int line, const char* cond,
                                     std::string_view why) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %.*s\n", file, line, cond,
               static_cast<int>(why.size()), why.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tavro::fuzz

#define FUZZ_CHECK(cond, why) \
  ((cond) ? void(0) : ::tavro::fuzz::checkFailed(__FILE__, __LINE__, #cond, (why)))
