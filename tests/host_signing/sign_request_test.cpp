// From a page's signPDF JSON to the signer configuration, and the replies.

#include <gtest/gtest.h>

#include "host/server/pdf_signer_adapter.h"
#include "host/server/signing_commands.h"
#include "log_capture.h"

namespace {

using nlohmann::json;
using namespace tavora;

// A "config" object is the source of the parameters and hides members of the same name at the top
// level. When "config" is a string, an array or null, the top level is read instead.
TEST(ReadSignRequest, ParameterSource) {
  const json fromConfig = {{"type", "signPDF"}, {"b64PDFContent", "top"}, {"config", {{"b64PDFContent", "cfg"}}}};
  EXPECT_EQ(readSignRequest(fromConfig).b64PDFContent, "cfg");
  // Handed over, the document is taken and the rest of the request stays.
  json handed = fromConfig;
  EXPECT_EQ(readSignRequest(std::move(handed)).b64PDFContent, "cfg");
  // Reading a moved-from request is deliberate here: the top-level member was not the one used, so
  // it must be untouched.
  EXPECT_EQ(handed["b64PDFContent"], "top");
  EXPECT_EQ(handed["type"], "signPDF");
  for (const json& notObject : {json("x"), json::array({1}), json(nullptr)}) {
    const json req = {{"b64PDFContent", "top"}, {"level", 4}, {"config", notObject}};
    EXPECT_EQ(readSignRequest(req).b64PDFContent, "top") << notObject.dump();
    // The whole set of parameters falls back to the top level, not the document alone.
    EXPECT_EQ(readSignRequest(req).level, 4);
  }
}

// Only signPDF's own document is handed over decoded: the member its
// parameters come from, and no other member of the same name; a request of
// any shape is answered without throwing.
TEST(ReadSignRequest, WhichMemberIsTheDocument) {
  // A request, the place of one member in it, and whether that member is the document signPDF will
  // read.
  struct Case {
    json request;
    MemberPlace place;
    bool document;
  };
  const json inConfig = {
      {"type", "signPDF"}, {"config", {{"b64PDFContent", ""}, {"b64Image", ""}}}, {"b64PDFContent", ""}};
  const json topLevel = {{"type", "signPDF"}, {"config", "not an object"}, {"b64PDFContent", ""}};
  const json emptyKey = {{"type", "signPDF"}, {"", {{"b64PDFContent", ""}}}, {"b64PDFContent", ""}};
  // The flag tells a top-level member from one inside another object. Without it this place and
  // underEmptyKey would be the same, since both have an empty parent name.
  const MemberPlace top{false, "", "b64PDFContent"};
  const MemberPlace config{true, "config", "b64PDFContent"};
  const MemberPlace underEmptyKey{true, "", "b64PDFContent"};
  // In the case where config has the number 5, the top-level text is still not the document:
  // config is an object, so parameters come from it even though its value is unusable.
  std::vector<Case> cases = {
      {inConfig, config, true},
      {inConfig, top, false},
      {topLevel, top, true},
      {{{"type", "signPDF"}, {"config", {{"b64PDFContent", 5}}}, {"b64PDFContent", ""}}, top, false},
      {inConfig, {true, "config", "b64Image"}, false},
      {emptyKey, top, true},
      {emptyKey, underEmptyKey, false},
      {{{"type", "setDisplayPDF"}, {"b64PDFContent", ""}}, top, false},
      {{{"b64PDFContent", ""}}, top, false},
  };
  // None of these types is the text "signPDF", though two of them contain it. A comparison that
  // assumed a string would throw here.
  for (const json& type : {json(5), json(nullptr), json::array({"signPDF"}), json({{"signPDF", 1}}), json(true)})
    cases.push_back({{{"type", type}, {"b64PDFContent", ""}}, top, false});
  for (Case& c : cases) {
    // Points into c.request. The two members of inConfig hold equal texts, so the answer has to
    // depend on which member is passed, and a copy of it would not do.
    const json* member = decodedMemberIn(c.request, c.place);
    ASSERT_NE(member, nullptr) << c.request.dump();
    EXPECT_EQ(isSignPdfDocumentMember(c.request, *member), c.document) << c.request.dump();
  }
  // A request that is not an object has no members, so whatever is passed as the member, the
  // answer is false.
  for (const json& notObject : {json::array({json::object()}), json(nullptr), json("signPDF")})
    EXPECT_FALSE(isSignPdfDocumentMember(notObject, notObject));
}

// Numbers are cut toward zero, so level 4.9 gives 4, while text, a boolean or 1e12 leaves the
// default 2. The two switches count as on when either "options" or the top level says true: false
// in the first and true in the second gives true. The number 1 is not true.
TEST(ReadSignRequest, MembersAndDefaults) {
  struct Case {
    const char* name;
    json params;
    // Looks only at the fields its case is about; the defaults are covered by the first case.
    std::function<void(const SignRequest&)> check;
  } cases[] = {
      {"defaults", json::object(),
       [](const SignRequest& r) {
         EXPECT_EQ(r.level, 2);
         // The digest is fixed: the case that asks for SHA256 gets SHA512 as well.
         EXPECT_EQ(r.digestAlgorithm, "SHA512");
         EXPECT_EQ(r.page, 1);
         EXPECT_EQ(r.width, 0);
         EXPECT_FALSE(r.includeOCSP);
         EXPECT_FALSE(r.includeTimestamp);
         EXPECT_TRUE(r.customText.empty());
       }},
      {"level as text", {{"level", "3"}}, [](const SignRequest& r) { EXPECT_EQ(r.level, 2); }},
      {"level as bool", {{"level", true}}, [](const SignRequest& r) { EXPECT_EQ(r.level, 2); }},
      {"level fraction", {{"level", 4.9}}, [](const SignRequest& r) { EXPECT_EQ(r.level, 4); }},
      {"level out of range", {{"level", 1e12}}, [](const SignRequest& r) { EXPECT_EQ(r.level, 2); }},
      {"digest cannot be chosen", {{"digestAlgorithm", "SHA256"}},
       [](const SignRequest& r) { EXPECT_EQ(r.digestAlgorithm, "SHA512"); }},
      {"options false, top-level true", {{"options", {{"includeOCSP", false}}}, {"includeOCSP", true}},
       [](const SignRequest& r) { EXPECT_TRUE(r.includeOCSP); }},
      {"options true", {{"options", {{"includeTimestamp", true}}}},
       [](const SignRequest& r) { EXPECT_TRUE(r.includeTimestamp); }},
      {"options not an object", {{"options", "x"}, {"includeTimestamp", true}},
       [](const SignRequest& r) { EXPECT_TRUE(r.includeTimestamp); }},
      {"numeric bool", {{"includeOCSP", 1}}, [](const SignRequest& r) { EXPECT_FALSE(r.includeOCSP); }},
      {"timestampServer fallback", {{"timestampProviderUrl", ""}, {"timestampServer", "http://b/"}},
       [](const SignRequest& r) { EXPECT_EQ(r.timestampProviderUrl, "http://b/"); }},
      {"timestampProviderUrl first", {{"timestampProviderUrl", "http://a/"}, {"timestampServer", "http://b/"}},
       [](const SignRequest& r) { EXPECT_EQ(r.timestampProviderUrl, "http://a/"); }},
      {"texts", {{"certificateFingerprint", "AB"}, {"reason", "R"}, {"timestampProviderUser", "u"},
                 {"timestampProviderPassword", "p"}, {"b64PublicBioData", "pub"}, {"b64PrivateBioData", "priv"}},
       [](const SignRequest& r) {
         EXPECT_EQ(r.certificateFingerprint, "AB");
         EXPECT_EQ(r.reason, "R");
         EXPECT_EQ(r.timestampProviderUser, "u");
         EXPECT_EQ(r.timestampProviderPassword, "p");
         EXPECT_EQ(r.b64PublicBioData, "pub");
         EXPECT_EQ(r.b64PrivateBioData, "priv");
       }},
      {"widget without page", {{"widget", {{"x", 10}, {"width", 100}}}},
       [](const SignRequest& r) {
         // A widget without a page keeps page 1, the same as having no widget at all.
         EXPECT_EQ(r.page, 1);
         EXPECT_EQ(r.x, 10);
         EXPECT_EQ(r.width, 100);
       }},
      {"widget as array", {{"widget", json::array({{{"page", 5}}})}},
       [](const SignRequest& r) { EXPECT_EQ(r.page, 1); }},
      {"widget members",
       {{"widget",
         {{"page", 2}, {"type", "field"}, {"text", "aquí"}, {"fieldName", "F"}, {"b64Image", "AAAA"},
          {"gapX", -3.7}, {"gapY", "9"}, {"height", 50}, {"y", 700}}}},
       [](const SignRequest& r) {
         EXPECT_EQ(r.page, 2);
         // The widget's "type" lands in widgetType, apart from the "type" of the message itself.
         EXPECT_EQ(r.widgetType, "field");
         EXPECT_EQ(r.text, "aquí");
         EXPECT_EQ(r.fieldName, "F");
         EXPECT_EQ(r.b64Image, "AAAA");
         // Cut toward zero, not rounded down: -3.7 gives -3, where rounding down would give -4.
         EXPECT_EQ(r.gapX, -3);
         // A number written as text is not converted, so gapY keeps its default 0.
         EXPECT_EQ(r.gapY, 0);
         EXPECT_EQ(r.height, 50);
         EXPECT_EQ(r.y, 700);
       }},
      {"custom text",
       {{"widget", {{"customText", json::array({"a", {{"text", "b"}}, {{"fontSize", 9.7}}, {{"text", 5}}})}}}},
       [](const SignRequest& r) {
         // Four entries give three lines: the bare text "a" is not an object and is left out, and
         // the others move up. The check ends the case, as the lines below index into the list.
         ASSERT_EQ(r.customText.size(), 3u);
         EXPECT_EQ(r.customText[0].text, "b");
         // 12 is the size used when an entry gives none.
         EXPECT_EQ(r.customText[0].fontSize, 12);
         EXPECT_EQ(r.customText[1].text, "");
         EXPECT_EQ(r.customText[1].fontSize, 9);
         // The entry with the number 5 as its text still counts as a line, but an empty one.
         EXPECT_EQ(r.customText[2].text, "");
       }},
      {"custom text not an array", {{"widget", {{"customText", {{"text", "b"}}}}}},
       [](const SignRequest& r) { EXPECT_TRUE(r.customText.empty()); }},
  };
  for (auto& c : cases) {
    json params = c.params;
    // The document goes into the params at the top level, where they are read because no case has
    // a "config".
    params["b64PDFContent"] = "JVBERg==";
    SCOPED_TRACE(c.name);
    c.check(readSignRequest(params));
    // The second overload takes the document out of what it is given, so it gets its own copy.
    // Both overloads must pass the same check.
    json handed = params;
    c.check(readSignRequest(std::move(handed)));
  }
}

// A signer that records what the command handed it.
class RecordingSigner : public IPdfSigner {
 public:
  // Set before the command runs and returned from each call, so a test chooses the outcome without
  // any signing.
  SignResult result;
  CertificateListing listing;
  // Shows whether a command reached the signer or answered on its own.
  int calls = 0;
  SignRequest last;
  SignResult signPdf(SignRequest request) override {
    ++calls;
    // The request arrives by value, so it can be moved into place without copying the document
    // again.
    last = std::move(request);
    return result;
  }
  CertificateListing listCertificates() override { return listing; }
};

TEST(SignPdfCommand, Replies) {
  struct Case {
    const char* name;
    json request;
    SignResult result;
    json reply;
    // Zero means the request was refused before the signer was asked: a missing, empty or non-text
    // document never gets that far.
    int calls;
  } cases[] = {
      {"no PDF", {{"type", "signPDF"}, {"id", 1}}, {}, {{"id", 1}, {"type", "error"},
        {"message", "No se proporcionó contenido PDF en b64PDFContent"}}, 0},
      {"empty PDF", {{"type", "signPDF"}, {"id", "a"}, {"b64PDFContent", ""}}, {},
       {{"id", "a"}, {"type", "error"}, {"message", "No se proporcionó contenido PDF en b64PDFContent"}}, 0},
      {"PDF as number", {{"type", "signPDF"}, {"b64PDFContent", 5}}, {},
       {{"type", "error"}, {"message", "No se proporcionó contenido PDF en b64PDFContent"}}, 0},
      {"failure without text", {{"type", "signPDF"}, {"id", 2}, {"b64PDFContent", "QQ=="}}, {false, {}, ""},
       {{"id", 2}, {"type", "error"}, {"message", "Error al firmar PDF"}}, 1},
      {"failure with text", {{"type", "signPDF"}, {"id", 3}, {"b64PDFContent", "QQ=="}},
       {false, {}, "vpc_sign failed (code 9)"}, {{"id", 3}, {"type", "error"}, {"message", "vpc_sign failed (code 9)"}},
       1},
      {"signed", {{"type", "signPDF"}, {"id", 4}, {"config", {{"b64PDFContent", "QQ=="}}}}, {true, {'%', 'P'}, ""},
       {{"id", 4}, {"type", "signPDFResponse"},
        {"data", {{"success", true}, {"signedPDF", "JVA="}, {"message", "PDF firmado correctamente"}}}},
       1},
  };
  // The bytes '%' and 'P' (0x25 0x50) come back as base64 "JVA=". The id returns with the type it
  // had, number or text, and is left out when the request had none. A failure without text gets
  // the general message instead of an empty one.
  for (const auto& c : cases) {
    // A new signer for each case, so that calls starts at zero.
    RecordingSigner signer;
    signer.result = c.result;
    // A const request selects the overload that leaves it unchanged, which is why it can be copied
    // again below.
    EXPECT_EQ(handleSignPDF(signer, c.request), c.reply) << c.name;
    EXPECT_EQ(signer.calls, c.calls) << c.name;
    // A request handed over answers the same, with the same document.
    RecordingSigner owned;
    owned.result = c.result;
    json handed = c.request;
    EXPECT_EQ(handleSignPDF(owned, std::move(handed)), c.reply) << c.name;
    EXPECT_EQ(owned.calls, c.calls) << c.name;
    // When the signer was not called, both sides hold the same untouched default and this compares
    // equal.
    EXPECT_EQ(owned.last.b64PDFContent, signer.last.b64PDFContent) << c.name;
  }
}

TEST(CertificatesCommand, Replies) {
  RecordingSigner signer;
  // The values follow the order of the structure's members: the third one, AB12, is what the reply
  // shows as the fingerprint.
  signer.listing.certificates = {{"Ana", "CA Uno", "AB12", "", "2025-01-01 00:00:00", "2027-01-01 00:00:00"},
                                 {"Luis", "CA Dos", "CD34", "", "", ""}};
  const json reply = handleGetAvailableCertificates(signer, {{"type", "getAvailableCertificates"}, {"id", 7}});
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["type"], "getAvailableCertificatesResponse");
  EXPECT_EQ(reply["data"]["success"], true);
  EXPECT_EQ(reply["data"]["count"], 2);
  // "message" is there only on failure; the failed listing below has it.
  EXPECT_FALSE(reply["data"].contains("message"));
  EXPECT_EQ(reply["data"]["certificates"][0],
            json({{"index", 0}, {"subject", "Ana"}, {"issuer", "CA Uno"}, {"serialNumber", ""},
                  {"validFrom", "2025-01-01 00:00:00"}, {"validTo", "2027-01-01 00:00:00"}, {"fingerprint", "AB12"},
                  {"friendlyName", ""}}));
  // The index is the position in the list, counted from 0.
  EXPECT_EQ(reply["data"]["certificates"][1]["index"], 1);

