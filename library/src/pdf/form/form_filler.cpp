/*
 * Sets form field values and the widget appearances that show them, as changes collected in an
 * Update. fill_form_fields finds the requested fields, turns each request into a FieldFill with
 * plan, and only then changes anything through apply, before appending the update to the input.
 * settle_appearances instead walks the whole field tree and redraws what the stored values say.
 * Both paths read widgets through widgets_of, draw text and choice fields with
 * fill_widgets_with_text, and select a button's look through /AS. Lookups go through the Update,
 * and edits are made on copies obtained from dict_in_update.
 */
#include "pdf/form/form_filler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <variant>

#include "base/utf8.h"
#include "pdf/repair.h"
#include "pdf/serializer.h"
#include "pdf/update.h"
#include "pdf/writer/appearance.h"
#include "pdf/writer/encryption.h"
#include "pdf/writer/signature_dictionary.h"

namespace vpc::pdf {
namespace {

// Bounds the climb in inherited_attributes, so a /Parent chain that loops back on itself still
// ends.
constexpr int kMaxParentChain = 32;
// Single bits of /Ff: 1 << 15, 1 << 21 and 1 << 16. The radio and push button bits are tested on
// Btn fields, the multi-select bit on Ch fields.
constexpr int64_t kFlagRadio = 32768;
constexpr int64_t kFlagMultiSelect = 2097152;
constexpr int64_t kFlagPushButton = 65536;
constexpr size_t kOutputHeadroom = 4096;

// A PDF number token: optional sign, digits with at most one point.
std::optional<float> read_number(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  bool digits = false, point = false;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] >= '0' && t[k] <= '9') digits = true;
    else if (t[k] == '.' && !point) point = true;
    else return std::nullopt;
  }
  // A sign or a point alone is not a number: "-.5" and "12." pass, "." and "+" do not.
  if (!digits) return std::nullopt;
  // The token is copied because strtod needs a terminated string. The check above matters too,
  // since strtod alone would also take exponents, hex and "inf".
  return static_cast<float>(std::strtod(std::string(t).c_str(), nullptr));
}

bool is_pdf_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0';
}

// What is read from one widget before any edit. A missing on_state means no state other than Off
// was found, a missing rect means no appearance can be drawn, and a font_size of 0 leaves the size
// to build_text_appearance.
struct WidgetInfo {
  ObjId widget;
  std::optional<std::string> on_state;
  std::optional<std::array<float, 4>> rect;
  float font_size = 0;
  // /MK /BC and /BG: 1, 3 or 4 components (gray, RGB, CMYK); empty: none.
  std::vector<float> border_colour, background_colour;
  // /BS /W, 1 when not given.
  float border_width = 1;
};

struct TextFill {
  ObjId field;
  std::string value;
  std::vector<WidgetInfo> widgets;
};
// values go to /V and display is the text drawn in the widgets. indices are zero-based positions
// in /Opt, filled only when multiple is set.
struct ChoiceFill {
  ObjId field;
  std::vector<std::string> values;
  std::string display;
  bool multiple = false;
  std::vector<int64_t> indices;
  std::vector<WidgetInfo> widgets;
};
// state is the name to select; without one the button is switched off.
struct ButtonFill {
  ObjId field;
  std::optional<std::string> state;
  std::vector<WidgetInfo> widgets;
};
using FieldFill = std::variant<TextFill, ChoiceFill, ButtonFill>;

// A dictionary in place or through one reference.
std::optional<Dict> dict_of(const Update& u, const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_dict()) return v->as_dict();
  if (v->is_ref()) {
    auto r = u.get(v->as_ref());
    if (r && r->is_dict()) return r->as_dict();
  }
  return std::nullopt;
}

std::optional<Dict> object_dict(const Update& u, ObjId id) {
  auto v = u.get(id);
  if (v && v->dict()) return *v->dict();
  return std::nullopt;
}

// /FT and /Ff looked up the field's /Parent chain.
struct Inherited {
  std::optional<std::string> type;
  int64_t flags = 0;
};

