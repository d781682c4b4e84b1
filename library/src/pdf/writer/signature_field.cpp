/*
 * Turns an input PDF into a prepared incremental save that holds a signature field, visible or
 * not, and a signature dictionary with placeholders. prepare_signature_field drives the work: it
 * opens the document, checks existing certifications and signatures, then either fills an empty
 * signature field or creates a new one on the chosen pages. All changes collect in one Update,
 * which is handed over to save_with_placeholders at the end. The helpers before it read the form,
 * the page tree and the page geometry through that same Update.
 */
#include "pdf/writer/signature_field.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/utf8.h"
#include "pdf/repair.h"
#include "pdf/writer/acroform.h"
#include "pdf/writer/appearance.h"

namespace vpc::pdf {

namespace {

// UTF-8 text for the field's /TU; its one non-ASCII letter makes text_string write it as UTF-16BE.
const char kTu[] = "Firma electr\xC3\xB3nica";

// The pointer refers into the optional it was given, so that optional must outlive it.
const Dict* dict_of(const std::optional<Value>& v) { return (v && v->is_dict()) ? &v->as_dict() : nullptr; }

// The catalog's /AcroForm, written in place or through a reference.
std::optional<Value> acroform_of(const Update& u, const Dict& catalog) {
  const Value* f = catalog.get("AcroForm");
  if (!f) return std::nullopt;
  return u.resolve(*f);
}

// Calls visit(field id, field dictionary) for every top-level field of the
// form given by reference; stops at the first visit that answers true.
template <class Visit>
bool any_top_field(const Update& u, const Dict& form, Visit visit) {
  for (const Value& el : array_entry(u, form, "Fields")) {
    // Fields written directly into the array are skipped, since callers need an object id. Kids
    // are not descended into.
    if (!el.is_ref()) continue;
    auto field = u.get(el.as_ref());
    const Dict* fd = dict_of(field);
    if (fd && visit(el.as_ref(), *fd)) return true;
  }
  return false;
}

bool already_signed(const Update& u, const Dict& catalog) {
  auto form = acroform_of(u, catalog);
  if (!dict_of(form)) return false;
  return any_top_field(u, form->as_dict(), [&](ObjId, const Dict& fd) {
    const Value* ft = fd.get("FT");
    if (!ft || !ft->is_name("Sig")) return false;
    const Value* v = fd.get("V");
    if (!v) return false;
    auto sig = u.resolve(*v);
    const Dict* sd = dict_of(sig);
    // A /V counts as a signature only when it resolves to a dictionary with one of these entries;
    // a field with an empty or broken value does not block certification.
    return sd && (sd->has("ByteRange") || sd->has("Contents"));
  });
}

std::string new_field_name(const Update& u, const Dict& catalog) {
  std::set<std::string> used;
  auto form = acroform_of(u, catalog);
  if (dict_of(form)) {
    any_top_field(u, form->as_dict(), [&](ObjId, const Dict& fd) {
      const Value* t = fd.get("T");
      if (t && t->is_string()) used.insert(sanitize_utf8(t->as_string().bytes));
      // Answering false keeps the visit going, so the names of all the fields visited are
      // collected.
      return false;
    });
  }
  // Takes the lowest free number: with Signature_0 and Signature_2 in use the result is
  // Signature_1.
  for (uint64_t n = 0;; ++n) {
    std::string name = "Signature_" + std::to_string(n);
    if (!used.count(name)) return name;
  }
}

// Accepts null and answers nothing unless there are exactly four direct numbers. Elements are not
// resolved, so a reference among them also gives nothing.
std::optional<std::array<float, 4>> four_numbers(const Value* v) {
  if (!v || !v->is_array() || v->as_array().size() != 4) return std::nullopt;
  std::array<float, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const Value& n = v->as_array()[i];
    if (!n.is_number()) return std::nullopt;
    out[i] = static_cast<float>(n.number());
  }
  return out;
}

uint64_t effective_rotation(const WidgetSpec& w, const PageGeometry& g) {
  // A rotation set on the widget replaces the page's own and is not added to it. It counts quarter
  // turns the other way round: 1 gives 270, 3 gives 90 and 0 stays 0.
  if (w.rotation) return static_cast<uint64_t>(((4 - *w.rotation) % 4) * 90);
  return static_cast<uint64_t>(g.rotation);
}

// The /P of a certification signature's DocMDP reference (absent /P
// counts as 2); nothing when the catalog names no such signature.
std::optional<int64_t> certification_permission(const Update& u, const Dict& catalog) {
  // Follows /Perms, /DocMDP, /Reference and /TransformParams, resolving references at each step.
  // The first reference whose method is DocMDP decides, and a break in the chain before that point
  // means no certification.
  const Value* perms = catalog.get("Perms");
  auto pd = perms ? u.resolve(*perms) : std::nullopt;
  const Value* docmdp = dict_of(pd) ? pd->as_dict().get("DocMDP") : nullptr;
  auto sig = docmdp ? u.resolve(*docmdp) : std::nullopt;
  if (!dict_of(sig)) return std::nullopt;
  const Value* refs = sig->as_dict().get("Reference");
  auto list = refs ? u.resolve(*refs) : std::nullopt;
  if (!list || !list->is_array()) return std::nullopt;
  for (const Value& el : list->as_array()) {
    auto ref = u.resolve(el);
    if (!dict_of(ref)) continue;
    const Value* method = ref->as_dict().get("TransformMethod");
    if (!method || !method->is_name("DocMDP")) continue;
    const Value* params = ref->as_dict().get("TransformParams");
    auto pv = params ? u.resolve(*params) : std::nullopt;
    const Value* p = dict_of(pv) ? pv->as_dict().get("P") : nullptr;
    return (p && p->is_int()) ? p->as_int() : 2;
  }
  return std::nullopt;
}

Dict ap_dict(ObjId form) {
  Dict d;
  d.set("N", Value::ref(form));
  return d;
}

}  // namespace

