/*
 * Answers the four vpc_* calls from behaviours a test sets beforehand and records what they were
 * given. A test resets the state, sets a behaviour, runs the host code, then reads the counters
 * and the last request. That state is shared by the whole process, and the exports and setters
 * change it under one mutex. Results are built with malloc, so each filled result needs its
 * matching vpc_free_* call.
 */
#include "library_double.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace libdouble {
namespace {

std::mutex mu;
SignBehaviour signB;
CertBehaviour certB;
RecordedRequest last;
int nSign = 0, nFreeSign = 0, nList = 0, nFreeList = 0;
bool bad = false;

// Null becomes nullopt while "" stays an engaged empty string, so a test can tell an absent text
// from an empty one.
Text copyText(const char* s) { return s ? Text(std::string(s)) : std::nullopt; }
// A null pointer and a zero length both give an empty vector. A test that must tell them apart
// looks at the pointer in raw.
std::vector<uint8_t> copyBytes(const uint8_t* p, uint64_t n) {
  return p && n ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}
// Uses malloc because the vpc_free_* functions release these texts with free. Null stays null,
// which free accepts.
char* dupText(const char* s) {
  if (!s) return nullptr;
  char* out = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(out, s);
  return out;
}

}  // namespace

void reset() {
  std::lock_guard<std::mutex> hold(mu);
  signB = {};
  certB = {};
  last = {};
  nSign = nFreeSign = nList = nFreeList = 0;
  bad = false;
}
void setSignBehaviour(SignBehaviour b) {
  std::lock_guard<std::mutex> hold(mu);
  signB = std::move(b);
}
void setCertBehaviour(CertBehaviour b) {
  std::lock_guard<std::mutex> hold(mu);
  certB = std::move(b);
}
int signCalls() { return nSign; }
int freeSignCalls() { return nFreeSign; }
int listCalls() { return nList; }
int freeListCalls() { return nFreeList; }
bool badFree() { return bad; }
// Returns a reference to the shared record, so the next vpc_sign or reset changes what the caller
// sees through it.
const RecordedRequest& lastRequest() { return last; }

}  // namespace libdouble

using namespace libdouble;

extern "C" {

int32_t vpc_sign(const VpcSignRequest* q, VpcSignResult* r) {
  if (!r) return 7;
  // The behaviour is copied under the lock, and the lock is dropped before the delay and the
  // callback. Overlapping calls can therefore really overlap here, and a callback may use the
  // setters without deadlocking.
  SignBehaviour b;
  {
    std::lock_guard<std::mutex> hold(mu);
    ++nSign;
    b = signB;
    RecordedRequest rec;
    rec.raw = *q;
    rec.pdf = copyBytes(q->pdf_data, q->pdf_len);
    rec.pdfPassword = copyText(q->pdf_password);
    rec.thumbprint = copyText(q->certificate_thumbprint);
    rec.pkcs12 = copyBytes(q->pkcs12_data, q->pkcs12_len);
    rec.pkcs12Password = copyText(q->pkcs12_password);
    rec.reason = copyText(q->reason);
    rec.signerName = copyText(q->signer_name);
    for (int i = 0; i < 3; ++i) {
      rec.tsaUrl[i] = copyText(q->tsa[i].url);
      rec.tsaUser[i] = copyText(q->tsa[i].user);
      rec.tsaPassword[i] = copyText(q->tsa[i].password);
    }
    rec.reserved1 = copyText(q->reserved_text1);
    rec.reserved2 = copyText(q->reserved_text2);
    rec.fieldName = copyText(q->field_name);
    rec.anchorText = copyText(q->anchor_text);
    rec.image = copyBytes(q->widget.image_data, q->widget.image_len);
    for (uint64_t i = 0; i < q->widget.text_line_count; ++i)
      rec.lines.push_back({copyText(q->widget.text_lines[i].text), q->widget.text_lines[i].font_size});
    rec.publicPart = copyText(q->biometric.public_part);
    rec.privatePart = copyText(q->biometric.private_part);
    last = std::move(rec);
  }
  if (b.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
  if (b.duringCall) b.duringCall();
  std::memset(r, 0, sizeof *r);
  r->anchor_found = 255;
  r->code = b.code;
  // A failing code returns before the PDF step, so withPdf has no effect on it.
  if (b.code != 0) {
    r->message = dupText(b.message);
    return b.code;
  }
  r->level = b.level;
  if (b.withPdf) {
    r->pdf = static_cast<uint8_t*>(std::malloc(b.pdf.size()));
    std::memcpy(r->pdf, b.pdf.data(), b.pdf.size());
    r->pdf_len = b.pdf.size();
  }
  return 0;
}

void vpc_free_sign_result(VpcSignResult* r) {
  if (!r) return;
  std::lock_guard<std::mutex> hold(mu);
  ++nFreeSign;
  std::free(r->pdf);
  std::free(r->message);
  std::free(r->tsa_url);
  // Clearing the pointers makes a second free of the same result harmless, though it is still
  // counted.
  r->pdf = nullptr;
  r->pdf_len = 0;
  r->message = nullptr;
  r->tsa_url = nullptr;
}

int32_t vpc_list_windows_certificates(VpcCertList* l) {
  if (!l) return 7;
  std::lock_guard<std::mutex> hold(mu);
  ++nList;
  std::memset(l, 0, sizeof *l);
  l->code = certB.code;
  if (certB.code != 0) {
    l->message = dupText(certB.message);
    return certB.code;
  }
  if (!certB.entries.empty()) {
    l->entries = static_cast<VpcCertEntry*>(std::calloc(certB.entries.size(), sizeof(VpcCertEntry)));
    for (size_t i = 0; i < certB.entries.size(); ++i) {
      const auto& e = certB.entries[i];
      l->entries[i].thumbprint = dupText(e.thumbprint);
      l->entries[i].subject = dupText(e.subject);
      l->entries[i].issuer = dupText(e.issuer);
      l->entries[i].valid_from = dupText(e.validFrom);
      l->entries[i].valid_to = dupText(e.validTo);
      l->entries[i].is_rsa = 1;
    }
    l->count = certB.entries.size();
  }
  return 0;
}

void vpc_free_cert_list(VpcCertList* l) {
  if (!l) return;
  std::lock_guard<std::mutex> hold(mu);
  ++nFreeList;
  // The listing call sets entries and count together or leaves both zero. Entries with a zero
  // count therefore did not come from it, and they are flagged instead of freed.
  if (l->entries && l->count) {
    for (uint64_t i = 0; i < l->count; ++i) {
      VpcCertEntry& e = l->entries[i];
      for (char* s : {e.thumbprint, e.subject, e.issuer, e.valid_from, e.valid_to}) std::free(s);
    }
    std::free(l->entries);
  } else if (l->entries) {
    bad = true;
  }
  std::free(l->message);
  l->entries = nullptr;
  l->count = 0;
  l->message = nullptr;
}

}  // extern "C"
