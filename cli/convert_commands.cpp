#include <sysexits.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/terminal.h"
#include "tavro/converter.h"
#include "tavro/error.h"

namespace tavro::cli {
using namespace detail;
namespace {

// The exit status of the conversion that has just ended.
int conversionExit() {
  switch (conversionStatus().state) {
    case ConversionStatus::Done:
      return EX_OK;
    case ConversionStatus::FileNotFound:
      return EX_NOINPUT;
    default:
      return EX_IOERR;
  }
}

}  // namespace

int runEncode(const Common& common, const std::string& file) {
  Terminal term(terminalOptions(common));
  b64convert().b64FileEncode(file);
  term.finish();
  int status = conversionExit();
  if (status == EX_OK && common.verbose) say("wrote " + file + "_64enc");
  return status;
}

int runDecode(const Common& common, const std::string& file, const std::string& saveAs) {
  Terminal term(terminalOptions(common));
  b64convert().b64FileDecode(file, saveAs);
  term.finish();
  return conversionExit();
}

int runPrep(const Common& common, const std::optional<std::string>& file,
            const std::optional<std::string>& text) {
  Terminal term(terminalOptions(common));
  try {
    if (text) {
      std::printf("%s\n", b64convert().prepMIME(*text, isString).toString().c_str());
      return EX_OK;
    }
    b64convert().prepMIME(*file, isPath);
    return EX_OK;
  } catch (const Error& e) {
    say(e.what());
    return e.number() == Error::kFileNotFound ? EX_NOINPUT : EX_IOERR;
  } catch (const std::bad_alloc&) {
    say("Out of memory");
    return EX_IOERR;
  }
}

}  // namespace tavro::cli
