#pragma once
// What the caller hands over for the handwritten signature's data: nothing,
// two ready-made texts, or raw pen samples to be turned into them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vpc {

struct BioSample {
  std::int64_t time_ms = 0;  // milliseconds since 1970-01-01T00:00:00 UTC
  std::int32_t x = 0;
  std::int32_t y = 0;
  float pressure = 0.0f;  // 0.0 to 1.0
};

struct BioGps {
  double gps_v1 = 0.0;
  double gps_v2 = 0.0;
  double gps_v3 = 0.0;
  float gps_v4 = 0.0f;
  std::int64_t gps_v5 = 0;
};

// The prepared form: both texts are used as they are.
struct BioPrebuilt {
  std::string public_part;
  std::string private_part;
};

// The captured form.
struct BioCaptured {
  std::vector<BioSample> samples;
  std::int32_t max_x = 0;
  std::int32_t max_y = 0;
  std::string hardware;
  std::string software;
  std::optional<BioGps> gps;
  bool iso19794 = false;
  // DER X.509; absent means the default envelope recipient.
  std::optional<std::vector<std::uint8_t>> recipient_certificate;
};

struct BiometricInput {
  std::variant<std::monostate, BioPrebuilt, BioCaptured> value;

  bool present() const { return !std::holds_alternative<std::monostate>(value); }
  const BioPrebuilt* prebuilt() const { return std::get_if<BioPrebuilt>(&value); }
  const BioCaptured* captured() const { return std::get_if<BioCaptured>(&value); }
};

struct BiometricParts {
  std::string public_part;
  std::string private_part;
};

}  // namespace vpc
