/*
 * Builds and writes an incremental update that puts certificates, OCSP responses and CRLs under
 * the catalog's /DSS. write_dss_dictionary loads the document, seeds one Slot per array from an
 * earlier store, adds the new material through the same slots and points a copy of the catalog at
 * the new dictionary. The resulting Update is what the other two functions work on: add_dss
 * serialises it behind the base bytes in one buffer, while save_dss_update sends base and update
 * to a sink. Both call handle_encrypted_input before write_update.
 */
#include "pdf/dss_writer.h"

#include <algorithm>

#include "pdf/repair.h"
#include "pdf/serializer.h"
#include "pdf/writer/encryption.h"

namespace vpc::pdf {
namespace {

// Longest stream of an earlier /DSS that is read back to compare.
constexpr size_t kExistingStreamLimit = 16u << 20;

// One of the store's three arrays: the earlier references, kept in order,
// and the bytes each holds, so new material equal to one is not added.
struct Slot {
  Array refs;
  std::vector<Bytes> known;

  // Has to run before add, which compares new bytes only with what is already in known.
  void keep_existing(const Update& u, const Dict* old_dss, std::string_view key) {
    if (!old_dss) return;
    for (const Value& v : array_entry(u, *old_dss, key)) {
      // PDF streams are indirect objects, so an entry that is not a reference cannot be one.
      if (!v.is_ref()) continue;
      if (std::find_if(refs.begin(), refs.end(), [&](const Value& r) { return r.as_ref() == v.as_ref(); }) !=
          refs.end()) {
        continue;
      }
      refs.push_back(v);
      // The reference stays in refs even when its stream gives no data here; known then lacks its
      // bytes, and equal new material is stored as another stream.
      if (auto data = u.document().decoded_stream(v.as_ref(), kExistingStreamLimit)) known.push_back(std::move(*data));
    }
  }

  void add(Update& u, const Bytes& der) {
    if (std::find(known.begin(), known.end(), der) != known.end()) return;
    refs.push_back(Value::ref(u.add(Value(Stream{Dict{}, der}))));
    // Recorded at once, so the same bytes passed twice in one call also end up as one stream.
    known.push_back(der);
  }
};

}  // namespace

Result<Update> write_dss_dictionary(ByteSource document, std::span<const Bytes> certificates,
                                    const DssMaterial& material, const std::optional<std::string>& password) {
  VPC_TRY(doc, load_pdf(std::move(document), password));
  const auto root = doc->root_id();
  if (!root) return LibraryError::pdf("no /Root reference for DSS");
  Update u(doc);

  // An earlier store is carried over, so earlier signatures keep their material.
  std::optional<Dict> old_dss;
  if (auto catalog = u.get(*root); catalog && catalog->is_dict()) {
    if (const Value* d = catalog->as_dict().get("DSS")) {
      if (auto resolved = u.resolve(*d); resolved && resolved->is_dict()) old_dss = resolved->as_dict();
    }
  }
  const Dict* old = old_dss ? &*old_dss : nullptr;
  Slot certs, ocsps, crls;
  certs.keep_existing(u, old, "Certs");
  ocsps.keep_existing(u, old, "OCSPs");
  crls.keep_existing(u, old, "CRLs");
  for (const Bytes& c : certificates) certs.add(u, c);
  for (const Bytes& o : material.ocsp_responses) ocsps.add(u, o);
  for (const Bytes& c : material.crls) crls.add(u, c);

  Dict dss;
  if (!certs.refs.empty()) dss.set("Certs", Value(certs.refs));
  if (!ocsps.refs.empty()) dss.set("OCSPs", Value(ocsps.refs));
  if (!crls.refs.empty()) dss.set("CRLs", Value(crls.refs));
  // The three arrays were merged above and must not be overwritten by their old versions; other
  // entries are taken over as they are.
  if (old) {
    for (const auto& [key, value] : *old) {
      if (key != "Certs" && key != "OCSPs" && key != "CRLs") dss.set(key, value);
    }
  }
  const ObjId dss_id = u.add(Value(std::move(dss)));

  auto catalog = u.copy(*root);
  if (!catalog.ok()) return LibraryError::pdf("clone catalog for DSS: " + catalog.error().detail);
  Value* cat = *catalog;
  if (!cat->is_dict()) return LibraryError::pdf("catalog dict for DSS: " + root->text() + " is not a dictionary");
  cat->as_dict().set("DSS", Value::ref(dss_id));
  return u;
}

Result<CountedBytes> add_dss(ByteSource document, std::span<const Bytes> certificates,
                             const DssMaterial& material, const std::optional<std::string>& password) {
  size_t material_length = 0;
  for (const Bytes& b : certificates) material_length += b.size();
  for (const Bytes& b : material.ocsp_responses) material_length += b.size();
  for (const Bytes& b : material.crls) material_length += b.size();
  // Read before document is moved from in the next call.
  const size_t input_length = document.size();

  VPC_TRY(update, write_dss_dictionary(std::move(document), certificates, material, password));
  VPC_CHECK(handle_encrypted_input(update, password.has_value(), std::nullopt));
  const auto base = update.document().base_bytes();
  CountedBytes out;
  out.reserve(input_length + material_length + 4096);
  out.assign(base.begin(), base.end());
  // The buffer already starts with the base bytes, hence 0; save_dss_update serialises into an
  // empty buffer and passes the base length instead.
  auto written = write_update(update, out, 0);
  if (!written.ok()) return LibraryError::pdf("serialize DSS update: " + written.error().detail);
  return out;
}

Status save_dss_update(Update&& update, const std::optional<std::string>& password, OutputSink& out) {
  Update u = std::move(update);
  VPC_CHECK(handle_encrypted_input(u, password.has_value(), std::nullopt));
  const auto base = u.document().base_bytes();
  CountedBytes tail;
  auto written = write_update(u, tail, base.size());
  if (!written.ok()) return LibraryError::pdf("serialize: " + written.error().detail);
  // Nothing reaches the sink until the update has been serialised, so a failure up to that point
  // leaves it untouched.
  VPC_CHECK(out.write(base));
  return out.write(tail);
}

}  // namespace vpc::pdf
