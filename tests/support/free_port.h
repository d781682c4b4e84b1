#pragma once
// Loopback ports for servers that tests start.

#include <string>

namespace testsupport {

// A port on 127.0.0.1 that nothing uses now, taken at random below the
// kernel's ephemeral range: ports there are never handed to the outgoing
// connections the other tests make meanwhile, so a port found free stays
// free unless another test picks the same one. 0 when none was found.
int freeLoopbackPort();

// The ws port a serve-mode host says it listens on, from its standard
// output; 0 before it said so. The host moves to another port when the one
// asked for was taken meanwhile, so tests connect to this one.
int servePortFrom(const std::string& out);

}  // namespace testsupport