std::optional<ExistingFieldMatch> find_empty_signature_field(const Update& u, ObjId catalog,
                                                             const std::optional<std::string>& name) {
  auto cat = u.get(catalog);
  const Dict* cd = dict_of(cat);
  if (!cd) return std::nullopt;
  const Value* form_ref = cd->get("AcroForm");
  // Only a form given by reference is searched. A form written directly in the catalog yields no
  // match, and the caller then creates a new field.
  if (!form_ref || !form_ref->is_ref()) return std::nullopt;
  auto form = u.get(form_ref->as_ref());
  if (!dict_of(form)) return std::nullopt;
  std::optional<ExistingFieldMatch> match;
  any_top_field(u, form->as_dict(), [&](ObjId id, const Dict& fd) {
    const Value* ft = fd.get("FT");
    // Any /V at all rules a field out, even one that already_signed would not count as a
    // signature.
    if (!ft || !ft->is_name("Sig") || fd.has("V")) return false;
    if (name) {
      const Value* t = fd.get("T");
      // The field name is decoded to UTF-8 before comparing, because /T may be stored as UTF-16.
      // Without a requested name the first empty signature field wins.
      if (!t || !t->is_string() || pdf_string_to_utf8(t->as_string().bytes) != *name) return false;
    }
    match = ExistingFieldMatch{id, four_numbers(fd.get("Rect"))};
    return true;
  });
  return match;
}

std::vector<ObjId> select_pages(const std::vector<ObjId>& pages, uint32_t requested) {
  if (pages.empty()) return {};
  if (requested == 0) return pages;
  // Page numbers start at 1, 0 means all pages, and a number past the end falls back to the last
  // page: 9 in a document of 3 pages selects page 3.
  size_t n = std::min<size_t>(requested, pages.size());
  return {pages[n - 1]};
}

std::optional<Value> inherited_page_attribute(const Update& u, ObjId page, std::string_view key) {
  ObjId at = page;
  // The nearest node that has the key wins. The limit of 64 levels ends the climb when /Parent
  // links form a loop.
  for (int i = 0; i < 64; ++i) {
    auto node = u.get(at);
    const Dict* d = dict_of(node);
    if (!d) return std::nullopt;
    if (const Value* v = d->get(key)) return u.resolve(*v);
    const Value* parent = d->get("Parent");
    if (!parent || !parent->is_ref()) return std::nullopt;
    at = parent->as_ref();
  }
  return std::nullopt;
}

