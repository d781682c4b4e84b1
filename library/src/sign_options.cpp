/*
 * Copies a C request into owned C++ values and settles defaults and out-of-range numbers on the
 * way. The main reader calls the timestamp and biometric readers itself, while form fields are
 * read by a separate call. The flow decides which fields count: the document span is taken in
 * memory only, and the remote flow forces biometrics and ignores the DocMDP value.
 */
#include "sign_options.h"

#include <cctype>

#include "export_support.h"

namespace vpc {
namespace {

// An empty string counts as blank, since the loop finds nothing. The unsigned char matters:
// std::isspace is undefined for negative values, which bytes of UTF-8 text can be.
bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

}  // namespace

// A slot without a URL is left out and later ones move up, so slots 1 and 3 give two endpoints.
std::vector<TsaEndpoint> read_tsa_slots(const VpcTsaSlot (&slots)[3]) {
  std::vector<TsaEndpoint> out;
  for (const VpcTsaSlot& s : slots) {
    auto url = optional_text(s.url);
    if (!url) continue;
    TsaEndpoint e;
    e.url = std::move(*url);
    auto user = optional_text(s.user);
    auto password = optional_text(s.password);
    // Credentials only as a pair.
    if (user && password) {
      e.user = std::move(user);
      e.password = std::move(password);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The prepared form wins when both of its parts are there. With one part missing, the block is
// read as captured data, even if it holds no samples.
BiometricInput read_biometric(const VpcBiometric& b) {
  BiometricInput in;
  if (!b.present) return in;
  auto pub = optional_text(b.public_part);
  auto priv = optional_text(b.private_part);
  if (pub && priv) {
    in.value = BioPrebuilt{std::move(*pub), std::move(*priv)};
    return in;
  }
  BioCaptured c;
  if (b.samples) {
    c.samples.reserve(b.sample_count);
    for (uint64_t i = 0; i < b.sample_count; ++i) {
      const VpcBioSample& s = b.samples[i];
      c.samples.push_back(BioSample{s.time_ms, s.x, s.y, s.pressure});
    }
  }
  c.max_x = b.max_x;
  c.max_y = b.max_y;
  c.hardware = text_or_empty(b.hardware);
  c.software = text_or_empty(b.software);
  if (b.has_gps) c.gps = BioGps{b.gps_v1, b.gps_v2, b.gps_v3, b.gps_v4, b.gps_v5};
  c.iso19794 = b.iso19794 != 0;
  if (b.recipient_cert && b.recipient_cert_len)
    c.recipient_certificate.emplace(b.recipient_cert, b.recipient_cert + b.recipient_cert_len);
  in.value = std::move(c);
  return in;
}

std::vector<std::pair<std::string, std::string>> read_form_fields(const VpcSignRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!r.form_fields) return out;
  for (uint64_t i = 0; i < r.form_field_count; ++i) {
    auto name = optional_text(r.form_fields[i].name);
    if (!name) continue;
    out.emplace_back(std::move(*name), text_or_empty(r.form_fields[i].value));
  }
  return out;
}

Result<SignOptions> read_sign_options(const VpcSignRequest& r, SignFlow flow) {
  SignOptions o;
  if (flow == SignFlow::Memory) o.pdf = std::span<const uint8_t>(r.pdf_data, r.pdf_len);
  o.pdf_password = optional_text(r.pdf_password);
  o.hash = hash_alg_from_c(r.hash_alg);
  o.reason = optional_text(r.reason);
  o.signer_name = optional_text(r.signer_name);
  o.tsa = read_tsa_slots(r.tsa);
  o.timeout_secs = r.timeout_secs == 0 ? 15u
                   : r.timeout_secs > UINT32_MAX ? UINT32_MAX
                                                 : static_cast<uint32_t>(r.timeout_secs);
  // Unknown levels fall back to 0 and are not capped at 3: a request for 7 gives level 0.
  o.level = r.level >= 4 ? 0u : r.level;
  (void)optional_text(r.reserved_text1);
  (void)optional_text(r.reserved_text2);
  o.field_name = kept_text(r.field_name);

  auto widget = pdf::read_widget(r.widget);
  if (!widget.ok()) return widget.takeError();
  if (widget->has_value()) o.widget.emplace(std::move(widget->value()));
  if (o.widget) {
    auto anchor = optional_text(r.anchor_text);
    if (anchor && !blank(*anchor)) o.anchor = AnchorSpec{std::move(*anchor), r.anchor_gap_x, r.anchor_gap_y, r.anchor_above != 0};
  }

  o.biometric = read_biometric(r.biometric);
  o.require_biometric = flow == SignFlow::RemoteFile || r.require_biometric != 0;
  // Values outside 1 to 3 leave the option unset and raise no error.
  if (flow != SignFlow::RemoteFile && r.docmdp_p >= 1 && r.docmdp_p <= 3) o.docmdp = static_cast<uint8_t>(r.docmdp_p);


  return o;
}

}  // namespace vpc
