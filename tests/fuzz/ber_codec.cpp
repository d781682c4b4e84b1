// The library's BER/DER layer on any bytes: the element reader, the walk
// over children, the nesting check and the re-encoders.
#include <cstdint>

#include "cms/ber.h"

namespace {

void walk(vpc::ByteView bytes, int depth) {
  if (depth > vpc::ber::kMaxNesting) return;
  auto children = vpc::ber::child_tlvs(bytes);
  if (!children) return;
  for (const vpc::ber::Tlv& t : *children) {
    (void)vpc::ber::element_bytes(t);
    (void)vpc::ber::reencode_tlv(t);
    if (t.constructed) walk(t.content, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vpc::ByteView bytes(data, size);
  (void)vpc::ber::read_header(bytes);
  if (auto t = vpc::ber::read_tlv(bytes)) (void)vpc::ber::child_tlvs(*t);
  (void)vpc::ber::skip_tlv(bytes, 0);
  if (vpc::ber::check_nesting(bytes)) walk(bytes, 0);
  (void)vpc::ber::ber_to_der(bytes);
  (void)vpc::ber::normalize_pfx(bytes);
  (void)vpc::ber::truncate_private_key_info(bytes);
  return 0;
}
