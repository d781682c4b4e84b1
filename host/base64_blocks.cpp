#include "host/base64_blocks.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define TAVORA_BASE64_X86 1
#endif

namespace tavora::base64blocks {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

inline void encodeGroup(const uint8_t* in, char* out) {
  const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = kAlphabet[(v >> 6) & 63];
  out[3] = kAlphabet[v & 63];
}

// Groups from i on, one at a time; returns where it stopped.
size_t decodeGroupsScalar(const unsigned char* s, size_t n, size_t i, uint8_t*& o) {
  while (i + 4 <= n) {
    const int32_t a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
    if ((a | b | c | d) < 0) break;
    const uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
    i += 4;
  }
  return i;
}

#if TAVORA_BASE64_X86

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// 32 symbols to 24 bytes (32 stored); false, with nothing stored, when one
// of them is outside the alphabet. Each byte's high and low nibble pick a
// class bit each from two small tables; a symbol is in the alphabet when
// they share none, and its high nibble (with '/' apart) gives its offset.
__attribute__((target("avx2"))) inline bool decodeBlock32(const unsigned char* in, uint8_t* out) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), _mm256_set1_epi8(0x0F));
  const __m256i lo = _mm256_and_si256(c, _mm256_set1_epi8(0x0F));
  const __m256i loBits = _mm256_shuffle_epi8(
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A),
      lo);
  const __m256i hiBits = _mm256_shuffle_epi8(
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10),
      hi);
  if (!_mm256_testz_si256(loBits, hiBits)) return false;
  const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
  const __m256i shift = _mm256_shuffle_epi8(
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                       0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0),
      _mm256_add_epi8(slash, hi));
  const __m256i values = _mm256_add_epi8(c, shift);
  // a b c d (6 bits each) -> a<<6|b, c<<6|d -> a<<18|b<<12|c<<6|d per 32 bits.
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i bytes = _mm256_shuffle_epi8(words, order);
  const __m256i packed = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  return true;
}

// 24 bytes (28 read) to 32 symbols.
__attribute__((target("avx2"))) inline __m256i encodeBlock24(const uint8_t* in) {
  const __m256i raw = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
  // Each group s0 s1 s2 as the number s0<<16|s1<<8|s2.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,  //
                                         2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m256i v = _mm256_shuffle_epi8(raw, order);
  // Its four 6-bit fields, most significant first, one per byte.
  const __m256i idx = _mm256_or_si256(
      _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 18), _mm256_set1_epi32(0x3F)),
                      _mm256_and_si256(_mm256_srli_epi32(v, 4), _mm256_set1_epi32(0x3F00))),
      _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(v, 10), _mm256_set1_epi32(0x3F0000)),
                      _mm256_and_si256(_mm256_slli_epi32(v, 24), _mm256_set1_epi32(0x3F000000))));
  // Classes: 0 for 26..51, 1..12 for 52..63, 13 for 0..25; each adds its
  // own offset to reach the symbol.
  __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
  cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  return _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, cls));
}

__attribute__((target("avx2"))) size_t decodeGroupsAvx2(const unsigned char* s, size_t n, uint8_t*& o) {
  size_t i = 0;
  // A block only while another follows, so its 8 spare bytes stay inside
  // what the whole input can decode to.
  while (i + 64 <= n && decodeBlock32(s + i, o)) {
    i += 32;
    o += 24;
  }
  return i;
}

__attribute__((target("avx2"))) void encodeGroupsAvx2(const uint8_t* in, size_t groups, char* out) {
  size_t g = 0;
  for (; g + 10 <= groups; g += 8) {  // 28 bytes read of the 30 left at least
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * g), encodeBlock24(in + 3 * g));
  }
  for (; g < groups; ++g) encodeGroup(in + 3 * g, out + 4 * g);
}

__attribute__((target("avx2"))) void encodeGroupsBackwardAvx2(const uint8_t* in, size_t groups, char* out) {
  // Whole blocks cover the first groups; the last ones go one at a time,
  // first, so that no block reads past the groups.
  const size_t blocks = groups >= 10 ? (groups - 2) / 8 : 0;
  for (size_t g = groups; g-- > blocks * 8;) encodeGroup(in + 3 * g, out + 4 * g);
  for (size_t b = blocks; b-- > 0;) {
    const __m256i symbols = encodeBlock24(in + 24 * b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * b), symbols);
  }
}

// 0xFF in each byte of c that a dump would escape or that is not printable
// ASCII. Signed: bytes from 0x80 on count as below 0x20 too.
__attribute__((target("avx2"))) inline __m256i nonPlain(__m256i c) {
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), c), _mm256_cmpeq_epi8(c, _mm256_set1_epi8(0x7F))),
      _mm256_or_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(c, _mm256_set1_epi8('\\'))));
}

// Skips whole 128-byte runs of plain bytes from i on, testing each run once;
// the caller finds the exact byte in the run it stopped at.
__attribute__((target("avx2"))) size_t plainRunAvx2(const char* s, size_t n, size_t i) {
  for (; i + 128 <= n; i += 128) {
    const auto* p = reinterpret_cast<const __m256i*>(s + i);
    const __m256i odd =
        _mm256_or_si256(_mm256_or_si256(nonPlain(_mm256_loadu_si256(p)), nonPlain(_mm256_loadu_si256(p + 1))),
                        _mm256_or_si256(nonPlain(_mm256_loadu_si256(p + 2)), nonPlain(_mm256_loadu_si256(p + 3))));
    if (!_mm256_testz_si256(odd, odd)) break;
  }
  return i;
}

#endif

}  // namespace

size_t decodeGroups(const unsigned char* in, size_t n, uint8_t* out) {
  size_t i = 0;
  uint8_t* o = out;
#if TAVORA_BASE64_X86
  if (haveAvx2()) i = decodeGroupsAvx2(in, n, o);
#endif
  return decodeGroupsScalar(in, n, i, o);
}

void encodeGroups(const uint8_t* in, size_t groups, char* out) {
#if TAVORA_BASE64_X86
  if (haveAvx2()) {
    encodeGroupsAvx2(in, groups, out);
    return;
  }
#endif
  for (size_t g = 0; g < groups; ++g) encodeGroup(in + 3 * g, out + 4 * g);
}

void encodeGroupsBackward(const uint8_t* in, size_t groups, char* out) {
#if TAVORA_BASE64_X86
  if (haveAvx2()) {
    encodeGroupsBackwardAvx2(in, groups, out);
    return;
  }
#endif
  for (size_t g = groups; g-- > 0;) encodeGroup(in + 3 * g, out + 4 * g);
}

size_t firstNonSymbol(const char* s, size_t n, size_t i) {
  while (i < n && kDecode[static_cast<unsigned char>(s[i])] >= 0) ++i;
  return i;
}

size_t firstNonPlain(const char* s, size_t n, size_t i) {
#if TAVORA_BASE64_X86
  if (haveAvx2()) i = plainRunAvx2(s, n, i);
  // SSE2 is always there on this processor family.
  for (; i + 16 <= n; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed: bytes from 0x80 on count as below 0x20 too.
    const __m128i odd = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(c, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(c, _mm_set1_epi8(0x7F))),
        _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('"')), _mm_cmpeq_epi8(c, _mm_set1_epi8('\\'))));
    if (const int mask = _mm_movemask_epi8(odd)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c > 0x7E) return i;
  }
  return n;
}

}  // namespace tavora::base64blocks
