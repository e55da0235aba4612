// faults_settings_writer SECTION COUNT: stores the numbers 0 to COUNT - 1 one
// after another under "tavro"/SECTION/"MainLeft" in the settings store of
// $XDG_CONFIG_HOME, reading back after each write what every section holds.
// Exits 1 at the first value read back that is not a number, 2 when a write
// fails: two of these at once must never see a damaged or lost store.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/settings.h"
#include "tavro/variant.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: faults_settings_writer SECTION COUNT\n", stderr);
    return 64;
  }
  const std::string section = argv[1];
  const long count = std::atol(argv[2]);
  for (long i = 0; i < count; ++i) {
    try {
      tavro::platform::saveSetting("tavro", section, "MainLeft", std::to_string(i));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "write %ld failed: %s\n", i, e.what());
      return 2;
    }
    for (const char* other : {"frmSend", "frmCheckMail"}) {
      std::string v = tavro::platform::getSetting("tavro", other, "MainLeft", "0");
      try {
        (void)tavro::Variant(v).toDouble();
      } catch (const std::exception&) {
        std::fprintf(stderr, "%s/MainLeft reads \"%s\" after write %ld\n", other, v.c_str(), i);
        return 1;
      }
    }
    std::string mine = tavro::platform::getSetting("tavro", section, "MainLeft", "");
    if (mine != std::to_string(i)) {
      std::fprintf(stderr, "wrote %ld, read back \"%s\"\n", i, mine.c_str());
      return 1;
    }
  }
  return 0;
}
