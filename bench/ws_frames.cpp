// A 100 MiB masked text message through the frame reader (delivered in
// 16 KiB pieces, as the socket gives them) and back out through the reply
// path (frame head, then the payload), beside a plain memcpy of the same
// bytes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/server/byte_channel.h"
#include "host/server/ws_frames.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMessage = 100u * 1024 * 1024;
constexpr size_t kPiece = 16 * 1024;

// Hands out a prepared byte stream at most 16 KiB per read, and keeps
// what is written into a preallocated buffer.
class MemoryChannel : public tavora::IByteChannel {
 public:
  // Only a reference to the input is kept, so that string must outlive the channel. Reserving here
  // keeps buffer growth out of the timed reply.
  explicit MemoryChannel(const std::string& input, size_t outCapacity) : in_(input) { out_.reserve(outCapacity); }
  int read(char* buffer, int length) override {
    // At the end of the input the last term is 0, and the read reports 0 bytes.
    const size_t n = std::min({static_cast<size_t>(length), kPiece, in_.size() - pos_});
    if (n == 0) return 0;
    std::memcpy(buffer, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  bool writeAll(const char* data, size_t length) override {
    out_.append(data, length);
    return true;
  }
  void close() override {}
  void rewind() {
    pos_ = 0;
    out_.clear();
  }
  size_t written() const { return out_.size(); }

 private:
  const std::string& in_;
  size_t pos_ = 0;
  std::string out_;
};

// Builds one final text frame as a client sends it: the length code 127 announces a 64-bit length,
// then come the mask key and the masked payload.
std::string maskedFrame(const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(0x80 | 127));
  // Most significant byte first: 100 MiB is 0x06400000, so the eight bytes end in 06 40 00 00.
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((uint64_t(payload.size()) >> s) & 0xFF));
  const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(key), 4);
  const size_t base = f.size();
  f += payload;
  // The key index counts from the start of the payload, not of the frame; the head is 14 bytes, so
  // the two would be out of step.
  for (size_t i = 0; i < payload.size(); ++i) f[base + i] = static_cast<char>(f[base + i] ^ key[i % 4]);
  return f;
}

double mbPerSecond(size_t bytes, Clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  return secs > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / secs : 0.0;
}

}  // namespace

int main() {
  std::string payload = R"({"type":"signPDF","pdf":")";
  // Leaves two bytes for the closing quote and brace, so the payload is exactly kMessage bytes, as
  // the memcpy and the rates below assume.
  payload += std::string(kMessage - payload.size() - 2, 'A');
  payload += "\"}";
  const std::string frame = maskedFrame(payload);

  MemoryChannel channel(frame, kMessage + 16);
  std::string received;
  const int rounds = 5;
  Clock::duration bestRead = Clock::duration::max(), bestReply = Clock::duration::max(),
                  bestCopy = Clock::duration::max();
  std::vector<char> copy(kMessage);
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    channel.rewind();
    auto t0 = Clock::now();
    tavora::WsFrameHead head;
    // Once a step fails, ok stays false and the later channel steps are skipped, so no rate is
    // printed from a broken run.
    ok = ok && tavora::readFrameHead(channel, head) && tavora::readFramePayload(channel, head, received);
    auto t1 = Clock::now();
    const std::string header = tavora::textFrameHeader(received.size());
    ok = ok && channel.writeAll(header.data(), header.size()) && channel.writeAll(received.data(), received.size());
    auto t2 = Clock::now();
    std::memcpy(copy.data(), payload.data(), kMessage);
    auto t3 = Clock::now();
    // Each step keeps its own minimum, so the best times may come from different rounds.
    bestRead = std::min(bestRead, t1 - t0);
    bestReply = std::min(bestReply, t2 - t1);
    bestCopy = std::min(bestCopy, t3 - t2);
    // Checked after the last clock reading, so the comparison is not timed.
    ok = ok && received == payload && copy[kMessage - 1] == '}';
  }
  if (!ok) {
    std::fprintf(stderr, "ws_frames: the message did not come through intact\n");
    return 1;
  }
  const double read = mbPerSecond(kMessage, bestRead);
  const double reply = mbPerSecond(kMessage, bestReply);
  // Times are added, not rates: 1000 MB/s in and 3000 MB/s out would give 750 MB/s.
  const double both = mbPerSecond(kMessage, bestRead + bestReply);
  const double memcpyRate = mbPerSecond(kMessage, bestCopy);
  std::printf("100 MiB masked text message, 16 KiB pieces, best of %d\n", rounds);
  std::printf("frame reader (read + unmask): %8.1f MB/s\n", read);
  std::printf("reply path (head + payload):  %8.1f MB/s\n", reply);
  std::printf("reader + reply:               %8.1f MB/s\n", both);
  std::printf("memcpy baseline:              %8.1f MB/s  (reader+reply at %.0f%% of memcpy)\n", memcpyRate,
              memcpyRate > 0 ? 100.0 * both / memcpyRate : 0.0);
  return 0;
}
