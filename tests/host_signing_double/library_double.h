#pragma once
// A recording stand-in for the four library exports the host uses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/include/velmora_pades_core.h"

namespace libdouble {

using Text = std::optional<std::string>;  // nullopt: a null pointer

struct RecordedLine {
  Text text;
  float fontSize = 0;
};

// A deep copy of what vpc_sign was given, taken during the call.
struct RecordedRequest {
  VpcSignRequest raw{};  // its pointers are not valid after the call
  std::vector<uint8_t> pdf;
  Text pdfPassword, thumbprint, pkcs12Password, reason, signerName;
  std::vector<uint8_t> pkcs12;
  Text tsaUrl[3], tsaUser[3], tsaPassword[3];
  Text reserved1, reserved2, fieldName, anchorText;
  std::vector<uint8_t> image;
  std::vector<RecordedLine> lines;
  Text publicPart, privatePart;
};

struct SignBehaviour {
  int32_t code = 0;
  const char* message = nullptr;  // copied into the result when set
  std::string pdf = "%PDF-1.7 signed";
  bool withPdf = true;
  uint32_t level = 0;
  int delayMs = 0;
  std::function<void()> duringCall;  // runs inside vpc_sign
};

struct CertBehaviour {
  int32_t code = 0;
  const char* message = nullptr;
  struct Entry {
    const char* thumbprint;
    const char* subject;
    const char* issuer;
    const char* validFrom;
    const char* validTo;
  };
  std::vector<Entry> entries;
};

// Resets every record and behaviour.
void reset();
void setSignBehaviour(SignBehaviour b);
void setCertBehaviour(CertBehaviour b);

int signCalls();
int freeSignCalls();
int listCalls();
int freeListCalls();
// Set when a free call found a record the stand-in did not fill.
bool badFree();
const RecordedRequest& lastRequest();

}  // namespace libdouble