PageGeometry page_geometry(const Update& u, ObjId page) {
  PageGeometry g;
  auto box = inherited_page_attribute(u, page, "MediaBox");
  if (auto a = four_numbers(box ? &*box : nullptr)) {
    // The absolute difference copes with a box whose corners are given in reverse order. Without a
    // usable box the defaults of PageGeometry remain.
    g.width = std::fabs((*a)[2] - (*a)[0]);
    g.height = std::fabs((*a)[3] - (*a)[1]);
  }
  auto rot = inherited_page_attribute(u, page, "Rotate");
  int64_t r = 0;
  if (rot && rot->is_int()) {
    r = rot->as_int();
  } else if (rot && rot->is_real()) {
    double d = rot->number();
    // Converting NaN or an out-of-range double to an integer is undefined behaviour, so such
    // values are replaced or clamped first.
    if (std::isnan(d))
      r = 0;
    else if (d >= 9.2e18)
      r = std::numeric_limits<int64_t>::max();
    else if (d <= -9.2e18)
      r = std::numeric_limits<int64_t>::min();
    else
      r = static_cast<int64_t>(d);
  }
  // The second modulo brings negative angles into 0 to 359: -90 becomes 270, and 450 becomes 90.
  g.rotation = static_cast<int>(((r % 360) + 360) % 360);
  return g;
}

Array widget_rect(const WidgetSpec* w, const std::vector<PageGeometry>& pages, size_t index) {
  // A rectangle of zero size makes the field invisible.
  if (!w) return Array{Value(0), Value(0), Value(0), Value(0)};
  float x = w->x, y = w->y, wd = w->width, h = w->height;
  float x1, y1, x2, y2;
  if (w->rotation) {
    // With an explicit rotation x and y stay the lower left corner in page space; a quarter turn
    // only swaps width and height.
    int e = ((4 - *w->rotation) % 4) * 90;
    if (e == 90 || e == 270) {
      x1 = x; y1 = y; x2 = x + h; y2 = y + wd;
    } else {
      x1 = x; y1 = y; x2 = x + wd; y2 = y + h;
    }
  } else {
    // Otherwise the position is meant as seen on the rotated page and is mapped back to page
    // space. On a 600 by 800 page rotated by 90, x 50, y 40, width 200 and height 60 give the
    // rectangle 500, 50, 560, 250, which looks 200 wide and 60 high when displayed.
    const PageGeometry& g = pages.at(index);
    float W = g.width, H = g.height;
    switch (g.rotation) {
      case 90: x1 = W - y - h; y1 = x; x2 = W - y; y2 = x + wd; break;
      case 180: x1 = W - x - wd; y1 = H - y - h; x2 = W - x; y2 = H - y; break;
      case 270: x1 = y; y1 = H - x - wd; x2 = y + h; y2 = H - x; break;
      default: x1 = x; y1 = y; x2 = x + wd; y2 = y + h;
    }
  }
  return Array{Value::real(x1), Value::real(y1), Value::real(x2), Value::real(y2)};
}

Status add_to_page_annots(Update& u, ObjId page, ObjId widget) {
  Array annots;
  // The list is read first and then stored directly in the copied page, so an annotation array
  // kept as its own object is left untouched.
  if (auto p = u.get(page); dict_of(p)) annots = array_entry(u, p->as_dict(), "Annots");
  auto copied = u.copy(page);
  if (!copied) return LibraryError::pdf("clone page: " + copied.error().detail);
  if (!(*copied)->is_dict()) return LibraryError::pdf("page dict: object is not a dictionary");
  annots.push_back(Value::ref(widget));
  (*copied)->as_dict().set("Annots", Value(std::move(annots)));
  return okStatus();
}

