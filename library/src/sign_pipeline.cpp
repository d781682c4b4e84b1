/*
 * Carries a signature from options and signer to a finished document, in memory or in a file.
 * Preparation lays out the field with a fixed-size placeholder and hashes the byte range; the CMS
 * is built over that digest and written into the placeholder. Revocation data and a document
 * timestamp then follow if the requested level asks for them and the signature timestamp was
 * obtained. A long-term step that adds nothing lowers the reported level instead of failing. The
 * flows differ in where the signer comes from and where the bytes are kept, and each resets the
 * network clock before it takes its start time.
 */
#include "sign_pipeline.h"

#include <openssl/evp.h>

#include <cstring>

#include "base/diag.h"
#include "base/network_clock.h"
#include "cms/material.h"
#include "export_support.h"
#include "pades/placeholders.h"
#include "pdf/anchor.h"
#include "pdf/writer/signature_field.h"
#include "pipeline_services.h"
#include "platform/files.h"
#include "windows_cng/cert_store.h"

namespace vpc {
namespace {

constexpr const char* kDefaultReason = "Signed with VelmoraPadesCore";

// Any value other than SHA-256 and SHA-384 selects SHA-512.
const EVP_MD* digest_of(HashAlg h) {
  switch (h) {
    case HashAlg::Sha256: return EVP_sha256();
    case HashAlg::Sha384: return EVP_sha384();
    default: return EVP_sha512();
  }
}

// A temporary file as the writer's output.
class TempFileSink final : public pdf::OutputSink {
 public:
  // Keeps a reference only, so the temporary file must outlive the sink and must not be moved
  // while the sink is in use.
  explicit TempFileSink(platform::TempFile& f) : f_(f) {}
  Status write(std::span<const uint8_t> bytes) override { return f_.write(bytes); }

 private:
  platform::TempFile& f_;
};

// The writer counts from zero: P 1, 2 and 3 become 0, 1 and 2, and an unset value becomes the
// writer's own marker for no DocMDP.
uint8_t docmdp_for_writer(const std::optional<uint8_t>& p) {
  return p ? static_cast<uint8_t>(*p - 1) : pdf::kNoDocMdp;
}

}  // namespace

// Copies rather than moves, because the level steps still read the endpoints, timeout, hash and
// password from the options afterwards. The widget is left out; callers move it separately.
PrepareParams make_prepare_params(const SignOptions& o) {
  PrepareParams p;
  p.anchor = o.anchor;
  p.tsa = o.tsa;
  p.reason = o.reason;
  p.signer_name = o.signer_name;
  p.field_name = o.field_name;
  p.timeout_secs = o.timeout_secs;
  p.biometric = o.biometric;
  p.pdf_password = o.pdf_password;
  p.require_biometric = o.require_biometric;
  p.hash = o.hash;
  p.level = o.level;
  p.docmdp = o.docmdp;
  return p;
}

// Sums bytes first and doubles them, since each byte takes two hexadecimal digits. The timestamp
// allowance is added after the doubling, so it is already in digits and gives room for 16384
// bytes. Example: certificates of 1500 and 1000 bytes plus 8192 make 10692 bytes, or 21384 digits;
// with a timestamp the result is 54152. A captured signature of 100 samples adds 4800 + 8192
// bytes, which is 25984 digits more.
uint64_t contents_placeholder_size(const std::vector<Bytes>& chain, const BiometricInput& bio, bool with_tsa) {
  uint64_t sum = 0;
  for (const Bytes& c : chain) sum += c.size();
  sum += 8192;
  if (const BioPrebuilt* p = bio.prebuilt()) sum += p->public_part.size() + p->private_part.size() + 2048;
  if (const BioCaptured* c = bio.captured()) sum += 48 * static_cast<uint64_t>(c->samples.size()) + 8192;
  sum *= 2;
  if (with_tsa) sum += 32768;
  return sum;
}

Result<Bytes> hash_prepared_pdf(const pdf::PreparedDocument& doc, HashAlg hash) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, digest_of(hash), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so one branch serves both a failed allocation and a failed
    // init.
    EVP_MD_CTX_free(ctx);
    return LibraryError::pdf("digest init failed");
  }
  auto fed = pdf::hash_byte_range(doc, ctx);
  if (!fed.ok()) {
    EVP_MD_CTX_free(ctx);
    return fed.takeError();
  }
  // The buffer has room for the largest digest and is cut to the real length afterwards, for
  // example 32 bytes for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  int ok = EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  if (ok != 1) return LibraryError::pdf("digest final failed");
  out.resize(len);
  return out;
}

