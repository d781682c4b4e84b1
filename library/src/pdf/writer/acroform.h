#pragma once
// Registers a new field in the interactive form and, in a tagged document,
// in the structure tree and its parent tree.

#include <optional>
#include <utility>
#include <vector>

#include "base/library_error.h"
#include "pdf/update.h"

namespace vpc::pdf {

struct WidgetPair {
  ObjId widget;
  ObjId page;
};

// Also removes /NeedAppearances, after settle_need_appearances.
Status register_in_acroform(Update& update, ObjId catalog, ObjId field);
// For a form with /NeedAppearances true in an input without a signature:
// the field appearances a viewer would have made, written into the update,
// so that dropping the flag changes nothing shown.
Status settle_need_appearances(Update& update, const Dict& form);
Status add_structure_tree_entry(Update& update, ObjId catalog, const std::vector<WidgetPair>& pairs);

// Highest integer key of a number tree (through references), searched to
// depth 32.
std::optional<int64_t> parent_tree_max_key(const Update& update, const Value& node, int depth);
// A leaf {/Limits [low high] /Nums [...]} for key/value pairs.
Dict parent_tree_leaf(const Array& pairs);

}  // namespace vpc::pdf
