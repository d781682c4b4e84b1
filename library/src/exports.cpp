// The C exports: argument checks, result records and the guard that keeps
// every internal failure inside the library.

#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "export_support.h"
#include "platform/counting_alloc.h"
#include "platform/files.h"
#include "sign_api.h"
#include "test_hooks.h"
#include "velmora_pades_core.h"

using namespace vpc;

namespace {

// 255 instead of zero stays in `anchor_found` on every failure that comes before fill_outcome, so
// 0 remains a value the signing outcome can report.
void zero(VpcSignResult* r) {
  std::memset(r, 0, sizeof *r);
  r->anchor_found = 255;
}
void zero(VpcSignFileResult* r) {
  std::memset(r, 0, sizeof *r);
  r->anchor_found = 255;
}
void zero(VpcDcCmsResult* r) { std::memset(r, 0, sizeof *r); }
void zero(VpcCertList* r) { std::memset(r, 0, sizeof *r); }

// Failure of a body: the record keeps its zeroes but for code and message.
template <class Rec>
int32_t fail(Rec* r, const ExportFailure& f) {
  // The code is set before the text is copied. If the heap refuses the copy, the message is null
  // but the code still stands.
  r->code = f.code;
  r->message = export_text(f.message);
  return f.code;
}

// Runs a body; anything that unwinds out of it becomes code 9 with the
// export's fixed text. The body writes the record only once it succeeded,
// so on the way out the record is zeroed again before the code is set.
template <class Rec, class Body>
int32_t guarded(Rec* r, const char* panic_text, Body&& body) noexcept {
  // Must run before the body: the caller's record may be uninitialised, and the free functions
  // later act on whatever pointers it holds.
  zero(r);
  try {
    // A body reports an expected failure by returning it and success by returning nothing;
    // exceptions are left for the unexpected.
    std::optional<ExportFailure> failure = body();
    if (failure) return fail(r, *failure);
    r->code = 0;
    return 0;
  } catch (...) {
  }
  // Building the message gets its own guard because an exception leaving this noexcept function
  // would terminate the process. Code 9 is returned even if no text could be made.
  try {
    zero(r);
    r->code = 9;
    r->message = export_text(panic_text);
  } catch (...) {
  }
  return 9;
}

// Copies the caller's certificates so that the chain no longer depends on their memory. Call it
// inside a guarded body: a count too large to reserve throws, and the guard turns that into code
// 9.
std::vector<std::vector<uint8_t>> copy_chain(const VpcBytes* chain, uint64_t count) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // An empty entry keeps its place, so positions and count still match the caller's array.
    // Lengths 900, 0, 1200 give three vectors of those sizes.
    if (!chain[i].data || chain[i].len == 0)
      out.emplace_back();
    else
      out.emplace_back(chain[i].data, chain[i].data + chain[i].len);
  }
  return out;
}

// Serves both result records, which share these field names. The URL becomes a heap copy owned by
// the record and is released by the matching free function; call this after the last step that can
// fail, or the copy could be lost.
template <class Rec>
void fill_outcome(Rec* r, const SignOutcome& o) {
  r->level = o.level;
  r->total_ms = o.total_ms;
  r->network_ms = o.network_ms;
  r->local_ms = o.local_ms;
  r->page_count = o.page_count;
  r->anchor_found = o.anchor_found;
  r->tsa_url = o.tsa_url ? export_text(*o.tsa_url) : nullptr;
}

// The file exports share everything after their own argument checks.
std::optional<ExportFailure> sign_file_body(const VpcSignRequest* request, const char* input_path,
                                            const char* output_path, VpcSignFileResult* result,
                                            const RemoteSignerInput* remote) {
  // Dereferenced without a test: both exports call optional_text on these paths first and return
  // code 7 if either is absent.
  std::string in_path = *optional_text(input_path);
  std::string out_path = *optional_text(output_path);
  // Starts a new peak measurement before the input is opened, so the peak covers opening and
  // signing.
  uint64_t mem_start = counting_reset_peak();
  auto input = platform::InputFile::open(in_path);
  // Built by hand so that the message names the path; code 6 is the same one an Io error gets from
  // result_code_of.
  if (!input.ok()) return ExportFailure{6, "reading " + std::string(input_path) + ": " + input.error().detail};
  // Read now, because the input is moved into the signing call below.
  uint64_t input_size = input->size();
  fault_point("sign_file");
  auto outcome = sign_request_to_file(*request, std::move(*input), out_path, remote);
  if (!outcome.ok()) return to_export_failure(outcome.error());
  uint64_t output_size = platform::file_size_or_zero(out_path);
  // Both figures are taken before fill_outcome, whose copy of the URL goes through the same
  // counting allocator.
  uint64_t mem_peak = counting_peak();
  uint64_t mem_end = counting_current();
  fill_outcome(result, *outcome);
  result->input_size = input_size;
  result->output_size = output_size;
  result->mem_start = mem_start;
  result->mem_peak = mem_peak;
  result->mem_end = mem_end;
  return std::nullopt;
}

}  // namespace

