/*
 * Gives a test private settings and data folders by redirecting two environment variables of the
 * whole process, then puts the old values back and deletes the folder.
 */
#include "tests/support/test_host.h"

#include <cstdlib>
#include <stdexcept>

namespace tavro::testing {

TempUserDirs::TempUserDirs() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // The old value is copied because setenv below may invalidate getenv's pointer; the flag tells
  // an empty variable from an unset one.
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) hadConfig_ = true, oldConfig_ = v;
  if (const char* v = std::getenv("XDG_DATA_HOME")) hadData_ = true, oldData_ = v;
  ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  ::setenv("XDG_DATA_HOME", data().c_str(), 1);
}

TempUserDirs::~TempUserDirs() {
  if (hadConfig_) ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  if (hadData_) ::setenv("XDG_DATA_HOME", oldData_.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace tavro::testing
