#pragma once
// The bodies behind the signing exports, between the C frame (argument
// checks, result records, the guard) and the signing pipeline.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "pdf/bytes.h"
#include "platform/files.h"
#include "platform/owned_buffer.h"
#include "velmora_pades_core.h"
#include "windows_cng/cert_store.h"

namespace vpc {

// What a signing flow reports besides its document.
struct SignOutcome {
  std::optional<std::string> tsa_url;
  uint64_t total_ms = 0;
  uint64_t network_ms = 0;
  uint64_t local_ms = 0;
  uint32_t page_count = 0;
  uint8_t anchor_found = 255;  // 1 found, 0 not found, 255 no search
  uint32_t level = 0;
};

struct MemorySignResult {
  OwnedBuffer pdf;
  SignOutcome outcome;
};

// The caller's chain and callback for the remote flow.
struct RemoteSignerInput {
  std::vector<std::vector<uint8_t>> chain;  // DER, signer first
  VpcSignCallback callback = nullptr;
  void* user_data = nullptr;
};

// vpc_sign after its pdf_data check: options, signing material, pipeline.
Result<MemorySignResult> sign_request_in_memory(const VpcSignRequest& request);

// The document a file flow signs: bytes in memory (a filled form), or the
// library's own copy of the caller's file, mapped, in the temporary file
// that becomes the output. The caller's file is read once, by the copy, and
// never mapped: it may change or shrink underneath.
struct FileInput {
  pdf::ByteSource bytes;
  std::optional<platform::TempFile> copy;  // when set, holds exactly `bytes`
};

// vpc_sign_file and vpc_sign_remote_file after the input file was opened:
// form filling or the copy, options, material (or the remote signer),
// pipeline.
Result<SignOutcome> sign_request_to_file(const VpcSignRequest& request, platform::InputFile input,
                                         const std::string& output_path,
                                         const RemoteSignerInput* remote);

// vpc_dc_build_cms after its argument checks.
Result<OwnedBuffer> build_detached_cms(std::span<const uint8_t> digest,
                                       std::vector<std::vector<uint8_t>> chain, uint32_t hash_alg,
                                       std::optional<std::string> tsa_url,
                                       std::optional<std::string> tsa_user,
                                       std::optional<std::string> tsa_password,
                                       uint64_t timeout_secs, VpcSignCallback callback,
                                       void* user_data);

// One certificate of the user's store, as the listing export hands it out.
using CertListing = windows_cng::StoreEntry;
inline Result<std::vector<CertListing>> list_signing_certificates() {
  return windows_cng::list_store_certificates();
}

}  // namespace vpc
