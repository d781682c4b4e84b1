#pragma once
// A signing request in owned form, defaults applied. Built by the exports
// from VpcSignRequest before any work starts; the request is not read again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/library_error.h"
#include "biometric/biometric_input.h"
#include "cms/hash.h"
#include "cms/tsa.h"
#include "pdf/writer/appearance_image.h"
#include "velmora_pades_core.h"

namespace vpc {

// Which export reads the request: each reads its own fields.
enum class SignFlow { Memory, File, RemoteFile };

struct AnchorSpec {
  std::string text;
  float gap_x = 0;
  float gap_y = 0;
  bool above = false;
};

struct SignOptions {
  // In-memory flow only: the caller's bytes, which outlive the call; never
  // copied, so that a large document is held once.
  std::span<const uint8_t> pdf;
  std::vector<TsaEndpoint> tsa;
  std::optional<std::string> reason;
  std::optional<std::string> signer_name;
  std::optional<std::string> field_name;  // an empty name stays
  std::optional<std::string> pdf_password;
  std::optional<pdf::WidgetSpec> widget;
  std::optional<AnchorSpec> anchor;  // only with a widget and a non-blank text
  BiometricInput biometric;
  uint32_t timeout_secs = 15;
  bool require_biometric = false;
  HashAlg hash = HashAlg::Sha256;
  uint32_t level = 0;                     // 0 B-B .. 3 B-LTA
  std::optional<uint8_t> docmdp;          // P 1..3
};

// Reads the request as `flow` does. Image errors and features this build
// lacks are InvalidArgument failures (code 7).
Result<SignOptions> read_sign_options(const VpcSignRequest& request, SignFlow flow);

// The form values of the request (file flows), elements without a name
// skipped.
std::vector<std::pair<std::string, std::string>> read_form_fields(const VpcSignRequest& request);

// The timestamp endpoints of the request's slots, in slot order.
std::vector<TsaEndpoint> read_tsa_slots(const VpcTsaSlot (&slots)[3]);

// The request's biometric block: none, the prepared form or the captured form.
BiometricInput read_biometric(const VpcBiometric& b);

}  // namespace vpc
