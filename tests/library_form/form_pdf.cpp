/*
 * Writes complete PDF files as strings for the form tests. stream_obj wraps data as the body of a
 * stream object, standard_form lists the object bodies of one form, and build_pdf joins them,
 * recording where each one starts so that the cross-reference table matches the bytes. An object's
 * number is its place in the list, so references such as "4 0 R" hold only while that order is
 * kept.
 */
#include "form_pdf.h"

#include <cstdio>

namespace formtest {

std::string build_pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first digit of its "n
    // 0 obj" line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // Taken before the table is appended, because startxref must give the position of the word
  // "xref" itself.
  const size_t xref = out.size();
  // The count is one more than the number of objects because entry 0, the head of the free list,
  // comes first: 21 objects give "0 22".
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the letter, a
    // space and the newline. Zero padding keeps that width for small offsets.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// /Length counts the data alone; the newline before endstream is outside it. "0 0 20 20 re f"
// gives /Length 14, and empty data gives 0.
std::string stream_obj(const std::string& dict_entries, const std::string& data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string standard_form() {
  const std::string on = stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 20 20]", "0 0 20 20 re f");
  const std::string off = stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 20 20]", "");
  // Inserting an entry before the end shifts the later numbers and breaks the /Fields, /Kids,
  // /Parent, /Annots and /AP references. The numbers in the comments are for the reader; build_pdf
  // does not check them.
  return build_pdf({
      /*1*/ "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R 6 0 R 9 0 R 12 0 R 13 0 R 14 0 R 15 0 "
            "R 16 0 R 19 0 R 20 0 R] /DA (/Helv 0 Tf 0 g) >> >>",
      /*2*/ "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      /*3*/ "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Annots [4 0 R 5 0 R 7 0 R 8 0 R 10 0 R 11 0 R "
            "13 0 R 14 0 R 15 0 R 16 0 R 19 0 R 20 0 R] >>",
      /*4*/ "<< /FT /Tx /T (name) /DA (/Helv 0 Tf 0 g) /Type /Annot /Subtype /Widget /Rect [20 360 220 380] /P 3 0 R "
            "/F 4 >>",
      /*5*/ "<< /FT /Btn /T (agree) /Type /Annot /Subtype /Widget /Rect [20 330 40 350] /P 3 0 R /F 4 /AP << /N << "
            "/Off 18 0 R /Yes 17 0 R >> >> /AS /Off /V /Off >>",
      /*6*/ "<< /FT /Btn /Ff 49152 /T (choice) /Kids [7 0 R 8 0 R] /V /Off >>",
      /*7*/ "<< /Type /Annot /Subtype /Widget /Parent 6 0 R /Rect [20 300 40 320] /P 3 0 R /F 4 /AP << /N << /A 17 0 "
            "R /Off 18 0 R >> >> /AS /Off >>",
      /*8*/ "<< /Type /Annot /Subtype /Widget /Parent 6 0 R /Rect [50 300 70 320] /P 3 0 R /F 4 /AP << /N << /Off 18 "
            "0 R /B 17 0 R >> >> /AS /Off >>",
      /*9*/ "<< /FT /Ch /Ff 2097152 /T (color) /Opt [(red) [(g) (green)] (blue) 7] /Kids [10 0 R] /DA (/Helv 10 Tf 0 "
            "g) >>",
      /*10*/ "<< /Type /Annot /Subtype /Widget /Parent 9 0 R /Rect [20 260 220 290] /P 3 0 R /F 4 >>",
      /*11*/ "<< /FT /Tx /T (child) /Parent 12 0 R /Type /Annot /Subtype /Widget /Rect [20 230 220 250] /P 3 0 R /F 4 "
             ">>",
      /*12*/ "<< /T (parent) /Kids [11 0 R] >>",
      /*13*/ "<< /FT /Sig /T (sig) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R /F 132 >>",
      /*14*/ "<< /FT /Tx /T (tiny) /Type /Annot /Subtype /Widget /Rect [20 200 220 201] /P 3 0 R /F 4 /AP << /N 18 0 "
             "R >> >>",
      /*15*/ "<< /FT /Tx /T <FEFF00F10061> /DA (/Helv 9 Tf 0 g) /Type /Annot /Subtype /Widget /Rect [20 170 220 190] "
             "/P 3 0 R /F 4 >>",
      /*16*/ "<< /FT /Ch /Ff 2228224 /T (city) /Opt [(Madrid) (Lima)] /I [1] /Type /Annot /Subtype /Widget "
             "/Rect [20 140 220 160] /P 3 0 R /F 4 >>",
      /*17*/ on,
      /*18*/ off,
      /*19*/ "<< /FT /Btn /T (plain) /Type /Annot /Subtype /Widget /Rect [50 330 70 350] /P 3 0 R /F 4 >>",
      /*20*/ "<< /T (inherits) /Parent 21 0 R /Type /Annot /Subtype /Widget /Rect [20 110 220 130.5] /P 3 0 R /F 4 "
             "/DA (/Helv 8.5 Tf 0 g) >>",
      /*21*/ "<< /FT /Tx /Ff 0.0 /Kids [20 0 R] >>",
  });
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace formtest
