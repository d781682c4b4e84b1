/*
 * Adds the long-term parts to an already signed PDF: revocation material in a DSS dictionary, and
 * a document timestamp. Each step has a form that returns the whole document in memory and one
 * that writes to a sink. The timestamp forms share prepare_and_request, which places the field,
 * hashes the byte range and asks for a token, and then differ in how they embed it. Having no
 * material or no token is a normal result, kept apart from errors, so a caller can stay with the
 * document it had.
 */
#include "ltv/lt_steps.h"

#include <openssl/evp.h>

#include <memory>

#include "base/diag.h"
#include "ltv/revocation_cache.h"
#include "pdf/dss_writer.h"
#include "pdf/writer/doc_timestamp.h"

namespace vpc::ltv {
namespace {

const EVP_MD* md_of(HashAlg h) {
  switch (h) {
    case HashAlg::Sha256: return EVP_sha256();
    case HashAlg::Sha384: return EVP_sha384();
    default: return EVP_sha512();
  }
}

struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };

}  // namespace

// Feeds the document's byte range through one digest context, so the covered bytes need not be
// joined into a single buffer first. The context is freed on each early return.
Result<Bytes> hash_prepared_pdf(const pdf::PreparedDocument& doc, HashAlg hash) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md_of(hash), nullptr) != 1) {
    return LibraryError::cms("digest initialisation failed");
  }
  VPC_CHECK(pdf::hash_byte_range(doc, ctx.get()));
  Bytes out(static_cast<size_t>(EVP_MD_size(md_of(hash))));
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) return LibraryError::cms("digest failed");
  out.resize(n);
  return out;
}

// Material that does not cover the signer is dropped as a whole: with data for an issuing
// certificate but none for the signer's own, the result is empty and a notice is written.
// `chains.signer` must not be empty when material was found, as its first certificate names the
// subject.
DssMaterial long_term_material(const SignatureChains& chains, uint32_t timeout_secs) {
  DssMaterial material = revocation_data_cached(chains, timeout_secs);
  if (material.empty() || covers_signer(chains, material)) return material;
  diag_line(signer_uncovered_notice(subject_line(chains.signer.front())));
  return {};
}

Result<StepResult> add_lt_material(pdf::ByteSource signed_document, const SignatureChains& chains,
                                   uint32_t timeout_secs, const std::optional<std::string>& password) {
  const DssMaterial material = long_term_material(chains, timeout_secs);
  // Success without document bytes; no DSS is added.
  if (material.empty()) return StepResult{};
  VPC_TRY(out, pdf::add_dss(std::move(signed_document), store_certificates(chains), material, password));
  return StepResult{std::move(out), true};
}

// Takes material that was gathered beforehand and does not test it for being empty, so the caller
// decides whether a DSS is to be written.
Status write_dss(pdf::ByteSource signed_document, const SignatureChains& chains, const DssMaterial& material,
                 const std::optional<std::string>& password, pdf::OutputSink& out) {
  VPC_TRY(update,
          pdf::write_dss_dictionary(std::move(signed_document), store_certificates(chains), material, password));
  return pdf::save_dss_update(std::move(update), password, out);
}

namespace {

// Steps 1 to 3 of both forms: the field, its digest, a token for it.
struct Timestamped {
  pdf::PreparedDocument prepared;
  std::optional<cms::TimestampToken> token;
};

// The order is fixed: the digest covers the document with the field already in it, and the token
// has to be made for that digest. Errors in preparing or hashing return before any endpoint is
// contacted, while a refused token comes back as an empty optional inside a success.
Result<Timestamped> prepare_and_request(pdf::ByteSource document, std::span<const TsaEndpoint> endpoints,
                                        uint32_t timeout_secs, HashAlg hash,
                                        const std::optional<std::string>& password, bool update_only) {
  VPC_TRY(prepared, pdf::prepare_doc_timestamp(std::move(document), kDocTimestampContentsDigits, password,
                                               update_only));
  VPC_TRY(digest, hash_prepared_pdf(prepared, hash));
  auto token = cms::request_timestamp(endpoints, digest, hash, timeout_secs);
  return Timestamped{std::move(prepared), std::move(token)};
}

}  // namespace

Result<StepResult> add_doc_timestamp(pdf::ByteSource document, std::span<const TsaEndpoint> endpoints,
                                     uint32_t timeout_secs, HashAlg hash, const std::optional<std::string>& password) {
  // Taken before the move, since the length is needed again if no token arrives.
  const size_t given = document.size();
  VPC_TRY(t, prepare_and_request(std::move(document), endpoints, timeout_secs, hash, password, false));
  if (!t.token) {
    // Nothing was granted: what goes back is exactly the document given.
    VPC_TRY(whole, pdf::assemble_document_bytes(std::move(t.prepared)));
    // Cutting back to the old length restores the input because the field was added after the
    // original bytes: 1000 bytes grown to 1400 are cut to 1000 again.
    whole.resize(std::min(whole.size(), given));
    return StepResult{std::move(whole), false};
  }
  VPC_TRY(out, pdf::embed_cms(std::move(t.prepared), std::move(t.token->token)));
  return StepResult{std::move(out), true};
}

Result<bool> add_doc_timestamp_file(pdf::ByteSource document, std::span<const TsaEndpoint> endpoints,
                                    uint32_t timeout_secs, HashAlg hash, const std::optional<std::string>& password,
                                    pdf::OutputSink& out) {
  VPC_TRY(t, prepare_and_request(std::move(document), endpoints, timeout_secs, hash, password, true));
  // Nothing has been sent to `out` at this point, so a false result leaves the sink as it was.
  if (!t.token) return false;
  VPC_CHECK(pdf::embed_cms_file(std::move(t.prepared), std::move(t.token->token), out));
  return true;
}

}  // namespace vpc::ltv
