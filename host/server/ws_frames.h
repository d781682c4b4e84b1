#pragma once
// WebSocket framing (RFC 6455) as the server reads and writes it, and the
// handshake helpers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/server/byte_channel.h"
#include "host/server/large_member.h"

namespace tavora {

// One frame and one reassembled message: 150 MiB.
inline constexpr uint64_t kMaxMessageBytes = 157286400;

std::string encodeTextFrame(const std::string& payload);
std::string textFrameHeader(size_t payloadLength);
std::string encodeCloseFrame(uint16_t code, const std::string& reason);
// Control payloads are at most 125 bytes; the caller checks.
std::string encodePongFrame(const std::string& payload);

struct WsFrameHead {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  uint8_t mask[4] = {0, 0, 0, 0};
};

// Reads the two head bytes and the extended length; false when the
// connection ended. The masking key is not read yet, so an oversized frame
// can be refused before anything more is taken from the peer.
bool readFrameHead(IByteChannel& channel, WsFrameHead& head);
// Reads the masking key (when MASK is set) and the payload, then unmasks it.
bool readFramePayload(IByteChannel& channel, WsFrameHead& head, std::string& payload);
// The same handing each unmasked piece to decoder as it lands.
bool readFramePayload(IByteChannel& channel, WsFrameHead& head, MemberDecoder& decoder);

// Value of `name` in a query (no percent-decoding); empty when absent.
std::string queryParameter(const std::string& query, const std::string& name);
// SHA-1 digest, 20 bytes; empty when the digest cannot be computed.
std::vector<uint8_t> sha1Digest(const std::string& data);
// Sec-WebSocket-Accept for a client key.
std::string webSocketAccept(const std::string& wsKey);
// Compares the presented key with the expected one through their digests,
// in time independent of where they differ.
bool accessKeyMatches(const std::string& presented, const std::string& expected);

}  // namespace tavora
