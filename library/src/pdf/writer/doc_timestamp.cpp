/*
 * Prepares a document for a timestamp token by adding an empty signature field to its first page.
 * The widget and the timestamp dictionary are added to one Update, the widget is linked from the
 * page, the form and the structure tree, and the save comes last because it consumes the update
 * and locates the placeholders in the written bytes.
 */
#include "pdf/writer/doc_timestamp.h"

#include "pdf/repair.h"
#include "pdf/update.h"
#include "pdf/writer/acroform.h"
#include "pdf/writer/signature_dictionary.h"
#include "pdf/writer/signature_field.h"

namespace vpc::pdf {
namespace {

// Nanoseconds since 1970 at millisecond resolution, in decimal.
std::string field_name() {
  // The wide type keeps the multiplication from overflowing. Digits come out lowest first and are
  // put in front, and the do loop yields "0" for a zero time.
  unsigned __int128 ns = static_cast<unsigned __int128>(unix_time_ms()) * 1000000u;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
    ns /= 10;
  } while (ns != 0);
  return "Timestamp_" + digits;
}

}  // namespace

Result<PreparedDocument> prepare_doc_timestamp(ByteSource document, uint64_t contents_digits,
                                               const std::optional<std::string>& password, bool update_only) {
  VPC_TRY(doc, rebuild_xref(std::move(document), password));
  VPC_CHECK(refuse_bytes_before_header(*doc));
  Update u(doc);
  VPC_CHECK(u.separate_repeated_pages());
  const auto root = doc->root_id();
  if (!root) return LibraryError::pdf("no /Root reference in trailer");
  if (doc->pages().empty()) return LibraryError::pdf("PDF has no pages");
  const ObjId page = doc->pages().front();

  Dict widget;
  widget.set("FT", Value::name("Sig"));
  widget.set("Type", Value::name("Annot"));
  widget.set("Subtype", Value::name("Widget"));
  widget.set("T", Value::literal(field_name()));
  widget.set("TU", text_string("Sello de tiempo"));
  widget.set("P", Value::ref(page));
  widget.set("F", Value(132));
  // A rectangle without area keeps the field invisible, so no appearance is built.
  widget.set("Rect", Value(Array{Value(0), Value(0), Value(0), Value(0)}));
  const ObjId widget_id = u.add(Value(std::move(widget)));

  // Two hexadecimal digits make a byte and an odd count is rounded up: 5 digits give 3 bytes, and
  // 0 gives 8192 bytes, or 16384 digits.
  const uint64_t zero_bytes = contents_digits == 0 ? 8192 : (contents_digits + 1) / 2;
  Dict ts;
  ts.set("Type", Value::name("DocTimeStamp"));
  ts.set("Filter", Value::name("Adobe.PPKLite"));
  ts.set("SubFilter", Value::name("ETSI.RFC3161"));
  ts.set("V", Value(0));
  ts.set("Prop_Build", prop_build_dictionary());
  // Ten-digit numbers reserve room, since patch_byte_range later writes the real ones over them
  // without moving a byte.
  const int64_t big = 9999999999LL;
  ts.set("ByteRange", Value(Array{Value(0), Value(big), Value(big), Value(big)}));
  ts.set("Contents", Value::hex(std::string(static_cast<size_t>(zero_bytes), '\0')));
  const ObjId ts_id = u.add(Value(std::move(ts)));

  // The widget was moved into the update before the dictionary had an identifier, so it is looked
  // up again to receive /V.
  u.find(widget_id)->as_dict().set("V", Value::ref(ts_id));

  VPC_CHECK(add_to_page_annots(u, page, widget_id));
  VPC_CHECK(register_in_acroform(u, *root, widget_id));
  VPC_CHECK(add_structure_tree_entry(u, *root, {WidgetPair{widget_id, page}}));

  VPC_TRY(prepared, save_with_placeholders(std::move(u), ts_id, password, update_only));
  prepared.page_count = 0;
  return prepared;
}

}  // namespace vpc::pdf
