// Links libtavro.so and calls the engine and the converter directly.
#include <tavro/tavro.h>

#include <cstdio>
#include <exception>

int main() {
  try {
    tavro::tavroEngine engine;
    const tavro::parsed p = engine.parseMail(
        "From: Ann <ann@example.org>\r\nSubject: Photos\r\n"
        "Content-Type: multipart/mixed; boundary=\"=_b1\"\r\n\r\n--=_b1--\r\n");
    std::printf("from: %s\nsubject: %s\nattachment: %s\n", p.from.c_str(), p.subj.c_str(),
                p.atch.c_str());
    const tavro::b64convert cv;
    std::printf("prepMIME: %s\n", cv.prepMIME("QU JD\r\nRA==", tavro::isString).toString().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
}
