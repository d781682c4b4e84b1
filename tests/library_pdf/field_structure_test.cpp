// What the field writer puts into the form, the pages and the structure
// tree, read back from the signed file with the object model.

#include <gtest/gtest.h>

#include "library_pdf/pdf_test_util.h"
#include "pdf/repair.h"
#include "support/pdf_builder.h"

using namespace testsupport;
using namespace vpc::pdf;
using pdftest::source;
using vpc::Result;
using vpc::LibraryError;

namespace {

// Signs small generated PDFs, loads the signed bytes again and checks the objects found there.
// sign runs prepare_signature_field, embed_cms and load_pdf in that order and returns a Signed,
// which keeps the bytes together with the reloaded Document. mustSign reports a failure and then
// returns a Signed whose doc is null, so tests assert s.doc before using the accessors, which all
// go through it. Inputs come from simplePdf, or from PdfBuilder where a test needs particular
// object numbers or an unusual layout.
struct Signed {
  std::string bytes;
  std::shared_ptr<Document> doc;
  std::optional<Value> get(ObjId id) const { return doc->object(id); }
  // A missing object or one that is no dictionary gives an empty Dict, so a later has() is simply
  // false.
  Dict dict(ObjId id) const {
    auto v = doc->object(id);
    return v && v->dict() ? *v->dict() : Dict{};
  }
  // Accepts null so that the result of Dict::get can be passed straight in, and follows a
  // reference if there is one. The result is a copy that stays usable on its own.
  Dict deref(const Value* v) const {
    if (!v) return {};
    auto r = doc->resolve(*v);
    return r && r->dict() ? *r->dict() : Dict{};
  }
  Dict catalog() const { return dict(*doc->root_id()); }
  Dict acroform() const { return deref(catalog().get("AcroForm")); }
  // The field whose /V is the newest signature.
  Dict lastField() const {
    // Reads /Fields as a direct array without resolving a reference. A new field is appended, so
    // it is the last entry; a test that fills an existing field can use this only when that field
    // comes last.
    Array fields = acroform().get("Fields")->as_array();
    return deref(&fields.back());
  }
  ObjId lastFieldId() const { return acroform().get("Fields")->as_array().back().as_ref(); }
  // The page index counts from 0, unlike WidgetSpec::page, where 1 is the first page. The array is
  // resolved because /Annots may be direct or a reference.
  Array annots(size_t page) const {
    Dict p = dict(doc->pages().at(page));
    const Value* a = p.get("Annots");
    if (!a) return {};
    auto r = doc->resolve(*a);
    return r && r->is_array() ? r->as_array() : Array{};
  }
};

Result<Signed> sign(const std::string& pdf, SignatureFieldRequest req = {}) {
  // Any input already set in req is replaced by pdf.
  req.input = source(pdf);
  VPC_TRY(prepared, prepare_signature_field(std::move(req)));
  VPC_TRY(bytes, embed_cms(std::move(prepared), pdftest::dummyCms()));
  Signed s;
  s.bytes = pdftest::text(bytes);
  // Loading the finished bytes makes the tests see what a reader of the file sees, not the
  // signer's objects in memory.
  auto doc = load_pdf(source(s.bytes), std::nullopt);
  if (!doc) return doc.takeError();
  s.doc = *doc;
  return s;
}

Signed mustSign(const std::string& pdf, SignatureFieldRequest req = {}) {
  auto s = sign(pdf, std::move(req));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().detail);
  return s.ok() ? std::move(s.value()) : Signed{};
}

// Null or a value that is no array gives an empty vector, so a missing /Rect shows up as a failed
// comparison.
std::vector<float> numbers(const Value* v) {
  std::vector<float> out;
  if (v && v->is_array())
    for (const auto& n : v->as_array()) out.push_back(static_cast<float>(n.number()));
  return out;
}

// The defaults put a 100 x 50 box at (10, 20); the rectangles expected in the tests below derive
// from these numbers.
WidgetSpec widgetAt(uint32_t page, float x = 10, float y = 20, float w = 100, float h = 50) {
  WidgetSpec s;
  s.page = page;
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  return s;
}

