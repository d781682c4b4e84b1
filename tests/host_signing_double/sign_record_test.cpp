// What the host hands the library for one signPDF: the request record as a
// stand-in of vpc_sign received it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/server/pdf_signer_adapter.h"
#include "host/string_util.h"
#include "library_double.h"
#include "support/test_env.h"

namespace {

using namespace tavora;
using libdouble::Text;

// Each test starts from an isolated environment and a freshly reset double. The usual path is to
// change a few fields of minimal(), pass it through sign(), and compare the record the double
// took.
class SignRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.apply();
    libdouble::reset();
  }
  void TearDown() override { libdouble::reset(); }

  // Sets nothing but the document, so whatever else appears in the record comes from the host's
  // defaults or from the field a test changed.
  static SignRequest minimal() {
    SignRequest r;
    r.b64PDFContent = base64Encode(std::string_view("%PDF-1.4 test"));
    return r;
  }
  // Runs one signature through a new adapter and returns the double's shared record. The reference
  // stays readable after the result is gone because the record is a deep copy, but a second sign()
  // overwrites it, so finish the checks on one record before signing again.
  const libdouble::RecordedRequest& sign(SignRequest r, SignResult* out = nullptr) {
    PdfSignerAdapter adapter;
    SignResult res = adapter.signPdf(std::move(r));
    // The copy keeps the library's result alive after the local one is destroyed. Without out, the
    // result is let go before this function returns.
    if (out) *out = res;
    return libdouble::lastRequest();
  }
  // Root-owned settings.json of this test, trusted when the test runs as root.
  bool writeSettings(const std::string& content) {
    // Returning false lets the caller skip the test instead of failing on a file the host would
    // not accept.
    if (geteuid() != 0) return false;
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the signer reads it.
    std::ofstream(env_.settingsFile(), std::ios::binary | std::ios::trunc) << content;
    return true;
  }

  testsupport::IsolatedEnv env_;
};

TEST_F(SignRecord, MinimalRequestFillsOnlyWhatTheHostOwns) {
  SignResult res;
  const auto& q = sign(minimal(), &res);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.pdfBytes.bytes(), "%PDF-1.7 signed");
  EXPECT_EQ(libdouble::signCalls(), 1);
  // The signed bytes stay in the library's result until their holder lets go.
  EXPECT_EQ(libdouble::freeSignCalls(), 0);
  // Replacing the result drops its last holder, which is what triggers the free counted on the
  // next line.
  res = SignResult{};
  EXPECT_EQ(libdouble::freeSignCalls(), 1);

  EXPECT_EQ(std::string(q.pdf.begin(), q.pdf.end()), "%PDF-1.4 test");
  EXPECT_EQ(q.raw.hash_alg, 2u);
  EXPECT_EQ(q.raw.timeout_secs, 15u);
  EXPECT_EQ(q.raw.level, 0u);
  EXPECT_EQ(q.raw.widget.rotation, -1);
  EXPECT_EQ(q.raw.anchor_above, 1);
  EXPECT_EQ(q.raw.widget.visible, 0);
  EXPECT_EQ(q.raw.widget.image_kind, 0u);
  EXPECT_EQ(q.raw.biometric.present, 0);
  // Left zero: the library's defaults and features this host does not use.
  EXPECT_FALSE(q.pdfPassword);
  EXPECT_FALSE(q.thumbprint);
  EXPECT_FALSE(q.signerName);
  EXPECT_FALSE(q.reason);
  EXPECT_FALSE(q.reserved1);
  EXPECT_FALSE(q.reserved2);
  EXPECT_FALSE(q.fieldName);
  EXPECT_FALSE(q.anchorText);
  // Checked through raw because the copied vector would be empty for a null pointer and for a zero
  // length alike. Comparing the pointer with null does not read through it.
  EXPECT_EQ(q.raw.pkcs12_data, nullptr);
  EXPECT_EQ(q.raw.pkcs12_password, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(q.tsaUrl[i] || q.tsaUser[i] || q.tsaPassword[i]) << i;
  EXPECT_EQ(q.raw.widget.image_width, 0u);
  EXPECT_EQ(q.raw.widget.image_height, 0u);
  EXPECT_EQ(q.raw.widget.text_lines, nullptr);
  EXPECT_EQ(q.raw.biometric.samples, nullptr);
  EXPECT_EQ(q.raw.biometric.recipient_cert, nullptr);
  EXPECT_EQ(q.raw.require_biometric, 0);
  EXPECT_EQ(q.raw.form_fields, nullptr);
  EXPECT_EQ(q.raw.form_field_count, 0u);
  EXPECT_EQ(q.raw.docmdp_p, 0u);
}

