/*
 * Collects an update's objects in one map, which lookups consult before falling back to the loaded
 * document. Changing an input object starts with copy(), which loads it into the map once and
 * afterwards hands out that same entry. Map entries stay where they are while others are added, so
 * a returned pointer outlives later add() and copy() calls.
 */
#include "pdf/update.h"

#include <algorithm>

namespace vpc::pdf {

Update::Update(std::shared_ptr<Document> doc) : doc_(std::move(doc)) {
  uint64_t above = doc_->highest_object_number();
  // With highest object 12 and a previous /Size of 20 this gives 19, so new numbers start at 20. A
  // /Size of 0 is left out because 0 - 1 would wrap to a huge number.
  if (doc_->previous_size() > 0) above = std::max<uint64_t>(above, doc_->previous_size() - 1);
  first_new_ = static_cast<uint32_t>(std::min<uint64_t>(above + 1, UINT32_MAX));
  next_ = first_new_;
}

ObjId Update::add(Value v) {
  ObjId id{next_++, 0};
  objects_[id] = std::move(v);
  return id;
}

void Update::put(ObjId id, Value v) { objects_[id] = std::move(v); }

Value* Update::find(ObjId id) {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

const Value* Update::find(ObjId id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second;
}

std::optional<Value> Update::get(ObjId id) const {
  if (const Value* v = find(id)) return *v;
  return doc_->object(id);
}

std::optional<Value> Update::resolve(const Value& v) const {
  if (v.is_ref()) return get(v.as_ref());
  return v;
}

Result<Value*> Update::copy(ObjId id) {
  if (Value* v = find(id)) return v;
  auto loaded = doc_->object(id);
  if (!loaded) return LibraryError::pdf("object " + std::to_string(id.num) + " " + std::to_string(id.gen) + " not found");
  // The parent's kid is redirected before the page is stored, so a failure here leaves the page
  // itself out of the update.
  if (auto direct = doc_->direct_page(id)) VPC_CHECK(refer_to_direct_page(id, *direct));
  auto [it, inserted] = objects_.emplace(id, std::move(*loaded));
  (void)inserted;
  return &it->second;
}

Status Update::separate_repeated_pages() {
  for (ObjId page : doc_->repeated_pages()) {
    auto copied = copy(page);
    if (!copied) return copied.error();
  }
  return okStatus();
}

// A page written into its parent's /Kids becomes an object of its own once
// the update changes it; the parent's kid then refers to it.
Status Update::refer_to_direct_page(ObjId page, const Document::DirectPage& where) {
  VPC_TRY(parent, object_in_update(where.parent));
  Value* kids = parent->get("Kids");
  if (kids && kids->is_ref()) {
    // An indirect /Kids is an object of its own: the change goes into that array, and the parent
    // keeps its reference to it.
    VPC_TRY(array, copy(kids->as_ref()));
    kids = array;
  }
  if (!kids || !kids->is_array() || where.kid >= kids->as_array().size())
    return LibraryError::pdf("page tree node " + where.parent.text() + " lost its page");
  kids->as_array()[where.kid] = Value::ref(page);
  return okStatus();
}

Result<Dict*> Update::object_in_update(ObjId id) {
  auto v = copy(id);
  if (!v) return LibraryError::pdf("clone " + id.text() + ": " + v.error().detail);
  if (!(*v)->is_dict()) return LibraryError::pdf("dict " + id.text() + ": object is not a dictionary");
  return &(*v)->as_dict();
}

// The result is a copy; a caller that changes it has to store it back.
Array array_entry(const Update& u, const Dict& d, std::string_view key) {
  const Value* v = d.get(key);
  if (!v) return {};
  if (v->is_array()) return v->as_array();
  if (v->is_ref()) {
    auto r = u.get(v->as_ref());
    if (r && r->is_array()) return r->as_array();
  }
  return {};
}

}  // namespace vpc::pdf
