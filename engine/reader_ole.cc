// SPDX-License-Identifier: GPL-3.0-or-later
// Legacy binary Office files: OLE compound files opened with libgsf. The streams inside say
// which program wrote the file: "PowerPoint Document" is read here, record by record;
// "WordDocument" of Word 97 and later through its piece table (below); older Word files and
// "Workbook" (or "Book") go to antiword and xls2csv. Title and author come from the summary
// information of any of them.
//
// Word 97 and later: the FIB at the start of "WordDocument" (wIdent 0xA5EC; nFib >= 0x00C1;
// flags at 10: 0x0100 encrypted, 0x0200 the table stream is "1Table", else "0Table") gives,
// after its variable parts (csw 16-bit words, cslw 32-bit words, cbRgFcLcb pairs), fcClx and
// lcbClx (pair 33): where the piece table lies in the table stream. The piece table (after
// entries 0x01 of formatting to skip, the entry 0x02) holds n+1 character positions and n piece
// descriptors of 8 bytes; bit 30 of a descriptor's offset marks 8-bit text (windows-1252) at half
// that offset, else the text is UTF-16LE at the offset. Control characters mark paragraphs
// (0x0D), cells (0x07) and fields (0x13 code 0x14 result 0x15: the code is dropped).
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

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "readers.h"

namespace zr::engine {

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

// The windows-1252 letters of bytes 0x80-0x9F (0 where the code page has none).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Word text (UTF-16) as UTF-8, its control characters turned into plain text: paragraph and line
// ends into line ends, cell ends into tabs, field codes dropped (their results kept), pictures
// and other objects left out.
std::string CleanWordText(const std::u16string& in) {
  std::string le;  // UTF-16LE bytes
  le.reserve(in.size() * 2);
  std::vector<bool> in_code;  // per open field: still in its code part
  size_t codes = 0;           // open fields in their code part
  for (char16_t c : in) {
    if (c == 0x13) {
      in_code.push_back(true);
      ++codes;
      continue;
    }
    if ((c == 0x14 || c == 0x15) && !in_code.empty()) {
      if (in_code.back()) --codes;
      if (c == 0x14) {
        in_code.back() = false;
      } else {
        in_code.pop_back();
      }
      continue;
    }
    if (codes > 0) continue;
    if (c == 0x0D || c == 0x0B || c == 0x0C) {
      c = '\n';
    } else if (c == 0x07 || c == 0x09) {
      c = '\t';
    } else if (c == 0x1E) {
      c = '-';
    } else if (c < 0x20) {
      continue;
    }
    le += static_cast<char>(c & 0xFF);
    le += static_cast<char>(c >> 8);
  }
  return ToUtf8(le, "UTF-16LE");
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
  if (size <= 0 || gsf_input_seek(in, 0, G_SEEK_SET)) return out;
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

namespace {

uint32_t U16At(std::string_view s, size_t at) { return at + 2 <= s.size() ? Le(s, at, 2) : 0; }
uint32_t U32At(std::string_view s, size_t at) { return at + 4 <= s.size() ? Le(s, at, 4) : 0; }

// True for the FIB of Word 97 and later (older files go to antiword).
bool IsWord97(std::string_view word) {
  return U16At(word, 0) == 0xA5EC && U16At(word, 2) >= 0x00C1;
}

// The text of a Word 97 (or later) document through its piece table.
ReadStatus WordText(std::string_view word, std::string_view table0, std::string_view table1,
                    const ReadLimits& limits, std::string* out, std::string* why) {
  auto u16 = U16At;
  auto u32 = U32At;
  uint32_t flags = u16(word, 10);
  if (flags & 0x0100) {
    *why = "encrypted Word document";
    return ReadStatus::kUnsupported;
  }
  std::string_view table = (flags & 0x0200) ? table1 : table0;
  size_t cslw_at = 34 + 2 * size_t{u16(word, 32)};
  size_t fclcb_at = cslw_at + 2 + 4 * size_t{u16(word, cslw_at)};
  if (u16(word, fclcb_at) <= 33) {
    *why = "Word document without a piece table";
    return ReadStatus::kMalformed;
  }
  size_t clx = u32(word, fclcb_at + 2 + 33 * 8), clx_len = u32(word, fclcb_at + 2 + 33 * 8 + 4);
  if (clx > table.size() || clx_len > table.size() - clx) {
    *why = "Word piece table outside its stream";
    return ReadStatus::kMalformed;
  }
  std::string_view c = table.substr(clx, clx_len);
  size_t at = 0;
  while (at < c.size() && c[at] == 0x01) at += 3 + u16(c, at + 1);  // formatting entries
  if (at >= c.size() || c[at] != 0x02) {
    *why = "Word piece table not found";
    return ReadStatus::kMalformed;
  }
  std::string_view plc = c.substr(at + 5, std::min<size_t>(u32(c, at + 1), c.size() - at - 5));
  size_t pieces = plc.size() >= 4 ? (plc.size() - 4) / 12 : 0;
  std::u16string text;
  for (size_t i = 0; i < pieces; ++i) {
    uint32_t cp = u32(plc, 4 * i), next = u32(plc, 4 * (i + 1));
    uint32_t fc = u32(plc, 4 * (pieces + 1) + 8 * i + 2);
    if (next <= cp) continue;
    size_t chars = next - cp;
    bool compressed = (fc & 0x40000000) != 0;
    size_t offset = compressed ? (fc & 0x3FFFFFFF) / 2 : fc;
    size_t bytes = compressed ? chars : 2 * chars;
    if (offset > word.size() || bytes > word.size() - offset) {
      *why = "Word text outside its stream";
      return ReadStatus::kMalformed;
    }
    if (text.size() + chars > limits.max_text) {
      *why = "text exceeds the limit";
      return ReadStatus::kTooLarge;
    }
    std::string_view piece = word.substr(offset, bytes);
    for (size_t k = 0; k < chars; ++k) {
      if (compressed) {
        auto byte = static_cast<uint8_t>(piece[k]);
        text += byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : char16_t{byte};
      } else {
        text += static_cast<char16_t>(Le(piece, 2 * k, 2));
      }
    }
  }
  *out = Collapse(CleanWordText(text));
  return ReadStatus::kOk;
}

}  // namespace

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
  ReadStatus st = ReadStatus::kUnsupported;
  if (ppt.p != nullptr) {
    out->format = "ppt";
    st = PowerPointText(ReadStream(ppt.p, limits.max_file), limits, &out->text, why);
  } else if (word.p != nullptr && IsWord97(ReadStream(word.p, 64))) {
    Unref<GsfInput> table0{gsf_infile_child_by_name(ole.p, "0Table")};
    Unref<GsfInput> table1{gsf_infile_child_by_name(ole.p, "1Table")};
    auto stream = [&](GsfInput* in) {
      return in != nullptr ? ReadStream(in, limits.max_file) : "";
    };
    out->format = "doc";
    st = WordText(stream(word.p), stream(table0.p), stream(table1.p), limits, &out->text, why);
  } else if (word.p != nullptr || book.p != nullptr) {
    // Excel files, and Word files older than Word 97, through the converters.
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

}  // namespace zr::engine
