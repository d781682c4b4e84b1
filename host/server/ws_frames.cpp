/*
 * Builds the server's outgoing WebSocket frames, reads incoming ones from a byte channel, and
 * computes the handshake's accept value and the access-key check. Reading takes two calls in
 * order: readFrameHead fills a WsFrameHead, then a readFramePayload overload goes by its length
 * and mask flag, which leaves the caller a point between them to judge the length. After a false
 * from a reader the channel may stand in the middle of a frame, so no later frame can be found on
 * it.
 */
#include "host/server/ws_frames.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/evp.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/string_util.h"

namespace tavora {
namespace {

// Writes the shortest length form, high byte first, with the mask bit clear: 300 becomes 126,
// 0x01, 0x2C.
void appendLength(std::string& out, size_t n) {
  if (n <= 125) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    // Widened first, since shifting a 32-bit size_t by 56 would be undefined.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((uint64_t(n) >> shift) & 0xFF));
  }
}

// One read may bring fewer bytes than asked, so it repeats until n have arrived.
bool readBytes(IByteChannel& ch, uint8_t* out, size_t n) {
  size_t have = 0;
  while (have < n) {
    int got = ch.read(reinterpret_cast<char*>(out + have), static_cast<int>(n - have));
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// For a payload written separately in pieces: exactly payloadLength bytes must follow, or the
// client misreads the next frame.
std::string textFrameHeader(size_t payloadLength) {
  std::string out;
  out.reserve(10);
  out.push_back(static_cast<char>(0x81));
  appendLength(out, payloadLength);
  return out;
}

std::string encodeTextFrame(const std::string& payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<char>(0x81));
  appendLength(out, payload.size());
  out += payload;
  return out;
}

// The code goes first, high byte first (1000 is 0x03, 0xE8), and takes two of a control frame's
// 125 bytes, so reason may hold at most 123.
std::string encodeCloseFrame(uint16_t code, const std::string& reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload += reason;
  std::string out;
  out.push_back(static_cast<char>(0x88));
  out.push_back(static_cast<char>(payload.size() & 0x7F));
  out += payload;
  return out;
}

std::string encodePongFrame(const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(0x8A));
  out.push_back(static_cast<char>(payload.size() & 0x7F));
  out += payload;
  return out;
}

bool readFrameHead(IByteChannel& ch, WsFrameHead& head) {
  uint8_t b[8];
  if (!readBytes(ch, b, 2)) return false;
  head.fin = (b[0] & 0x80) != 0;
  head.opcode = b[0] & 0x0F;
  head.masked = (b[1] & 0x80) != 0;
  const uint8_t len = b[1] & 0x7F;
  if (len == 126) {
    if (!readBytes(ch, b, 2)) return false;
    head.length = (uint64_t(b[0]) << 8) | b[1];
  } else if (len == 127) {
    if (!readBytes(ch, b, 8)) return false;
    // Must start at zero, as each round shifts the earlier bytes up by one.
    head.length = 0;
    for (int i = 0; i < 8; ++i) head.length = (head.length << 8) | b[i];
  } else {
    head.length = len;
  }
  return true;
}

namespace {

// XORs bytes that sit at stream offset `offset` of a masked payload.
void unmaskRange(char* p, size_t n, size_t offset, const uint8_t mask[4]) {
  uint8_t pattern[16];
  // Rotates the mask to the piece's place in the payload: at offset 5 the pattern starts with
  // mask[1]. As 16 and 8 are multiples of 4, it fits every later step unchanged.
  for (int i = 0; i < 16; ++i) pattern[i] = mask[(offset + static_cast<size_t>(i)) % 4];
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wide = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern));
  for (; i + 16 <= n; i += 16) {
    auto* at = reinterpret_cast<__m128i*>(p + i);
    _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), wide));
  }
#endif
  uint64_t key;
  // Copied from the pattern's bytes, so the XOR comes out the same on either byte order.
  std::memcpy(&key, pattern, 8);
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    word ^= key;
    std::memcpy(p + i, &word, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[(offset + i) % 4]);
}

}  // namespace

bool readFramePayload(IByteChannel& ch, WsFrameHead& head, std::string& payload) {
  // The length is used as the peer sent it; the caller bounds it before this call.
  const size_t n = static_cast<size_t>(head.length);
  if (!head.masked) return ch.readExact(n, payload);
  if (!readBytes(ch, head.mask, 4)) return false;
  // Each piece is unmasked as it arrives, while it is still in cache.
  return ch.readExact(n, payload, [&](char* bytes, size_t length, size_t offset) {
    unmaskRange(bytes, length, offset, head.mask);
  });
}

bool readFramePayload(IByteChannel& ch, WsFrameHead& head, MemberDecoder& decoder) {
  if (head.masked && !readBytes(ch, head.mask, 4)) return false;
  const size_t n = static_cast<size_t>(head.length);
  for (size_t offset = 0; offset < n;) {
    size_t want = n - offset;
    char* room = decoder.space(want);
    const int got = ch.read(room, static_cast<int>(std::min<size_t>(want, INT_MAX)));
    if (got <= 0) return false;
    // Unmasked before commit hands the bytes over. A read can stop inside a four-byte mask group,
    // so offset carries the phase to the next piece.
    if (head.masked) unmaskRange(room, static_cast<size_t>(got), offset, head.mask);
    decoder.commit(static_cast<size_t>(got));
    offset += static_cast<size_t>(got);
  }
  return true;
}

std::string queryParameter(const std::string& query, const std::string& name) {
  if (name.empty()) return {};
  const std::string needle = name + "=";
  size_t pos = 0;
  while ((pos = query.find(needle, pos)) != std::string::npos) {
    // Counts only at the start of a parameter: looking for "key" in "monkey=1&key=2" passes over
    // the match at 3 and returns "2" from the one at 9.
    if (pos == 0 || query[pos - 1] == '?' || query[pos - 1] == '&') {
      const size_t start = pos + needle.size();
      const size_t end = query.find('&', start);
      return query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    pos += needle.size();
  }
  return {};
}

std::vector<uint8_t> sha1Digest(const std::string& data) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1) return {};
  out.resize(len);
  return out;
}

std::string webSocketAccept(const std::string& wsKey) {
  // The raw digest bytes are encoded, not their hex text: 20 bytes give 28 characters.
  const std::vector<uint8_t> digest = sha1Digest(wsKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return base64Encode(digest.data(), digest.size());
}

bool accessKeyMatches(const std::string& presented, const std::string& expected) {
  const std::vector<uint8_t> a = sha1Digest(presented);
  const std::vector<uint8_t> b = sha1Digest(expected);
  // A failed digest is empty; without this test two failures would compare as equal.
  if (a.empty() || a.size() != b.size()) return false;
  uint8_t diff = 0;
  // Gathers every difference instead of stopping at the first; digests of one size keep the number
  // of rounds independent of the keys' lengths.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tavora