// The expected values fit a maximum of what each input asks for: level 4 asks for 2, levels 5 and
// 9 for 3 and the other levels for 0, OCSP asks for 2, and a timestamp flag or a non-empty URL for
// 1. For example, level 4 with a timestamp gives max(2, 1) = 2. Even the ftp URL, which is not
// accepted as a service, raises level 3 from 0 to 1.
TEST_F(SignRecord, LevelRule) {
  struct Case {
    int level;
    bool ocsp, timestamp;
    std::string tsaUrl;
    uint32_t sent;
  } cases[] = {
      {2, false, false, "", 0},  {0, false, false, "", 0},  {3, false, false, "", 0},
      {-7, false, false, "", 0}, {4, false, false, "", 2},  {5, false, false, "", 3},
      {9, false, false, "", 3},  {2, true, false, "", 2},   {2, false, true, "", 1},
      {2, false, false, "http://tsa.example/", 1},           {5, true, true, "", 3},
      {4, false, true, "", 2},   {3, false, false, "ftp://tsa.example/", 1},
  };
  for (const auto& c : cases) {
    SignRequest r = minimal();
    r.level = c.level;
    r.includeOCSP = c.ocsp;
    r.includeTimestamp = c.timestamp;
    r.timestampProviderUrl = c.tsaUrl;
    EXPECT_EQ(sign(std::move(r)).raw.level, c.sent) << "L=" << c.level << " url=" << c.tsaUrl;
  }
}

// Just the all-upper and all-lower spellings of SHA384 select 1. The mixed-case "Sha384", SHA256
// and an empty name all end at 2, the same value as SHA512.
TEST_F(SignRecord, HashAlgorithm) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"SHA512", 2}, {"SHA384", 1}, {"sha384", 1}, {"Sha384", 2}, {"SHA256", 2}, {"", 2}};
  for (const auto& [name, alg] : cases) {
    SignRequest r = minimal();
    r.digestAlgorithm = name;
    EXPECT_EQ(sign(std::move(r)).raw.hash_alg, alg) << name;
  }
}

TEST_F(SignRecord, PageTimestampServiceKeepsItsOwnCredentials) {
  SignRequest r = minimal();
  // The upper-case scheme, mixed-case host and explicit port must arrive exactly as typed: the
  // host may check the URL but must not rewrite it.
  r.timestampProviderUrl = "HTTPS://Tsa.Example:443/ts";
  r.timestampProviderUser = "ana";
  r.timestampProviderPassword = "contraseña";
  const auto& q = sign(std::move(r));
  EXPECT_EQ(q.tsaUrl[0], Text("HTTPS://Tsa.Example:443/ts"));
  EXPECT_EQ(q.tsaUser[0], Text("ana"));
  EXPECT_EQ(q.tsaPassword[0], Text("contraseña"));
  // The request asked for no level or timestamp, so the 1 comes from the URL alone.
  EXPECT_EQ(q.raw.level, 1u);
}

