#pragma once
// Encryption of the update's objects with the loaded document's own file
// key, as the standard security handler prescribes (RC4 or AES per object).

#include <string>

#include "base/library_error.h"
#include "pdf/document.h"
#include "pdf/value.h"

namespace vpc::pdf {

struct EncryptionState {
  std::string file_key;
  int V = 0;
  int R = 0;
  bool aes_strings = false;
  bool aes_streams = false;
  // A crypt filter of "None" leaves that kind of data in clear.
  bool clear_strings = false;
  bool clear_streams = false;
};

// The decryption state the loader opened; an error when there is none.
Result<EncryptionState> encryption_state(const Document& doc);

// Encrypts every string and the stream data of one object in place.
Status encrypt_object(Value& v, ObjId id, const EncryptionState& st);

}  // namespace vpc::pdf
