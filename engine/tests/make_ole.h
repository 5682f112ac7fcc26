// SPDX-License-Identifier: GPL-3.0-or-later
// Test fixtures: OLE compound files written with libgsf's writer (GsfOutfileMSOle), and the
// records of a minimal PowerPoint stream.
#ifndef ZR_ENGINE_TESTS_MAKE_OLE_H_
#define ZR_ENGINE_TESTS_MAKE_OLE_H_

#include <gsf/gsf-doc-meta-data.h>
#include <gsf/gsf-meta-names.h>
#include <gsf/gsf-msole-utils.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <iconv.h>

#include <string>
#include <utility>
#include <vector>

namespace zr::test {

// One PowerPoint record: version 0 (an atom) or 0xF (a container), type and body.
inline std::string PptRecord(uint16_t type, const std::string& body, bool container = false) {
  std::string h(8, '\0');
  h[0] = container ? '\x0F' : '\0';
  h[2] = static_cast<char>(type & 0xFF);
  h[3] = static_cast<char>(type >> 8);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
  return h + body;
}

inline std::string PptContainer(uint16_t type, const std::vector<std::string>& children) {
  std::string body;
  for (const std::string& c : children) body += c;
  return PptRecord(type, body, true);
}

// The UTF-8 text in another charset (any iconv name).
inline std::string FromUtf8(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  std::string out(utf8.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* o = out.data();
  size_t out_left = out.size();
  iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// TextCharsAtom: the text as UTF-16LE.
inline std::string PptChars(const std::string& utf8) {
  return PptRecord(0x0FA0, FromUtf8(utf8, "UTF-16LE"));
}

// TextBytesAtom: one byte a character (ISO-8859-1).
inline std::string PptBytes(const std::string& latin1) { return PptRecord(0x0FA8, latin1); }

// A compound file holding the given streams, and a summary information stream with the title
// and author when they are not empty.
inline std::string MakeOle(const std::vector<std::pair<std::string, std::string>>& streams,
                           const std::string& title = "", const std::string& author = "") {
  gsf_init();
  GsfOutput* mem = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(mem);
  for (const auto& [name, data] : streams) {
    GsfOutput* child = gsf_outfile_new_child(ole, name.c_str(), FALSE);
    gsf_output_write(child, data.size(), reinterpret_cast<const guint8*>(data.data()));
    gsf_output_close(child);
    g_object_unref(child);
  }
  if (!title.empty() || !author.empty()) {
    GsfDocMetaData* meta = gsf_doc_meta_data_new();
    auto put = [&](const char* name, const std::string& value) {
      if (value.empty()) return;
      GValue* v = g_new0(GValue, 1);
      g_value_init(v, G_TYPE_STRING);
      g_value_set_string(v, value.c_str());
      gsf_doc_meta_data_insert(meta, g_strdup(name), v);
    };
    put(GSF_META_NAME_TITLE, title);
    put(GSF_META_NAME_CREATOR, author);
    GsfOutput* child = gsf_outfile_new_child(ole, "\005SummaryInformation", FALSE);
    gsf_doc_meta_data_write_to_msole(meta, child, FALSE);
    gsf_output_close(child);
    g_object_unref(child);
    g_object_unref(meta);
  }
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  std::string out(
      reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem))),
      static_cast<size_t>(gsf_output_size(mem)));
  g_object_unref(mem);
  return out;
}

// A presentation in the shape LibreOffice writes: slide text in the text boxes of each slide's
// drawing, the placeholder prompts in the main master, the slide list with only its persist
// atoms. Slide 1 holds `title` (UTF-16) and `latin1_line`; slide 2 `second` with a line break.
inline std::string MakePpt(const std::string& title, const std::string& latin1_line,
                           const std::string& second) {
  auto textbox = [](std::vector<std::string> atoms) {
    atoms.insert(atoms.begin(), PptRecord(0x0F9F, std::string("\0\0\0\0", 4)));  // text header
    return PptContainer(0xF00D, atoms);
  };
  auto slide = [&](std::vector<std::string> atoms) {
    return PptContainer(
        0x03EE,
        {PptRecord(0x03EF, std::string(24, '\0')),
         PptContainer(
             0x040C,
             {PptContainer(0xF002,
                           {PptContainer(0xF003, {PptContainer(0xF004, {textbox(atoms)})})})})});
  };
  std::string doc =
      PptContainer(0x03E8, {PptRecord(0x03E9, std::string(40, '\0')),
                            PptContainer(0x0FF0, {PptRecord(0x03F3, std::string(20, '\0'))})});
  std::string master =
      PptContainer(0x03F8, {textbox({PptChars("Click to edit the title text format")})});
  std::string stream = doc + master + slide({PptChars(title), PptBytes(latin1_line)}) +
                       slide({PptChars(second)}) + PptRecord(0x0FF5, std::string(28, '\0'));
  return MakeOle({{"Current User", std::string(20, '\0')}, {"PowerPoint Document", stream}},
                 "Slides title", "Petra");
}

