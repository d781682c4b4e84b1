#pragma once
// The socket calls the server and the port plan make, with the handle
// semantics they were written for: a SOCKET value, INVALID_SOCKET when there
// is none, and closesocket to release it.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavora {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;

// Closes a valid socket; 0 on success.
int closesocket(SOCKET s);

namespace net {

// A peer that vanished must not kill the host: writes report the failure.
void ignoreBrokenPipe();

// IPv4 TCP socket (close-on-exec); INVALID_SOCKET on failure.
SOCKET openTcpSocket();
bool setReuseAddress(SOCKET s);
// Binds `address` (127.0.0.1 when it is not a dotted IPv4 address).
bool bindIPv4(SOCKET s, const std::string& address, int port);
bool listenBacklog(SOCKET s);
// Blocks until a connection arrives (retries interrupted calls).
SOCKET acceptConnection(SOCKET listener);
// Connects to `address` (127.0.0.1 when it does not parse).
bool connectIPv4(SOCKET s, const std::string& address, int port);

// One receive: bytes read, 0 at end of stream, negative on error or time-out.
int receiveSome(SOCKET s, char* buffer, int length);
// One send without SIGPIPE: bytes sent, negative on error.
long sendSome(SOCKET s, const char* data, size_t length);
// Sends everything; false when a send fails or sends nothing.
bool sendAll(SOCKET s, const char* data, size_t length);
void shutdownBoth(SOCKET s);
// Ends the sending side only: what was sent still arrives, then the end.
void shutdownSend(SOCKET s);
// Ends the receiving side only: a receive blocked in another thread, and
// every one after it, sees the end of stream; sending still works.
void shutdownReceive(SOCKET s);
// One send that never waits: true only when every byte was taken at once.
bool sendWithoutWaiting(SOCKET s, const char* data, size_t length);
// One send that never waits: the bytes taken at once (0 when the socket can
// take none now), negative on error.
long sendAvailable(SOCKET s, const char* data, size_t length);
// Waits at most `milliseconds` for room to send: 1 when there is room or the
// socket has failed (the next send says which), 0 when the time ran out.
int waitWritable(SOCKET s, int milliseconds);
// 0 ms means no time-out.
bool setReceiveTimeoutMs(SOCKET s, int milliseconds);
bool setSendTimeoutMs(SOCKET s, int milliseconds);
// A reply leaves as a head write and a payload write: without this, Nagle
// holds the payload until the peer's delayed acknowledgement.
bool setNoDelay(SOCKET s);

}  // namespace net
}  // namespace tavora
