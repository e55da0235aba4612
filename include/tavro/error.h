// tavro::Error: a failure with the number and the description text that the
// library shows in its message boxes and hands to dispatch callers.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tavro {

class Error : public std::runtime_error {
 public:
  // Numbers of the failures that the library itself raises. A host tells
  // failures apart by these, never by their texts.
  static constexpr int kInvalidArgument = 5;
  static constexpr int kOverflow = 6;
  static constexpr int kSubscriptOutOfRange = 9;
  static constexpr int kTypeMismatch = 13;
  static constexpr int kFileNotFound = 53;
  static constexpr int kIoError = 57;
  static constexpr int kInputPastEndOfFile = 62;
  static constexpr int kInvalidUseOfNull = 94;
  static constexpr int kInvalidPropertyValue = 380;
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

// A session window could not load because a saved position of it is not a
// number. To dispatch callers it is the plain failure it always was, 13 "Type
// mismatch"; a host that links the library can catch it by its type and learn
// which setting of which store to repair.
class SettingsError : public Error {
 public:
  SettingsError(std::string file, std::string section, std::string key)
      : Error(kTypeMismatch, "Type mismatch"),
        file_(std::move(file)),
        section_(std::move(section)),
        key_(std::move(key)) {}

  const std::string& file() const noexcept { return file_; }        // the settings store
  const std::string& section() const noexcept { return section_; }  // the window: "frmSend"
  const std::string& key() const noexcept { return key_; }          // "MainLeft" or "MainTop"

 private:
  std::string file_, section_, key_;
};

}  // namespace tavro
