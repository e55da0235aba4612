// The windows' socket is a transport (platform/transport.h); code that only
// needs the host name seam still includes this header.
#pragma once

#include "platform/transport.h"