  RecordingSigner empty;
  // No certificates is still a success. The list is an empty array and not null, so the page can
  // loop over it without a check.
  EXPECT_EQ(handleGetAvailableCertificates(empty, {{"type", "getAvailableCertificates"}}),
            json({{"type", "getAvailableCertificatesResponse"},
                  {"data", {{"success", true}, {"certificates", json::array()}, {"count", 0}}}}));

  RecordingSigner failed;
  // A failure keeps the same shape, with an empty list and a count of 0, and adds the message.
  failed.listing.success = false;
  failed.listing.message = "certificate error: store not available";
  EXPECT_EQ(handleGetAvailableCertificates(failed, {{"type", "getAvailableCertificates"}, {"id", "x"}}),
            json({{"id", "x"},
                  {"type", "getAvailableCertificatesResponse"},
                  {"data",
                   {{"success", false},
                    {"message", "certificate error: store not available"},
                    {"certificates", json::array()},
                    {"count", 0}}}}));
}

TEST(CertificateListText, LenientReading) {
  // Reading stops at the 7, so C is lost although it is well formed. The stated count of 4 is not
  // compared with the 2 entries read.
  const auto ok = parseCertificateListText(
      R"({"certificates":[{"subject":"A","fingerprint":"F1"},{"subject":"B","issuer":"I"},7,{"subject":"C"}],)"
      R"("count":4,"success":true})");
  ASSERT_EQ(ok.certificates.size(), 2u);  // the number ends the list
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.certificates[0].fingerprint, "F1");
  EXPECT_EQ(ok.certificates[1].issuer, "I");
  // A member that is not given becomes an empty text and does not end the list.
  EXPECT_EQ(ok.certificates[1].validTo, "");

  // A subject of the wrong type costs that entry but not the one read before it.
  EXPECT_EQ(parseCertificateListText(R"({"certificates":[{"subject":"A"},{"subject":3}]})").certificates.size(), 1u);
  // Broken text gives an empty list instead of an exception.
  EXPECT_TRUE(parseCertificateListText("{not json").certificates.empty());
  EXPECT_TRUE(parseCertificateListText(R"({"certificates":{}})").certificates.empty());
  const auto failed = parseCertificateListText(R"({"certificates":[],"count":0,"success":false,"message":"m"})");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, "m");
}

