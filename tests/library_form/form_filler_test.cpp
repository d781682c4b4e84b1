/*
 * Fills the fields of small form PDFs with fill_form_fields, loads the result again and compares
 * the values, states and appearance streams written into it. Most tests go through fill and load
 * and then look up objects by number; those numbers belong to the form that standard_form builds,
 * so a change in its object order shifts them. Other tests call the parsers for font sizes and
 * field names directly. The remaining ones hand the output to qpdf and pdftoppm, to show that
 * other programs accept it, draw the new values and can open it when the input was encrypted.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "form_pdf.h"
#include "pdf/form/form_filler.h"
#include "pdf/repair.h"
#include "pdf/update.h"
#include "support/pdf_builder.h"
#include "support/test_env.h"

namespace vpc::pdf {
namespace {

using formtest::build_pdf;
using formtest::bytes_of;
using formtest::standard_form;

// Keeps the parsed document alive and gives tolerant access to its objects: a missing or mistyped
// entry turns into an empty dictionary or a marker text, so a comparison fails with a readable
// message instead of a crash.
struct Loaded {
  std::shared_ptr<Document> doc;
  // Looks the object up with generation 0 and returns a copy, so the caller's dictionary doesn't
  // depend on the lifetime of the loaded value.
  Dict dict(uint32_t num) const {
    auto v = doc->object({num, 0});
    EXPECT_TRUE(v && v->dict()) << num;
    return v && v->dict() ? *v->dict() : Dict{};
  }
  // The angle brackets keep the marker apart from the names the tests expect, so a missing entry
  // can't pass for a state such as Off.
  std::string name(uint32_t num, const char* key) const {
    Dict d = dict(num);
    const Value* v = d.get(key);
    return v && v->is_name() ? v->as_name() : std::string("<none>");
  }
  // The value must hold a reference; appearance_of checks that before it calls.
  std::string stream_text(const Value& ref) const {
    auto v = doc->object(ref.as_ref());
    if (!v || !v->is_stream()) return "<no stream>";
    return std::string(v->as_stream().data.begin(), v->as_stream().data.end());
  }
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value.
Loaded load(const Bytes& b) {
  auto r = load_pdf(ByteSource::own(b), std::nullopt);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail);
  return {r.ok() ? *r : nullptr};
}

// Fills without a password. On failure it records the error and returns no bytes, which the size
// checks in the callers then catch.
Bytes fill(const std::vector<RequestedField>& fields, const std::string& pdf = standard_form()) {
  auto r = fill_form_fields(bytes_of(pdf), fields, std::nullopt);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail);
  return r.ok() ? Bytes(r->begin(), r->end()) : Bytes{};
}

// Follows /AP and then /N to the text of the normal appearance. /N has to be a reference, as PDF
// streams are always indirect objects, and each missing step has its own marker to show how far
// the lookup got.
std::string appearance_of(const Loaded& l, uint32_t widget) {
  Dict w = l.dict(widget);
  const Value* ap = w.get("AP");
  if (!ap || !ap->is_dict()) return "<no AP>";
  const Value* n = ap->as_dict().get("N");
  if (!n || !n->is_ref()) return "<no N>";
  return l.stream_text(*n);
}

// The input would fail to load, so success with the same bytes shows that an empty request returns
// before any parsing.
TEST(FormFilling, EmptyListGivesTheInputBackUnparsed) {
  const std::string garbage = "this is not a PDF at all";
  auto r = fill_form_fields(bytes_of(garbage), {}, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(r->begin(), r->end()), bytes_of(garbage));
}

TEST(FormFilling, TextFieldValueAndAppearance) {
  const std::string input = standard_form();
  const Bytes out = fill({{"name", {"Ana (x)"}}}, input);
  // Fatal, because the next line builds a range of input.size() bytes from the output and would
  // run past the end of a shorter one.
  ASSERT_GT(out.size(), input.size());
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(input.size())), input);  // appended only
  Loaded l = load(out);
  Dict f = l.dict(4);
  ASSERT_TRUE(f.get("V") && f.get("V")->is_string());
  // The parsed value has no escapes, while the content stream below must show the parentheses
  // escaped, since there they would otherwise count as string delimiters.
  EXPECT_EQ(f.get("V")->as_string().bytes, "Ana (x)");
  // Size 0 in /DA and a 20-point rectangle: 16 clamped to 12, baseline 6.4.
  EXPECT_EQ(appearance_of(l, 4), "/Tx BMC q BT /Helv 12 Tf 0 g 2 6.4 Td (Ana \\(x\\)) Tj ET Q EMC");
  const Value* n = f.get("AP")->as_dict().get("N");
  auto xo = l.doc->object(n->as_ref());
  const Dict& xd = xo->as_stream().dict;
  const std::string written(out.begin(), out.end());
  // Searches the raw bytes because parsing hides the order of keys and the spacing, which this
  // check fixes. The parsed checks below cover the meaning.
  EXPECT_NE(written.find("<< /Type /XObject /Subtype /Form /FormType 1 /BBox [0 0 200 20] /Resources << /Font << "
                         "/Helv "),
            std::string::npos);
  const Array& bbox = xd.get("BBox")->as_array();
  ASSERT_EQ(bbox.size(), 4u);
  EXPECT_EQ(bbox[2].number(), 200);
  EXPECT_EQ(bbox[3].number(), 20);
  // The resource name used by the Tf operator must lead to a real font object, or a viewer would
  // have nothing to draw the text with.
  const Value* helv = xd.get("Resources")->as_dict().get("Font")->as_dict().get("Helv");
  ASSERT_TRUE(helv && helv->is_ref());
  auto font = l.doc->object(helv->as_ref());
  ASSERT_TRUE(font && font->is_dict());
  EXPECT_TRUE(font->as_dict().get("BaseFont")->is_name("Helvetica"));
}

TEST(FormFilling, FontSizesFromDaAndRectangle) {
  const Bytes out = fill({{"ña", {"b"}}, {"color", {"green"}}, {"inherits", {"c"}}});
  Loaded l = load(out);
  // These baselines agree with half the free height plus a fifth of the font size: a height of
  // 20.5 and size 8.5 give 6 + 1.7 = 7.7, and a height of 20 with size 12 gives 4 + 2.4 = 6.4. The
  // list field below follows a different rule.
  EXPECT_EQ(appearance_of(l, 15), "/Tx BMC q BT /Helv 9 Tf 0 g 2 7.3 Td (b) Tj ET Q EMC");
  // The list's own /DA gives 10 for its widget; baseline 2 + 10 = max(2, 2 + 10).
  EXPECT_EQ(appearance_of(l, 10), "/Tx BMC q BT /Helv 10 Tf 0 g 2 12 Td (green) Tj ET Q EMC");
  // Type inherited from the parent; the widget's own /DA; a 20.5 high rectangle.
  EXPECT_EQ(appearance_of(l, 20), "/Tx BMC q BT /Helv 8.5 Tf 0 g 2 7.7 Td (c) Tj ET Q EMC");
  // The type comes from the parent, but the value is written on the child that was named, not on
  // the parent.
  ASSERT_TRUE(l.dict(20).get("V"));
  EXPECT_EQ(l.dict(20).get("V")->as_string().bytes, "c");
}

TEST(FormFilling, FlatWidgetLosesItsAppearance) {
  const std::string input = standard_form();
  const Bytes out = fill({{"tiny", {"x"}}}, input);
  Loaded l = load(out);
  // The old appearance must go, as it would go on showing the former value. The new value is
  // stored all the same.
  EXPECT_FALSE(l.dict(14).has("AP"));
  EXPECT_EQ(l.dict(14).get("V")->as_string().bytes, "x");
  // No font or form object was added for it.
  EXPECT_EQ(l.doc->highest_object_number(), 21u);
}

TEST(FormFilling, CheckBoxStates) {
  // No value, an empty one, "0", "false" and "OFF" clear the box. Any other text in the table
  // ticks it, even "no", and the name written is the widget's own on-state, so "1" and "anything"
  // both give Yes.
  struct Case {
    std::vector<std::string> values;
    const char* v;
    const char* as;
  } cases[] = {
      {{"1"}, "Yes", "Yes"},   {{"Yes"}, "Yes", "Yes"}, {{"anything"}, "Yes", "Yes"},
      {{"false"}, "Off", "Off"}, {{"0"}, "Off", "Off"}, {{"OFF"}, "Off", "Off"},
      {{""}, "Off", "Off"},    {{}, "Off", "Off"},      {{"no"}, "Yes", "Yes"},
  };
  for (const auto& tc : cases) {
    Loaded l = load(fill({{"agree", tc.values}}));
    // The message tests for an empty list first, because one case has no value and values[0] would
    // read past its end.
    EXPECT_EQ(l.name(5, "V"), tc.v) << (tc.values.empty() ? "(none)" : tc.values[0]);
    EXPECT_EQ(l.name(5, "AS"), tc.as);
  }
  // Without appearance states the on-state is "On"; the widget has none, so /AS is Off.
  Loaded l = load(fill({{"plain", {"true"}}}));
  // /V records the choice, but /AS must name an appearance the widget really has, so the two
  // differ here.
  EXPECT_EQ(l.name(19, "V"), "On");
  EXPECT_EQ(l.name(19, "AS"), "Off");
}

TEST(FormFilling, RadioGroup) {
  // /V sits on the group, object 6, and the widgets 7 and 8 each show their own state or Off. "C"
  // matches neither widget, yet it is still stored in /V while both widgets go to Off.
  struct Case {
    std::string value;
    const char* v;
    const char* as7;
    const char* as8;
  } cases[] = {
      {"B", "B", "Off", "B"},
      {"A", "A", "A", "Off"},
      {"C", "C", "Off", "Off"},
      {"", "Off", "Off", "Off"},
  };
  for (const auto& tc : cases) {
    Loaded l = load(fill({{"choice", {tc.value}}}));
    EXPECT_EQ(l.name(6, "V"), tc.v) << tc.value;
    EXPECT_EQ(l.name(7, "AS"), tc.as7) << tc.value;
    EXPECT_EQ(l.name(8, "AS"), tc.as8) << tc.value;
    // A radio widget takes its value from the group, so a /V of its own could contradict it.
    EXPECT_FALSE(l.dict(7).has("V"));
  }
}

TEST(FormFilling, ChoiceFields) {
  {
    // One value: a literal /V and no /I, even with multiple selection.
    Loaded l = load(fill({{"city", {"Madrid"}}}));
    Dict d = l.dict(16);
    ASSERT_TRUE(d.get("V")->is_string());
    EXPECT_EQ(d.get("V")->as_string().bytes, "Madrid");
    EXPECT_FALSE(d.has("I"));
    EXPECT_EQ(appearance_of(l, 16), "/Tx BMC q BT /Helv 12 Tf 0 g 2 6.4 Td (Madrid) Tj ET Q EMC");
  }
  {
    // An option given as [export display] compares by its first string.
    Loaded l = load(fill({{"color", {"blue", "purple", "g", "green", "red"}}}));
    // The field is object 9 and its widget is object 10, so the value is read from one and the
    // appearance from the other.
    Dict d = l.dict(9);
    ASSERT_TRUE(d.get("V")->is_array());
    const Array& v = d.get("V")->as_array();
    // All five values are kept in /V, including those that match no option.
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[1].as_string().bytes, "purple");
    ASSERT_TRUE(d.get("I") && d.get("I")->is_array());
    const Array& idx = d.get("I")->as_array();
    // Indices follow the order of the request and are not sorted: blue gives 2, g gives 1 and red
    // gives 0. "purple" is no option, and "green" is the display text of g, so neither adds an
    // index.
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0].as_int(), 2);
    EXPECT_EQ(idx[1].as_int(), 1);
    EXPECT_EQ(idx[2].as_int(), 0);
    EXPECT_EQ(appearance_of(l, 10), "/Tx BMC q BT /Helv 10 Tf 0 g 2 12 Td (blue, purple, g, green, red) Tj ET Q EMC");
  }
  {
    // No value matches an option: /I stays as it was.
    Loaded l = load(fill({{"city", {"x", "y"}}}));
    Dict d = l.dict(16);
    ASSERT_TRUE(d.get("V")->is_array());
    ASSERT_TRUE(d.get("I") && d.get("I")->is_array());
    // This is the index the form had before filling, so it shows that /I was left alone and not
    // rebuilt.
    EXPECT_EQ(d.get("I")->as_array()[0].as_int(), 1);
  }
}

TEST(FormFilling, NonAsciiValue) {
  Loaded l = load(fill({{"name", {"Peña \xE2\x82\xAC \xE4\xB8\xAD"}}}));
  const std::string v = l.dict(4).get("V")->as_string().bytes;
  // Text beyond ASCII is stored as UTF-16BE behind a byte order mark: 2 bytes for the mark and 2
  // for each of 8 characters make 18. The length is given because the bytes contain NULs, and the
  // literal is split so that a hex escape doesn't swallow a following "e" or "a".
  EXPECT_EQ(v, std::string("\xFE\xFF\x00P\x00" "e\x00\xF1\x00" "a\x00 \x20\xAC\x00 \x4E\x2D", 18));
  // The appearance uses one byte per character, written in octal: 361 is ñ and 200 is the euro
  // sign. The last character has no place in that encoding and becomes a question mark.
  EXPECT_EQ(appearance_of(l, 4), "/Tx BMC q BT /Helv 12 Tf 0 g 2 6.4 Td (Pe\\361a \\200 ?) Tj ET Q EMC");
}

TEST(FormFilling, FieldsThatAreNotFilled) {
  const std::string input = standard_form();
  // Names that must not lead to a change: a child without its parent, the dotted full name, a
  // signature field, an unknown name, one differing in case, and a parent that is not itself
  // fillable.
  const std::vector<RequestedField> unmatched = {
      {"child", {"a"}}, {"parent.child", {"a"}}, {"sig", {"a"}}, {"missing", {"a"}}, {"NAME", {"a"}}, {"parent", {"a"}},
  };
  const Bytes out = fill(unmatched, input);
  ASSERT_GT(out.size(), input.size());
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(input.size())), input);
  const std::string update(out.begin() + static_cast<long>(input.size()), out.end());
  // The appended part has no object header, so no object was rewritten. An update is still
  // appended, with a header line and a startxref of its own.
  EXPECT_EQ(update.find(" obj"), std::string::npos) << update;
  EXPECT_NE(update.find("%PDF-1.4"), std::string::npos);
  EXPECT_NE(update.find("startxref"), std::string::npos);
}

TEST(FormFilling, LaterFieldOfTheSameNameWins) {
  // Objects are numbered from 1 in list order, so the two fields named dup are 4 and 6. /Fields is
  // a reference to an array rather than an array, and its last entry is a plain string that has to
  // be passed over.
  const std::string pdf = build_pdf({
      "<< /Type /Catalog /Pages 2 0 R /AcroForm 5 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Annots [4 0 R 6 0 R] >>",
      "<< /FT /Tx /T (dup) /Type /Annot /Subtype /Widget /Rect [0 0 100 20] /P 3 0 R >>",
      "<< /Fields 7 0 R >>",
      "<< /FT /Tx /T (dup) /Type /Annot /Subtype /Widget /Rect [0 30 100 50] /P 3 0 R >>",
      "[4 0 R 6 0 R (junk)]",
  });
  Loaded l = load(fill({{"dup", {"v"}}}, pdf));
  // Of two fields with one name, the earlier must stay untouched and the later takes the value.
  EXPECT_FALSE(l.dict(4).has("V"));
  EXPECT_TRUE(l.dict(6).has("V"));
}

TEST(FormFilling, Failures) {
  const std::string no_form = build_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] >>",
  });
  struct Case {
    std::string pdf;
    std::string prefix;
  } cases[] = {
      {no_form, kErrNoAcroForm},
      {"%PDF-1.4\nnothing here\n", "load PDF: "},
  };
  // Both failures are of the PDF kind, so the start of the detail text is what tells a missing
  // form from a file that can't be loaded.
  for (const auto& tc : cases) {
    auto r = fill_form_fields(bytes_of(tc.pdf), {{"a", {"b"}}}, std::nullopt);
    ASSERT_FALSE(r.ok()) << tc.prefix;
    EXPECT_EQ(r.error().kind, ErrorKind::Pdf);
    EXPECT_EQ(r.error().detail.rfind(tc.prefix, 0), 0u) << r.error().detail;
  }
}

TEST(FormFilling, DaFontSize) {
  // Two outcomes must stay apart: nullopt means that no separate Tf operator was found, as in
  // "12Tf", while 0 means that Tf is there without a usable number before it, as in "Tf 12" or
  // "1e3 Tf". With two operators the first wins, so "/A 3 Tf /B 4 Tf" gives 3, and a negative size
  // is passed through unchanged.
  struct Case {
    const char* da;
    std::optional<float> size;
  } cases[] = {
      {"/Helv 12 Tf 0 g", 12.0f}, {"/Helv 0 Tf", 0.0f},    {"0 g /F1 9.5 Tf", 9.5f}, {"Tf 12", 0.0f},
      {"/Helv x Tf", 0.0f},       {"/Helv 12Tf", std::nullopt}, {"", std::nullopt}, {"/Helv\t7\nTf", 7.0f},
      {"/A 3 Tf /B 4 Tf", 3.0f},  {"/Helv -2 Tf", -2.0f},  {"/Helv 1e3 Tf", 0.0f},
  };
  for (const auto& tc : cases) EXPECT_EQ(da_font_size(tc.da), tc.size) << tc.da;
}

TEST(FormFilling, FieldNameDecoding) {
  // Names that start with the bytes FE FF are read as UTF-16BE, the others as UTF-8. The pair D83D
  // DE00 joins to U+1F600, while D800 without its partner becomes U+FFFD and the "a" after it
  // survives. In the same way a byte that is not valid UTF-8 is replaced and its neighbours stay.
  struct Case {
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"plain", "plain"},
      {std::string("\xFE\xFF\x00\xF1\x00" "a", 6), "\xC3\xB1" "a"},
      {std::string("\xFE\xFF\x00" "a\x00", 5), "a"},  // odd byte ignored
      {std::string("\xFE\xFF\xD8\x00\x00" "a", 6), "\xEF\xBF\xBD" "a"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3\xB1", "\xC3\xB1"},
  };
  for (const auto& tc : cases) EXPECT_EQ(decode_field_name(tc.bytes), tc.utf8);
}

// Dark pixels of a gray rendering inside a page rectangle (points at 72 dpi).
int dark_pixels(const std::string& pgm, int page_height, int x1, int y1, int x2, int y2) {
  std::istringstream in(pgm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // One whitespace byte separates the PGM header from the pixels. Taking exactly one matters,
  // because a pixel byte may itself look like whitespace.
  in.get();
  const std::string data = pgm.substr(static_cast<size_t>(in.tellg()));
  // A value of -1 marks an unusable image. It fails both kinds of check in the callers, equal to 0
  // and greater than 20.
  if (magic != "P5" || data.size() < static_cast<size_t>(w) * h) return -1;
  int n = 0;
  // PDF y runs up from the bottom and image rows run down from the top, so the range is flipped:
  // on a page 400 high, y from 360 to 380 becomes rows 20 to 39.
  for (int y = page_height - y2; y < page_height - y1; ++y)
    for (int x = x1; x < x2; ++x)
      if (static_cast<unsigned char>(data[static_cast<size_t>(y) * w + x]) < 128) ++n;
  return n;
}

// Cuts the same kind of page rectangle out as raw pixel rows, so that two renderings can be
// compared byte for byte. It uses the same vertical flip as dark_pixels.
std::string region(const std::string& pgm, int page_height, int x1, int y1, int x2, int y2) {
  std::istringstream in(pgm);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  const size_t start = static_cast<size_t>(in.tellg());
  std::string out;
  for (int y = page_height - y2; y < page_height - y1 && y < h; ++y)
    out += pgm.substr(start + static_cast<size_t>(y) * w + x1, static_cast<size_t>(x2 - x1));
  return out;
}

TEST(FormFilling, PeersAcceptAndShowTheValues) {
  testsupport::TempDir dir;
  const std::string input = standard_form();
  const Bytes out = fill({{"name", {"WWWWWWWW"}}, {"agree", {"1"}}, {"choice", {"B"}}, {"city", {"Madrid"}}});
  testsupport::writeFile(dir / "in.pdf", input);
  testsupport::writeFile(dir / "out.pdf", std::string(out.begin(), out.end()));
  auto check = testsupport::runProcess({"qpdf", "--check", (dir / "out.pdf").string()});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  for (const char* which : {"in", "out"}) {
    // At 72 dpi one pixel is one point, so the field rectangles serve directly as pixel ranges.
    // The singlefile option leaves the page number out of the output name, which the fixed .pgm
    // names below rely on.
    auto r = testsupport::runProcess({"pdftoppm", "-r", "72", "-gray", "-singlefile",
                                      (dir / (std::string(which) + ".pdf")).string(), (dir / which).string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  const std::string before = testsupport::readFile(dir / "in.pgm");
  const std::string after = testsupport::readFile(dir / "out.pgm");
  // The text field, the check box and the chosen radio widget. They are blank in the input, so
  // dark pixels in the output can come from nothing but the filling.
  struct Area {
    int x1, y1, x2, y2;
  } areas[] = {{20, 360, 220, 380}, {20, 330, 40, 350}, {50, 300, 70, 320}};
  for (const auto& a : areas) {
    EXPECT_EQ(dark_pixels(before, 400, a.x1, a.y1, a.x2, a.y2), 0) << a.x1 << "," << a.y1;
    EXPECT_GT(dark_pixels(after, 400, a.x1, a.y1, a.x2, a.y2), 20) << a.x1 << "," << a.y1;
  }
  // The combo box showed its selected option ("Lima") before, the new value now.
  EXPECT_NE(region(before, 400, 20, 140, 220, 160), region(after, 400, 20, 140, 220, 160));
  // A difference alone could also mean that the old text had vanished, so the area must contain
  // ink as well.
  EXPECT_GT(dark_pixels(after, 400, 20, 140, 220, 160), 20);
  // The radio widget that was not chosen stays empty.
  EXPECT_EQ(dark_pixels(after, 400, 20, 300, 40, 320), 0);
}

}  // namespace
}  // namespace vpc::pdf

namespace vpc::pdf {
namespace {

// Encrypts the standard form with qpdf under the passwords "user" and "owner". The options start
// with the key length and have to stand between the passwords and the "--" that closes the
// encryption arguments.
std::optional<std::string> encrypted_form(const std::vector<std::string>& options) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "in.pdf", standard_form());
  std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", "user", "owner"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", (dir / "in.pdf").string(), (dir / "out.pdf").string()});
  auto r = testsupport::runProcess(argv);
  // qpdf ends with 3 when it has written the output but gave warnings, so that code counts as
  // success too.
  if (r.exitCode != 0 && r.exitCode != 3) return std::nullopt;
  return testsupport::readFile(dir / "out.pdf");
}

TEST(FormFilling, EncryptedInputsAreFilledWithTheDocumentKey) {
  // RC4 with 40 and 128 bits, then AES with 128 and 256 bits.
  const std::vector<std::vector<std::string>> kinds = {
      {"40"}, {"128", "--use-aes=n"}, {"128", "--use-aes=y"}, {"256"}};
  for (const auto& kind : kinds) {
    const std::string bits = kind[0] + (kind.size() > 1 ? kind[1] : "");
    auto encrypted = encrypted_form(kind);
    ASSERT_TRUE(encrypted.has_value()) << bits;
    auto r = fill_form_fields(bytes_of(*encrypted), {{"name", {"Encrypted value"}}, {"agree", {"1"}}},
                              std::string("user"));
    ASSERT_TRUE(r.ok()) << bits << ": " << r.error().detail;
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "out.pdf", std::string(r->begin(), r->end()));
    // Opening with the password makes qpdf decrypt the appended objects along with the original
    // ones.
    auto check = testsupport::runProcess({"qpdf", "--password=user", "--check", (dir / "out.pdf").string()});
    EXPECT_EQ(check.exitCode, 0) << bits << ": " << check.out << check.err;
    auto loaded = load_pdf(ByteSource::own(*r), std::string("user"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().detail;
    // qpdf renumbers what it rewrites: find the fields by name.
    auto by_name = [&](const std::string& name) -> std::optional<Value> {
      // Object numbers start at 1, since entry 0 heads the free list. The first dictionary whose
      // /T equals the name is returned, and numbers without an object are skipped.
      for (uint32_t n = 1; n <= (*loaded)->highest_object_number(); ++n) {
        auto o = (*loaded)->object({n, 0});
        if (!o || !o->dict()) continue;
        const Value* t = o->dict()->get("T");
        if (t && t->is_string() && t->as_string().bytes == name) return o;
      }
      return std::nullopt;
    };
    auto field = by_name("name");
    ASSERT_TRUE(field && field->dict()) << bits;
    const Value* v = field->dict()->get("V");
    ASSERT_TRUE(v && v->is_string()) << bits;
    // The loader decrypts strings with the document key, so the plain text comes back only if the
    // new value was encrypted with that same key.
    EXPECT_EQ(v->as_string().bytes, "Encrypted value") << bits;
    auto box = by_name("agree");
    ASSERT_TRUE(box && box->dict());
    EXPECT_TRUE(box->dict()->get("AS")->is_name("Yes")) << bits;
    // Without the password the input is refused, unchanged.
    auto refused = fill_form_fields(bytes_of(*encrypted), {{"name", {"x"}}}, std::nullopt);
    // The same encrypted bytes with no password must give an error and not an output with
    // unencrypted additions.
    EXPECT_FALSE(refused.ok()) << bits;
  }
}

}  // namespace
}  // namespace vpc::pdf