// Converting a NaN or out-of-range double to an integer is undefined behaviour, so NaN reads as 0
// and values at or beyond 2^63 in size are pinned to the int64_t limits. A value that is not a
// number counts as no flags.
int64_t flags_value(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_real()) {
    const double d = v.as_real().value;
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Climbs from the field towards the root, and the nearest entry wins. Type and flags are settled
// separately, so a field with its own /Ff can still take /FT from a parent. A nearer /Ff counts as
// found even when its value is unusable.
Inherited inherited_attributes(const Update& u, const Dict& field) {
  Inherited out;
  bool flags_found = false;
  std::optional<Dict> current = field;
  for (int depth = 0; depth < kMaxParentChain && current; ++depth) {
    if (!out.type) {
      const Value* ft = current->get("FT");
      if (ft && ft->is_name()) out.type = ft->as_name();
    }
    if (!flags_found) {
      if (const Value* ff = current->get("Ff")) {
        out.flags = flags_value(*ff);
        flags_found = true;
      }
    }
    if (out.type && flags_found) break;
    const Value* parent = current->get("Parent");
    if (!parent || !parent->is_ref()) break;
    current = object_dict(u, parent->as_ref());
  }
  return out;
}

// nullopt: no usable /DA here; a value: this /DA decides.
std::optional<float> da_of(const Dict& d) {
  const Value* da = d.get("DA");
  if (!da || !da->is_string()) return std::nullopt;
  return da_font_size(da->as_string().bytes);
}

// A /MK colour array of 1, 3 or 4 numbers in 0..1; anything else is none.
std::vector<float> colour_of(const Update& u, const Value* v) {
  auto resolved = v ? u.resolve(*v) : std::nullopt;
  if (!resolved || !resolved->is_array()) return {};
  const Array& a = resolved->as_array();
  if (a.size() != 1 && a.size() != 3 && a.size() != 4) return {};
  std::vector<float> out;
  // One entry that is not a number discards the whole colour, while numbers out of range are
  // clamped: 1.5 becomes 1.
  for (const Value& x : a) {
    if (!x.is_number()) return {};
    out.push_back(static_cast<float>(std::clamp(x.number(), 0.0, 1.0)));
  }
  return out;
}

WidgetInfo widget_info(const Update& u, ObjId id, const Dict& field) {
  WidgetInfo w;
  w.widget = id;
  const std::optional<Dict> wd = object_dict(u, id);
  // With no readable widget dictionary there is no rect, so the text functions will draw nothing
  // for it.
  if (!wd) {
    w.font_size = da_of(field).value_or(0);
    return w;
  }
  if (auto ap = dict_of(u, wd->get("AP"))) {
    if (auto n = dict_of(u, ap->get("N"))) {
      for (const auto& [key, value] : *n) {
        (void)value;
        // The first key other than Off names the state that turns this widget on; apply and
        // settle_field compare it with the field's value.
        if (key != "Off") {
          w.on_state = key;
          break;
        }
      }
    }
  }
  if (const Value* r = wd->get("Rect"); r && r->is_array() && r->as_array().size() == 4) {
    const Array& a = r->as_array();
    if (std::all_of(a.begin(), a.end(), [](const Value& x) { return x.is_number(); })) {
      w.rect = std::array<float, 4>{static_cast<float>(a[0].number()), static_cast<float>(a[1].number()),
                                    static_cast<float>(a[2].number()), static_cast<float>(a[3].number())};
    }
  }
  // The widget's own /DA comes first, even when it gives size 0. The field's is used only when the
  // widget has no /DA string with a Tf token.
  auto size = da_of(*wd);
  if (!size) size = da_of(field);
  w.font_size = size.value_or(0);
  if (auto mk = dict_of(u, wd->get("MK"))) {
    w.border_colour = colour_of(u, mk->get("BC"));
    w.background_colour = colour_of(u, mk->get("BG"));
  }
  if (auto bs = dict_of(u, wd->get("BS"))) {
    const Value* width = bs->get("W");
    auto resolved = width ? u.resolve(*width) : std::nullopt;
    // A width outside 0 to below 1000 is ignored and the default of 1 stays.
    if (resolved && resolved->is_number() && resolved->number() >= 0 && resolved->number() < 1000)
      w.border_width = static_cast<float>(resolved->number());
  }
  return w;
}

// The colour operator for a /MK colour: fill or stroke.
std::string colour_operator(const std::vector<float>& c, bool stroke) {
  std::string out;
  for (float v : c) out += format_float(v) + " ";
  if (c.size() == 1) return out + (stroke ? "G" : "g");
  if (c.size() == 3) return out + (stroke ? "RG" : "rg");
  return out + (stroke ? "K" : "k");
}

// Background fill and border of a widget as viewers draw them (every border
// style drawn solid).
std::string widget_frame(const WidgetInfo& w, float width, float height) {
  std::string out;
  if (!w.background_colour.empty())
    out += "q " + colour_operator(w.background_colour, false) + " 0 0 " + format_float(width) + " " +
           format_float(height) + " re f Q ";
  const float bw = w.border_width;
  // A stroke is centred on its path, so the rectangle is inset by half the border width to stay
  // inside the box: a 100 by 20 widget with width 2 strokes "1 1 98 18 re". A border whose two
  // sides would use up the width or height is left out.
  if (!w.border_colour.empty() && bw > 0 && 2 * bw < width && 2 * bw < height)
    out += "q " + colour_operator(w.border_colour, true) + " " + format_float(bw) + " w " + format_float(bw / 2) +
           " " + format_float(bw / 2) + " " + format_float(width - bw) + " " + format_float(height - bw) + " re S Q ";
  return out;
}

std::vector<WidgetInfo> widgets_of(const Update& u, ObjId field_id, const Dict& field) {
  std::vector<WidgetInfo> out;
  if (const Value* kids = field.get("Kids"); kids && kids->is_array()) {
    for (const Value& k : kids->as_array())
      if (k.is_ref()) out.push_back(widget_info(u, k.as_ref(), field));
  }
  // A field without referenced kids is taken as its own widget, so the result is never empty.
  if (out.empty()) out.push_back(widget_info(u, field_id, field));
  return out;
}

// The value must already be known to be a string.
std::string text_of(const Value& v) { return decode_field_name(v.as_string().bytes); }

// Gives one text per /Opt entry, using the first element of an array entry. An unusable entry
// becomes an empty string instead of being skipped, because plan uses positions in this list as /I
// indices.
std::vector<std::string> options_of(const Update& u, const Dict& field) {
  std::vector<std::string> out;
  for (const Value& e : array_entry(u, field, "Opt")) {
    if (e.is_string()) out.push_back(text_of(e));
    else if (e.is_array() && !e.as_array().empty() && e.as_array()[0].is_string()) out.push_back(text_of(e.as_array()[0]));
    else out.emplace_back();
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Reads only; apply makes the changes. Gives nothing for an unreadable field or a type other than
// Tx, Ch or Btn, and fill_form_fields then passes over the request.
std::optional<FieldFill> plan(const Update& u, ObjId id, const RequestedField& req) {
  const std::optional<Dict> field = object_dict(u, id);
  if (!field) return std::nullopt;
  const Inherited inh = inherited_attributes(u, *field);
  if (!inh.type) return std::nullopt;
  const std::string& ft = *inh.type;
  if (ft == "Tx") return TextFill{id, join(req.values, "\n"), widgets_of(u, id, *field)};
  if (ft == "Ch") {
    ChoiceFill c{id, req.values, join(req.values, ", "), false, {}, widgets_of(u, id, *field)};
    // Both the flag and at least two values are needed for an array in /V; otherwise /V becomes a
    // single string.
    if ((inh.flags & kFlagMultiSelect) && req.values.size() >= 2) {
      c.multiple = true;
      const auto opts = options_of(u, *field);
      for (const std::string& v : req.values) {
        auto it = std::find(opts.begin(), opts.end(), v);
        // A value that is not in /Opt still goes into /V but gets no index.
        if (it != opts.end()) c.indices.push_back(static_cast<int64_t>(it - opts.begin()));
      }
    }
    return c;
  }
  if (ft == "Btn") {
    ButtonFill b{id, std::nullopt, widgets_of(u, id, *field)};
    if (inh.flags & kFlagRadio) {
      // A radio value names the state to select and is used exactly as given.
      if (!req.values.empty() && !req.values[0].empty()) b.state = req.values[0];
    } else {
      static const char* const kOff[] = {"Off", "off", "OFF", "false", "0"};
      const bool off = req.values.empty() || req.values[0].empty() ||
                       std::any_of(std::begin(kOff), std::end(kOff), [&](const char* s) { return req.values[0] == s; });
      // For a check box, text outside the off list just means on. The name written is the first
      // widget's own on state, so "yes" selects "Ja" if the widget calls it that; "On" is used
      // when no state was found.
      if (!off) b.state = (!b.widgets.empty() && b.widgets[0].on_state) ? *b.widgets[0].on_state : "On";
    }
    return b;
  }
  return std::nullopt;
}

// The pointer leads into the update's copy of the object, so edits made through it become part of
// the update. Callers here finish with one pointer before they add or copy another object; keep to
// that order.
Result<Dict*> dict_in_update(Update& u, ObjId id) {
  auto v = u.copy(id);
  if (!v) return LibraryError::pdf("clone field " + id.text() + ": " + v.error().detail);
  if (!(*v)->dict()) return LibraryError::pdf("field dict " + id.text() + ": object is not a dictionary");
  return (*v)->dict();
}

// Adds a form XObject, with its font, that draws the frame and one text, and returns its id.
// Returns nothing when the widget has no rect or is too small to draw in.
std::optional<ObjId> build_text_appearance(Update& u, const WidgetInfo& w, const std::string& text) {
  if (!w.rect) return std::nullopt;
  const auto& r = *w.rect;
  // The two corners of /Rect may come in either order, hence the absolute differences.
  const float height = std::fabs(r[3] - r[1]);
  const float width = std::fabs(r[2] - r[0]);
  // Written as negations so that a NaN size is refused as well.
  if (!(height > 1) || !(width > 1)) return std::nullopt;
  // Without a given size the text follows the height, between 6 and 12. A height of 20 gives
  // clamp(16, 6, 12) = 12, and the baseline below is then 12 * 0.2 + (20 - 12) * 0.5 = 6.4. The
  // floor of 2 applies when the font is taller than the box.
  const float size = w.font_size > 0 ? w.font_size : std::clamp(height - 4.0f, 6.0f, 12.0f);
  const float baseline =
      static_cast<float>(std::max(2.0, static_cast<double>(size) * 0.2 + (static_cast<double>(height) - size) * 0.5));
  // The frame comes first so that its background does not cover the text. /Helv has to match the
  // key set in the font resources below, and the text is escaped because parentheses and
  // backslashes have meaning in a PDF string.
  const std::string content = widget_frame(w, width, height) + "/Tx BMC q BT /Helv " + format_float(size) + " Tf 0 g 2 " + format_float(baseline) +
                              " Td (" + escape_pdf_text(text) + ") Tj ET Q EMC";
  const ObjId font = u.add(Value(helvetica_font_dictionary()));
  Dict fonts;
  fonts.set("Helv", Value::ref(font));
  Dict resources;
  resources.set("Font", Value(std::move(fonts)));
  Dict d;
  d.set("Type", Value::name("XObject"));
  d.set("Subtype", Value::name("Form"));
  d.set("FormType", Value(1));
  // The box starts at the origin, so the content uses coordinates local to the widget, not to the
  // page.
  d.set("BBox", Value(Array{Value::real(0), Value::real(0), Value::real(width), Value::real(height)}));
  d.set("Resources", Value(std::move(resources)));
  return u.add(Value(Stream{std::move(d), Bytes(content.begin(), content.end())}));
}

Status fill_widgets_with_text(Update& u, const std::vector<WidgetInfo>& widgets, const std::string& text) {
  for (const WidgetInfo& w : widgets) {
    const std::optional<ObjId> ap = build_text_appearance(u, w, text);
    VPC_TRY(wd, dict_in_update(u, w.widget));
    if (ap) {
      Dict apd;
      // The new /AP holds only /N, so earlier rollover and down appearances, which could show the
      // old value, go as well.
      apd.set("N", Value::ref(*ap));
      wd->set("AP", Value(std::move(apd)));
    } else {
      // An old appearance would go on showing the previous value, so none is kept when no new one
      // can be drawn.
      wd->remove("AP");
    }
  }
  return okStatus();
}

// Writes the field's value first, then brings its widgets into line with it. An error stops midway
// and leaves the earlier edits in the update.
Status apply(Update& u, const FieldFill& fill) {
  if (const auto* t = std::get_if<TextFill>(&fill)) {
    VPC_TRY(fd, dict_in_update(u, t->field));
    fd->set("V", text_string(t->value));
    return fill_widgets_with_text(u, t->widgets, t->value);
  }
  if (const auto* c = std::get_if<ChoiceFill>(&fill)) {
    VPC_TRY(fd, dict_in_update(u, c->field));
    if (c->multiple) {
      Array v;
      for (const std::string& s : c->values) v.push_back(text_string(s));
      fd->set("V", Value(std::move(v)));
      if (!c->indices.empty()) {
        Array idx;
        for (int64_t i : c->indices) idx.push_back(Value(i));
        fd->set("I", Value(std::move(idx)));
      }
    } else {
      fd->set("V", text_string(c->values.empty() ? std::string() : c->values[0]));
      // Indices left from an earlier selection could contradict the new single value.
      fd->remove("I");
    }
    return fill_widgets_with_text(u, c->widgets, c->display);
  }
  const auto& b = std::get<ButtonFill>(fill);
  VPC_TRY(fd, dict_in_update(u, b.field));
  fd->set("V", Value::name(b.state ? *b.state : "Off"));
  for (const WidgetInfo& w : b.widgets) {
    VPC_TRY(wd, dict_in_update(u, w.widget));
    // Each widget compares its own state, so with kids "A" and "B" and state "B" only the second
    // is on and the first is set to Off.
    const bool on = w.on_state && b.state && *w.on_state == *b.state;
    wd->set("AS", Value::name(on ? *w.on_state : "Off"));
  }
  return okStatus();
}

// What a field takes from its ancestors while the tree is walked.
struct FieldContext {
  std::optional<std::string> type;
  int64_t flags = 0;
  // Not owned: points into a dictionary held by a settle_fields frame further up or at the current
  // level. Null when no value applies.
  const Value* value = nullptr;
};

// Gives the field's widgets the appearance a viewer would regenerate.
Status settle_field(Update& u, ObjId id, const Dict& field, const FieldContext& c) {
  // Values of an unexpected kind, such as a number in a text field, are passed over below as well,
  // and the widgets keep the look they have.
  if (!c.type || !c.value) return okStatus();
  const std::vector<WidgetInfo> widgets = widgets_of(u, id, field);
  const Value& v = *c.value;
  if (*c.type == "Tx") {
    if (!v.is_string()) return okStatus();
    return fill_widgets_with_text(u, widgets, text_of(v));
  }
  if (*c.type == "Ch") {
    std::vector<std::string> shown;
    if (v.is_string()) shown.push_back(text_of(v));
    if (v.is_array())
      for (const Value& e : v.as_array())
        if (e.is_string()) shown.push_back(text_of(e));
    if (shown.empty()) return okStatus();
    return fill_widgets_with_text(u, widgets, join(shown, ", "));
  }
  if (*c.type == "Btn") {
    if (!v.is_name()) return okStatus();
    for (const WidgetInfo& w : widgets) {
      const bool on = w.on_state && *w.on_state == v.as_name();
      VPC_TRY(wd, dict_in_update(u, w.widget));
      wd->set("AS", Value::name(on ? *w.on_state : "Off"));
    }
  }
  return okStatus();
}

Status settle_fields(Update& u, const Array& list, const FieldContext& parent, int depth,
                     std::set<ObjId>& seen) {
  // Fields nested deeper than the limit are left as they are, without an error.
  if (depth > kMaxNesting) return okStatus();
  for (const Value& item : list) {
    // seen is shared by the whole walk, so a field listed twice is handled once and a loop through
    // /Kids ends.
    if (!item.is_ref() || !seen.insert(item.as_ref()).second) continue;
    // node has to live until the recursion below returns, because c.value may point into it.
    const std::optional<Value> node = u.get(item.as_ref());
    if (!node || !node->dict()) continue;
    const Dict& d = *node->dict();
    // Each field starts from a copy of its parent's context and overrides what it states itself,
    // so siblings do not affect each other.
    FieldContext c = parent;
    if (const Value* ft = d.get("FT"); ft && ft->is_name()) c.type = ft->as_name();
    if (const Value* ff = d.get("Ff")) c.flags = flags_value(*ff);
    if (const Value* v = d.get("V")) c.value = v;
    const Array kids = array_entry(u, d, "Kids");
    // Kids with a name of their own are fields; others are widgets.
    bool has_fields = false;
    for (const Value& k : kids) {
      auto kd = k.is_ref() ? u.get(k.as_ref()) : std::nullopt;
      if (kd && kd->dict() && kd->dict()->has("T")) has_fields = true;
    }
    // One named kid is enough for all kids to be walked as fields, and this node then serves only
    // as a source of inherited entries.
    if (has_fields) {
      VPC_CHECK(settle_fields(u, kids, c, depth + 1, seen));
    } else {
      // Push buttons hold no value; signature fields are left alone.
      if (c.type == "Btn" && (c.flags & kFlagPushButton)) continue;
      // Declared outside the block because c.value may point into it during settle_field.
      std::optional<Value> resolved;
      if (c.value && c.value->is_ref()) {
        resolved = u.get(c.value->as_ref());
        c.value = resolved ? &*resolved : nullptr;
      }
      VPC_CHECK(settle_field(u, item.as_ref(), d, c));
    }
  }
  return okStatus();
}

}  // namespace

Status settle_appearances(Update& u, const Dict& acroform) {
  std::set<ObjId> seen;
  return settle_fields(u, array_entry(u, acroform, "Fields"), FieldContext{}, 0, seen);
}

std::string decode_field_name(std::string_view bytes) {
  // The casts are needed because a plain char may be signed and would then never equal 0xFE or
  // 0xFF.
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE && static_cast<uint8_t>(bytes[1]) == 0xFF)
    return utf16be_to_utf8(bytes.substr(2));
  return sanitize_utf8(bytes);
}

std::optional<float> da_font_size(std::string_view da) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < da.size()) {
    while (i < da.size() && is_pdf_space(da[i])) ++i;
    size_t s = i;
    while (i < da.size() && !is_pdf_space(da[i])) ++i;
    if (i > s) tokens.push_back(da.substr(s, i - s));
  }
  // The first Tf decides: "/Helv 12 Tf 0 g" gives 12. A Tf with nothing before it gives 0, which
  // callers treat as no fixed size.
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k] != "Tf") continue;
    if (k == 0) return 0.0f;
    return read_number(tokens[k - 1]).value_or(0.0f);
  }
  return std::nullopt;
}

