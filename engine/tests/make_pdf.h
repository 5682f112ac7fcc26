// SPDX-License-Identifier: GPL-3.0-or-later
// MakePdf: a small valid PDF for tests, made in memory (shared by the tests of the engine's
// readers and of the textwrap converters).
#ifndef ZR_ENGINE_TESTS_MAKE_PDF_H_
#define ZR_ENGINE_TESTS_MAKE_PDF_H_

#include <cstdio>
#include <string>
#include <vector>

namespace zr::test {

// A PDF file of the objects (numbered from 1, object 1 the catalog) with a correct
// cross-reference; trailer holds further trailer entries, e.g. "/Info 4 0 R".
inline std::string AssemblePdf(const std::vector<std::string>& objs, const std::string& trailer) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R " + trailer +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A PDF with one page per text, the given title and author.
inline std::string MakePdf(const std::vector<std::string>& pages, const std::string& title,
                           const std::string& author) {
  std::vector<std::string> objs;
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  int n = static_cast<int>(pages.size());
  for (int i = 0; i < n; ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objs.push_back("<< /Title (" + title + ") /Author (" + author + ") >>");
  for (int i = 0; i < n; ++i) {
    std::string content = "BT /F1 18 Tf 72 700 Td (" + pages[i] + ") Tj ET";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                   std::to_string(6 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                   "\nendstream");
  }
  return AssemblePdf(objs, "/Info 4 0 R");
}

}  // namespace zr::test

#endif  // ZR_ENGINE_TESTS_MAKE_PDF_H_