// Gives a request that has a document and is otherwise at its defaults, then lets the caller
// change what its test is about.
SignRequest requestWith(std::function<void(SignRequest&)> edit) {
  SignRequest r;
  r.b64PDFContent = "JVBERg==";
  edit(r);
  return r;
}

// The URL and its credentials are accepted or refused together: a control character in the user
// name also drops a good URL. Bytes above 0x7F are allowed, so "contraseña" passes, while 0x01 and
// DEL (0x7F) do not. The scheme may be in capitals.
TEST(SignerConfig, PageTimestampCheck) {
  hostsigningtest::LogCapture logs;
  struct Case {
    const char* name;
    std::string url, user, password;
    bool taken;
    // Null when no warning is expected.
    const char* warning;
  } cases[] = {
      {"plain https", "https://tsa.example/ts", "u", "p", true, nullptr},
      {"capital scheme", "HTTP://TSA.example:8080/x", "", "", true, nullptr},
      {"ftp", "ftp://tsa.example/", "", "", false,
       "URL de TSA no válida (solo http/https, sin caracteres de control); se descarta"},
      {"tab inside", "http://tsa.example/\tx", "", "", false,
       "URL de TSA no válida (solo http/https, sin caracteres de control); se descarta"},
      {"bare host", "tsa.example", "", "", false,
       "URL de TSA no válida (solo http/https, sin caracteres de control); se descarta"},
      {"control in user", "http://tsa.example/", "a\x01", "p", false,
       "Credenciales de TSA con caracteres no válidos; se descartan"},
      {"DEL in password", "http://tsa.example/", "u", "p\x7F", false,
       "Credenciales de TSA con caracteres no válidos; se descartan"},
      {"UTF-8 password", "http://tsa.example/", "u", "contraseña", true, nullptr},
  };
  for (const auto& c : cases) {
    // Empties the capture so that a warning counted below comes from this case alone.
    logs.take();
    const SignerConfig config = buildSignerConfig(requestWith([&](SignRequest& r) {
      r.timestampProviderUrl = c.url;
      r.timestampProviderUser = c.user;
      r.timestampProviderPassword = c.password;
    }));
    // No case sets includeTimestamp: giving a URL turns it on, and it stays on even when the URL
    // is then dropped.
    EXPECT_TRUE(config.includeTimestamp) << c.name;
    EXPECT_EQ(config.timestampProviderUrl, c.taken ? c.url : "") << c.name;
    EXPECT_EQ(config.timestampProviderUser, c.taken ? c.user : "") << c.name;
    EXPECT_EQ(config.timestampProviderPassword, c.taken ? c.password : "") << c.name;
    // Waits for the logger before reading, so a warning still on its way is not missed.
    const auto warnings = logs.texts("Settings");
    if (c.warning) {
      // Must end the test on failure, since the next line reads the first element. It also shows
      // that one refusal gives a single warning, not one for each field dropped.
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(warnings[0], c.warning);
    } else {
      EXPECT_TRUE(warnings.empty()) << c.name;
    }
  }
}

