#pragma once
// An incremental update over a loaded document: new objects and changed
// copies of existing ones, kept apart from the document, which is never
// changed. Reading looks in the update first and in the document second.

#include <map>
#include <memory>
#include <optional>

#include "base/library_error.h"
#include "pdf/document.h"
#include "pdf/value.h"

namespace vpc::pdf {

class Update {
 public:
  explicit Update(std::shared_ptr<Document> doc);

  Document& document() const { return *doc_; }
  const std::shared_ptr<Document>& document_ptr() const { return doc_; }

  // Adds a new object under the next free number: above both the highest
  // object of the input and the previous /Size - 1, in the order added.
  ObjId add(Value v);
  // Stores an object of the update (new or changed) under its identifier.
  void put(ObjId id, Value v);
  bool holds(ObjId id) const { return objects_.count(id) != 0; }
  // The update's own copy, or nullptr.
  Value* find(ObjId id);
  const Value* find(ObjId id) const;

  // The update's copy when it holds one, else the loaded object, else nothing.
  std::optional<Value> get(ObjId id) const;
  // The value itself, or for a reference the object it names (nothing when
  // missing).
  std::optional<Value> resolve(const Value& v) const;

  // Copies an existing object into the update (unless it holds it already)
  // and returns the copy for changing. The error text is the object model's.
  Result<Value*> copy(ObjId id);
  // Writes every page that /Kids names more than once as an object of its
  // own at each place after the first, so that what is added to one page
  // shows on that page alone (and readers need not copy it themselves).
  Status separate_repeated_pages();
  // copy() and require a dictionary; errors "clone (n, g): ..." and
  // "dict (n, g): ...".
  Result<Dict*> object_in_update(ObjId id);

  // Entries that the update's trailer sets over the previous trailer's
  // (for instance /Encrypt and /ID of an encrypted input).
  Dict& trailer_entries() { return trailer_entries_; }
  const Dict& trailer_entries() const { return trailer_entries_; }

  const std::map<ObjId, Value>& objects() const { return objects_; }
  // Number the first new object gets.
  uint32_t first_new_number() const { return first_new_; }
  // Number the next new object gets.
  uint32_t next_number() const { return next_; }

 private:
  Status refer_to_direct_page(ObjId page, const Document::DirectPage& where);

  std::shared_ptr<Document> doc_;
  std::map<ObjId, Value> objects_;
  Dict trailer_entries_;
  uint32_t first_new_ = 1;
  uint32_t next_ = 1;
};

// The array stored under `key` of a dictionary, in place or through one
// reference; empty otherwise.
Array array_entry(const Update& u, const Dict& d, std::string_view key);

}  // namespace vpc::pdf
