#include "host/string_util.h"

#include <gtest/gtest.h>

using namespace tavora;

namespace {
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}
}  // namespace

TEST(Base64, EncodeKnownVectors) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {bytes({0xFB, 0xFF, 0xBF}), "+/+/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, base64Encode(c.in)) << c.in;
}

TEST(Base64, DecodeAcceptsPaddingOptionalAndWhiteSpace) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYg", "foob"},
      {"Zm9vYg=", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmE", "fooba"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {" Zm 9v\tYg = = ", "foob"},
      {"+/+/", bytes({0xFB, 0xFF, 0xBF})},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.out, base64Decode(c.in)) << "[" << c.in << "]";
    std::vector<uint8_t> v{1, 2, 3};
    EXPECT_TRUE(base64Decode(c.in, v)) << c.in;
    EXPECT_EQ(c.out, std::string(v.begin(), v.end())) << c.in;
  }
}

TEST(Base64, DecodeRefusesWhatWouldBeTruncatedSilently) {
  const char* cases[] = {
      "Z",                    // lone final character
      "Zm9vY",                // lone final character after a full group
      "Zm9v=",                // pad after a complete group
      "Zm9vYg===",            // three pads
      "Zm=9vYg==",            // pad in the middle
      "Zg==Zg==",             // data after padding
      "Zm9v-_",               // URL-safe alphabet
      "data:image/png;base64,iVBORw0KGgo=",
      "Zm9v\x01YmFy",         // control byte
      "Zm9v\xC3\xA9YmFy",     // non-ASCII
      "Zm9vYmE==",            // two pads after three symbols
      "=",
  };
  for (const char* c : cases) {
    EXPECT_EQ("", base64Decode(c)) << c;
    std::vector<uint8_t> v{9};
    EXPECT_FALSE(base64Decode(c, v)) << c;
    EXPECT_TRUE(v.empty()) << c;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 7) {
    const std::string in = all.substr(0, len);
    EXPECT_EQ(in, base64Decode(base64Encode(in))) << len;
  }
}

// Long inputs run the group-at-a-time loop; breaks, padding and foreign
// bytes anywhere in them must give what the rules give for short ones.
TEST(Base64, LongInputsKeepTheRulesWhereverTheBreaksFall) {
  std::string in;
  for (int i = 0; i < 3000; ++i) in += static_cast<char>((i * 131 + 7) & 0xFF);
  const std::string plain = base64Encode(in);
  for (size_t every : {76u, 5u, 1u}) {
    std::string broken;
    for (size_t i = 0; i < plain.size(); ++i) {
      broken += plain[i];
      if ((i + 1) % every == 0) broken += i % 2 ? "\r\n" : " ";
    }
    EXPECT_EQ(in, base64Decode(broken)) << every;
  }
  const std::string cut = in.substr(0, 2999);
  EXPECT_EQ(cut, base64Decode(base64Encode(cut)));
  for (const std::string& bad : {plain + "-", plain.substr(0, 2000) + "*" + plain.substr(2000), plain + "=", "Zg==" + plain,
                                 plain.substr(0, plain.size() - 3)}) {
    std::vector<uint8_t> v{1};
    EXPECT_FALSE(base64Decode(bad, v)) << bad.size();
    EXPECT_TRUE(v.empty());
  }
}

// Long runs are decoded many symbols at a time: a foreign byte, a space or
// a pad anywhere inside such a run must still be seen where it stands, and
// the in-place forms must give exactly what the copying ones give.
TEST(Base64, EveryPositionOfALongRunKeepsTheRules) {
  std::string in;
  for (int i = 0; i < 150; ++i) in += static_cast<char>((i * 89 + 13) & 0xFF);
  const std::string plain = base64Encode(in);  // 200 symbols
  // Every byte outside the alphabet that has no meaning of its own (white
  // space and the pad have theirs, below): the quick decoder classifies
  // bytes by their halves, so any of them could slip through.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \t\r\n\f\v";
  std::string foreign;
  for (int b = 0; b < 256; ++b)
    if (alphabet.find(static_cast<char>(b)) == std::string::npos) foreign += static_cast<char>(b);
  for (size_t at = 0; at < plain.size(); ++at) {
    for (char bad : foreign) {
      std::string text = plain;
      text[at] = bad;
      std::vector<uint8_t> v{1};
      ASSERT_FALSE(base64Decode(text, v)) << at << " " << int(bad);
      ASSERT_FALSE(base64DecodeInPlace(text)) << at;
      ASSERT_TRUE(text.empty());
    }
    std::string spaced = plain.substr(0, at) + "\r\n" + plain.substr(at);
    ASSERT_EQ(base64Decode(spaced), in) << at;
    ASSERT_TRUE(base64DecodeInPlace(spaced)) << at;
    ASSERT_EQ(spaced, in) << at;
    std::string padded = plain.substr(0, at) + "=" + plain.substr(at);
    ASSERT_FALSE(base64DecodeInPlace(padded)) << at;
  }
}

