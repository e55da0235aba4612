// The server program that a live test (or benchmark) runs as its own child on
// 127.0.0.1, and the loopback port helpers that go with it: ServerProcess,
// freeLoopbackPort and the rest live with the tests' one child-process helper
// (library tavro_test_process). The POP3 benchmark builds that helper too when
// the tests are not configured.
#pragma once

// The socket headers that the callers of this header have always had from it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/child_process.h"
