/*
 * Encrypts the strings and stream data of one PDF object in place, under the file key that qpdf
 * holds for the opened document. encryption_state copies the key and the cipher choices out of the
 * qpdf model; encrypt_object derives the keys of one object from them and walks its value tree.
 * Strings and streams are decided separately, so either kind can be RC4, AES or left in clear. The
 * first failure ends the walk, and an array may then already be partly encrypted, so the object
 * must not be used after an error.
 */
#include "pdf/writer/object_encryption.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "pdf/qpdf_model.h"
#include "platform/legacy_crypto.h"

namespace vpc::pdf {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

std::string opensslError(const char* what) { return std::string(what) + " failed"; }

Result<std::string> rc4(const std::string& key, const std::string& data) {
  OSSL_LIB_CTX* ctx = platform::legacy_crypto_context();
  // RC4 is fetched from the library context that legacy_crypto_context supplies; without a context
  // the fetch is skipped and the null cipher takes the error path below.
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(ctx ? EVP_CIPHER_fetch(ctx, "RC4", nullptr) : nullptr);
  if (!cipher) return LibraryError::pdf("RC4 is not available");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  std::string out(data.size(), '\0');
  int len = 0;
  // The order matters: the first init selects the cipher without a key, then the key length is
  // set, and only then is the key loaded. Object keys can be shorter than the cipher's default of
  // 16 bytes. RC4 is a stream cipher, so the output is as long as the input and no final call is
  // needed.
  if (!c || EVP_CipherInit_ex2(c.get(), cipher.get(), nullptr, nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(c.get(), static_cast<int>(key.size())) != 1 ||
      EVP_CipherInit_ex2(c.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, 1,
                         nullptr) != 1 ||
      EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1) {
    return LibraryError::pdf(opensslError("RC4"));
  }
  return out;
}

// AES-CBC with a fresh IV in front and PKCS#7 padding.
Result<std::string> aes(const std::string& key, const std::string& data) {
  // The key length alone picks the cipher: 16 bytes give AES-128, 32 give AES-256, anything else
  // is an error.
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : key.size() == 16 ? EVP_aes_128_cbc() : nullptr;
  if (!cipher) return LibraryError::pdf("unexpected AES key length");
  // Room for the IV, the data and at most one full padding block. For 20 bytes of data the buffer
  // is 52 bytes, the ciphertext 32, and the final resize cuts the result to 48.
  std::string out(16 + data.size() + 16, '\0');
  auto* iv = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(iv, 16) != 1) return LibraryError::pdf(opensslError("random IV"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0, tail = 0;
  if (!c ||
      EVP_EncryptInit_ex(c.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) != 1 ||
      EVP_EncryptUpdate(c.get(), iv + 16, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), iv + 16 + len, &tail) != 1) {
    return LibraryError::pdf(opensslError("AES"));
  }
  out.resize(16 + static_cast<size_t>(len + tail));
  return out;
}

class ObjectEncryptor {
 public:
  ObjectEncryptor(ObjId id, const EncryptionState& st) {
    // For V below 5 the key depends on the object's number and generation, and on a salt when AES
    // is used. The id must therefore be the one the object is written under, and the two keys can
    // differ.
    string_key_ = QPDF::compute_data_key(st.file_key, static_cast<int>(id.num), id.gen, st.aes_strings, st.V, st.R);
    stream_key_ = QPDF::compute_data_key(st.file_key, static_cast<int>(id.num), id.gen, st.aes_streams, st.V, st.R);
    aes_strings_ = st.aes_strings;
    aes_streams_ = st.aes_streams;
    clear_strings_ = st.clear_strings;
    clear_streams_ = st.clear_streams;
  }

  Status walk(Value& v, int depth) {
    // Bounds the recursion, so deeply nested input ends in an error and not in a stack overflow.
    if (depth > kMaxNesting) return LibraryError::pdf("nesting too deep");
    switch (v.kind()) {
      case Value::Kind::String: {
        if (clear_strings_) return okStatus();
        const String& s = v.as_string();
        auto enc = aes_strings_ ? aes(string_key_, s.bytes) : rc4(string_key_, s.bytes);
        if (!enc) return enc.takeError();
        // Ciphertext can hold any byte, so the string becomes a hex string whatever form it had
        // before.
        v = Value::hex(*enc);
        return okStatus();
      }
      case Value::Kind::Array:
        for (Value& item : v.as_array()) VPC_CHECK(walk(item, depth + 1));
        return okStatus();
      case Value::Kind::Dict:
        return walkDict(v.as_dict(), depth);
      case Value::Kind::Stream: {
        Stream& s = v.as_stream();
        // The strings in a stream's dictionary follow the string rules, so they are handled before
        // the check that may leave the stream data in clear.
        VPC_CHECK(walkDict(s.dict, depth));
        if (clear_streams_) return okStatus();
        std::string data(s.data.begin(), s.data.end());
        auto enc = aes_streams_ ? aes(stream_key_, data) : rc4(stream_key_, data);
        if (!enc) return enc.takeError();
        // AES makes the data 17 to 32 bytes longer, so a length taken before this step no longer
        // holds.
        s.data.assign(enc->begin(), enc->end());
        return okStatus();
      }
      default:
        return okStatus();
    }
  }

 private:
  Status walkDict(Dict& d, int depth) {
    // Dict offers no mutable iteration; rebuild it in the same order.
    Dict out;
    // Each value is encrypted as a copy and d is replaced only at the end; an error leaves the
    // dictionary as it was.
    for (const auto& [key, value] : d) {
      Value copy = value;
      VPC_CHECK(walk(copy, depth + 1));
      out.set(key, std::move(copy));
    }
    d = std::move(out);
    return okStatus();
  }

  std::string string_key_, stream_key_;
  bool aes_strings_ = false, aes_streams_ = false;
  bool clear_strings_ = false, clear_streams_ = false;
};

}  // namespace

Result<EncryptionState> encryption_state(const Document& doc) {
  QPDF& q = doc.model();
  int R = 0, P = 0, V = 0;
  QPDF::encryption_method_e stream = QPDF::e_none, string = QPDF::e_none, file = QPDF::e_none;
  // isEncrypted fills the versions and methods as well as answering. The method for embedded files
  // is received but plays no part in the state.
  if (!doc.encrypted() || !q.isEncrypted(R, P, V, stream, string, file)) {
    return LibraryError::pdf("the document has no decryption state");
  }
  auto supported = [](QPDF::encryption_method_e m) {
    return m == QPDF::e_none || m == QPDF::e_rc4 || m == QPDF::e_aes || m == QPDF::e_aesv3;
  };
  if (!supported(stream) || !supported(string)) return LibraryError::pdf("unsupported security handler method");
  // This overrides whatever methods were reported, so the clear flags below can be set only from V
  // 4 on.
  if (V < 4) {
    // Before crypt filters every string and stream is RC4.
    stream = string = QPDF::e_rc4;
  }
  EncryptionState st;
  st.file_key = q.getEncryptionKey();
  st.V = V;
  st.R = R;
  st.aes_strings = string == QPDF::e_aes || string == QPDF::e_aesv3;
  st.aes_streams = stream == QPDF::e_aes || stream == QPDF::e_aesv3;
  st.clear_strings = string == QPDF::e_none;
  st.clear_streams = stream == QPDF::e_none;
  return st;
}

Status encrypt_object(Value& v, ObjId id, const EncryptionState& st) {
  ObjectEncryptor e(id, st);
  return e.walk(v, 0);
}

}  // namespace vpc::pdf
