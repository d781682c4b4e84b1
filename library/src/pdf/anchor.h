#pragma once
// Places the visible signature next to a text printed in the document.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pdf/document.h"
#include "pdf/text_search.h"
#include "pdf/writer/appearance_image.h"

namespace vpc::pdf {

struct AnchorSpec {
  std::string text;  // UTF-8
  float gap_x = 0;
  float gap_y = 0;
  uint8_t anchor_above = 2;  // 0 from the text's bottom, 2 no anchor, else from its top
};

struct AnchorPlacement {
  float x = 0, y = 0, width = 0, height = 0;
  uint32_t page = 1;
};

// What the caller is told: 1 found, 0 not found, 255 no anchor.
enum class AnchorOutcome : uint8_t { NotFound = 0, Found = 1, NoAnchor = 255 };

std::optional<TextHit> find_text_on_pages(const Document& doc, std::string_view wanted);
std::optional<AnchorPlacement> find_anchor_rect(const Document& doc, const AnchorSpec& spec, float width,
                                                float height);

// The pipeline's anchor step: moves `widget` (null for an invisible
// signature) onto the anchor when it is found. Never fails the signature.
AnchorOutcome apply_text_anchor(std::span<const uint8_t> input, const AnchorSpec& spec, WidgetSpec* widget);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace vpc::pdf
