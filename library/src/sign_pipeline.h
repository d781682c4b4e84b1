#pragma once
// The signing pipeline: preparation of the field and placeholders, the
// ByteRange digest, the CMS, the embedding and the level rule, in memory
// and to files.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "cms/cms.h"
#include "cms/signer.h"
#include "pdf/bytes.h"
#include "pdf/writer/incremental_save.h"
#include "platform/owned_buffer.h"
#include "sign_api.h"
#include "sign_options.h"

namespace vpc {

enum : uint8_t { kAnchorNotFound = 0, kAnchorFound = 1, kAnchorNoSearch = 255 };

// What the preparation step receives besides the signer and the input.
struct PrepareParams {
  std::optional<AnchorSpec> anchor;
  std::vector<TsaEndpoint> tsa;
  std::optional<std::string> reason;
  std::optional<std::string> signer_name;
  std::optional<std::string> field_name;
  uint32_t timeout_secs = 15;
  BiometricInput biometric;
  std::optional<std::string> pdf_password;
  bool require_biometric = false;
  HashAlg hash = HashAlg::Sha256;
  uint32_t level = 0;
  std::optional<uint8_t> docmdp;
};

PrepareParams make_prepare_params(const SignOptions& o);

struct PreparedSignature {
  pdf::PreparedDocument doc;
  Bytes digest;
  std::vector<cms::CustomAttribute> attributes;
  std::vector<TsaEndpoint> tsa;
  uint8_t anchor = kAnchorNoSearch;
};

struct SignedPreparation {
  pdf::PreparedDocument doc;
  cms::SignedCms cms;
  uint8_t anchor = kAnchorNoSearch;
};

// /Contents placeholder size in hexadecimal digits.
uint64_t contents_placeholder_size(const std::vector<Bytes>& chain, const BiometricInput& bio, bool with_tsa);

Result<PreparedSignature> prepare_signature(cms::CmsSigner& signer, pdf::ByteSource input,
                                            const PrepareParams& params, std::optional<pdf::WidgetSpec> widget,
                                            bool update_only);
Result<SignedPreparation> prepare_and_sign(cms::CmsSigner& signer, pdf::ByteSource input,
                                           const PrepareParams& params, std::optional<pdf::WidgetSpec> widget,
                                           bool update_only);

// The digest over the prepared document's byte range.
Result<Bytes> hash_prepared_pdf(const pdf::PreparedDocument& doc, HashAlg hash);

SignOutcome make_sign_outcome(uint32_t level, std::optional<std::string> tsa_url, uint8_t anchor,
                              uint32_t page_count, std::chrono::steady_clock::time_point start);

// Copies the caller's file into a temporary file beside the output (in the
// kernel where it can) and maps the copy.
Result<FileInput> copy_input_beside(platform::InputFile& file, const std::string& output_path);

// The three flows.
Result<MemorySignResult> sign_pdf_bytes(SignOptions options, std::unique_ptr<cms::CmsSigner> signer);
Result<SignOutcome> sign_pdf_file(SignOptions options, const VpcSignRequest& request, FileInput input,
                                  const std::string& output_path);
Result<SignOutcome> sign_pdf_file_remote(SignOptions options, const RemoteSignerInput& remote,
                                         FileInput input, const std::string& output_path);

// Signing material: for vpc_sign (store, container or default, wrapped as
// a chain signer) and for vpc_sign_file (container or default, the key
// signer itself).
Result<std::unique_ptr<cms::CmsSigner>> obtain_memory_signer(const VpcSignRequest& request);
Result<std::unique_ptr<cms::CmsSigner>> load_signing_material(const VpcSignRequest& request);

}  // namespace vpc
