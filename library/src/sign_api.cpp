/*
 * Turns a signing request into calls on the pipeline, for a document in memory or in a file, and
 * builds a CMS for a bare digest without the pipeline. Both request flows read the options before
 * they obtain a signer. The file flow first settles which bytes are signed: a filled form held in
 * memory, or the library's own copy of the input. Expected failures come back as a Result, while a
 * failed allocation of the CMS output buffer is thrown as std::bad_alloc.
 */
#include "sign_api.h"

#include <cstring>

#include "cms/cms.h"
#include "cms/hash.h"
#include "export_support.h"
#include "pdf/form/form_filler.h"
#include "pipeline_services.h"
#include "sign_options.h"
#include "sign_pipeline.h"

namespace vpc {

Result<MemorySignResult> sign_request_in_memory(const VpcSignRequest& request) {
  VPC_TRY(options, read_sign_options(request, SignFlow::Memory));
  VPC_TRY(signer, obtain_memory_signer(request));
  return sign_pdf_bytes(std::move(options), std::move(signer));
}

Result<SignOutcome> sign_request_to_file(const VpcSignRequest& request, platform::InputFile file,
                                         const std::string& output_path, const RemoteSignerInput* remote) {
  // The form is filled first: the signature covers the filled document.
  std::vector<pdf::RequestedField> fields;
  for (auto& [name, value] : read_form_fields(request)) fields.push_back(pdf::RequestedField{name, {value}});
  FileInput input;
  if (!fields.empty()) {
    VPC_TRY(bytes, file.read_all());
    VPC_TRY(filled, pdf::fill_form_fields(bytes, fields, optional_text(request.pdf_password)));
    // The unfilled bytes are released here, so that they do not sit in memory beside the filled
    // document while it is signed.
    bytes = CountedBytes();
    input.bytes = pdf::ByteSource::own(std::move(filled));
  } else {
    VPC_TRY(copied, copy_input_beside(file, output_path));
    input = std::move(copied);
  }
  VPC_TRY(options, read_sign_options(request, remote ? SignFlow::RemoteFile : SignFlow::File));
  // The remote signer brings its own chain and callback, so this branch does not hand the request
  // on for key material.
  if (remote) return sign_pdf_file_remote(std::move(options), *remote, std::move(input), output_path);
  return sign_pdf_file(std::move(options), request, std::move(input), output_path);
}

Result<OwnedBuffer> build_detached_cms(std::span<const uint8_t> digest, std::vector<std::vector<uint8_t>> chain,
                                       uint32_t hash_alg, std::optional<std::string> tsa_url,
                                       std::optional<std::string> tsa_user, std::optional<std::string> tsa_password,
                                       uint64_t timeout_secs, VpcSignCallback callback, void* user_data) {
  HashAlg hash = hash_alg_from_c(hash_alg);
  // A digest of another length would be signed under the wrong algorithm
  // name, and no validator would ever accept the result.
  if (digest.size() != digest_length(hash))
    return LibraryError::invalidArgument("byterange_hash has " + std::to_string(digest.size()) +
                                         " bytes, but the hash algorithm needs " +
                                         std::to_string(digest_length(hash)));
  // Zero selects 15 seconds. Larger values are capped, because a plain cast would wrap: 4294967296
  // would become 0.
  uint32_t timeout = timeout_secs == 0 ? 15u : timeout_secs > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(timeout_secs);
  std::vector<TsaEndpoint> endpoints;
  if (tsa_url) {
    TsaEndpoint e;
    e.url = std::move(*tsa_url);
    // With only one of user and password given, the endpoint is used without credentials.
    if (tsa_user && tsa_password) {
      e.user = std::move(tsa_user);
      e.password = std::move(tsa_password);
    }
    endpoints.push_back(std::move(e));
  }
  std::optional<cms::TsaSettings> tsa;
  if (!endpoints.empty()) tsa = services::signature_timestamp_settings(endpoints, timeout);
  VPC_TRY(cms, cms::build_dc_cms(digest, std::move(chain), hash, tsa ? &*tsa : nullptr, callback, user_data));
  OwnedBuffer out = OwnedBuffer::allocate(cms.der.size());
  if (!out.data()) throw std::bad_alloc();
  std::memcpy(out.data(), cms.der.data(), cms.der.size());
  return out;
}


}  // namespace vpc
