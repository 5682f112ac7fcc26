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

namespace zrtest {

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

}  // namespace zrtest

#endif  // ZR_ENGINE_TESTS_MAKE_OLE_H_