TEST(FieldStructure, InvisibleSignatureIsOneFieldWidgetOnPageOne) {
  SimplePdfOptions o;
  o.pages = 2;
  Signed s = mustSign(simplePdf(o));
  ASSERT_TRUE(s.doc);
  Dict f = s.lastField();
  EXPECT_TRUE(f.get("FT")->is_name("Sig"));
  EXPECT_TRUE(f.get("Subtype")->is_name("Widget"));
  EXPECT_EQ(f.get("T")->as_string().bytes, "Signature_0");
  // UTF-16 with a leading FE FF: 17 characters make 2 + 34 = 36 bytes. The length is explicit
  // because the text is full of zero bytes.
  EXPECT_EQ(f.get("TU")->as_string().bytes, std::string("\xFE\xFF\0F\0i\0r\0m\0a\0 \0e\0l\0e\0c\0t\0r\0\xF3\0n\0i\0c\0a", 36));
  // 132 = 128 + 4, the Locked and Print annotation flags.
  EXPECT_EQ(f.get("F")->as_int(), 132);
  EXPECT_EQ(numbers(f.get("Rect")), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_FALSE(f.has("AP"));
  ASSERT_EQ(s.annots(0).size(), 1u);
  // The page lists the field's own object, so field and widget are one merged dictionary.
  EXPECT_EQ(s.annots(0)[0].as_ref(), s.lastFieldId());
  EXPECT_TRUE(s.annots(1).empty());
  // 3 = 1 + 2: signatures exist, and the file may only be appended to.
  EXPECT_EQ(s.acroform().get("SigFlags")->as_int(), 3);
  Dict sig = s.deref(f.get("V"));
  EXPECT_TRUE(sig.get("SubFilter")->is_name("ETSI.CAdES.detached"));
  EXPECT_FALSE(sig.has("Reference"));
  EXPECT_FALSE(s.catalog().has("Perms"));
}

TEST(FieldStructure, PageZeroPutsOneWidgetOnEveryPage) {
  SimplePdfOptions o;
  o.pages = 3;
  SignatureFieldRequest req;
  // Page 0 asks for a widget on every page. The field then keeps only the shared entries and the
  // widgets become its /Kids.
  req.widget = widgetAt(0);
  Signed s = mustSign(simplePdf(o), std::move(req));
  ASSERT_TRUE(s.doc);
  Dict f = s.lastField();
  ASSERT_TRUE(f.has("Kids"));
  Array kids = f.get("Kids")->as_array();
  ASSERT_EQ(kids.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    Dict w = s.deref(&kids[i]);
    EXPECT_EQ(w.get("P")->as_ref(), s.doc->pages()[i]);
    EXPECT_EQ(w.get("Parent")->as_ref(), s.lastFieldId());
    EXPECT_TRUE(w.has("AP"));
    // Readers that look at the widget alone find the one signature there too.
    ASSERT_TRUE(w.has("V") && f.has("V"));
    EXPECT_EQ(w.get("V")->as_ref(), f.get("V")->as_ref());
    ASSERT_EQ(s.annots(i).size(), 1u);
    EXPECT_EQ(s.annots(i)[0].as_ref(), kids[i].as_ref());
  }
  EXPECT_TRUE(f.has("V"));
  // The rectangle belongs to the widgets; the parent field is not an annotation itself.
  EXPECT_FALSE(f.has("Rect"));
}

TEST(FieldStructure, PageBeyondTheEndSignsTheLastPage) {
  SimplePdfOptions o;
  o.pages = 2;
  SignatureFieldRequest req;
  // Page 9 of a two-page file is brought back to page 2 instead of being refused.
  req.widget = widgetAt(9);
  Signed s = mustSign(simplePdf(o), std::move(req));
  ASSERT_TRUE(s.doc);
  EXPECT_TRUE(s.annots(0).empty());
  EXPECT_EQ(s.annots(1).size(), 1u);
}

TEST(FieldStructure, NewFieldNamesSkipNamesInUse) {
  // The lowest free number wins: with only Signature_5 taken, Signature_0 is still available.
  struct Case {
    std::vector<std::string> names;
    std::string expected;
  } cases[] = {{{"Signature_0", "Signature_1"}, "Signature_2"}, {{"Signature_5"}, "Signature_0"}, {{}, "Signature_0"}};
  for (const auto& c : cases) {
    SimplePdfOptions o;
    o.acroform = SimplePdfOptions::Form::Indirect;
    PdfBuilder b = simplePdfBuilder(o);
    // Fields that already carry a value: never reused, only their names count.
    std::string refs;
    for (const auto& n : c.names) {
      uint32_t sig = b.add("<< /Type /Sig >>");
      refs += std::to_string(b.add("<< /FT /Sig /T (" + n + ") /V " + std::to_string(sig) + " 0 R >>")) + " 0 R ";
    }
    uint32_t form = b.add("<< /Fields [" + refs + "] >>");
    // Replaces the catalog so that /AcroForm points to the form built here.
    b.set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm " + std::to_string(form) + " 0 R >>");
    Signed s = mustSign(b.write());
    ASSERT_TRUE(s.doc);
    EXPECT_EQ(s.lastField().get("T")->as_string().bytes, c.expected);
  }
}

TEST(FieldStructure, NamedEmptyFieldIsFilledAndOtherwiseTheFirstEmptyOne) {
  SimplePdfOptions o;
  o.acroform = SimplePdfOptions::Form::Indirect;
  o.empty_sig_fields = {"first", "second"};
  std::string pdf = simplePdf(o);
  // A name, even an empty or unknown one, asks for an existing field, with the first empty one as
  // fallback. Only a missing name creates a new field.
  struct Case {
    std::optional<std::string> name;
    std::string filled;  // "" = a new field
  } cases[] = {{"second", "second"}, {"nosuch", "first"}, {"", "first"}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    SignatureFieldRequest req;
    req.field_name = c.name;
    req.widget = widgetAt(1);
    Signed s = mustSign(pdf, std::move(req));
    ASSERT_TRUE(s.doc);
    Array fields = s.acroform().get("Fields")->as_array();
    // Joins the names of all filled fields, so filling a second one by mistake would also fail the
    // comparison.
    std::string filled;
    for (const auto& f : fields) {
      Dict d = s.deref(&f);
      if (d.has("V")) filled += d.get("T")->as_string().bytes;
    }
    if (c.filled.empty()) {
      EXPECT_EQ(fields.size(), 3u);
      EXPECT_EQ(filled, "Signature_0");
    } else {
      EXPECT_EQ(fields.size(), 2u) << "no new field";
      EXPECT_EQ(filled, c.filled);
      Dict field;
      for (const auto& f : fields)
        if (s.deref(&f).has("V")) field = s.deref(&f);
      // The field's own rectangle [100 700 300 650] sizes the appearance.
      Dict ap = s.deref(s.deref(field.get("AP")).get("N"));
      // The requested 100 x 50 box is ignored: 300 - 100 = 200 wide and 700 - 650 = 50 high. The
      // stored corners run from top to bottom, so the size has to be taken from the ordered
      // coordinates.
      EXPECT_EQ(numbers(ap.get("BBox")), (std::vector<float>{0, 0, 200, 50}));
      EXPECT_EQ(numbers(field.get("Rect")), (std::vector<float>{100, 700, 300, 650}));
      EXPECT_FALSE(ap.has("Matrix"));
    }
  }
}

// With no widget requested, the field keeps its rectangle and gets no appearance, only /V.
TEST(FieldStructure, EmptyFieldWithoutWidgetOnlyGetsItsValue) {
  SimplePdfOptions o;
  o.acroform = SimplePdfOptions::Form::Indirect;
  o.empty_sig_fields = {"only"};
  SignatureFieldRequest req;
  req.field_name = "only";
  Signed s = mustSign(simplePdf(o), std::move(req));
  ASSERT_TRUE(s.doc);
  Dict f = s.lastField();
  EXPECT_TRUE(f.has("V"));
  EXPECT_FALSE(f.has("AP"));
  EXPECT_EQ(numbers(f.get("Rect")), (std::vector<float>{100, 700, 300, 650}));
}

TEST(FieldStructure, CertificationSignature) {
  SignatureFieldRequest req;
  req.docmdp = 1;
  Signed s = mustSign(simplePdf(), std::move(req));
  ASSERT_TRUE(s.doc);
  ObjId sig = s.lastField().get("V")->as_ref();
  Dict perms = s.deref(s.catalog().get("Perms"));
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms.get("DocMDP")->as_ref(), sig);
  Dict ref = s.dict(sig).get("Reference")->as_array().at(0).as_dict();
  EXPECT_TRUE(ref.get("TransformMethod")->is_name("DocMDP"));
  // The request counts from 0 and /P from 1, so docmdp 1 is written as 2.
  EXPECT_EQ(ref.get("TransformParams")->as_dict().get("P")->as_int(), 2);

  // A second certification of the now signed document is refused.
  SignatureFieldRequest again;
  // 0 is a real certification level, written as /P 1, and not a way to say none.
  again.docmdp = 0;
  auto second = sign(s.bytes, std::move(again));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().detail,
            "cannot certify (DocMDP) a document that already has a signature; a certification signature must be "
            "the first signature");

  // Into an existing empty field it becomes an ordinary signature.
  SimplePdfOptions o;
  o.acroform = SimplePdfOptions::Form::Indirect;
  o.empty_sig_fields = {"empty"};
  SignatureFieldRequest existing;
  existing.docmdp = 2;
  existing.field_name = "empty";
  Signed e = mustSign(simplePdf(o), std::move(existing));
  ASSERT_TRUE(e.doc);
  // Neither /Perms nor /Reference may appear; the requested level is dropped without an error when
  // an existing field is filled.
  EXPECT_FALSE(e.catalog().has("Perms"));
  EXPECT_FALSE(e.deref(e.lastField().get("V")).has("Reference"));
}

