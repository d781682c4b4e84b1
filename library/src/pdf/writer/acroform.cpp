/*
 * Enters a new field in the document's form and its widgets in the structure tree, all as changes
 * in an Update. Registration handles a form held in the catalog, a form behind a reference, and no
 * usable form, and ends with a /Fields array that includes the new field. The structure part picks
 * free parent tree keys, builds one element for all widgets, hangs it into the tree and then
 * records the keys. Reads through get() yield copies, so a change counts once it is made on an
 * object held by the update.
 */
#include "pdf/writer/acroform.h"

#include "pdf/form/form_filler.h"

namespace vpc::pdf {

namespace {

// A top-level signature field of the input (not of the update) with a value.
bool input_has_signature(const Update& u, const Dict& form) {
  // The field list comes through the update, but fields and their values are looked up in the
  // document, so a signature value added by this update does not count.
  const Document& doc = u.document();
  for (const Value& el : array_entry(u, form, "Fields")) {
    if (!el.is_ref()) continue;
    auto field = doc.object(el.as_ref(), false);
    const Dict* fd = field ? field->dict() : nullptr;
    const Value* ft = fd ? fd->get("FT") : nullptr;
    const Value* v = fd ? fd->get("V") : nullptr;
    if (!ft || !ft->is_name("Sig") || !v) continue;
    auto sig = doc.resolve(*v);
    const Dict* sd = sig ? sig->dict() : nullptr;
    // A /V dictionary with neither key is not taken for a signature.
    if (sd && (sd->has("ByteRange") || sd->has("Contents"))) return true;
  }
  return false;
}

Array fields_of(const Update& u, const Dict& form) { return array_entry(u, form, "Fields"); }

Status attach_form_to_catalog(Update& u, ObjId catalog, ObjId form) {
  auto copied = u.copy(catalog);
  if (!copied) return LibraryError::pdf("clone catalog: " + copied.error().detail);
  Dict* cat = (*copied)->dict();
  if (!cat || !(*copied)->is_dict()) return LibraryError::pdf("catalog dict: object is not a dictionary");
  cat->set("AcroForm", Value::ref(form));
  return okStatus();
}

}  // namespace

// Has to run while the form still carries the flag, because registration removes it afterwards. A
// missing flag, or one that does not resolve to true, means there is nothing to do.
Status settle_need_appearances(Update& u, const Dict& form) {
  const Value* flag = form.get("NeedAppearances");
  auto on = flag ? u.resolve(*flag) : std::nullopt;
  if (!on || !on->is_bool() || !on->as_bool()) return okStatus();
  // A signed input's fields stay as they are.
  if (input_has_signature(u, form)) return okStatus();
  return settle_appearances(u, form);
}

Status register_in_acroform(Update& u, ObjId catalog, ObjId field) {
  auto cat = u.get(catalog);
  const Value* form = (cat && cat->is_dict()) ? cat->as_dict().get("AcroForm") : nullptr;
  if (form && form->is_dict()) {
    // A form written inside the catalog is moved out into an object of its own. The catalog then
    // refers to it, so registering another field takes the reference branch below.
    Dict copy = form->as_dict();
    VPC_CHECK(settle_need_appearances(u, copy));
    Array fields = fields_of(u, copy);
    fields.push_back(Value::ref(field));
    copy.set("Fields", Value(std::move(fields)));
    // Sets both flag bits of the PDF standard: signatures exist (1) and append only (2).
    copy.set("SigFlags", Value(3));
    copy.remove("NeedAppearances");
    ObjId id = u.add(Value(std::move(copy)));
    return attach_form_to_catalog(u, catalog, id);
  }
  if (form && form->is_ref()) {
    ObjId fid = form->as_ref();
    auto loaded = u.get(fid);
    Array fields = (loaded && loaded->is_dict()) ? fields_of(u, loaded->as_dict()) : Array{};
    if (loaded && loaded->is_dict()) VPC_CHECK(settle_need_appearances(u, loaded->as_dict()));
    // The value in loaded is a separate copy, so the edits have to go to the update's own object,
    // reached through d.
    auto copied = u.copy(fid);
    if (!copied) return LibraryError::pdf("clone acroform: " + copied.error().detail);
    if (!(*copied)->is_dict()) return LibraryError::pdf("acroform dict: object is not a dictionary");
    Dict& d = (*copied)->as_dict();
    fields.push_back(Value::ref(field));
    d.set("Fields", Value(std::move(fields)));
    d.set("SigFlags", Value(3));
    d.remove("NeedAppearances");
    return okStatus();
  }
  // Reached when /AcroForm is missing or is neither a dictionary nor a reference; the new form
  // takes its place.
  Dict fresh;
  fresh.set("Fields", Value(Array{Value::ref(field)}));
  fresh.set("SigFlags", Value(3));
  ObjId id = u.add(Value(std::move(fresh)));
  return attach_form_to_catalog(u, catalog, id);
}

// Finds the highest key of a number tree by visiting its nodes, relying on neither /Limits nor key
// order. An empty result means no key was found, which differs from a highest key of 0. The depth
// limit ends a walk through /Kids that loop back.
std::optional<int64_t> parent_tree_max_key(const Update& u, const Value& node, int depth) {
  if (depth > 32) return std::nullopt;
  auto n = u.resolve(node);
  if (!n || !n->is_dict()) return std::nullopt;
  std::optional<int64_t> best;
  auto take = [&](std::optional<int64_t> k) {
    if (k && (!best || *k > *best)) best = k;
  };
  // Keys and values alternate, so keys sit at even positions: [0 a 4 b] yields 4.
  Array nums = array_entry(u, n->as_dict(), "Nums");
  for (size_t i = 0; i < nums.size(); i += 2)
    if (nums[i].is_int()) take(nums[i].as_int());
  Array kids = array_entry(u, n->as_dict(), "Kids");
  for (const Value& kid : kids) take(parent_tree_max_key(u, kid, depth + 1));
  return best;
}

// Expects alternating keys and values with the keys ascending, so the first key and the last but
// one item are the limits: [5 e 6 e] gives /Limits [5 6].
Dict parent_tree_leaf(const Array& pairs) {
  Value low = pairs.empty() ? Value(0) : pairs.front();
  Value high = pairs.size() >= 2 ? pairs[pairs.size() - 2] : low;
  Dict d;
  d.set("Limits", Value(Array{low, high}));
  d.set("Nums", Value(pairs));
  return d;
}

// A document without a usable structure tree is left as it is, and that counts as success.
// Otherwise each widget gets its own key, and all the keys lead to the same new element.
Status add_structure_tree_entry(Update& u, ObjId catalog, const std::vector<WidgetPair>& pairs) {
  if (pairs.empty()) return okStatus();
  auto cat = u.get(catalog);
  if (!cat || !cat->is_dict()) return okStatus();
  const Value* str = cat->as_dict().get("StructTreeRoot");
  if (!str || !str->is_ref()) return okStatus();
  ObjId root_id = str->as_ref();
  auto root = u.get(root_id);
  if (!root || !root->is_dict()) return okStatus();
  std::optional<Value> parent_tree;
  if (const Value* pt = root->as_dict().get("ParentTree")) parent_tree = *pt;
  const Value* next_key = root->as_dict().get("ParentTreeNextKey");

  std::optional<int64_t> max_key = parent_tree ? parent_tree_max_key(u, *parent_tree, 0) : std::nullopt;
  // The recorded next key is used unless the tree already goes beyond it: next 7 with highest 9
  // gives 10, next 12 with highest 9 gives 12. With neither known, keys start at 0.
  int64_t k = 0;
  if (next_key && next_key->is_int())
    k = next_key->as_int();
  else if (max_key)
    k = *max_key + 1;
  if (max_key) k = std::max(k, *max_key + 1);

  // The new element hangs below the document's root element when there is one.
  ObjId parent = root_id;
  if (const Value* kid = root->as_dict().get("K")) {
    std::optional<Value> only;
    // A single reference, bare or in an array of one, can name a root element. With several kids
    // the new element goes directly under the tree root.
    if (kid->is_array() && kid->as_array().size() == 1 && kid->as_array()[0].is_ref()) only = kid->as_array()[0];
    if (kid->is_ref()) only = *kid;
    if (only) {
      auto el = u.get(only->as_ref());
      // /S is what marks the target as a structure element; a reference to an array of kids fails
      // here and leaves the root as parent.
      if (el && el->is_dict() && el->as_dict().has("S")) parent = only->as_ref();
    }
  }

  // Added empty to obtain its number, which the parent tree pairs need before the element's own
  // content is known.
  ObjId elem = u.add(Value(Dict{}));
  Array objrs, new_pairs;
  for (const auto& [widget, page] : pairs) {
    VPC_TRY(w, u.object_in_update(widget));
    w->set("StructParent", Value(k));
    VPC_TRY(pg, u.object_in_update(page));
    // Makes the tab order on the page follow the structure tree.
    pg->set("Tabs", Value::name("S"));
    Dict objr;
    objr.set("Type", Value::name("OBJR"));
    objr.set("Obj", Value::ref(widget));
    objr.set("Pg", Value::ref(page));
    objrs.push_back(Value(std::move(objr)));
    // Two widgets starting at key 10 give [10 elem 11 elem] and leave k at 12. Each key must equal
    // the /StructParent just set, since that is how a reader gets from widget to element.
    new_pairs.push_back(Value(k));
    new_pairs.push_back(Value::ref(elem));
    ++k;
  }
  {
    VPC_TRY(e, u.object_in_update(elem));
    e->set("Type", Value::name("StructElem"));
    e->set("S", Value::name("Form"));
    e->set("P", Value::ref(parent));
    e->set("Pg", Value::ref(pairs.front().page));
    e->set("K", objrs.size() == 1 ? objrs.front() : Value(objrs));
  }
  {
    // Brings the parent's /K into array form whatever its shape, keeping the existing kids ahead
    // of the new one. Since par is a copy, old stays valid while the update changes. An indirect
    // array is copied into the parent, and the array object itself stays unchanged.
    auto par = u.get(parent);
    Array kids;
    const Value* old = (par && par->is_dict()) ? par->as_dict().get("K") : nullptr;
    if (!old) {
    } else if (old->is_array()) {
      kids = old->as_array();
    } else if (old->is_ref()) {
      auto target = u.get(old->as_ref());
      if (target && target->is_array())
        kids = target->as_array();
      else
        kids.push_back(*old);
    } else {
      kids.push_back(*old);
    }
    kids.push_back(Value::ref(elem));
    VPC_TRY(p, u.object_in_update(parent));
    p->set("K", Value(std::move(kids)));
  }

  // Set when the root's /ParentTree entry itself has to change. A tree behind a reference is
  // changed in its own object, and the root's entry can stay.
  std::optional<Value> new_parent_tree;
  if (!parent_tree) {
    Dict nums;
    nums.set("Nums", Value(new_pairs));
    new_parent_tree = Value::ref(u.add(Value(std::move(nums))));
  } else if (parent_tree->is_dict()) {
    Dict node = parent_tree->as_dict();
    // In a number tree a node holds either /Kids or /Nums, so a node with kids gets the pairs as a
    // new leaf. The new keys lie above the highest one found, so adding at the end keeps the
    // order.
    if (node.has("Kids") && !node.has("Nums")) {
      ObjId leaf = u.add(Value(parent_tree_leaf(new_pairs)));
      const Value* kids = node.get("Kids");
      Array list = (kids && kids->is_array()) ? kids->as_array() : Array{};
      list.push_back(Value::ref(leaf));
      node.set("Kids", Value(std::move(list)));
    } else {
      const Value* nums = node.get("Nums");
      Array list = (nums && nums->is_array()) ? nums->as_array() : Array{};
      list.insert(list.end(), new_pairs.begin(), new_pairs.end());
      node.set("Nums", Value(std::move(list)));
    }
    new_parent_tree = Value(std::move(node));
  } else if (parent_tree->is_ref()) {
    ObjId tid = parent_tree->as_ref();
    auto tree = u.get(tid);
    if (tree && tree->is_dict()) {
      // Here t and nums point into the local copy in tree, so they stay valid through the add()
      // and object_in_update() calls below.
      const Dict& t = tree->as_dict();
      const Value* nums = t.get("Nums");
      if (!nums && t.has("Kids")) {
        Array kids = array_entry(u, t, "Kids");
        ObjId leaf = u.add(Value(parent_tree_leaf(new_pairs)));
        kids.push_back(Value::ref(leaf));
        VPC_TRY(td, u.object_in_update(tid));
        td->set("Kids", Value(std::move(kids)));
      } else if (!nums) {
        VPC_TRY(td, u.object_in_update(tid));
        td->set("Nums", Value(new_pairs));
      } else if (nums->is_array()) {
        Array list = nums->as_array();
        list.insert(list.end(), new_pairs.begin(), new_pairs.end());
        VPC_TRY(td, u.object_in_update(tid));
        td->set("Nums", Value(std::move(list)));
      } else if (nums->is_ref()) {
        // The pairs go into the separate array object, so the tree node keeps its reference and
        // needs no change.
        ObjId nid = nums->as_ref();
        auto copied = u.copy(nid);
        if (!copied) return LibraryError::pdf("clone ParentTree nums: " + copied.error().detail);
        Array list = (*copied)->is_array() ? (*copied)->as_array() : Array{};
        list.insert(list.end(), new_pairs.begin(), new_pairs.end());
        **copied = Value(std::move(list));
      } else {
        VPC_TRY(td, u.object_in_update(tid));
        td->set("Nums", Value(new_pairs));
      }
    }
  }

  // When the root is also the parent, its copy already holds the new /K; object_in_update()
  // returns that same copy, so both changes are kept.
  VPC_TRY(r, u.object_in_update(root_id));
  if (new_parent_tree) r->set("ParentTree", std::move(*new_parent_tree));
  // By now k is one past the last key given out, ready for the next addition.
  r->set("ParentTreeNextKey", Value(k));
  return okStatus();
}

}  // namespace vpc::pdf