namespace detail {
inline std::string Le16(uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string Le32(uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
inline void Put(std::string& s, size_t at, const std::string& bytes) {
  s.replace(at, bytes.size(), bytes);
}
}  // namespace detail

// A Word 97 document in the simplest shape a writer makes: the FIB, the text as one piece at
// 0x800 of the "WordDocument" stream (8-bit windows-1252, or UTF-16LE when `wide`), the piece
// table in "1Table". Paragraphs end with "\r"; Word's control characters pass unchanged.
inline std::string MakeWord97(const std::string& utf8, const std::string& title,
                              const std::string& author, bool wide = false) {
  const std::string text = FromUtf8(utf8, wide ? "UTF-16LE" : "WINDOWS-1252");
  const uint32_t chars = static_cast<uint32_t>(wide ? text.size() / 2 : text.size());
  using detail::Le16;
  using detail::Le32;
  using detail::Put;
  constexpr uint32_t kTextAt = 0x800;
  std::string word(kTextAt, '\0');
  Put(word, 0, Le16(0xA5EC));   // wIdent
  Put(word, 2, Le16(0x00C1));   // nFib: Word 97
  Put(word, 6, Le16(0x0409));   // lid
  Put(word, 10, Le16(0x0200));  // fWhichTblStm: the table stream is "1Table"
  Put(word, 12, Le16(0x00BF));  // nFibBack
  Put(word, 0x18, Le32(kTextAt) + Le32(kTextAt + static_cast<uint32_t>(text.size())));
  Put(word, 32, Le16(14));                                            // csw
  Put(word, 62, Le16(22));                                            // cslw
  Put(word, 64, Le32(kTextAt + static_cast<uint32_t>(text.size())));  // cbMac
  Put(word, 76, Le32(static_cast<uint32_t>(text.size())));            // ccpText
  Put(word, 152, Le16(0x5D));                                         // cbRgFcLcb
  // The piece table: one piece of compressed (8-bit) text.
  std::string plc =
      Le32(0) + Le32(chars) + Le16(0) + Le32(wide ? kTextAt : (kTextAt * 2) | 0x40000000) + Le16(0);
  std::string table = "\x02" + Le32(static_cast<uint32_t>(plc.size())) + plc;
  Put(word, 0x1A2, Le32(0) + Le32(static_cast<uint32_t>(table.size())));  // fcClx, lcbClx
  // antiword reads streams of the big-block file only (4096 bytes and more).
  word += text + std::string(8192, '\0');
  return MakeOle({{"WordDocument", word}, {"1Table", table}}, title, author);
}

// An Excel 97 (BIFF8) workbook of one sheet: the shared strings in the globals, one LABELSST
// cell per string on the diagonal.
inline std::string MakeBiff8(const std::vector<std::string>& cells) {
  using detail::Le16;
  using detail::Le32;
  auto rec = [](uint16_t type, const std::string& data) {
    return Le16(type) + Le16(static_cast<uint16_t>(data.size())) + data;
  };
  auto bof = [&](uint16_t kind) {
    return rec(0x0809,
               Le16(0x0600) + Le16(kind) + Le16(0x0DBB) + Le16(0x07CC) + Le32(0) + Le32(0x0206));
  };
  std::string sst =
      Le32(static_cast<uint32_t>(cells.size())) + Le32(static_cast<uint32_t>(cells.size()));
  for (const std::string& c : cells) sst += Le16(static_cast<uint16_t>(c.size())) + '\0' + c;
  auto globals = [&](uint32_t sheet_at) {
    return bof(0x0005) + rec(0x0042, Le16(1200)) +
           rec(0x0085, Le32(sheet_at) + std::string(2, '\0') + "\x06" + '\0' + "Sheet1") +
           rec(0x00FC, sst) + rec(0x000A, "");
  };
  std::string book = globals(static_cast<uint32_t>(globals(0).size()));
  book += bof(0x0010) + rec(0x0200, Le32(0) + Le32(static_cast<uint32_t>(cells.size())) + Le16(0) +
                                        Le16(static_cast<uint16_t>(cells.size())) + Le16(0));
  for (size_t i = 0; i < cells.size(); ++i) {
    uint16_t at = static_cast<uint16_t>(i);
    book += rec(0x00FD, Le16(at) + Le16(at) + Le16(0) + Le32(at));
  }
  book += rec(0x000A, "");
  return MakeOle({{"Workbook", book}});
}

}  // namespace zr::test

#endif  // ZR_ENGINE_TESTS_MAKE_OLE_H_
