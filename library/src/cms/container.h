#pragma once
// What a signing container yields before interpretation, and how its
// readers fail.

#include <string>
#include <variant>
#include <vector>

#include "cms/ber.h"

namespace vpc::cms {

struct KeyContainer {
  Bytes private_key;               // one PKCS#8 PrivateKeyInfo, DER or BER, as found
  std::vector<Bytes> certificates;  // non-empty, the signer's certificate first
};

struct ContainerError {
  enum class Kind { NotRecognized, WrongPassword, Unsupported, Malformed };
  Kind kind = Kind::NotRecognized;
  std::string text;  // payload of Unsupported and Malformed

  static ContainerError not_recognized() { return {Kind::NotRecognized, {}}; }
  static ContainerError wrong_password() { return {Kind::WrongPassword, {}}; }
  static ContainerError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static ContainerError malformed(std::string t) { return {Kind::Malformed, std::move(t)}; }

  std::string display() const {
    switch (kind) {
      case Kind::NotRecognized: return "not a recognized certificate container";
      case Kind::WrongPassword: return "wrong password, or the file is corrupt (decryption padding does not check out)";
      case Kind::Unsupported: return "unsupported: " + text;
      case Kind::Malformed: return "malformed container: " + text;
    }
    return {};
  }
};

template <class T>
using ContainerResult = std::variant<T, ContainerError>;

template <class T>
bool failed(const ContainerResult<T>& r) {
  return std::holds_alternative<ContainerError>(r);
}

}  // namespace vpc::cms