// URL, user and password are taken from one source as a unit. Mixing them would send the
// administrator's credentials to a server the page chose, or the page's credentials to the
// administrator's server.
TEST_F(SignRecord, TimestampSlotNeverMixesSources) {
  if (!writeSettings(R"({"Signature":{"TSP":{"Url":"http://admin-tsa/","User":"adm","Password":"admpw"}}})"))
    GTEST_SKIP() << "needs root to own settings.json";
  struct Case {
    const char* name;
    std::string url, user, password;
    Text slotUrl, slotUser, slotPassword;
  } cases[] = {
      {"page service wins whole", "http://page-tsa/", "pu", "pp", Text("http://page-tsa/"), Text("pu"), Text("pp")},
      {"page URL alone, no admin credentials", "http://page-tsa/", "", "", Text("http://page-tsa/"), std::nullopt,
       std::nullopt},
      {"no page service", "", "", "", Text("http://admin-tsa/"), Text("adm"), Text("admpw")},
      {"page URL refused", "ftp://page-tsa/", "pu", "pp", Text("http://admin-tsa/"), Text("adm"), Text("admpw")},
      {"page credentials refused", "http://page-tsa/", "p\tu", "pp", Text("http://admin-tsa/"), Text("adm"),
       Text("admpw")},
  };
  // The "page credentials refused" case differs from the first one just by the tab in the user
  // name, and that is enough to drop the page's URL as well. The "page URL alone" case must leave
  // user and password null instead of filling them from settings.
  for (const auto& c : cases) {
    SignRequest r = minimal();
    r.timestampProviderUrl = c.url;
    r.timestampProviderUser = c.user;
    r.timestampProviderPassword = c.password;
    const auto& q = sign(std::move(r));
    EXPECT_EQ(q.tsaUrl[0], c.slotUrl) << c.name;
    EXPECT_EQ(q.tsaUser[0], c.slotUser) << c.name;
    EXPECT_EQ(q.tsaPassword[0], c.slotPassword) << c.name;
    EXPECT_FALSE(q.tsaUrl[1] || q.tsaUrl[2]) << c.name;
    // Holds for the case with no page service too, so a service configured in settings is enough
    // to raise the level from 0 to 1.
    EXPECT_EQ(q.raw.level, 1u) << c.name;
  }
}

TEST_F(SignRecord, WidgetRectangleImageAndAnchor) {
  SignRequest r = minimal();
  r.width = 120;
  r.height = 40;
  r.x = 30;
  // Negative positions and gaps are valid input and must arrive with their sign, not clamped to
  // zero.
  r.y = -5;
  r.page = 3;
  r.text = "Firma aquí";
  r.gapX = -12;
  r.gapY = 7;
  // FF D8 FF is the JPEG signature, and the expected image_kind for it is 1. The last hex escape
  // ends at the "j" because that is not a hex digit.
  r.b64Image = base64Encode(std::string_view("\xFF\xD8\xFFjpeg"));
  // The second line has an empty text, which must not be dropped: its font size still takes up a
  // line.
  r.customText = {{"Ana Pérez", 9}, {"", 12}};
  const auto& q = sign(std::move(r));
  EXPECT_EQ(q.raw.widget.visible, 1);
  EXPECT_EQ(q.raw.widget.x, 30.0f);
  EXPECT_EQ(q.raw.widget.y, -5.0f);
  EXPECT_EQ(q.raw.widget.width, 120.0f);
  EXPECT_EQ(q.raw.widget.height, 40.0f);
  EXPECT_EQ(q.raw.widget.page, 3u);
  EXPECT_EQ(q.raw.widget.rotation, -1);
  EXPECT_EQ(q.anchorText, Text("Firma aquí"));
  EXPECT_EQ(q.raw.anchor_gap_x, -12.0f);
  EXPECT_EQ(q.raw.anchor_gap_y, 7.0f);
  EXPECT_EQ(q.raw.anchor_above, 1);
  EXPECT_EQ(q.raw.widget.image_kind, 1u);
  EXPECT_EQ(std::string(q.image.begin(), q.image.end()), "\xFF\xD8\xFFjpeg");
  ASSERT_EQ(q.lines.size(), 2u);
  EXPECT_EQ(q.lines[0].text, Text("Ana Pérez"));
  EXPECT_EQ(q.lines[0].fontSize, 9.0f);
  EXPECT_EQ(q.lines[1].text, Text(""));  // an empty line is still a line
  EXPECT_EQ(q.lines[1].fontSize, 12.0f);
  EXPECT_FALSE(q.fieldName);  // fixed placement names no field
}

// The widget is visible when width and height are both non-zero, so 10 by 0 stays hidden. A field
// name is sent when a widget type is given; with type "field" even an empty name is sent as "",
// while "fixed" with an empty name sends null. An image is sent just for a visible widget.
TEST_F(SignRecord, WidgetCases) {
  struct Case {
    const char* name;
    std::string type, fieldName, b64Image;
    int width, height;
    uint8_t visible;
    Text field;
    uint32_t imageKind;
    size_t imageLen;
  } cases[] = {
      {"field without size", "field", "Firma1", "", 0, 0, 0, Text("Firma1"), 0, 0},
      {"field type with empty name", "field", "", "", 0, 0, 0, Text(""), 0, 0},
      {"name with fixed size", "fixed", "F2", "", 10, 10, 1, Text("F2"), 0, 0},
      {"image without visible widget", "field", "F", "AAAA", 0, 0, 0, Text("F"), 0, 0},
      {"image that decodes to nothing", "", "", "@@@", 10, 10, 1, std::nullopt, 1, 0},
      {"no type, no size", "", "F", "AAAA", 0, 0, 0, std::nullopt, 0, 0},
      {"height zero", "fixed", "", "", 10, 0, 0, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SignRequest r = minimal();
    r.widgetType = c.type;
    r.fieldName = c.fieldName;
    r.b64Image = c.b64Image;
    r.width = c.width;
    r.height = c.height;
    const auto& q = sign(std::move(r));
    EXPECT_EQ(q.raw.widget.visible, c.visible) << c.name;
    EXPECT_EQ(q.fieldName, c.field) << c.name;
    // An image that decodes to nothing still gets kind 1 with length 0, while a missing image or a
    // hidden widget gives kind 0.
    EXPECT_EQ(q.raw.widget.image_kind, c.imageKind) << c.name;
    EXPECT_EQ(q.raw.widget.image_len, c.imageLen) << c.name;
    // The "height zero" case asks for a width of 10, so this proves that a hidden widget sends no
    // part of its rectangle.
    if (!c.visible) {
      EXPECT_EQ(q.raw.widget.width, 0.0f) << c.name;
    }
  }
}

// Unlike the image, text lines do not depend on the widget being visible. A font size of 0 also
// goes through unchanged.
TEST_F(SignRecord, TextLinesWithoutVisibleWidget) {
  SignRequest r = minimal();
  r.widgetType = "field";
  r.fieldName = "F";
  r.customText = {{"solo texto", 0}};
  const auto& q = sign(std::move(r));
  EXPECT_EQ(q.raw.widget.visible, 0);
  ASSERT_EQ(q.lines.size(), 1u);
  EXPECT_EQ(q.lines[0].text, Text("solo texto"));
  EXPECT_EQ(q.lines[0].fontSize, 0.0f);
}

// The present flag needs both parts, but a part given alone is still handed over. With "PUB" and
// no private part, present is 0, publicPart is "PUB" and privatePart is null.
TEST_F(SignRecord, BiometricTexts) {
  struct Case {
    std::string pub, priv;
    uint8_t present;
  } cases[] = {{"PUB", "PRIV", 1}, {"PUB", "", 0}, {"", "PRIV", 0}, {"", "", 0}};
  for (const auto& c : cases) {
    SignRequest r = minimal();
    r.b64PublicBioData = c.pub;
    r.b64PrivateBioData = c.priv;
    const auto& q = sign(std::move(r));
    EXPECT_EQ(q.raw.biometric.present, c.present) << c.pub << "/" << c.priv;
    EXPECT_EQ(q.publicPart, c.pub.empty() ? std::nullopt : Text(c.pub));
    EXPECT_EQ(q.privatePart, c.priv.empty() ? std::nullopt : Text(c.priv));
    EXPECT_EQ(q.raw.biometric.sample_count, 0u);
  }
}

TEST_F(SignRecord, ReasonAndThumbprint) {
  SignRequest r = minimal();
  r.reason = "Conforme";
  r.certificateFingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  const auto& q = sign(std::move(r));
  EXPECT_EQ(q.reason, Text("Conforme"));
  EXPECT_EQ(q.thumbprint, Text("0123456789ABCDEF0123456789ABCDEF01234567"));
}

TEST_F(SignRecord, SettingsCertificateFile) {
  // The explicit length of 9 counts the embedded NUL (3 + 1 + 5). Built from the literal alone,
  // the string would end after "P12" and the test could not show that the file is read as binary.
  std::ofstream(env_.root() / "firma.p12", std::ios::binary) << std::string("P12\0BYTES", 9);
  // The path is relative and the file lies in the environment's root, so this also checks which
  // directory the host resolves it against.
  if (!writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":"firma.p12","PKCS12Password":"s3cret"}}})"))
    GTEST_SKIP() << "needs root to own settings.json";
  const auto& q = sign(minimal());
  EXPECT_EQ(std::string(q.pkcs12.begin(), q.pkcs12.end()), std::string("P12\0BYTES", 9));
  EXPECT_EQ(q.pkcs12Password, Text("s3cret"));
  EXPECT_FALSE(q.thumbprint);

  // A certificate the page chose from the store comes first.
  SignRequest withStore = minimal();
  withStore.certificateFingerprint = "AA";
  // q and q2 name the same record, so the checks on q have to come before this call.
  const auto& q2 = sign(std::move(withStore));
  EXPECT_EQ(q2.thumbprint, Text("AA"));
  // With a store certificate chosen, the configured file and its password must both be left out,
  // so the library receives a single source for the key.
  EXPECT_EQ(q2.raw.pkcs12_data, nullptr);
  EXPECT_EQ(q2.raw.pkcs12_len, 0u);
  EXPECT_FALSE(q2.pkcs12Password);
}

TEST_F(SignRecord, SettingsCertificateWithoutPasswordPassesEmptyText) {
  std::ofstream(env_.root() / "firma.p12", std::ios::binary) << "P12";
  // Uses an absolute path, where the previous settings test used a relative one. It goes into the
  // JSON without escaping, so it must contain no quote or backslash.
  const std::string abs = (env_.root() / "firma.p12").string();
  if (!writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":")" + abs + R"("}}})"))
    GTEST_SKIP() << "needs root to own settings.json";
  const auto& q = sign(minimal());
  EXPECT_EQ(q.pkcs12.size(), 3u);
  // A configured file without a password passes "" and not null. Without a configured file the
  // password pointer stays null, as the minimal request shows.
  EXPECT_EQ(q.pkcs12Password, Text(""));
}

TEST_F(SignRecord, UnreadableSettingsCertificateFailsWithoutSigning) {
  if (!writeSettings(R"({"Signature":{"Certificate":{"PKCS12FilePath":"no-such.p12"}}})"))
    GTEST_SKIP() << "needs root to own settings.json";
  SignResult res;
  PdfSignerAdapter adapter;
  res = adapter.signPdf(minimal());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error,
            "No se pudo leer el certificado configurado en settings.json (Signature.Certificate.PKCS12FilePath)");
  // The error has to come before the library is reached. Going on without the configured
  // certificate would sign with something the administrator did not choose.
  EXPECT_EQ(libdouble::signCalls(), 0);
}

