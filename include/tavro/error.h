// tavro::Error: a failure with the number and the description text that the
// library shows in its message boxes and hands to dispatch callers.
#pragma once

#include <stdexcept>
#include <string>

namespace tavro {

class Error : public std::runtime_error {
 public:
  // Numbers of the failures that the library itself raises.
  static constexpr int kOverflow = 6;
  static constexpr int kSubscriptOutOfRange = 9;
  static constexpr int kTypeMismatch = 13;
  static constexpr int kInvalidUseOfNull = 94;
  static constexpr int kInvalidPropertyValue = 380;
  static constexpr int kInvalidArgument = 5;
  static constexpr int kFileNotFound = 53;
  static constexpr int kIoError = 57;
  // Socket component failures.
  static constexpr int kSocketWrongState = 40006;
  static constexpr int kSocketInvalidOperation = 40020;

  Error(int number, const std::string& description)
      : std::runtime_error(description), number_(number) {}

  int number() const noexcept { return number_; }
  // The description as message boxes show it.
  std::string description() const { return what(); }

 private:
  int number_;
};

}  // namespace tavro
