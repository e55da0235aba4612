// GNU SASL, loaded the first time a login needs it, so that a process that
// never logs in (a plain send, --version) never maps it and the libraries it
// brings along. The client calls the library through this table alone.
//
// The build finds the file to open (the soname of the library it was
// configured with, TAVRO_GSASL_SONAME); where it could not, the library is
// linked as usual and the table points straight at it.
#pragma once

#include <gsasl.h>

#include <string>

namespace tavro::sasl {

struct GsaslLibrary {
  decltype(&::gsasl_init) init;
  decltype(&::gsasl_done) done;
  decltype(&::gsasl_client_start) clientStart;
  decltype(&::gsasl_finish) finish;
  decltype(&::gsasl_step) step;
  decltype(&::gsasl_property_set_raw) propertySetRaw;
  decltype(&::gsasl_property_fast) propertyFast;
  decltype(&::gsasl_base64_to) base64To;
  decltype(&::gsasl_base64_from) base64From;
  decltype(&::gsasl_free) free;
  decltype(&::gsasl_strerror) strerror;
};

// The library, loaded on the first call from any thread and kept for the
// process; null when it cannot be loaded, with `error` saying why in words
// for the user (the file, and what the loader said). A failed load is tried
// again on the next call.
const GsaslLibrary* gsaslLibrary(std::string& error);

// The file a load opens: the one the build found, or "" where the library is
// linked instead.
const char* gsaslFile();

// For tests: the next load opens `file` ("" restores the build's own), the
// table loaded before is dropped. No client may be in an exchange meanwhile.
void loadGsaslFrom(std::string file);

}  // namespace tavro::sasl