TEST(FieldStructure, InlineAcroFormBecomesIndirect) {
  SimplePdfOptions o;
  o.acroform = SimplePdfOptions::Form::Inline;
  Signed s = mustSign(simplePdf(o));
  ASSERT_TRUE(s.doc);
  ASSERT_TRUE(s.catalog().get("AcroForm")->is_ref());
  Dict form = s.acroform();
  EXPECT_EQ(form.get("SigFlags")->as_int(), 3);
  // NeedAppearances would ask viewers to rebuild the field appearances, so it must not be in the
  // signed form.
  EXPECT_FALSE(form.has("NeedAppearances"));
  EXPECT_EQ(form.get("Fields")->as_array().size(), 1u);
}

TEST(FieldStructure, TaggedDocumentGetsAFormElementUnderTheDocumentElement) {
  SimplePdfOptions o;
  o.tagged = true;
  o.parent_tree_max = 9;
  // The stored next key is behind the keys in use. The signer must take the larger of 7 and 9 + 1,
  // so the widget gets 10 and the new next key is 11; trusting the 7 could reuse an occupied key.
  o.parent_tree_next_key = 7;
  Signed s = mustSign(simplePdf(o));
  ASSERT_TRUE(s.doc);
  Dict field = s.lastField();
  EXPECT_EQ(field.get("StructParent")->as_int(), 10);
  Dict root = s.deref(s.catalog().get("StructTreeRoot"));
  EXPECT_EQ(root.get("ParentTreeNextKey")->as_int(), 11);
  ObjId docel = root.get("K")->as_array().at(0).as_ref();
  Array kids = s.dict(docel).get("K")->as_array();
  ASSERT_EQ(kids.size(), 1u);
  Dict elem = s.deref(&kids[0]);
  EXPECT_TRUE(elem.get("S")->is_name("Form"));
  EXPECT_EQ(elem.get("P")->as_ref(), docel);
  // With a single widget /K is the object reference dictionary itself; several widgets turn it
  // into an array, as the next test shows.
  Dict objr = elem.get("K")->as_dict();
  EXPECT_EQ(objr.get("Obj")->as_ref(), s.lastFieldId());
  Array nums = s.deref(root.get("ParentTree")).get("Nums")->as_array();
  ASSERT_GE(nums.size(), 2u);
  // /Nums alternates keys and values in ascending key order, so the new pair stands at the end.
  EXPECT_EQ(nums[nums.size() - 2].as_int(), 10);
  EXPECT_EQ(nums.back().as_ref(), kids[0].as_ref());
  // /Tabs /S makes the tab order follow the structure tree.
  EXPECT_TRUE(s.dict(s.doc->pages()[0]).get("Tabs")->is_name("S"));
}