extern "C" {

VPC_API int32_t vpc_sign(const VpcSignRequest* request, VpcSignResult* result) {
  // Without a record there is nowhere to put a message, so the return value is the sole report.
  if (!result) return 7;
  return guarded(result, "panic during signing", [&]() -> std::optional<ExportFailure> {
    if (!request) return invalid_argument("null request");
    // Peak measurement starts before signing, and the value returned here becomes `mem_start` on
    // success. Early failures leave the memory fields at zero.
    uint64_t mem_start = counting_reset_peak();
    if (!request->pdf_data || request->pdf_len == 0) return invalid_argument("empty input PDF");
    fault_point("sign");
    auto signed_pdf = sign_request_in_memory(*request);
    if (!signed_pdf.ok()) return to_export_failure(signed_pdf.error());
    uint64_t mem_peak = counting_peak();
    uint64_t mem_end = counting_current();
    fill_outcome(result, signed_pdf->outcome);
    // The length is read before release() gives up the buffer. From then on the record owns it,
    // and vpc_free_sign_result needs this exact length to return it.
    result->pdf_len = signed_pdf->pdf.size();
    result->pdf = signed_pdf->pdf.release();
    result->mem_start = mem_start;
    result->mem_peak = mem_peak;
    result->mem_end = mem_end;
    return std::nullopt;
  });
}

VPC_API int32_t vpc_sign_file(const VpcSignRequest* request, const char* input_path,
                              const char* output_path, VpcSignFileResult* result) {
  if (!result) return 7;
  return guarded(result, "panic during signing", [&]() -> std::optional<ExportFailure> {
    if (!request) return invalid_argument("null request");
    if (!optional_text(input_path)) return invalid_argument("null input_path");
    if (!optional_text(output_path)) return invalid_argument("null output_path");
    // The null pointer selects signing with what the request itself describes, without a remote
    // signer.
    return sign_file_body(request, input_path, output_path, result, nullptr);
  });
}

VPC_API int32_t vpc_sign_remote_file(const VpcSignRequest* request, const VpcBytes* cert_chain,
                                     uint64_t cert_count, VpcSignCallback callback,
                                     void* user_data, const char* input_path,
                                     const char* output_path, VpcSignFileResult* result) {
  if (!result) return 7;
  return guarded(result, "panic during remote signing", [&]() -> std::optional<ExportFailure> {
    if (!request) return invalid_argument("null request");
    if (!optional_text(input_path)) return invalid_argument("null input_path");
    if (!optional_text(output_path)) return invalid_argument("null output_path");
    if (!cert_chain || cert_count == 0) return invalid_argument("cert_chain is required");
    // The callback is the only signer here; calling a null one would crash the caller.
    if (!callback) return invalid_argument("callback is required");
    // Lives on this stack frame and is passed by pointer, which holds because signing finishes
    // before sign_file_body returns. The callback and `user_data` must stay valid for the same
    // time.
    RemoteSignerInput remote;
    remote.chain = copy_chain(cert_chain, cert_count);
    remote.callback = callback;
    remote.user_data = user_data;
    return sign_file_body(request, input_path, output_path, result, &remote);
  });
}

VPC_API int32_t vpc_dc_build_cms(const uint8_t* byterange_hash, uint64_t hash_len,
                                 const VpcBytes* cert_chain, uint64_t cert_count,
                                 uint32_t hash_alg, const char* tsa_url, const char* tsa_user,
                                 const char* tsa_password, uint64_t timeout_secs,
                                 VpcSignCallback callback, void* user_data,
                                 VpcDcCmsResult* result) {
  if (!result) return 7;
  return guarded(result, "panic during DC CMS build", [&]() -> std::optional<ExportFailure> {
    if (!byterange_hash || hash_len == 0) return invalid_argument("byterange_hash is required");
    if (!cert_chain || cert_count == 0) return invalid_argument("cert_chain is required");
    if (!callback) return invalid_argument("callback is required");
    // A view of the caller's buffer, not a copy; the digest must stay unchanged until the call
    // returns.
    std::span<const uint8_t> digest(byterange_hash, hash_len);
    fault_point("dc_build_cms");
    // A null, empty or badly encoded TSA text counts as absent. The chain is copied, while
    // `callback` and `user_data` are passed through as given.
    auto cms = build_detached_cms(digest, copy_chain(cert_chain, cert_count), hash_alg,
                                  optional_text(tsa_url), optional_text(tsa_user),
                                  optional_text(tsa_password), timeout_secs, callback, user_data);
    if (!cms.ok()) return to_export_failure(cms.error());
    result->cms_len = cms->size();
    result->cms = cms->release();
    return std::nullopt;
  });
}

VPC_API int32_t vpc_list_windows_certificates(VpcCertList* list) {
  if (!list) return 7;
  return guarded(list, "panic while listing certificates", [&]() -> std::optional<ExportFailure> {
    fault_point("list_certificates");
    auto found = list_signing_certificates();
    if (!found.ok()) return to_export_failure(found.error());
    // Finding nothing is a success: the record keeps its null `entries` and zero `count`.
    if (found->empty()) return std::nullopt;
    size_t bytes = found->size() * sizeof(VpcCertEntry);
    // Zeroed memory means each text pointer is null until it is set, and release_text skips null
    // ones.
    auto* entries = static_cast<VpcCertEntry*>(counting_alloc_zeroed(bytes, alignof(VpcCertEntry)));
    if (!entries) return ExportFailure{9, "panic while listing certificates"};
    for (size_t i = 0; i < found->size(); ++i) {
      const CertListing& c = (*found)[i];
      entries[i].thumbprint = export_text(c.thumbprint);
      entries[i].subject = export_text(c.subject);
      entries[i].issuer = export_text(c.issuer);
      entries[i].valid_from = export_text(c.valid_from);
      entries[i].valid_to = export_text(c.valid_to);
      entries[i].is_rsa = c.is_rsa ? 1 : 0;
    }
    // The array is attached once all entries are filled. `count` also determines the size handed
    // back on release, so the caller must not change either field.
    list->entries = entries;
    list->count = found->size();
    return std::nullopt;
  });
}

// Frees what the record points to, not the record, which belongs to the caller. Pointers are
// cleared along the way, so calling it twice is harmless, and it also fits failed records, where
// just the message is set.
VPC_API void vpc_free_sign_result(VpcSignResult* result) {
  if (!result) return;
  if (result->pdf && result->pdf_len) counting_dealloc_result(result->pdf, result->pdf_len);
  result->pdf = nullptr;
  result->pdf_len = 0;
  release_text(result->message);
  release_text(result->tsa_url);
}

// There is no document buffer to free here, since the signed PDF went to the output path.
VPC_API void vpc_free_sign_file_result(VpcSignFileResult* result) {
  if (!result) return;
  release_text(result->message);
  release_text(result->tsa_url);
}

VPC_API void vpc_free_dc_cms(VpcDcCmsResult* result) {
  if (!result) return;
  if (result->cms && result->cms_len) {
    counting_dealloc_result(result->cms, result->cms_len);
    result->cms = nullptr;
    result->cms_len = 0;
  }
  release_text(result->message);
}

VPC_API void vpc_free_cert_list(VpcCertList* list) {
  if (!list) return;
  if (list->entries && list->count) {
    // The texts go first, because their pointers are stored in the array that is freed after the
    // loop.
    for (uint64_t i = 0; i < list->count; ++i) {
      VpcCertEntry& e = list->entries[i];
      release_text(e.thumbprint);
      release_text(e.subject);
      release_text(e.issuer);
      release_text(e.valid_from);
      release_text(e.valid_to);
    }
    // Size and alignment must repeat those of the allocation in vpc_list_windows_certificates.
    counting_dealloc(list->entries, list->count * sizeof(VpcCertEntry), alignof(VpcCertEntry));
  }
  list->entries = nullptr;
  list->count = 0;
  release_text(list->message);
}

}  // extern "C"
