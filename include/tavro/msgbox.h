// Message boxes. The library reports failures to the user in modal message
// boxes with an OK button and no caption of its own (the default title,
// "tavro", is shown). Without a handler the text goes to standard error as
// "tavro: " and the text; a host installs its own to show or record them.
// The handler is modal for the library: the code that raised the box goes on
// when the handler returns ("OK pressed").
#pragma once

#include <functional>
#include <string>

#include "tavro/export.h"

namespace tavro {

struct MessageBox {
  std::string title;   // "tavro"
  std::string prompt;  // the text, line breaks included
};

using MessageBoxHandler = std::function<void(const MessageBox&)>;

// Installs the handler for the whole process and returns the previous one.
// An empty handler restores the default. Install it before calls run.
TAVRO_API MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

}  // namespace tavro

extern "C" {
// For hosts that load the library by name: fn(context, title, prompt, length
// of prompt in bytes); null restores the default.
typedef void (*tavroMessageBoxFn)(void* context, const char* title, const char* prompt,
                                  unsigned long promptLength);
TAVRO_API void tavroSetMessageBoxHandler(tavroMessageBoxFn fn, void* context);
}
