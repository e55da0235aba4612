// Links libtavro.so and calls the engine, the converter and the message
// functions (which libtavro loads from its message library) directly.
#include <tavro/message.h>
#include <tavro/tavro.h>

#include <cstdio>
#include <exception>

// Parses a fixed mail, decodes a fixed piece of Base64 and composes a message which it then
// summarizes, printing the results as labelled lines. A std::exception from any of these steps is
// reported on stderr with exit status 1; otherwise main runs off its end, which gives 0.
int main() {
  try {
    tavro::tavroEngine engine;
    const tavro::parsed p = engine.parseMail(
        "From: Ann <ann@example.org>\r\nSubject: Photos\r\n"
        "Content-Type: multipart/mixed; boundary=\"=_b1\"\r\n\r\n--=_b1--\r\n");
    std::printf("from: %s\nsubject: %s\nattachment: %s\n", p.from.c_str(), p.subj.c_str(),
                p.atch.c_str());
    const tavro::b64convert cv;
    // The input is Base64 broken by a space and a CR LF; joined up it reads QUJDRA==, which stands
    // for ABCD.
    std::printf("prepMIME: %s\n", cv.prepMIME("QU JD\r\nRA==", tavro::isString).toString().c_str());
    tavro::Composition c;
    c.from = "Ann <ann@example.org>";
    c.to = {"bob@example.org"};
    c.subject = "Caf\xc3\xa9";
    c.body = "Hello";
    c.attachments.push_back({"notes.txt", "", "plain words\n", ""});
    const tavro::MessageSummary s = tavro::summarize(tavro::composeMessage(c));
    // The list is tested before its first element is read, so a lost attachment shows as a count
    // of 0 with blank fields.
    std::printf("composed: %s, %zu attachment %s %s\n", s.subject.c_str(), s.attachments.size(),
                s.attachments.empty() ? "" : s.attachments[0].fileName.c_str(),
                s.attachments.empty() ? "" : s.attachments[0].contentType.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
}
