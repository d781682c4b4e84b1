#include "host/update/update_store.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "host/data_dir.h"
#include "host/hostlog.h"
#include "host/platform/install/authenticode.h"
#include "host/platform/files.h"
#include "host/platform/locations.h"
#include "host/string_util.h"
#include "host/update/product_identity.h"

namespace tavora {

namespace {

constexpr uint64_t kMaxPendingBytes = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::vector<int64_t>> splitVersion(const std::string& text) {
  std::vector<int64_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) {
      parts.push_back(0);
    } else {
      size_t i = 0;
      while (i < part.size() && isBlank(part[i])) ++i;
      size_t digits = i;
      if (digits < part.size() && (part[digits] == '+' || part[digits] == '-')) ++digits;
      if (digits >= part.size() || part[digits] < '0' || part[digits] > '9') return std::nullopt;
      errno = 0;
      char* end = nullptr;
      const long long v = std::strtoll(part.c_str() + i, &end, 10);
      if (errno == ERANGE) return std::nullopt;
      // A NUL inside the part is text the number did not use, not its end.
      parts.push_back(end == part.c_str() + part.size() ? static_cast<int64_t>(v) : 0);
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

int compareVersions(const std::string& a, const std::string& b, bool* readable) {
  const auto pa = splitVersion(a);
  const auto pb = splitVersion(b);
  if (readable) *readable = pa && pb;
  if (!pa || !pb) return 0;
  const size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa->size() ? (*pa)[i] : 0;
    const int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

PublisherIdentity productPublisherIdentity() {
  return {std::wstring(updatecoord::kPublisherLegalName), std::wstring(updatecoord::kPublisherLegalName),
          std::wstring(updatecoord::kPublisherCountry)};
}

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parseCertificate(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

std::wstring subjectText(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return {};
  const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV | ASN1_STRFLGS_RFC2253;
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, flags & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::wstring text = utf8ToWide(std::string(data, static_cast<size_t>(std::max(0L, len))));
  if (text.size() > 512) text.resize(512);
  return text;
}

std::wstring thumbprintText(const std::vector<uint8_t>& der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  static const wchar_t* hex = L"0123456789ABCDEF";
  std::wstring out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

bool certNameAttribute(const std::vector<uint8_t>& certificate, const std::optional<std::wstring>& expected,
                       const char* oid) {
  if (!expected) return true;
  X509Ptr cert = parseCertificate(certificate);
  if (!cert) return false;
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(oid, 1), ASN1_OBJECT_free);
  if (!obj) return false;
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string value;
  const int index = X509_NAME_get_index_by_OBJ(name, obj.get(), -1);
  if (index >= 0) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (len >= 0) value.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  return utf8ToWide(value) == *expected;
}

bool verifyAuthenticode(const std::wstring& path, const PublisherIdentity& expected, std::wstring* subject,
                        std::wstring* thumbprint) {
  if (subject) subject->clear();
  if (thumbprint) thumbprint->clear();
  const platform::EmbeddedSignature sig = platform::verifyEmbeddedSignature(wideToUtf8(path));
  if (!sig.trusted) return false;
  if (expected.empty()) return true;
  if (sig.signerCertificate.empty()) return false;
  X509Ptr cert = parseCertificate(sig.signerCertificate);
  if (!cert) return false;
  const bool match = certNameAttribute(sig.signerCertificate, expected.commonName, "2.5.4.3") &&
                     certNameAttribute(sig.signerCertificate, expected.organization, "2.5.4.10") &&
                     certNameAttribute(sig.signerCertificate, expected.country, "2.5.4.6");
  if (subject) *subject = subjectText(cert.get());
  if (thumbprint) *thumbprint = thumbprintText(sig.signerCertificate);
  return match;
}

namespace updatecoord {

std::wstring updatesDirectory() {
  const std::string product = platform::dataDirectory();
  const std::string updates = product + "/Updates";
  std::error_code ec;
  std::filesystem::create_directory(product, ec);
  std::filesystem::create_directory(updates, ec);
  return utf8ToWide(updates);
}

std::wstring pendingFilePath() { return updatesDirectory() + L"/pending.json"; }

bool isValidMsiFileName(const std::wstring& name) {
  if (name.size() < 5 || name.size() > 128) return false;
  for (wchar_t c : name) {
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L' ' ||
                    c == L'.' || c == L'_' || c == L'-';
    if (!ok) return false;
  }
  if (name.find(L"..") != std::wstring::npos) return false;
  std::wstring ext = name.substr(name.size() - 4);
  for (wchar_t& c : ext) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return ext == L".msi";
}

std::wstring fileNameOf(const std::wstring& path) {
  const size_t sep = lastPathSeparator(path);
  return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

bool writePendingUpdate(const std::string& version, const std::wstring& installerPath, const std::string& sha512) {
  nlohmann::ordered_json record;
  record["msi"] = wideToUtf8(installerPath);
  record["sha512"] = sha512;
  record["version"] = version;
  const std::string path = wideToUtf8(pendingFilePath());
  const std::string folder = path.substr(0, path.rfind('/'));
  return platform::replaceFileAtomically(path, folder + "/.pending.json", record.dump(2), 0644);
}

bool readPendingUpdate(std::wstring& installerPath, std::string& version) {
  if (isPackaged()) return false;
  try {
    // Never through a link, and a FIFO planted in the shared folder can't
    // hold the start-up.
    const auto text = platform::readWholeFile(wideToUtf8(pendingFilePath()), kMaxPendingBytes, true);
    if (!text) return false;
    const auto doc = nlohmann::json::parse(*text, nullptr, false, false);
    if (!doc.is_object()) return false;
    auto textOf = [&](const char* key) {
      const auto it = doc.find(key);
      return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string v = textOf("version");
    const std::string msi = textOf("msi");
    if (v.empty() || msi.empty()) return false;
    const std::wstring name = fileNameOf(utf8ToWide(msi));
    if (!isValidMsiFileName(name)) {
      hostlog::write("WARN", "Update",
                     "pending.json rechazado: el nombre del MSI no es válido (" + logSafe(msi) + ")");
      return false;
    }
    const std::wstring full = updatesDirectory() + L"/" + name;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(wideToUtf8(full), ec))) return false;
    bool readable = false;
    if (compareVersions(v, kRunningVersion, &readable) <= 0 || !readable) return false;
    installerPath = full;
    version = v;
    return true;
  } catch (...) {
    return false;
  }
}

void deletePendingUpdate() {
  std::error_code ec;
  std::filesystem::remove(wideToUtf8(pendingFilePath()), ec);
}

}  // namespace updatecoord
}  // namespace tavora