Result<PreparedDocument> prepare_signature_field(SignatureFieldRequest req) {
  // contents_size counts hex digits, and two digits make one byte, so an odd size is rounded up:
  // 101 becomes 102 digits, or 51 zero bytes.
  uint64_t size = req.contents_size == 0 ? 16384 : req.contents_size;
  if (size % 2) ++size;
  const uint64_t zero_bytes = size / 2;

  VPC_TRY(doc, rebuild_xref(std::move(req.input), req.password));
  VPC_CHECK(refuse_bytes_before_header(*doc));
  Update u(doc);
  VPC_CHECK(u.separate_repeated_pages());

  std::optional<ObjId> catalog = doc->root_id();
  if (!catalog) return LibraryError::pdf("no /Root reference in trailer");
  auto cat = u.get(*catalog);
  // A catalog that is not a dictionary is treated as empty here, so the two checks below find
  // nothing in it.
  Dict cat_dict = dict_of(cat) ? cat->as_dict() : Dict{};

  // Any added signature breaks a certification that allows no changes.
  if (certification_permission(u, cat_dict) == 1)
    return LibraryError::pdf("document is certified with no changes allowed (DocMDP P=1)");

  if (req.docmdp != kNoDocMdp && already_signed(u, cat_dict))
    return LibraryError::pdf(
        "cannot certify (DocMDP) a document that already has a signature; a certification signature must be the "
        "first signature");

  std::optional<ExistingFieldMatch> existing;
  // No field name means a new field is always created. An empty name takes the first empty
  // signature field, and a name without a match falls back to that same choice before a new field
  // is made.
  if (req.field_name) {
    std::optional<std::string> name = req.field_name->empty() ? std::nullopt : req.field_name;
    existing = find_empty_signature_field(u, *catalog, name);
    if (!existing) existing = find_empty_signature_field(u, *catalog, std::nullopt);
  }

  const std::vector<ObjId>& all_pages = doc->pages();
  // Without a widget the invisible field goes on page 1.
  std::vector<ObjId> chosen = select_pages(all_pages, req.widget ? req.widget->page : 1);
  if (chosen.empty()) return LibraryError::pdf("PDF has no pages");
  std::vector<PageGeometry> geometry;
  // geometry runs parallel to chosen; the same index is used for both below.
  for (ObjId p : chosen) geometry.push_back(page_geometry(u, p));
  const WidgetSpec* widget = req.widget ? &*req.widget : nullptr;

  ObjId sig_id;
  if (existing) {
    std::optional<ObjId> appearance;
    if (widget) {
      WidgetSpec w = *widget;
      // The rectangle of the existing field wins over the requested position and size, so the
      // appearance is built to fit the field as it stands in the document.
      if (existing->rect) {
        const auto& r = *existing->rect;
        w.x = r[0];
        w.y = r[1];
        w.width = std::fabs(r[2] - r[0]);
        w.height = std::fabs(r[3] - r[1]);
      }
      VPC_TRY(ap, build_appearance(u, w, 0));
      appearance = ap;
    }
    // The signature dictionary is added before the field is changed, because /V needs its id.
    sig_id = u.add(Value(signature_dictionary(req.reason, req.signer_name, zero_bytes, kNoDocMdp)));
    auto copied = u.copy(existing->field);
    if (!copied) return LibraryError::pdf("clone sig field: " + copied.error().detail);
    if (!(*copied)->is_dict()) return LibraryError::pdf("sig field dict: object is not a dictionary");
    Dict& field = (*copied)->as_dict();
    field.set("V", Value::ref(sig_id));
    if (widget) {
      field.set("AP", Value(ap_dict(*appearance)));
      // A field without a usable rectangle takes the requested one, otherwise its appearance would
      // have no place on the page.
      if (!existing->rect)
        field.set("Rect", Value(Array{Value::real(widget->x), Value::real(widget->y),
                                      Value::real(widget->x + widget->width), Value::real(widget->y + widget->height)}));
    }
    std::optional<ObjId> root_again = doc->root_id();
    if (!root_again) return LibraryError::pdf("no /Root reference in trailer");
    auto cat_now = u.get(*root_again);
    const Value* form = dict_of(cat_now) ? cat_now->as_dict().get("AcroForm") : nullptr;
    // settle_need_appearances gets the form while /NeedAppearances is still in it; the copy made
    // afterwards drops that entry. SigFlags 3 says that signatures exist and that the file may
    // only be appended to.
    if (form && form->is_ref()) {
      if (auto loaded = u.get(form->as_ref()); loaded && loaded->is_dict())
        VPC_CHECK(settle_need_appearances(u, loaded->as_dict()));
      auto fc = u.copy(form->as_ref());
      if (!fc) return LibraryError::pdf("clone acroform: " + fc.error().detail);
      if ((*fc)->is_dict()) {
        (*fc)->as_dict().set("SigFlags", Value(3));
        (*fc)->as_dict().remove("NeedAppearances");
      }
    }
  } else {
    const std::string name = new_field_name(u, cat_dict);
    // One entry per chosen page; the entries stay empty for an invisible field, and no /AP is
    // written then.
    std::vector<std::optional<ObjId>> appearances(chosen.size());
    if (widget) {
      std::vector<uint64_t> rot;
      for (const auto& g : geometry) rot.push_back(effective_rotation(*widget, g));
      bool same = std::all_of(rot.begin(), rot.end(), [&](uint64_t r) { return r == rot.front(); });
      // Pages that need the same rotation share one appearance. If a single page differs, each
      // page gets its own: rotations 0, 0 and 90 lead to three builds.
      if (same) {
        VPC_TRY(ap, build_appearance(u, *widget, rot.front()));
        for (auto& a : appearances) a = ap;
      } else {
        for (size_t i = 0; i < chosen.size(); ++i) {
          VPC_TRY(ap, build_appearance(u, *widget, rot[i]));
          appearances[i] = ap;
        }
      }
    }
    std::vector<WidgetPair> pairs;
    ObjId field_id;
    // With one page the field and its widget are merged into a single dictionary.
    if (chosen.size() == 1) {
      Dict f;
      f.set("FT", Value::name("Sig"));
      f.set("Type", Value::name("Annot"));
      f.set("Subtype", Value::name("Widget"));
      f.set("T", Value::literal(name));
      f.set("TU", text_string(kTu));
      f.set("P", Value::ref(chosen[0]));
      // 132 is 4 plus 128, the Print and Locked annotation flags.
      f.set("F", Value(132));
      f.set("Rect", Value(widget_rect(widget, geometry, 0)));
      if (appearances[0]) f.set("AP", Value(ap_dict(*appearances[0])));
      field_id = u.add(Value(std::move(f)));
    } else {
      // With several pages the field is added empty first, because each widget needs its id for
      // /Parent. It is filled in after the loop, when the ids for /Kids are known.
      field_id = u.add(Value(Dict{}));
      Array kids;
      for (size_t i = 0; i < chosen.size(); ++i) {
        Dict w;
        w.set("Type", Value::name("Annot"));
        w.set("Subtype", Value::name("Widget"));
        w.set("Parent", Value::ref(field_id));
        w.set("P", Value::ref(chosen[i]));
        w.set("F", Value(132));
        w.set("Rect", Value(widget_rect(widget, geometry, i)));
        if (appearances[i]) w.set("AP", Value(ap_dict(*appearances[i])));
        ObjId wid = u.add(Value(std::move(w)));
        pairs.push_back({wid, chosen[i]});
        kids.push_back(Value::ref(wid));
        VPC_CHECK(add_to_page_annots(u, chosen[i], wid));
      }
      Dict& f = u.find(field_id)->as_dict();
      f.set("FT", Value::name("Sig"));
      f.set("T", Value::literal(name));
      f.set("TU", text_string(kTu));
      f.set("Kids", Value(std::move(kids)));
      VPC_CHECK(register_in_acroform(u, *catalog, field_id));
    }
    // The signature is added once the field exists, and /V then links the two by id.
    sig_id = u.add(Value(signature_dictionary(req.reason, req.signer_name, zero_bytes, req.docmdp)));
    u.find(field_id)->as_dict().set("V", Value::ref(sig_id));
    // The widgets name the value as well: pdfsig takes a kid with /Parent
    // for a field of its own, and MuPDF reads the byte range from the
    // widget without looking at its parent; both then saw an unsigned or
    // a broken signature on every page.
    for (const WidgetPair& p : pairs) u.find(p.widget)->as_dict().set("V", Value::ref(sig_id));
    // The merged field is its own widget and already has /V, so it joins pairs only after the loop
    // above. The structure tree step needs it there.
    if (chosen.size() == 1) {
      VPC_CHECK(add_to_page_annots(u, chosen[0], field_id));
      VPC_CHECK(register_in_acroform(u, *catalog, field_id));
      pairs.push_back({field_id, chosen[0]});
    }
    VPC_CHECK(add_structure_tree_entry(u, *catalog, pairs));
    // A certification must also be named in the catalog's /Perms; certification_permission starts
    // from that entry when the file is signed again.
    if (req.docmdp != kNoDocMdp) {
      auto copied = u.copy(*catalog);
      if (!copied) return LibraryError::pdf("clone catalog for /Perms: " + copied.error().detail);
      if (!(*copied)->is_dict()) return LibraryError::pdf("catalog dict for /Perms: object is not a dictionary");
      (*copied)->as_dict().set("Perms", Value(docmdp_perms(sig_id)));
    }
  }

  // The update is moved away here, so every change must be made before this call. sig_id tells the
  // save which object holds the placeholders.
  VPC_TRY(prepared, save_with_placeholders(std::move(u), sig_id, req.password, req.update_only));
  // Counts the pages of the whole document, not just those that carry a widget.
  prepared.page_count = static_cast<uint32_t>(all_pages.size());
  return prepared;
}

}  // namespace vpc::pdf
