// Key containers from outside: PEM bundles and PKCS#12 files, through the
// readers and through the opener that picks between them.
#include <cstdint>
#include <string>

#include "cms/material.h"
#include "cms/pem.h"
#include "cms/pkcs12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vpc::ByteView bytes(data, size);
  (void)vpc::cms::parse_pem_blocks(bytes);
  (void)vpc::cms::read_pem_bundle(bytes, "clave");
  (void)vpc::cms::read_pkcs12(bytes, "clave");
  (void)vpc::cms::read_pkcs12_strict(bytes, "clave");
  (void)vpc::cms::open_key_container(bytes, "clave");
  return 0;
}