// Does everything that must be fixed before the CMS exists: the visible text, the widget, the
// placeholder and the digest. The order matters, because the digest covers the finished field; a
// change to the widget or its lines after the field is written would have no effect on the
// document.
Result<PreparedSignature> prepare_signature(cms::CmsSigner& signer, pdf::ByteSource input,
                                            const PrepareParams& params, std::optional<pdf::WidgetSpec> widget,
                                            bool update_only) {
  // a. Nothing comes before the biometric requirement.
  if (params.require_biometric && !params.biometric.present())
    return LibraryError::signature("biometric data is required: cannot sign without a captured signature");

  // b. The placeholder is sized once; a CMS that does not fit fails.
  uint64_t contents_size = contents_placeholder_size(signer.certificates(), params.biometric, !params.tsa.empty());

  // c.
  std::string reason = params.reason ? *params.reason : std::string(kDefaultReason);

  // d. One certificate description and one time for every line.
  if (widget && !widget->lines.empty()) {
    // Both time texts are taken once, before the loop, so that lines which show the time cannot
    // differ by a second.
    const CertificateTextInfo info = signer.describe();
    std::string utc = pades::utc_timestamp_text();
    std::string local = pades::local_timestamp_text();
    for (auto& line : widget->lines) line.text = pades::expand_placeholders(line.text, info, utc, local);
  }

  // e. The anchor search never fails the signature.
  uint8_t anchor = kAnchorNoSearch;
  if (widget && params.anchor) {
    pdf::AnchorSpec spec;
    spec.text = params.anchor->text;
    spec.gap_x = params.anchor->gap_x;
    spec.gap_y = params.anchor->gap_y;
    spec.anchor_above = params.anchor->above ? 1 : 0;
    // Works on the widget itself, so it has to run before the widget is moved into the field
    // request below.
    anchor = static_cast<uint8_t>(pdf::apply_text_anchor(input.bytes(), spec, &*widget));
  }

  // f. and i. below read the input as this step received it, whatever the
  // loader makes of it.
  pdf::ByteSource received = input;

  // g.
  pdf::SignatureFieldRequest field;
  // The source is moved away here, which is why the second handle was taken just above.
  field.input = std::move(input);
  field.reason = std::move(reason);
  field.signer_name = params.signer_name;
  field.widget = std::move(widget);
  field.field_name = params.field_name;
  field.contents_size = contents_size;
  field.password = params.pdf_password;
  field.update_only = update_only;
  field.docmdp = docmdp_for_writer(params.docmdp);
  VPC_TRY(doc, pdf::prepare_signature_field(std::move(field)));
  // h.
  VPC_TRY(digest, hash_prepared_pdf(doc, params.hash));

  // i.
  VPC_TRY(attributes, services::biometric_attributes(params.biometric, received.bytes()));
  // Lets go of the input as soon as the biometric attributes are built, as nothing below reads it.
  received = pdf::ByteSource();

  PreparedSignature out;
  out.doc = std::move(doc);
  out.digest = std::move(digest);
  out.attributes = std::move(attributes);
  out.tsa = params.tsa;
  out.anchor = anchor;
  return out;
}

// Joins preparation and CMS. The timestamp settings stay in a local optional because the CMS
// builder receives a pointer to them; without endpoints that pointer is null. The document is
// moved out only after the digest and attributes have been used.
Result<SignedPreparation> prepare_and_sign(cms::CmsSigner& signer, pdf::ByteSource input,
                                           const PrepareParams& params, std::optional<pdf::WidgetSpec> widget,
                                           bool update_only) {
  VPC_TRY(prepared, prepare_signature(signer, std::move(input), params, std::move(widget), update_only));
  std::optional<cms::TsaSettings> tsa;
  if (!prepared.tsa.empty()) tsa = services::signature_timestamp_settings(prepared.tsa, params.timeout_secs);
  VPC_TRY(cms, cms::build_cms_signature(signer, prepared.digest, params.hash, tsa ? &*tsa : nullptr,
                                         prepared.attributes));
  SignedPreparation out{std::move(prepared.doc), std::move(cms), prepared.anchor};
  return out;
}

