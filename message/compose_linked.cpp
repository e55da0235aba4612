// composeMessage and composeMessageTo for programs that link the message code in (tavro_core):
// the calling thread's limit, straight from the session limits.
#include "message/compose.h"
#include "tavro/limits.h"

namespace tavro {

std::string composeMessage(const Composition& composition) {
  return message::compose(composition, sessionLimits().maxMessageSize);
}

void composeMessageTo(const Composition& composition, int fd) {
  message::composeTo(composition, sessionLimits().maxMessageSize, fd);
}

}  // namespace tavro
