#pragma once
// The parameters of one signPDF command.

#include <cstdint>
#include <string>
#include <vector>

namespace tavora {

struct CustomTextLine {
  std::string text;
  int32_t fontSize = 12;
};

struct SignRequest {
  std::string b64PDFContent;
  bool pdfContentDecoded = false;  // b64PDFContent holds the document's bytes, decoded on the way in
  std::string certificateFingerprint;
  int32_t level = 2;
  std::string digestAlgorithm = "SHA512";
  std::string timestampProviderUrl;
  std::string timestampProviderUser;
  std::string timestampProviderPassword;
  bool includeOCSP = false;
  bool includeTimestamp = false;
  int32_t page = 1;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string reason;
  std::string widgetType;
  std::string b64Image;
  std::string text;
  std::string fieldName;
  int32_t gapX = 0;
  int32_t gapY = 0;
  std::vector<CustomTextLine> customText;
  std::string b64PrivateBioData;
  std::string b64PublicBioData;
};

}  // namespace tavora
