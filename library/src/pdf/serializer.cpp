/*
 * Appends a document's changed objects to its output buffer, then a cross-reference section of the
 * kind the document already has, and a startxref that points to it. Each object's offset is taken
 * just before its bytes are written, so object writing, entry list and section must follow in that
 * order. The object list is grouped into runs of consecutive numbers for both section kinds. The
 * new trailer starts from the old one, without the keys that described the old section, and links
 * back through Prev.
 */
#include "pdf/serializer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vpc::pdf {

namespace {

// A new section is built on each update, so object streams, cross-reference streams and the
// linearization dictionary are left out. A value without a dictionary or a Type is written.
bool never_written(const Value& v) {
  const Dict* d = v.dict();
  if (!d) return false;
  const Value* t = d->get("Type");
  return t && (t->is_name("ObjStm") || t->is_name("XRef") || t->is_name("Linearized"));
}

// Keys of the previous trailer that describe the old cross-reference
// section itself and must not reach the new one.
bool belongs_to_old_section(std::string_view key, XrefKind kind) {
  if (key == "Size" || key == "Prev" || key == "XRefStm" || key == "Filter" || key == "DecodeParms" ||
      key == "W" || key == "Index" || key == "Length")
    return true;
  // Type is dropped for a cross-reference stream, whose dictionary doubles as the trailer.
  return kind == XrefKind::Stream && key == "Type";
}

// Runs of consecutive object numbers: (first, count).
std::vector<std::pair<uint32_t, uint32_t>> runs(const std::vector<std::pair<ObjId, uint64_t>>& entries) {
  // Needs entries in ascending order: numbers 4, 5, 9 give (4,2) and (9,1).
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& [id, off] : entries) {
    (void)off;
    if (!out.empty() && out.back().first + out.back().second == id.num)
      ++out.back().second;
    else
      out.emplace_back(id.num, 1);
  }
  return out;
}

}  // namespace

Status write_update(const Update& update, CountedBytes& out, uint64_t out_offset) {
  const Document& doc = update.document();
  auto base = doc.base_bytes();
  auto pos = [&] { return out_offset + out.size(); };
  // Cross-reference offsets count from the header, as the file's own do.
  const uint64_t frame = doc.header_offset();
  auto xref_pos = [&] { return pos() - frame; };

  // The separator is pushed before an offset is taken, so the offsets already count it.
  if (!base.empty() && base.back() != '\n') out.push_back('\n');
  append(out, "%PDF-1.4\n");

  std::vector<std::pair<ObjId, uint64_t>> entries;
  uint32_t highest = doc.highest_object_number();
  for (const auto& [id, value] : update.objects()) {
    if (never_written(value)) continue;
    entries.emplace_back(id, xref_pos());
    write_indirect_object(out, id, value);
    highest = std::max(highest, id.num);
  }

  Dict trailer;
  for (const auto& [key, value] : doc.trailer())
    if (!belongs_to_old_section(key, doc.xref_kind())) trailer.set(key, value);
  for (const auto& [key, value] : update.trailer_entries()) trailer.set(key, value);

  uint64_t xref_offset = 0;
  if (doc.xref_kind() == XrefKind::Table) {
    // Size is one above the highest number in use and doesn't shrink: previous 12 with highest 14
    // gives 15.
    uint64_t size = std::max<uint64_t>(doc.previous_size(), uint64_t{highest} + 1);
    xref_offset = xref_pos();
    append(out, "xref\n");
    size_t i = 0;
    for (const auto& [first, count] : runs(entries)) {
      append(out, std::to_string(first) + " " + std::to_string(count) + "\n");
      for (uint32_t k = 0; k < count; ++k, ++i) {
        char line[32];
        // Entries have a fixed length of 20 bytes, with the space before the newline, because
        // readers find them by multiplication.
        std::snprintf(line, sizeof line, "%010llu %05u n \n", static_cast<unsigned long long>(entries[i].second),
                      static_cast<unsigned>(entries[i].first.gen));
        append(out, line);
      }
    }
    Dict t;
    t.set("Size", Value(static_cast<int64_t>(size)));
    for (const auto& [key, value] : trailer) t.set(key, value);
    // Set last, so that no copied or updated trailer entry replaces the link to the previous
    // section.
    t.set("Prev", Value(static_cast<int64_t>(doc.previous_xref_offset())));
    append(out, "trailer\n");
    write_value(out, Value(std::move(t)));
  } else {
    // The stream needs an entry for itself. A number above all others keeps the entries ascending.
    ObjId self{std::max(update.next_number(), highest + 1), 0};
    highest = self.num;
    xref_offset = xref_pos();
    entries.emplace_back(self, xref_offset);
    uint64_t size = std::max<uint64_t>(doc.previous_size(), uint64_t{highest} + 1);
    // The stream lies behind all written objects, so its offset is the largest and sets the column
    // width: 70000 needs 3 bytes, which makes rows of 6.
    int width = 1;
    while (width < 8 && (xref_offset >> (8 * width)) != 0) ++width;
    Bytes rows;
    rows.reserve(entries.size() * static_cast<size_t>(width + 3));
    for (const auto& [id, off] : entries) {
      rows.push_back(1);
      for (int b = width - 1; b >= 0; --b) rows.push_back(static_cast<uint8_t>(off >> (8 * b)));
      rows.push_back(static_cast<uint8_t>(id.gen >> 8));
      rows.push_back(static_cast<uint8_t>(id.gen));
    }
    Array index;
    for (const auto& [first, count] : runs(entries)) {
      index.push_back(Value(first));
      index.push_back(Value(count));
    }
    Stream s;
    s.dict.set("Type", Value::name("XRef"));
    s.dict.set("Size", Value(static_cast<int64_t>(size)));
    s.dict.set("Index", Value(std::move(index)));
    s.dict.set("W", Value(Array{Value(1), Value(width), Value(2)}));
    for (const auto& [key, value] : trailer) s.dict.set(key, value);
    s.dict.set("Prev", Value(static_cast<int64_t>(doc.previous_xref_offset())));
    s.data = std::move(rows);
    write_indirect_object(out, self, Value(std::move(s)));
  }
  append(out, "\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF");
  return okStatus();
}

}  // namespace vpc::pdf
