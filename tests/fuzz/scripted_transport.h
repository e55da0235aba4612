// The scripted transport is shared test support: tests/support/scripted_transport.h.
// This header stays only for the sources that still include it from here.
#pragma once

#include "tests/support/scripted_transport.h"
