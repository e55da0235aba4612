// Loads the library file named on the command line, without linking it or
// registering it, and calls its classes by name.
#include <tavro/host.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_consumer LIBRARY-FILE\n");
    return 2;
  }
  using namespace tavro::host;
  try {
    Library& lib = Library::load(argv[1]);
    DispatchRef cv = lib.createObject("tavro.b64convert");
    std::printf("prepMIME: %s\n", call(*cv, "prepMIME", {"QU JD\r\n", int32_t{0}}).toString().c_str());
    DispatchRef engine = lib.createObject("tavro.tavroEngine");
    const tavro::Variant record = call(*engine, "parseMail", {"From: Bob\r\nSubject: Hi\r\n\r\n"});
    const tavro::parsed* p = record.get<tavro::parsed>();
    if (!p) {
      std::fprintf(stderr, "host_consumer: parseMail returned no record\n");
      return 1;
    }
    std::printf("from: %s\nsubject: %s\n", p->from.c_str(), p->subj.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_consumer: %s\n", e.what());
    return 1;
  }
}