// An OCSP service in settings must neither land in a timestamp slot nor raise the level; the
// includeOCSP flag of the request is what asks for level 2.
TEST_F(SignRecord, OcspSettingsNeverReachTheRecord) {
  if (!writeSettings(R"({"Signature":{"OCSP":{"Url":"http://ocsp/","User":"u","Password":"p"}}})"))
    GTEST_SKIP() << "needs root to own settings.json";
  const auto& q = sign(minimal());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(q.tsaUrl[i] || q.tsaUser[i] || q.tsaPassword[i]);
  EXPECT_EQ(q.raw.level, 0u);
}

// A document decoded on the way in reaches the library as it is; one still
// in base64 is decoded first.
TEST_F(SignRecord, DocumentDecodedOnTheWayInIsNotDecodedAgain) {
  SignRequest decoded;
  decoded.b64PDFContent = "%PDF-1.4 raw";  // not base64: decoding it would lose it
  // The flag alone decides whether the content is decoded. The second signature leaves it unset,
  // so the same field is then read as base64.
  decoded.pdfContentDecoded = true;
  const auto& q = sign(std::move(decoded));
  EXPECT_EQ(std::string(q.pdf.begin(), q.pdf.end()), "%PDF-1.4 raw");

  const auto& r = sign(minimal());
  EXPECT_EQ(std::string(r.pdf.begin(), r.pdf.end()), "%PDF-1.4 test");
}

// Covers a library error with text, one without, a success code with no PDF, and a real success. A
// success code without output has to count as a failure, because there is nothing to return to the
// page.
TEST_F(SignRecord, LibraryOutcomes) {
  struct Case {
    const char* name;
    libdouble::SignBehaviour b;
    bool ok;
    std::string error;
  };
  auto behaviour = [](int32_t code, const char* message, bool withPdf) {
    libdouble::SignBehaviour b;
    b.code = code;
    b.message = message;
    b.withPdf = withPdf;
    return b;
  };
  const Case cases[] = {
      {"library text", behaviour(3, "PDF parse/write error: broken xref", true), false,
       "PDF parse/write error: broken xref"},
      {"no text", behaviour(5, nullptr, true), false, "vpc_sign failed (code 5)"},
      {"ok without pdf", behaviour(0, nullptr, false), false, "vpc_sign devolvió VPC_OK sin PDF de salida"},
      {"signed", behaviour(0, nullptr, true), true, ""},
  };
  for (const auto& c : cases) {
    // Resets inside the loop so that the free counts below belong to one case.
    libdouble::reset();
    libdouble::setSignBehaviour(c.b);
    SignResult res;
    sign(minimal(), &res);
    EXPECT_EQ(res.ok, c.ok) << c.name;
    EXPECT_EQ(res.error, c.error) << c.name;
    // A failed result is released before signPdf returns, giving 1, while a successful one is
    // still held through pdfBytes, giving 0. After res is cleared both stand at 1, which shows
    // that neither path leaks or frees twice.
    EXPECT_EQ(libdouble::freeSignCalls(), c.ok ? 0 : 1) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(res.pdfBytes.empty()) << c.name;
    }
    res = SignResult{};
    EXPECT_EQ(libdouble::freeSignCalls(), 1) << c.name;
  }
}

}  // namespace
