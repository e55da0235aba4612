// tavro: a small mail toolkit. Include this header for all of it.
//
// Strings are byte strings throughout: one character is one byte, code 0 to
// 255, and a UTF-8 text passes through unchanged.
#pragma once

#include "tavro/com.h"
#include "tavro/converter.h"
#include "tavro/engine.h"
#include "tavro/error.h"
#include "tavro/limits.h"
#include "tavro/loop.h"
#include "tavro/mail.h"
#include "tavro/msgbox.h"
#include "tavro/typelib.h"
#include "tavro/variant.h"
#include "tavro/windows.h"