TEST(SignerConfig, WidgetRules) {
  // No widget type is given here. Having both a width and a height is enough to make it "fixed".
  const SignerConfig sized = buildSignerConfig(requestWith([](SignRequest& r) {
    r.width = 100;
    r.height = 50;
    r.x = 5;
    r.page = 2;
    r.b64Image = "IMG";
    r.customText = {{"l", 8}};
  }));
  EXPECT_EQ(sized.widgetType, "fixed");
  EXPECT_EQ(sized.width, 100);
  EXPECT_EQ(sized.page, 2);
  EXPECT_EQ(sized.b64Image, "IMG");
  EXPECT_EQ(sized.customText.size(), 1u);

  // A named field needs no size, as the field is already in the document with its own place.
  const SignerConfig field = buildSignerConfig(requestWith([](SignRequest& r) {
    r.widgetType = "field";
    r.fieldName = "Firma";
  }));
  EXPECT_EQ(field.fieldName, "Firma");
  EXPECT_EQ(field.page, 1);

  // Neither a type nor a full size, so there is no visible signature. The other widget values are
  // cleared with it, so that none of them reaches the signer alone.
  const SignerConfig none = buildSignerConfig(requestWith([](SignRequest& r) {
    r.fieldName = "Firma";
    r.text = "anchor";
    r.b64Image = "IMG";
    r.width = 100;  // no height
  }));
  EXPECT_EQ(none.widgetType, "");
  EXPECT_EQ(none.fieldName, "");
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.b64Image, "");
  EXPECT_EQ(none.width, 0);
  // Page 0 although the request defaulted to 1, so here it means no page at all.
  EXPECT_EQ(none.page, 0);
}

TEST(SignerConfig, CopiesTheRest) {
  const SignerConfig c = buildSignerConfig(requestWith([](SignRequest& r) {
    r.certificateFingerprint = "AB";
    r.level = 5;
    r.reason = "R";
    r.includeOCSP = true;
    r.b64PublicBioData = "pub";
    r.b64PrivateBioData = "priv";
  }));
  EXPECT_EQ(c.b64PDFContent, "JVBERg==");
  EXPECT_EQ(c.certificateFingerprint, "AB");
  EXPECT_EQ(c.level, 5);
  EXPECT_EQ(c.digestAlgorithm, "SHA512");
  EXPECT_EQ(c.reason, "R");
  EXPECT_TRUE(c.includeOCSP);
  // With neither a URL nor the switch in the request, no timestamp is asked for.
  EXPECT_FALSE(c.includeTimestamp);
  EXPECT_EQ(c.b64PublicBioData, "pub");
  EXPECT_EQ(c.b64PrivateBioData, "priv");
  // These three have no counterpart set in the request, and building the configuration leaves them
  // empty.
  EXPECT_TRUE(c.pkcs12FilePath.empty() && c.tspUrl.empty() && c.ocspUrl.empty());
}

}  // namespace
