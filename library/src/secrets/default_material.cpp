/*
 * Fetches default signing items from a JSON file and decrypts them with a key held in the same
 * file. Each request reads the file anew, decodes the named setting and the key setting from
 * base64, and passes both to decipher_default_item. The container and certificate come back as raw
 * bytes, the password as text after a UTF-8 check. Holders of key and plaintext bytes wipe them on
 * destruction, which also covers the error returns.
 */
#include "secrets/default_material.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/base64.h"
#include "base/diag.h"
#include "platform/trusted_file.h"

namespace vpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Plaintext and key bytes are wiped when they go out of scope.
struct WipedBytes {
  Bytes b;
  ~WipedBytes() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

void wipe(std::string& s) {
  // OPENSSL_cleanse is used because a plain memset before the memory is freed may be optimised
  // away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// The trusted file's document, wiped when done with.
struct MaterialFile {
  tavora::platform::TrustedRead read;
  bool usable = false;

  ~MaterialFile() {
    wipe(read.content);
    // Parsing copied the strings out of read.content, so the document needs its own wipe. It takes
    // references to the top-level strings; wiping a copy would leave the stored value.
    if (read.document.is_object()) {
      for (auto& [name, value] : read.document.items())
        if (value.is_string()) wipe(value.get_ref<std::string&>());
    }
  }
};

void open_material_file(MaterialFile& f) {
  const std::string path = default_material_path();
  f.read = tavora::platform::readTrustedJson(path);
  using tavora::platform::TrustState;
  // A missing file is normal and gives no diagnostic line; a file that exists but is refused gives
  // one with the reason.
  if (f.read.state == TrustState::Missing) return;
  if (f.read.state == TrustState::Untrusted) {
    diag_line("default signing material file " + path + " ignored: " + f.read.reason);
    return;
  }
  if (!f.read.readOk || !f.read.parsed || !f.read.document.is_object()) {
    diag_line("default signing material file " + path + " ignored: not a readable JSON object");
    return;
  }
  f.usable = true;
}

Result<Bytes> setting_bytes(const MaterialFile& f, const char* name) {
  // An unusable file gives the same error as an absent, empty or non-string setting.
  if (!f.usable) return LibraryError::certificate(std::string(kErrNotConfigured) + name);
  auto it = f.read.document.find(name);
  if (it == f.read.document.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return LibraryError::certificate(std::string(kErrNotConfigured) + name);
  Base64Decoded d = base64_decode_strict(it->get_ref<const std::string&>());
  if (!d.ok) {
    // A failed decode can leave part of a key in the buffer, so that part is wiped too.
    if (!d.bytes.empty()) OPENSSL_cleanse(d.bytes.data(), d.bytes.size());
    return LibraryError::certificate("default signing material setting " + std::string(name) +
                                     " is not valid base64: " + d.fault);
  }
  // The explicit move is needed because a member of a local is not moved by itself on return.
  return std::move(d.bytes);
}

Result<Bytes> deciphered_setting(const char* name) {
  MaterialFile f;
  open_material_file(f);
  // Item and key come from one read of the file, so they can't stem from two versions of it. The
  // item is looked up first, so its error is the one reported when both are missing.
  VPC_TRY(item, setting_bytes(f, name));
  WipedBytes key;
  {
    VPC_TRY(k, setting_bytes(f, kSettingMaterialKey));
    key.b = std::move(k);
  }
  return decipher_default_item(item, key.b);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// Decodes each sequence and checks its value. For C3 A9 the lead byte gives 3, and (3 << 6) | 0x29
// is 0xE9, which is accepted.
bool valid_utf8(const Bytes& b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      // Testing the index first stops a sequence cut off at the end from reading past the buffer.
      if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0), values above 0x10FFFF and surrogates such
    // as ED A0 80, which gives 0xD800.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string default_material_path() {
  // A variable that is set but empty counts as unset, here and for ProgramData below.
  if (const char* p = std::getenv("VELMORA_DEFAULT_MATERIAL"); p && *p) return p;
  const char* pd = std::getenv("ProgramData");
  const std::string root = (pd && *pd) ? pd : "/var/lib";
  return root + "/TavoraVedoze/" + kMaterialFileName;
}

Result<Bytes> decipher_default_item(std::span<const std::uint8_t> item, std::span<const std::uint8_t> key) {
  // The item starts with a 16-byte IV and the ciphertext follows; AES-256 takes a 32-byte key.
  // OpenSSL reads both through bare pointers, so the lengths must be checked first.
  if (key.size() != 32 || item.size() < 16) return LibraryError::certificate(kErrCipherInit);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), item.data()) != 1)
    return LibraryError::certificate(kErrCipherInit);
  const auto ciphertext = item.subspan(16);
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return LibraryError::certificate(kErrDecrypt);
  WipedBytes out;
  // Leaves the extra block of room that EVP_DecryptUpdate may ask for.
  out.b.resize(ciphertext.size() + 16);
  int n1 = 0, n2 = 0;
  // The final call checks and strips the padding, and a wrong key mostly shows up there. A 48-byte
  // item has 32 bytes of ciphertext: n1 is 16 and n2 is 0 to 15, so 16 to 31 bytes come out.
  if (EVP_DecryptUpdate(ctx.get(), out.b.data(), &n1, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.b.data() + n1, &n2) != 1)
    return LibraryError::certificate(kErrDecrypt);
  Bytes plain(out.b.begin(), out.b.begin() + n1 + n2);
  return plain;
}

Result<Bytes> embedded_default_container() { return deciphered_setting(kSettingDefaultContainer); }

Result<std::string> embedded_container_password() {
  VPC_TRY(plain, deciphered_setting(kSettingContainerPassword));
  // Takes over the buffer, so the decrypted bytes are wiped whether the UTF-8 check passes or not.
  WipedBytes holder{std::move(plain)};
  if (!valid_utf8(holder.b)) return LibraryError::certificate(kErrPasswordUtf8);
  return std::string(holder.b.begin(), holder.b.end());
}

Result<Bytes> embedded_recipient_certificate() { return deciphered_setting(kSettingRecipientCertificate); }

}  // namespace vpc
