#include "pdf/writer/encryption.h"

#include "pdf/writer/object_encryption.h"

namespace vpc::pdf {

Status handle_encrypted_input(Update& update, bool password_given, std::optional<ObjId> placeholder_dict) {
  const Document& doc = update.document();
  // The loaded trailer decides, whether /Encrypt is a reference or direct:
  // a byte scan would also see the key inside unrelated streams.
  const Value* encrypt = doc.trailer().get("Encrypt");
  if (!encrypt && !doc.encrypted()) return okStatus();
  if (!doc.encrypted()) {
    return LibraryError::pdf(std::string("PDF is encrypted but no usable password was provided") +
                             (password_given ? "" : " (pdf_password is null)"));
  }
  auto state = encryption_state(doc);
  if (!state) return LibraryError::pdf("encrypt object: " + state.error().detail);

  Dict& trailer = update.trailer_entries();
  if (encrypt) trailer.set("Encrypt", *encrypt);
  if (const Value* id = doc.trailer().get("ID")) trailer.set("ID", *id);

  std::vector<ObjId> ids;
  for (const auto& [id, value] : update.objects()) ids.push_back(id);
  for (const ObjId& id : ids) {
    Value* v = update.find(id);
    if (placeholder_dict && id == *placeholder_dict && v->is_dict()) {
      // /Contents stays plain hexadecimal for the signing core to overwrite.
      Dict& d = v->as_dict();
      std::optional<Value> contents;
      if (const Value* c = d.get("Contents")) contents = *c;
      d.remove("Contents");
      if (auto s = encrypt_object(*v, id, *state); !s) return LibraryError::pdf("encrypt sig object: " + s.error().detail);
      if (contents) v->as_dict().set_last("Contents", std::move(*contents));
      continue;
    }
    if (auto s = encrypt_object(*v, id, *state); !s) return LibraryError::pdf("encrypt object: " + s.error().detail);
  }
  return okStatus();
}

}  // namespace vpc::pdf