// Must run last in a flow, as it reads both clocks at the moment of the call. With 900 ms in total
// and 650 ms on the network, 250 ms are local; if the network figure is the larger one, local time
// is 0 and does not wrap round.
SignOutcome make_sign_outcome(uint32_t level, std::optional<std::string> tsa_url, uint8_t anchor,
                              uint32_t page_count, std::chrono::steady_clock::time_point start) {
  SignOutcome o;
  o.level = level;
  o.tsa_url = std::move(tsa_url);
  o.anchor_found = anchor;
  o.page_count = page_count;
  o.total_ms = elapsed_ms(start);
  o.network_ms = network_time_ms();
  o.local_ms = o.total_ms > o.network_ms ? o.total_ms - o.network_ms : 0;
  return o;
}

namespace {

OwnedBuffer to_owned(std::span<const uint8_t> bytes) {
  OwnedBuffer b = OwnedBuffer::allocate(bytes.size());
  if (b.data() && !bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

// The CMS into /Contents, then the level rule over the bytes in memory.
Result<std::pair<OwnedBuffer, uint32_t>> embed_and_upgrade(SignedPreparation& sp, const SignOptions& o,
                                                           const std::vector<Bytes>& chain) {
  VPC_CHECK(pdf::write_contents_hex(sp.doc, sp.cms.der));
  // Assembled straight into the block the result record hands out.
  OwnedBuffer file = OwnedBuffer::allocate(sp.doc.total_length());
  if (!file.data()) throw std::bad_alloc();
  VPC_CHECK(sp.doc.copy_file_to(file.span()));
  // The prepared document is given up once its bytes are in the block. Whatever the caller needs
  // from it, such as the page count, has to be read before this function is called.
  sp.doc = pdf::PreparedDocument();

  bool T = sp.cms.timestamp_obtained;
  // Without a signature timestamp the result is level 0, even if level 3 was requested. With one
  // it is at least 1, even if 0 was requested.
  if (!T || o.level < 2) return std::pair<OwnedBuffer, uint32_t>(std::move(file), T ? 1u : 0u);

  // The long-term steps build whole documents of their own; the store step
  // reads the signed document where it lies.
  const auto chains = services::signature_chains(chain, sp.cms.der);
  VPC_TRY(lt, services::add_lt_material(pdf::ByteSource::view(file.view()), chains, o.timeout_secs, o.pdf_password));
  if (!lt.added) return std::pair<OwnedBuffer, uint32_t>(std::move(file), 1u);
  // The store step read the document through a view of this block, so the block can go only after
  // that step has returned.
  file.reset();
  if (o.level == 2 || o.tsa.empty()) return std::pair<OwnedBuffer, uint32_t>(to_owned(lt.document), 2u);

  VPC_TRY(lta, services::add_doc_timestamp(pdf::ByteSource::own(std::move(lt.document)), o.tsa, o.timeout_secs,
                                           o.hash, o.pdf_password));
  // Level 3 is reported only if the document timestamp was really added; otherwise the returned
  // document counts as level 2.
  return std::pair<OwnedBuffer, uint32_t>(to_owned(lta.document), lta.added ? 3u : 2u);
}

// Writes the signed document beside the output and moves it into place,
// passing through the temporary files while long-term data is added. Every
// file is created afresh under a random name; whatever fails, the
// temporary files go and an existing output stays as it was.
Result<uint32_t> write_signed_file(SignedPreparation& sp, const SignOptions& o, const std::vector<Bytes>& chain,
                                   const std::string& output_path, FileInput& input) {
  platform::PathParts parts = platform::split_output_path(output_path);
  const std::string stem1 = "." + parts.name + ".pades.tmp1.";
  const std::string stem2 = "." + parts.name + ".pades.tmp2.";
  bool T = sp.cms.timestamp_obtained;

  // The copy of the input already holds the base bytes, unless the loader
  // had to repair the document, whose base is then bytes of its own.
  const auto base = sp.doc.base_bytes();
  const auto copied = input.bytes.bytes();
  // Compares addresses and lengths, not contents: the base must be the very mapping of the copy.
  // For a filled form there is no copy, so a fresh file is made.
  const bool base_in_copy = input.copy && base.data() == copied.data() && base.size() == copied.size();
  std::optional<platform::TempFile> made;
  if (base_in_copy) {
    made.emplace(std::move(*input.copy));
  } else {
    input.copy.reset();
    VPC_TRY(fresh, platform::TempFile::create(parts.folder, stem1));
    made.emplace(std::move(fresh));
  }
  platform::TempFile& first = *made;
  // Read before the CMS goes into the file: the timestamp's chain is in it.
  ltv::SignatureChains chains;
  // The CMS bytes are moved into the writer just below, so a later call would find them gone.
  if (T && o.level >= 2) chains = services::signature_chains(chain, sp.cms.der);
  {
    TempFileSink sink(first);
    // With the base already in the file, only the update is written after it; a fresh file needs
    // the whole document.
    if (base_in_copy)
      VPC_CHECK(pdf::embed_cms_update(std::move(sp.doc), std::move(sp.cms.der), sink));
    else
      VPC_CHECK(pdf::embed_cms_file(std::move(sp.doc), std::move(sp.cms.der), sink));
    VPC_CHECK(first.flush());
  }
  if (!T || o.level < 2) {
    VPC_CHECK(first.commit_to(output_path));
    return T ? 1u : 0u;
  }

  DssMaterial material = services::gather_revocation(chains, o.timeout_secs);
  // With no revocation data to store, the file signed so far becomes the output, and the level
  // stays at 1.
  if (material.empty()) {
    VPC_CHECK(first.commit_to(output_path));
    return 1u;
  }
  VPC_TRY(signed_bytes, first.read_back());
  VPC_TRY(second, platform::TempFile::create(parts.folder, stem2));
  {
    TempFileSink sink(second);
    VPC_CHECK(services::write_dss(pdf::ByteSource::own(std::move(signed_bytes)), chains, material, o.pdf_password,
                                  sink));
    VPC_CHECK(second.flush());
  }
  // The first file may go only now, when the second holds the signed document together with its
  // long-term data and has been flushed.
  first.discard();
  if (o.level == 2 || o.tsa.empty()) {
    VPC_CHECK(second.commit_to(output_path));
    return 2u;
  }

  VPC_TRY(lt_bytes, second.read_back());
  VPC_TRY(final_file, platform::TempFile::create(parts.folder, stem1));
  bool added = false;
  {
    TempFileSink sink(final_file);
    // An error here ends the call and leaves the output untouched, whereas a false result means no
    // timestamp was added and leads to the fallback below.
    VPC_TRY(wrote, services::add_doc_timestamp_file(pdf::ByteSource::own(std::move(lt_bytes)), o.tsa, o.timeout_secs,
                                                    o.hash, o.pdf_password, sink));
    added = wrote;
  }
  if (added) {
    VPC_CHECK(final_file.flush());
    VPC_CHECK(final_file.commit_to(output_path));
    return 3u;
  }
  // The second file was kept until now for this case: it is a complete level 2 document and
  // becomes the output.
  final_file.discard();
  VPC_CHECK(second.commit_to(output_path));
  return 2u;
}

// Shared end of both file flows. The input is passed on as a copy of its source, because the
// writing step still has to compare the base with the mapped input and may take over its temporary
// file.
Result<SignOutcome> sign_to_file(SignOptions& o, cms::CmsSigner& signer, FileInput input,
                                 const std::string& output_path, std::chrono::steady_clock::time_point start) {
  PrepareParams params = make_prepare_params(o);
  auto widget = std::move(o.widget);
  VPC_TRY(sp, prepare_and_sign(signer, input.bytes, params, std::move(widget), true));
  // These three values are read first, since the writing step moves the document and the CMS out
  // of the preparation.
  uint32_t pages = sp.doc.page_count;
  auto tsa_url = sp.cms.tsa_url;
  uint8_t anchor = sp.anchor;
  VPC_TRY(level, write_signed_file(sp, o, signer.certificates(), output_path, input));
  return make_sign_outcome(level, std::move(tsa_url), anchor, pages, start);
}

}  // namespace

// The document is used through a view of the caller's memory, which must stay valid and unchanged
// until this returns. Page count, timestamp URL and anchor result are taken before embedding,
// which empties the prepared document.
Result<MemorySignResult> sign_pdf_bytes(SignOptions o, std::unique_ptr<cms::CmsSigner> signer) {
  reset_network_clock();
  auto start = std::chrono::steady_clock::now();
  PrepareParams params = make_prepare_params(o);
  auto widget = std::move(o.widget);
  // The split form: the caller's bytes are hashed in place and copied once,
  // into the block the result hands out.
  VPC_TRY(sp, prepare_and_sign(*signer, pdf::ByteSource::view(o.pdf), params, std::move(widget), true));
  uint32_t pages = sp.doc.page_count;
  auto tsa_url = sp.cms.tsa_url;
  uint8_t anchor = sp.anchor;
  VPC_TRY(embedded, embed_and_upgrade(sp, o, signer->certificates()));
  MemorySignResult out;
  out.pdf = std::move(embedded.first);
  out.outcome = make_sign_outcome(embedded.second, std::move(tsa_url), anchor, pages, start);
  return out;
}

// The copy lies in the output's folder because it can itself become the output. A name part of
// "a.pdf" gives a file name starting with ".a.pdf.pades.tmp1.".
Result<FileInput> copy_input_beside(platform::InputFile& file, const std::string& output_path) {
  platform::PathParts parts = platform::split_output_path(output_path);
  VPC_TRY(copy, platform::TempFile::create(parts.folder, "." + parts.name + ".pades.tmp1."));
  VPC_TRY(copied, copy.copy_from(file));
  VPC_TRY(map, platform::MappedFile::map(copy.path(), copied));
  FileInput out;
  // The source shares ownership of the mapping, so the bytes stay mapped for as long as some
  // handle to them exists. The mapping is made before the file object is moved, while its path can
  // still be read from it.
  out.bytes = pdf::ByteSource::shared(map, map->bytes());
  out.copy.emplace(std::move(copy));
  return out;
}

Result<SignOutcome> sign_pdf_file(SignOptions o, const VpcSignRequest& request, FileInput input,
                                  const std::string& output_path) {
  reset_network_clock();
  auto start = std::chrono::steady_clock::now();
  // The key is loaded after the clock has started, so that time counts towards the reported total.
  VPC_TRY(signer, load_signing_material(request));
  return sign_to_file(o, *signer, std::move(input), output_path, start);
}

Result<SignOutcome> sign_pdf_file_remote(SignOptions o, const RemoteSignerInput& remote, FileInput input,
                                         const std::string& output_path) {
  reset_network_clock();
  auto start = std::chrono::steady_clock::now();
  VPC_TRY(signer, cms::make_remote_signer(remote.chain, remote.callback, remote.user_data));
  return sign_to_file(o, *signer, std::move(input), output_path, start);
}

namespace {

// Container and password are always taken from the same place. If the request has container bytes,
// its own password goes with them; if the pointer is null or the length is zero, both come from
// the default material and the request's password is not used.
Result<std::unique_ptr<cms::KeySigner>> key_signer_from_request(const VpcSignRequest& r) {
  Bytes container;
  std::string password;
  if (r.pkcs12_data && r.pkcs12_len) {
    container.assign(r.pkcs12_data, r.pkcs12_data + r.pkcs12_len);
    password = text_or_empty(r.pkcs12_password);
  } else {
    VPC_TRY(def, services::default_signing_container());
    container = std::move(def.first);
    password = std::move(def.second);
  }
  VPC_TRY(material, cms::load_key_container(container, password));
  return std::make_unique<cms::KeySigner>(std::move(material));
}

}  // namespace

// A thumbprint takes precedence: when one is given, a container in the same request is not read,
// and a failed store lookup is returned without trying the container.
Result<std::unique_ptr<cms::CmsSigner>> obtain_memory_signer(const VpcSignRequest& r) {
  if (auto thumb = optional_text(r.certificate_thumbprint)) {
    VPC_TRY(signer, windows_cng::make_store_signer(*thumb));
    return std::unique_ptr<cms::CmsSigner>(std::move(signer));
  }
  VPC_TRY(key_signer, key_signer_from_request(r));
  // The chain is taken first, because the next line moves the key signer into the shared handle
  // that the signing function keeps.
  std::vector<Bytes> chain = key_signer->certificates();
  std::shared_ptr<cms::KeySigner> shared(std::move(key_signer));
  VPC_TRY(signer, cms::make_local_signer(std::move(chain), cms::key_sign_function(std::move(shared))));
  return std::unique_ptr<cms::CmsSigner>(std::move(signer));
}

// Does not look at the thumbprint, so a file flow signs with the request's container or the
// default one, even if a store certificate is named.
Result<std::unique_ptr<cms::CmsSigner>> load_signing_material(const VpcSignRequest& r) {
  VPC_TRY(key_signer, key_signer_from_request(r));
  return std::unique_ptr<cms::CmsSigner>(std::move(key_signer));
}

}  // namespace vpc
