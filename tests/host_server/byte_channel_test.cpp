#include "host/server/byte_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Serves a fixed text in pieces of at most 300 KiB, as a socket would.
class TextChannel : public tavora::IByteChannel {
 public:
  explicit TextChannel(std::string text) : text_(std::move(text)) {}
  int read(char* buffer, int length) override {
    const size_t n = std::min({static_cast<size_t>(length), text_.size() - at_, size_t{300} << 10});
    text_.copy(buffer, n, at_);
    at_ += n;
    return static_cast<int>(n);
  }
  bool writeAll(const char*, size_t) override { return true; }
  void close() override {}

 private:
  std::string text_;
  size_t at_ = 0;
};

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 4096) % 61);
  return s;
}

}  // namespace

// A long message's storage serves the next long one: it holds exactly the
// new bytes (none of the old), and a message too large for it or a small
// one still reads whole.
TEST(ByteChannel, LongMessagesReuseHandedBackStorage) {
  const std::string first = pattern(12u << 20, 'A');
  std::string got;
  TextChannel one(first);
  ASSERT_TRUE(one.readExact(first.size(), got));
  ASSERT_EQ(got, first);
  const char* storage = got.data();
  tavora::recycleLongMessage(std::move(got));

  const std::string second = pattern((10u << 20) + 7, 'a');
  std::string next;
  TextChannel two(second);
  ASSERT_TRUE(two.readExact(second.size(), next));
  EXPECT_EQ(next, second);
  EXPECT_EQ(next.data(), storage);

  const std::string larger = pattern(14u << 20, '0');
  std::string big;
  TextChannel three(larger);
  ASSERT_TRUE(three.readExact(larger.size(), big));
  EXPECT_EQ(big, larger);
  tavora::recycleLongMessage(std::move(next));
  tavora::recycleLongMessage(std::move(big));

  // A message that ends early gives what arrived.
  std::string cut;
  TextChannel four(first.substr(0, 3u << 20));
  EXPECT_FALSE(four.readExact(first.size(), cut));
  EXPECT_EQ(cut, first.substr(0, 3u << 20));
}
