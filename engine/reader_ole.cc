// Legacy binary Office files: OLE compound files opened with libgsf. The streams inside say
// which program wrote the file: "PowerPoint Document" is read here, record by record;
// "WordDocument" and "Workbook" (or "Book") go to antiword and xls2csv. Title and author come
// from the summary information of any of them.
//
// A PowerPoint stream is a sequence of records, each with an 8-byte header: 16 bits of version
// (low 4 bits) and instance, 16 bits of type, 32 bits of length, all little-endian. Version 0xF
// marks a container whose body is again a sequence of records. Text is held in TextCharsAtom
// (type 0x0FA0, UTF-16LE) and TextBytesAtom (type 0x0FA8, one byte a character: the low byte of
// the UTF-16 code, that is ISO-8859-1), in the slide list and in the text boxes of drawings. The
// main master (type 0x03F8) holds only the placeholder prompts and is skipped.
#include <gsf/gsf-doc-meta-data.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-meta-names.h>
#include <gsf/gsf-msole-utils.h>
#include <gsf/gsf-utils.h>

#include <mutex>
#include <set>

#include "readers.h"

namespace zrengine {

namespace {

constexpr uint16_t kTextCharsAtom = 0x0FA0;
constexpr uint16_t kTextBytesAtom = 0x0FA8;
constexpr uint16_t kMainMaster = 0x03F8;
constexpr int kMaxDepth = 32;

uint32_t Le(std::string_view s, size_t at, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

struct PptText {
  std::string text;
  std::set<std::string> seen;  // a text shown in both the slide list and a drawing counts once
  size_t max = 0;
  bool overflow = false;
};

void AddPptText(std::string piece, PptText* out) {
  for (char& c : piece) {
    if (c == '\r' || c == '\v') c = '\n';
  }
  if (piece.find_first_not_of(" \t\n") == std::string::npos) return;
  if (!out->seen.insert(piece).second) return;
  out->text += piece;
  out->text += '\n';
  if (out->text.size() > out->max) out->overflow = true;
}

void WalkPptRecords(std::string_view data, int depth, PptText* out) {
  size_t at = 0;
  while (at + 8 <= data.size() && !out->overflow) {
    uint32_t ver = Le(data, at, 2) & 0xF;
    uint32_t type = Le(data, at + 2, 2);
    size_t len = std::min<size_t>(Le(data, at + 4, 4), data.size() - at - 8);
    std::string_view body = data.substr(at + 8, len);
    at += 8 + len;
    if (ver == 0xF) {
      if (type != kMainMaster && depth < kMaxDepth) WalkPptRecords(body, depth + 1, out);
    } else if (type == kTextCharsAtom) {
      AddPptText(ToUtf8(body.substr(0, body.size() & ~size_t{1}), "UTF-16LE"), out);
    } else if (type == kTextBytesAtom) {
      AddPptText(ToUtf8(body, "ISO-8859-1"), out);
    }
  }
}

// Releases a GObject at the end of a scope.
template <typename T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p != nullptr) g_object_unref(p);
  }
};

std::string ReadStream(GsfInput* in, size_t max) {
  std::string out;
  gsf_off_t size = gsf_input_size(in);
  if (size <= 0) return out;
  out.resize(std::min<size_t>(static_cast<size_t>(size), max));
  if (gsf_input_read(in, out.size(), reinterpret_cast<guint8*>(out.data())) == nullptr) out.clear();
  return out;
}

std::string MetaString(GsfDocMetaData* meta, const char* name) {
  GsfDocProp* prop = gsf_doc_meta_data_lookup(meta, name);
  if (prop == nullptr) return "";
  const GValue* v = gsf_doc_prop_get_val(prop);
  if (v == nullptr || !G_VALUE_HOLDS_STRING(v) || g_value_get_string(v) == nullptr) return "";
  std::string s = g_value_get_string(v);
  return IsUtf8(s) ? Collapse(s) : "";
}

void ReadSummary(GsfInfile* ole, Extracted* out) {
  Unref<GsfInput> summary{gsf_infile_child_by_name(ole, "\005SummaryInformation")};
  if (summary.p == nullptr) return;
  Unref<GsfDocMetaData> meta{gsf_doc_meta_data_new()};
  GError* err = gsf_doc_meta_data_read_from_msole(meta.p, summary.p);
  if (err != nullptr) {
    g_error_free(err);
    return;
  }
  if (out->title.empty()) out->title = MetaString(meta.p, GSF_META_NAME_TITLE);
  if (out->author.empty()) out->author = MetaString(meta.p, GSF_META_NAME_CREATOR);
}

}  // namespace

ReadStatus PowerPointText(std::string_view stream, const ReadLimits& limits, std::string* out,
                          std::string* why) {
  PptText t;
  t.max = limits.max_text;
  WalkPptRecords(stream, 0, &t);
  if (t.overflow) {
    *why = "text exceeds the limit";
    return ReadStatus::kTooLarge;
  }
  *out = Collapse(t.text);
  return ReadStatus::kOk;
}

ReadStatus ReadOleOffice(std::string_view data, const std::string& path, const ReadLimits& limits,
                         Extracted* out, std::string* why) {
  static std::once_flag init;
  std::call_once(init, [] {
    gsf_init();
    // libgsf reports damaged files on the process's standard error; a reader reports them
    // through its status instead.
    for (const char* domain : {"libgsf", "libgsf:msole"}) {
      g_log_set_handler(
          domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    }
  });
  Unref<GsfInput> input{gsf_input_memory_new(reinterpret_cast<const guint8*>(data.data()),
                                             static_cast<gsf_off_t>(data.size()), FALSE)};
  GError* err = nullptr;
  Unref<GsfInfile> ole{input.p != nullptr ? gsf_infile_msole_new(input.p, &err) : nullptr};
  if (ole.p == nullptr) {
    if (err != nullptr) g_error_free(err);
    *why = "damaged compound file";
    return ReadStatus::kMalformed;
  }
  Unref<GsfInput> ppt{gsf_infile_child_by_name(ole.p, "PowerPoint Document")};
  Unref<GsfInput> word{gsf_infile_child_by_name(ole.p, "WordDocument")};
  Unref<GsfInput> book{gsf_infile_child_by_name(ole.p, "Workbook")};
  if (book.p == nullptr) book.p = gsf_infile_child_by_name(ole.p, "Book");
  ReadStatus st;
  if (ppt.p != nullptr) {
    out->format = "ppt";
    st = PowerPointText(ReadStream(ppt.p, limits.max_file), limits, &out->text, why);
  } else if (word.p != nullptr || book.p != nullptr) {
    if (path.empty()) {
      *why = "legacy office document held in memory";
      return ReadStatus::kUnsupported;
    }
    st = ReadLegacyOffice(path, word.p != nullptr ? "doc" : "xls", limits, out, why);
  } else {
    *why = "compound file of no Office program the engine reads";
    return ReadStatus::kUnsupported;
  }
  if (st == ReadStatus::kOk) ReadSummary(ole.p, out);
  return st;
}

}  // namespace zrengine