Result<CountedBytes> fill_form_fields(std::span<const uint8_t> input, const std::vector<RequestedField>& fields,
                                      const std::optional<std::string>& password) {
  if (fields.empty()) return CountedBytes(input.begin(), input.end());
  VPC_TRY(doc, load_pdf(ByteSource::view(input), password));
  Update u(doc);

  const Value* root = doc->trailer().get("Root");
  if (!root || !root->is_ref()) return LibraryError::pdf(kErrNoRoot);
  const std::optional<Dict> catalog = object_dict(u, root->as_ref());
  const std::optional<Dict> acroform = catalog ? dict_of(u, catalog->get("AcroForm")) : std::nullopt;
  if (!acroform) return LibraryError::pdf(kErrNoAcroForm);

  // Holds the direct entries of /Fields under their own decoded /T. When two share a name, the
  // later one replaces the earlier.
  std::unordered_map<std::string, ObjId> index;
  for (const Value& f : array_entry(u, *acroform, "Fields")) {
    if (!f.is_ref()) continue;
    const std::optional<Dict> fd = object_dict(u, f.as_ref());
    if (!fd) continue;
    const Value* t = fd->get("T");
    if (!t || !t->is_string()) continue;
    index[text_of(*t)] = f.as_ref();
  }

  // All requests are planned before any is applied, so a plan sees the document as loaded and not
  // the effects of another request. A name that is not in the index is skipped without an error.
  std::vector<FieldFill> fills;
  for (const RequestedField& req : fields) {
    auto it = index.find(req.name);
    if (it == index.end()) continue;
    if (auto f = plan(u, it->second, req)) fills.push_back(std::move(*f));
  }
  for (const FieldFill& f : fills) VPC_CHECK(apply(u, f));

  // Comes after the last edit and directly before serialising, and its failure ends the fill
  // without output.
  VPC_CHECK(handle_encrypted_input(u, password.has_value(), std::nullopt));

  CountedBytes out;
  out.reserve(input.size() + kOutputHeadroom);
  // The input is copied unchanged to the front and the update is appended behind it, so existing
  // bytes keep their offsets.
  out.assign(input.begin(), input.end());
  Status written = write_update(u, out, 0);
  if (!written) return LibraryError::pdf("serialize form fill: " + written.error().detail);
  return out;
}

}  // namespace vpc::pdf
