#pragma once
// Key material the benchmarks sign with.

#include <cstdint>
#include <vector>

namespace bench {

// An RSA 2048 key with a self-signed certificate, as a PKCS#12 container.
std::vector<uint8_t> makeRsaPkcs12(const char* password);

}  // namespace bench