TEST(Base64, InPlaceFormsMatchTheCopyingOnes) {
  std::string all;
  for (int i = 0; i < 700; ++i) all += static_cast<char>((i * 131 + i / 256) & 0xFF);
  for (size_t len = 0; len <= all.size(); ++len) {
    const std::string in = all.substr(0, len);
    std::string text = in;
    base64EncodeInPlace(text);
    ASSERT_EQ(text, base64Encode(in)) << len;
    ASSERT_TRUE(base64DecodeInPlace(text)) << len;
    ASSERT_EQ(text, in) << len;
  }
  // Without padding, and with the spaces and pads that end a text.
  for (const std::string& tail : {std::string("Zm9vYg"), std::string("Zm9vYg= = \n"), std::string("Zm9vYmE=")}) {
    std::string text = base64Encode(all.substr(0, 699)) + tail;
    const std::string expected = base64Decode(text);
    ASSERT_FALSE(expected.empty()) << tail;
    ASSERT_TRUE(base64DecodeInPlace(text)) << tail;
    EXPECT_EQ(text, expected) << tail;
  }
}

TEST(TextConversion, Utf8ToWide) {
  const struct {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"", L""},
      {"abc", L"abc"},
      {bytes({0xC3, 0xA9}), std::wstring(1, 0xE9)},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), std::wstring(1, static_cast<wchar_t>(0x1F600))},
      {bytes({0xFF}), std::wstring(1, 0xFFFD)},
      {bytes({'a', 0xC3}), std::wstring{L'a', static_cast<wchar_t>(0xFFFD)}},            // truncated
      {bytes({0xC0, 0xAF}), std::wstring(2, static_cast<wchar_t>(0xFFFD))},              // overlong
      {bytes({0xED, 0xA0, 0x80}), std::wstring(3, static_cast<wchar_t>(0xFFFD))},        // encoded surrogate
      {bytes({0xE2, 0x82, 'x'}), std::wstring{static_cast<wchar_t>(0xFFFD), L'x'}},     // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, utf8ToWide(c.in));
}

TEST(TextConversion, WideToUtf8) {
  const struct {
    std::wstring in;
    std::string out;
  } cases[] = {
      {L"", ""},
      {std::wstring(1, 0xE9), bytes({0xC3, 0xA9})},
      {std::wstring(1, static_cast<wchar_t>(0x1F600)), bytes({0xF0, 0x9F, 0x98, 0x80})},
      {std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}, bytes({0xF0, 0x9F, 0x98, 0x80})},
      {std::wstring(1, static_cast<wchar_t>(0xD800)), bytes({0xEF, 0xBF, 0xBD})},
      {std::wstring(1, static_cast<wchar_t>(0x110000)), bytes({0xEF, 0xBF, 0xBD})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, wideToUtf8(c.in));
  const std::string mixed = "Firma electrónica – ñandú ✓";
  EXPECT_EQ(mixed, wideToUtf8(utf8ToWide(mixed)));
}

TEST(TextConversion, LastPathSeparator) {
  EXPECT_EQ(10u, lastPathSeparator(L"C:\\dir/sub\\file.txt"));
  EXPECT_EQ(4u, lastPathSeparator(L"/opt/x"));
  EXPECT_EQ(std::wstring::npos, lastPathSeparator(L"file.txt"));
  EXPECT_EQ(std::wstring::npos, lastPathSeparator(L""));
}

TEST(LogSafe, EscapesWhatCouldForgeOrBreakALine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"https://app.example", "https://app.example"},
      {"a\nb", "a\\nb"},
      {"a\r\n[2025-01-01 00:00:00.000] [INFO] [Host] forged", "a\\r\\n[2025-01-01 00:00:00.000] [INFO] [Host] forged"},
      {"back\\slash", "back\\\\slash"},
      {"tab\there", "tab\\there"},
      {bytes({'x', 0x1B, '[', '2', 'J'}), "x\\x1b[2J"},
      {bytes({0x00, 0x7F}), "\\x00\\x7f"},
      {bytes({0xC2, 0x85}), "\\u0085"},                           // C1 next line
      {bytes({'o', 0xFF, 'k'}), "o\\xffk"},                       // never UTF-8
      {bytes({0xC0, 0xAF}), "\\xc0\\xaf"},                        // overlong
      {bytes({0xED, 0xA0, 0x80}), "\\xed\\xa0\\x80"},             // encoded surrogate
      {bytes({0xE2, 0x82}), "\\xe2\\x82"},                        // cut sequence
      {"Firma electrónica ✓", "Firma electrónica ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, logSafe(c.in)) << c.in;
}

TEST(LogSafe, CutsLongValuesOnACharacterBoundary) {
  EXPECT_EQ(std::string(256, 'a'), logSafe(std::string(256, 'a')));
  EXPECT_EQ(std::string(256, 'a') + "…", logSafe(std::string(300, 'a')));
  // 255 ASCII bytes then a two-byte letter: the letter does not fit whole.
  EXPECT_EQ(std::string(255, 'a') + "…", logSafe(std::string(255, 'a') + "ñ"));
  // An escape is never split either.
  EXPECT_EQ(std::string(254, 'a') + "\\n", logSafe(std::string(254, 'a') + "\n"));
  EXPECT_EQ(std::string(255, 'a') + "…", logSafe(std::string(255, 'a') + "\n"));
  const std::string huge(64 * 1024, '\n');
  EXPECT_LE(logSafe(huge).size(), 256u + std::string("…").size());
}
