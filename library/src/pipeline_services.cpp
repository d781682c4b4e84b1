/*
 * Forwards each step to the module that does the work, so that callers depend on these signatures
 * and not on those of the modules behind them. For long-term data, the result of signature_chains
 * feeds gather_revocation, and write_dss takes both results; add_lt_material needs only the chains
 * and returns a whole document. No state is kept here between calls.
 */
#include "pipeline_services.h"

#include "ltv/lt_steps.h"

#include "biometric/biometric_attributes.h"
#include "secrets/default_material.h"

namespace vpc::services {

cms::TsaSettings signature_timestamp_settings(const std::vector<TsaEndpoint>& endpoints, uint32_t timeout_secs) {
  return cms::tsa_settings(endpoints, timeout_secs);
}

ltv::SignatureChains signature_chains(std::span<const Bytes> signer_chain, ByteView signature_cms) {
  return ltv::signature_chains(signer_chain, signature_cms);
}

DssMaterial gather_revocation(const ltv::SignatureChains& chains, uint32_t timeout_secs) {
  return ltv::long_term_material(chains, timeout_secs);
}

Status write_dss(pdf::ByteSource signed_doc, const ltv::SignatureChains& chains, const DssMaterial& material,
                 const std::optional<std::string>& password, pdf::OutputSink& out) {
  return ltv::write_dss(std::move(signed_doc), chains, material, password, out);
}

Result<Step> add_lt_material(pdf::ByteSource signed_doc, const ltv::SignatureChains& chains, uint32_t timeout_secs,
                             const std::optional<std::string>& password) {
  // The source is moved on, so signed_doc must not be read after this line. The ltv result is
  // repacked as a Step, which keeps the ltv type out of the callers' sight.
  VPC_TRY(r, ltv::add_lt_material(std::move(signed_doc), chains, timeout_secs, password));
  return Step{std::move(r.document), r.added};
}

Result<Step> add_doc_timestamp(pdf::ByteSource doc, const std::vector<TsaEndpoint>& tsa, uint32_t timeout_secs,
                               HashAlg hash, const std::optional<std::string>& password) {
  VPC_TRY(r, ltv::add_doc_timestamp(std::move(doc), tsa, timeout_secs, hash, password));
  return Step{std::move(r.document), r.added};
}

// Returns the flag alone, because the document goes to `out` and leaves no bytes to put in a Step.
Result<bool> add_doc_timestamp_file(pdf::ByteSource doc, const std::vector<TsaEndpoint>& tsa, uint32_t timeout_secs,
                                    HashAlg hash, const std::optional<std::string>& password, pdf::OutputSink& out) {
  return ltv::add_doc_timestamp_file(std::move(doc), tsa, timeout_secs, hash, password, out);
}

Result<std::pair<Bytes, std::string>> default_signing_container() {
  // The container comes first: if it can't be had, its error is returned and the password is not
  // asked for.
  VPC_TRY(container, embedded_default_container());
  VPC_TRY(password, embedded_container_password());
  return std::pair<Bytes, std::string>(std::move(container), std::move(password));
}

Result<std::vector<cms::CustomAttribute>> biometric_attributes(const BiometricInput& input,
                                                               std::span<const uint8_t> input_pdf) {
  return make_biometric_attributes(input, input_pdf);
}

}  // namespace vpc::services
