// tavro/message.h in libtavro.so: each function loads the message library
// (libtavro-message.so.0, message/plugin_table.h) at its first call and
// hands the call on. decodeHeaderText and headerField are libtavro's own
// (message/header_text.cpp); only a word in a charset other than UTF-8 is
// handed on, as the one conversion that needs GMime. Programs that link the library's code in (tavro_core)
// have the message code itself instead of this file.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "engine/library_beside.h"
#include "message/plugin_table.h"
#include "message/charset.h"
#include "tavro/error.h"
#include "tavro/limits.h"
#include "tavro/message.h"

namespace tavro {
namespace {

// "Error in loading DLL": the number a component host knows for a library
// of the component's own that cannot be loaded.
constexpr int kLoadError = 48;

bool sameLayout(const message::MessageFunctions& t) {
  const message::MessageFunctions& m = message::kMessageLayout;
  return t.abi == m.abi && t.tableSize == m.tableSize && t.compositionSize == m.compositionSize &&
         t.summarySize == m.summarySize && t.attachmentSize == m.attachmentSize;
}

// The table, loaded once for the process and never unloaded (GMime is never
// shut down). A load that failed is tried again at the next call: the file
// may have been put in place since.
const message::MessageFunctions& messageFunctions() {
  static std::mutex lock;
  static const message::MessageFunctions* loaded = nullptr;
  const std::lock_guard<std::mutex> held(lock);
  if (loaded) return *loaded;
  const std::string file = message::kMessageLibraryFile;
  std::string why;
  void* h = engine::openBesideLibrary(message::kMessageLibraryFile, &why);
  if (!h) throw Error(kLoadError, "The message library " + file + " cannot be loaded: " + why);
  using Entry = const message::MessageFunctions* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(h, message::kMessageEntry));
  const message::MessageFunctions* t = entry ? entry() : nullptr;
  if (!t || !sameLayout(*t)) {
    ::dlclose(h);
    throw Error(kLoadError, "The message library " + file + " is not of this build of libtavro");
  }
  loaded = t;
  return *loaded;
}

}  // namespace

std::string composeMessage(const Composition& composition) {
  return messageFunctions().composeMessage(composition, sessionLimits().maxMessageSize);
}

void composeMessageTo(const Composition& composition, int fd) {
  messageFunctions().composeMessageTo(composition, sessionLimits().maxMessageSize, fd);
}

MessageSummary summarize(std::string_view message) { return messageFunctions().summarize(message); }

std::vector<Attachment> attachments(std::string_view message) {
  Unread unread;
  return messageFunctions().attachments(message, unread);
}

std::vector<Attachment> attachments(std::string_view message, Unread& unread) {
  return messageFunctions().attachments(message, unread);
}

namespace message {

std::optional<std::string> charsetToUtf8(std::string_view charset, std::string_view bytes) {
  return messageFunctions().charsetToUtf8(charset, bytes);
}

}  // namespace message
}  // namespace tavro