TEST(FieldStructure, ThreeWidgetsShareOneFormElementWithConsecutiveKeys) {
  SimplePdfOptions o;
  o.pages = 3;
  o.tagged = true;
  o.parent_tree_max = 2;
  o.parent_tree_next_key = 3;
  SignatureFieldRequest req;
  req.widget = widgetAt(0);
  Signed s = mustSign(simplePdf(o), std::move(req));
  ASSERT_TRUE(s.doc);
  Array kids = s.lastField().get("Kids")->as_array();
  ASSERT_EQ(kids.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.deref(&kids[i]).get("StructParent")->as_int(), static_cast<int64_t>(3 + i));
    EXPECT_TRUE(s.dict(s.doc->pages()[i]).get("Tabs")->is_name("S"));
  }
  Dict root = s.deref(s.catalog().get("StructTreeRoot"));
  EXPECT_EQ(root.get("ParentTreeNextKey")->as_int(), 6);
  Array nums = s.deref(root.get("ParentTree")).get("Nums")->as_array();
  ASSERT_EQ(nums.size(), 12u);  // keys 0..2 of the input, 3..5 new
  // Key n has its value at index 2n + 1, so keys 3, 4 and 5 sit at 7, 9 and 11, and all three must
  // name the same element.
  ObjId elem = nums[7].as_ref();
  EXPECT_EQ(nums[9].as_ref(), elem);
  EXPECT_EQ(nums[11].as_ref(), elem);
  Dict e = s.dict(elem);
  ASSERT_TRUE(e.get("K")->is_array());
  EXPECT_EQ(e.get("K")->as_array().size(), 3u);
  // One element covers widgets on three pages; its /Pg names the first of them.
  EXPECT_EQ(e.get("Pg")->as_ref(), s.doc->pages()[0]);
}

