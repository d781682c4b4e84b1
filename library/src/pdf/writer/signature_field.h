#pragma once
// Turns an input PDF into a PreparedDocument: signature field (existing and
// empty, or new), widget(s) with appearance, signature dictionary with
// placeholders, form and structure entries, one incremental update.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/library_error.h"
#include "pdf/bytes.h"
#include "pdf/update.h"
#include "pdf/writer/appearance_image.h"
#include "pdf/writer/incremental_save.h"
#include "pdf/writer/signature_dictionary.h"

namespace vpc::pdf {

struct SignatureFieldRequest {
  ByteSource input;
  std::string reason;
  std::optional<std::string> signer_name;
  std::optional<WidgetSpec> widget;       // absent: invisible signature
  std::optional<std::string> field_name;  // an empty name counts as given
  uint64_t contents_size = 0;             // hex digits; 0 means 16384
  std::optional<std::string> password;
  bool update_only = false;               // true: split form (file flows)
  uint8_t docmdp = kNoDocMdp;             // 0..2 for P 1..3
};

Result<PreparedDocument> prepare_signature_field(SignatureFieldRequest request);

struct PageGeometry {
  float width = 612;
  float height = 792;
  int rotation = 0;  // 0..359
};

struct ExistingFieldMatch {
  ObjId field;
  std::optional<std::array<float, 4>> rect;
};

std::optional<ExistingFieldMatch> find_empty_signature_field(const Update& update, ObjId catalog,
                                                             const std::optional<std::string>& name);
std::vector<ObjId> select_pages(const std::vector<ObjId>& pages, uint32_t requested);
PageGeometry page_geometry(const Update& update, ObjId page);
std::optional<Value> inherited_page_attribute(const Update& update, ObjId page, std::string_view key);
Array widget_rect(const WidgetSpec* widget, const std::vector<PageGeometry>& pages, size_t index);
Status add_to_page_annots(Update& update, ObjId page, ObjId widget);

}  // namespace vpc::pdf
