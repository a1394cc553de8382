// Small PDFs written by tests and benchmarks: text lines in fonts the file
// does not embed, plus the odd parts that bad-input cases need.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace korvane::test {

// A PDF of text lines per page in a font it does not embed: Helvetica, or the
// Chinese STSong-Light through the predefined character map UniGB-UCS2-H
// (text given as UTF-16 code units). Plain ASCII unless an extra object
// carries binary data.
struct Line {
  std::string latin;
  std::u16string cjk;
};
// Parts the odd cases add: objects numbered from 7 on, entries of the
// catalog and the trailer, and an image object drawn under the first page.
struct Extras {
  std::vector<std::string> objects = {};
  std::string catalog = {};
  std::string trailer = {};
  int image = 0;
};
inline std::string tiny_pdf(const std::vector<std::vector<Line>>& pages, const Extras& extras = {}) {
  std::vector<std::string> objs = {
      "",  // catalog, below
      "",  // page tree, below
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -200 1000 900] /ItalicAngle 0 "
      "/Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>",
      "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry (Adobe) "
      "/Ordering (GB1) /Supplement 2 >> /FontDescriptor 4 0 R /DW 1000 >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H /DescendantFonts [5 0 R] >>",
  };
  objs.insert(objs.end(), extras.objects.begin(), extras.objects.end());
  std::string kids;
  for (const auto& lines : pages) {
    std::string content;
    std::string xobject;
    if (extras.image && kids.empty()) {
      content = "q 612 0 0 792 0 0 cm /Im1 Do Q\n";
      xobject = "/XObject << /Im1 " + std::to_string(extras.image) + " 0 R >> ";
    }
    int y = 720;
    for (const auto& l : lines) {
      std::string shown;
      if (l.cjk.empty()) {
        shown = "/F1 12 Tf (" + l.latin + ") Tj";
      } else {
        char hex[8];
        shown = "/F2 14 Tf <";
        for (char16_t c : l.cjk) {
          std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
          shown += hex;
        }
        shown += "> Tj";
      }
      content += "BT 72 " + std::to_string(y) + " Td " + shown + " ET\n";
      y -= 20;
    }
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(objs.size()) +
                   " 0 R /Resources << /Font << /F1 3 0 R /F2 6 0 R >> " + xobject + ">> >>");
    kids += std::to_string(objs.size()) + " 0 R ";
  }
  objs[0] = "<< /Type /Catalog /Pages 2 0 R " + extras.catalog + ">>";
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < objs.size(); ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : at) {
    char row[24];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", o);
    out += row;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R " + extras.trailer + ">>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace korvane::test