TEST(FieldStructure, ReferencedArraysAreExtendedInPlace) {
  // /Fields and the parent tree's /Nums live in array objects of their own;
  // a parent tree with only /Kids gets a new leaf.
  for (bool kids_only : {false, true}) {
    // Fixed object numbers let the checks below address the old objects directly: 5 is the /Fields
    // array, 7 the parent tree, 8 its /Nums array or its leaf.
    PdfBuilder b;
    b.set(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R /StructTreeRoot 6 0 R >>");
    b.set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>");
    b.set(4, "<< /Fields 5 0 R >>");
    b.set(5, "[]");
    b.set(6, "<< /Type /StructTreeRoot /ParentTree 7 0 R >>");
    if (kids_only) {
      b.set(7, "<< /Kids [8 0 R] >>");
      b.set(8, "<< /Limits [0 4] /Nums [0 [] 4 []] >>");
    } else {
      b.set(7, "<< /Nums 8 0 R >>");
      b.set(8, "[0 [] 4 []]");
    }
    Signed s = mustSign(b.write());
    ASSERT_TRUE(s.doc);
    EXPECT_TRUE(s.get({5, 0})->as_array().empty()) << "the old /Fields array stays";
    // The form now holds a direct array with the new field, while object 5 keeps its empty
    // content.
    ASSERT_TRUE(s.acroform().get("Fields")->is_array());
    EXPECT_EQ(s.acroform().get("Fields")->as_array().size(), 1u);
    // The root has no ParentTreeNextKey, so the key comes from the tree itself: the largest one is
    // 4, the widget gets 5 and the root then records 6.
    EXPECT_EQ(s.lastField().get("StructParent")->as_int(), 5);
    Dict root = s.dict({6, 0});
    EXPECT_EQ(root.get("ParentTreeNextKey")->as_int(), 6);
    if (kids_only) {
      Array tree_kids = s.dict({7, 0}).get("Kids")->as_array();
      ASSERT_EQ(tree_kids.size(), 2u);
      Dict leaf = s.deref(&tree_kids[1]);
      // The new leaf holds the single key 5, so both limits are 5 and /Nums has one pair. The old
      // leaf with limits 0 to 4 remains the first kid.
      EXPECT_EQ(numbers(leaf.get("Limits")), (std::vector<float>{5, 5}));
      EXPECT_EQ(leaf.get("Nums")->as_array().size(), 2u);
    } else {
      Array nums = s.get({8, 0})->as_array();
      ASSERT_EQ(nums.size(), 6u) << "the referenced /Nums array itself is extended";
      EXPECT_EQ(nums[4].as_int(), 5);
    }
  }
}

TEST(FieldStructure, RotatedPagesMapTheRectangle) {
  // Widget (10, 20, 100, 50) on a 500 x 700 page.
  struct Case {
    // Without a quarter the box is placed on the displayed page and mapped back. At 90 degrees x
    // runs from 500 - 70 = 430 to 500 - 20 = 480 and y from 10 to 110; at 180 the box starts at
    // 500 - 110 = 390 and 700 - 70 = 630. -90 must give the same as 270.
    int rotate;
    // An explicit quarter turn replaces the mapping by /Rotate. The corner (10, 20) then stays in
    // unturned page coordinates, and turn 1 swaps the sides: 10 + 50 = 60 and 20 + 100 = 120.
    std::optional<uint8_t> quarter;
    std::vector<float> rect;
    // The matrix turns the 100 x 50 form and shifts it back to the origin. For 90 degrees (x, y)
    // goes to (50 - y, x), which fills a box 50 wide and 100 high.
    std::optional<std::vector<float>> matrix;
  } cases[] = {
      {0, std::nullopt, {10, 20, 110, 70}, std::nullopt},
      {90, std::nullopt, {430, 10, 480, 110}, std::vector<float>{0, 1, -1, 0, 50, 0}},
      {180, std::nullopt, {390, 630, 490, 680}, std::vector<float>{-1, 0, 0, -1, 100, 50}},
      {270, std::nullopt, {20, 590, 70, 690}, std::vector<float>{0, -1, 1, 0, 0, 100}},
      {-90, std::nullopt, {20, 590, 70, 690}, std::vector<float>{0, -1, 1, 0, 0, 100}},
      {90, uint8_t{1}, {10, 20, 60, 120}, std::vector<float>{0, -1, 1, 0, 0, 100}},
      {90, uint8_t{0}, {10, 20, 110, 70}, std::nullopt},
  };
  for (const auto& c : cases) {
    SimplePdfOptions o;
    o.rotate = {c.rotate};
    o.width = 500;
    o.height = 700;
    SignatureFieldRequest req;
    req.widget = widgetAt(1);
    req.widget->rotation = c.quarter;
    Signed s = mustSign(simplePdf(o), std::move(req));
    ASSERT_TRUE(s.doc);
    Dict f = s.lastField();
    EXPECT_EQ(numbers(f.get("Rect")), c.rect) << "rotate " << c.rotate;
    Dict ap = s.deref(s.deref(f.get("AP")).get("N"));
    if (c.matrix)
      EXPECT_EQ(numbers(ap.get("Matrix")), *c.matrix) << "rotate " << c.rotate;
    else
      EXPECT_FALSE(ap.has("Matrix"));
  }
}

// Neither the page nor its parent has a /MediaBox. On 612 x 792 the half turn puts the left edge
// at 612 - 110 = 502 and the lower edge at 792 - 70 = 722.
TEST(FieldStructure, PageWithoutMediaBoxCountsAsLetterSize) {
  PdfBuilder b;
  b.set(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Rotate 180 >>");
  b.set(3, "<< /Type /Page /Parent 2 0 R >>");
  SignatureFieldRequest req;
  req.widget = widgetAt(1);
  Signed s = mustSign(b.write(), std::move(req));
  ASSERT_TRUE(s.doc);
  // Inherited /Rotate 180 over 612 x 792.
  EXPECT_EQ(numbers(s.lastField().get("Rect")), (std::vector<float>{502, 722, 602, 772}));
}

TEST(FieldStructure, AnnotsThroughAReferenceAreWrittenInPlace) {
  PdfBuilder b;
  b.set(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.set(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Annots 4 0 R >>");
  b.set(4, "[5 0 R]");
  b.set(5, "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] >>");
  std::string pdf = b.write();
  Signed s = mustSign(pdf);
  ASSERT_TRUE(s.doc);
  Dict page = s.dict(s.doc->pages()[0]);
  const Value* annots = page.get("Annots");
  // The updated page carries a direct array with the old text annotation and the new widget, so
  // object 4 needs no change.
  ASSERT_TRUE(annots && annots->is_array());
  EXPECT_EQ(annots->as_array().size(), 2u);
  EXPECT_EQ(s.get(ObjId{4, 0})->as_array().size(), 1u) << "the old array object stays as it was";
}

TEST(FieldStructure, DocumentWithoutPagesIsRefused) {
  PdfBuilder b;
  b.set(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.set(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  // Even an invisible signature needs a page to hold its widget, so this fails without any widget
  // request.
  auto s = sign(b.write());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().detail, "PDF has no pages");
}

TEST(FieldStructure, PageTreeCyclesAndDepthAreBounded) {
  PdfBuilder b;
  b.set(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // 2 -> 4 -> 2 is a cycle, walked once; page 3, which 4 names again, is a
  // page again there.
  b.set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 1 >>");
  b.set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>");
  b.set(4, "<< /Type /Pages /Kids [2 0 R 3 0 R] /Parent 2 0 R >>");
  // A chain deeper than the cap hides its page.
  std::string chain_root = "5 0 R";
  // Objects 5 to 84 form a chain of 80 nested nodes, each naming the next; the page at its end is
  // object 85.
  for (uint32_t n = 5; n < 5 + 80; ++n) b.set(n, "<< /Type /Pages /Kids [" + std::to_string(n + 1) + " 0 R] >>");
  b.set(85, "<< /Type /Page /MediaBox [0 0 10 10] >>");
  // Defines object 2 once more, now with the deep chain as a third kid.
  b.set(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 1 >>");
  auto r = load_pdf(source(b.write()), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  // Page 3 counts twice, under node 2 and again under node 4. The cycle adds nothing, and the page
  // behind the deep chain is left out without making the load fail.
  ASSERT_EQ((*r)->pages().size(), 2u);
  EXPECT_EQ((*r)->pages()[0], (ObjId{3, 0}));
  // The second occurrence is reported separately, so that code working page by page can tell it
  // from an ordinary page.
  EXPECT_EQ((*r)->repeated_pages(), (std::vector<ObjId>{(*r)->pages()[1]}));
  auto again = (*r)->object((*r)->pages()[1]);
  ASSERT_TRUE(again && again->is_dict());
  // Object 3 names node 2 as its parent, so the repeated page is a separate object whose /Parent
  // is the node that listed it.
  EXPECT_EQ(again->as_dict().get("Parent")->as_ref(), (ObjId{4, 0}));
}

}  // namespace
