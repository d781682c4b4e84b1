#pragma once
// Loopback ports for servers that tests start.

namespace testsupport {

// A port on 127.0.0.1 that nothing uses now, taken at random below the
// kernel's ephemeral range: ports there are never handed to the outgoing
// connections the other tests make meanwhile, so a port found free stays
// free unless another test picks the same one. 0 when none was found.
int freeLoopbackPort();

}  // namespace testsupport
