// The publisher check of installers, over packages signed by the test CA
// under the product's names, another country, the short name alone, a
// foreign CA, none, and a signed package altered afterwards.
#include <gtest/gtest.h>

#include "host/string_util.h"
#include "host/update/package_publisher.h"
#include "update_fixture.h"

using namespace testsupport;
using namespace tavora;
using updatetest::UpdateMachine;
namespace fs = std::filesystem;

TEST(PackagePublisher, OnlyATrustedSignatureOfTheNamedSignerPasses) {
  UpdateMachine m;
  const auto other = m.signer("US");
  const auto shortName = m.signer("ES", "Velmora");
  PkiBuilder foreignPki(m.work.path() / "foreign");
  fs::create_directories(m.work.path() / "foreign");
  const auto foreignRoot = foreignPki.makeRoot(CertOptions{});
  CertOptions same;
  same.commonName = same.organization = updatetest::kLegalName;
  same.country = "ES";
  const auto untrusted = foreignPki.makeCodeSigner(foreignRoot, same);

  const auto good = m.package("good.msi", "2.0.22", &m.publisher);
  const auto us = m.package("us.msi", "2.0.22", &other);
  const auto shortCn = m.package("short.msi", "2.0.22", &shortName);
  const auto unsignedMsi = m.package("unsigned.msi", "2.0.22", nullptr);
  const auto foreign = m.work / "foreign.msi";
  signMsi(unsignedMsi, foreign, foreignPki, untrusted);
  const auto tampered = m.work / "tampered.msi";
  {
    std::string bytes = readFile(good);
    bytes[bytes.size() / 3] ^= 0x5a;
    writeFile(tampered, bytes);
  }

  const PublisherIdentity product = productPublisherIdentity();
  struct Case {
    fs::path file;
    bool productOk;
    bool trusted;
  } cases[] = {{good, true, true},       {us, false, true},         {shortCn, false, true},
               {unsignedMsi, false, false}, {foreign, false, false}, {tampered, false, false}};
  for (const auto& c : cases) {
    std::wstring subject = L"stale", thumb = L"stale";
    EXPECT_EQ(c.productOk, verifyAuthenticode(utf8ToWide(c.file.string()), product, &subject, &thumb)) << c.file;
    EXPECT_EQ(c.trusted, verifyAuthenticode(utf8ToWide(c.file.string()), PublisherIdentity{})) << c.file;
    if (c.trusted) {
      EXPECT_EQ(40u, thumb.size()) << c.file;
      EXPECT_EQ(0u, subject.rfind(L"CN=", 0)) << wideToUtf8(subject);
    } else {
      EXPECT_TRUE(subject.empty() && thumb.empty()) << c.file;
    }
  }
  std::wstring subject;
  verifyAuthenticode(utf8ToWide(us.string()), product, &subject);
  EXPECT_EQ(L"CN=" + utf8ToWide(updatetest::kLegalName) + L", O=" + utf8ToWide(updatetest::kLegalName) + L", C=US",
            subject);
  // Only the members given are compared.
  PublisherIdentity cnOnly;
  cnOnly.commonName = L"Velmora";
  EXPECT_TRUE(verifyAuthenticode(utf8ToWide(shortCn.string()), cnOnly));
  EXPECT_FALSE(verifyAuthenticode(utf8ToWide(good.string()), cnOnly));
}
