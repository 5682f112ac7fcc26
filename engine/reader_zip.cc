// SPDX-License-Identifier: GPL-3.0-or-later
// OpenDocument and Office Open XML: the XML parts inside the zip container (libzip, libxml2).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "readers.h"

namespace zr::engine {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Reads one member, at most max bytes. Returns false when it is absent or unreadable.
bool ReadMember(zip_t* z, const char* name, size_t max, std::string* out, bool* too_big) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(z, name, 0, &st) != 0) return false;
  zip_file_t* f = zip_fopen(z, name, 0);
  if (f == nullptr) return false;
  out->clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > max) {
      *too_big = true;
      ok = false;
      break;
    }
  }
  zip_fclose(f);
  return ok;
}

bool LocalIs(const xmlNode* n, const char* name) {
  return std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

xmlDocPtr ParseXml(const std::string& data) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  // No entity substitution and no network: a hostile part cannot expand or fetch anything.
  return xmlReadMemory(data.data(), static_cast<int>(data.size()), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// One zip member as the input of libxml2's reader: the part is inflated while it is parsed, so
// neither the part nor a tree of it is ever held in memory whole.
struct MemberInput {
  zip_file_t* file;
  size_t max;
  size_t read = 0;
  bool too_big = false;

  static int Read(void* context, char* buffer, int len) {
    auto* in = static_cast<MemberInput*>(context);
    zip_int64_t n = zip_fread(in->file, buffer, static_cast<zip_uint64_t>(len));
    if (n < 0) return -1;
    in->read += static_cast<size_t>(n);
    if (in->read > in->max) {
      in->too_big = true;
      return -1;
    }
    return static_cast<int>(n);
  }
};

enum class PartResult { kOk, kAbsent, kMalformed, kTooLarge, kTimeout };

// How many nodes are read between two looks at the clock.
constexpr size_t kClockEvery = 4096;

// Appends the text of one XML part, read as a stream: the time limit is checked inside the part
// and the number of elements is bounded, so a small file that unpacks into millions of elements
// costs neither memory nor unbounded time.
PartResult AppendPartText(zip_t* z, const char* name, const ReadLimits& limits, size_t max_part,
                          std::string* text) {
  zip_file_t* file = zip_fopen(z, name, 0);
  if (file == nullptr) return PartResult::kAbsent;
  MemberInput input{file, max_part};
  xmlTextReaderPtr reader =
      xmlReaderForIO(&MemberInput::Read, nullptr, &input, nullptr, nullptr,
                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (reader == nullptr) {
    zip_fclose(file);
    return PartResult::kMalformed;
  }
  auto is = [](const xmlChar* local, const char* name) {
    return local != nullptr && std::strcmp(reinterpret_cast<const char*>(local), name) == 0;
  };
  // Text after the end of an element: paragraphs and rows end a line, cells a column.
  auto close = [&](const xmlChar* local) {
    if (is(local, "p") || is(local, "h") || is(local, "si") || is(local, "row") ||
        is(local, "tr") || is(local, "table-row")) {
      *text += '\n';
    } else if (is(local, "c") || is(local, "table-cell") || is(local, "tc")) {
      *text += '\t';
    }
  };
  PartResult result = PartResult::kOk;
  size_t nodes = 0;
  int status = xmlTextReaderRead(reader);
  while (status == 1) {
    if (++nodes % kClockEvery == 0) {
      if (std::chrono::steady_clock::now() > limits.deadline) {
        result = PartResult::kTimeout;
        break;
      }
      if (nodes > limits.max_elements) {
        result = PartResult::kTooLarge;
        break;
      }
    }
    int type = xmlTextReaderNodeType(reader);
    const xmlChar* local = xmlTextReaderConstLocalName(reader);
    if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
      const xmlChar* value = xmlTextReaderConstValue(reader);
      if (value != nullptr) *text += reinterpret_cast<const char*>(value);
      if (text->size() > limits.max_text) {
        result = PartResult::kTooLarge;
        break;
      }
    } else if (type == XML_READER_TYPE_ELEMENT) {
      // Field codes and deleted text of Word, shared-string indexes of spreadsheet cells.
      bool skip = is(local, "instrText") || is(local, "delText");
      if (is(local, "c")) {
        xmlChar* t = xmlTextReaderGetAttribute(reader, BAD_CAST "t");
        skip = t != nullptr && std::strcmp(reinterpret_cast<const char*>(t), "s") == 0;
        xmlFree(t);
      }
      if (skip) {
        status = xmlTextReaderNext(reader);
        continue;
      }
      if (is(local, "tab") || is(local, "s")) *text += ' ';
      if (is(local, "line-break") || is(local, "br")) *text += '\n';
      if (xmlTextReaderIsEmptyElement(reader) == 1) close(local);
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      close(local);
    }
    status = xmlTextReaderRead(reader);
  }
  if (result == PartResult::kOk && status < 0) {
    result = input.too_big ? PartResult::kTooLarge : PartResult::kMalformed;
  }
  xmlFreeTextReader(reader);
  zip_fclose(file);
  return result;
}

void FindMeta(xmlNode* node, Extracted* out, int depth) {
  if (depth > 64) return;
  for (xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    auto content = [&] {
      xmlChar* c = xmlNodeGetContent(n);
      std::string s = c != nullptr ? Collapse(reinterpret_cast<const char*>(c)) : "";
      xmlFree(c);
      return s;
    };
    if (LocalIs(n, "title") && out->title.empty()) {
      out->title = content();
    } else if ((LocalIs(n, "initial-creator") || LocalIs(n, "creator")) && out->author.empty()) {
      out->author = content();
    } else if ((LocalIs(n, "creation-date") || LocalIs(n, "created")) && out->date.empty()) {
      out->date = content();
    } else {
      FindMeta(n->children, out, depth + 1);
    }
  }
}

// Members matching prefix + number + ".xml", in numeric order (slide2 before slide10).
std::vector<std::string> Numbered(zip_t* z, const std::string& prefix) {
  std::vector<std::pair<long, std::string>> found;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) continue;
    std::string s = name;
    if (s.compare(0, prefix.size(), prefix) != 0 || s.size() < prefix.size() + 5 ||
        s.compare(s.size() - 4, 4, ".xml") != 0) {
      continue;
    }
    std::string num = s.substr(prefix.size(), s.size() - prefix.size() - 4);
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) continue;
    found.emplace_back(std::strtol(num.c_str(), nullptr, 10), s);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(f.second);
  return names;
}

}  // namespace

ReadStatus ReadZipOffice(std::string_view data, std::string_view ext, const ReadLimits& limits,
                         Extracted* out, std::string* why) {
  (void)ext;
  EnsureXmlInit();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (src == nullptr) {
    *why = "zip container that cannot be read";
    return ReadStatus::kMalformed;
  }
  ZipPtr z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  zip_error_fini(&error);
  if (!z) {
    zip_source_free(src);
    *why = "damaged zip container";
    return ReadStatus::kMalformed;
  }
  // XML carries markup around the text; allow it four times the text limit.
  size_t max_part = limits.max_text * 4;
  bool too_big = false;
  std::vector<std::string> parts;
  std::string meta_part;
  if (zip_name_locate(z.get(), "content.xml", 0) >= 0) {
    out->format = "opendocument";
    parts = {"content.xml"};
    meta_part = "meta.xml";
  } else if (zip_name_locate(z.get(), "[Content_Types].xml", 0) >= 0) {
    meta_part = "docProps/core.xml";
    if (zip_name_locate(z.get(), "word/document.xml", 0) >= 0) {
      out->format = "docx";
      parts = {"word/document.xml"};
    } else if (zip_name_locate(z.get(), "xl/workbook.xml", 0) >= 0) {
      out->format = "xlsx";
      parts = {"xl/sharedStrings.xml"};
      for (auto& s : Numbered(z.get(), "xl/worksheets/sheet")) parts.push_back(s);
    } else if (zip_name_locate(z.get(), "ppt/presentation.xml", 0) >= 0) {
      out->format = "pptx";
      parts = Numbered(z.get(), "ppt/slides/slide");
    }
  }
  if (out->format.empty()) {
    *why = "zip archive that is not an office document";
    return ReadStatus::kUnsupported;
  }
  bool any = false;
  for (const std::string& part : parts) {
    if (std::chrono::steady_clock::now() > limits.deadline) {
      *why = "reading took longer than the time limit";
      return ReadStatus::kTimeout;
    }
    PartResult r = AppendPartText(z.get(), part.c_str(), limits, max_part, &out->text);
    if (r == PartResult::kAbsent) continue;  // a workbook without shared strings, say
    if (r == PartResult::kMalformed) {
      *why = "damaged XML part " + part;
      return ReadStatus::kMalformed;
    }
    if (r == PartResult::kTimeout) {
      *why = "reading took longer than the time limit";
      return ReadStatus::kTimeout;
    }
    if (r == PartResult::kTooLarge) {
      too_big = true;
      break;
    }
    any = true;
  }
  if (too_big) {
    *why = "text exceeds the limit";
    return ReadStatus::kTooLarge;
  }
  // A presentation without slides is an empty document; a text without its main part is not.
  if (!any && out->format != "pptx") {
    *why = "office document without readable content";
    return ReadStatus::kMalformed;
  }
  out->text = Collapse(out->text);
  std::string xml;
  if (ReadMember(z.get(), meta_part.c_str(), 1 << 20, &xml, &too_big)) {
    xmlDocPtr doc = ParseXml(xml);
    if (doc != nullptr) {
      FindMeta(xmlDocGetRootElement(doc), out, 0);
      xmlFreeDoc(doc);
    }
  }
  return ReadStatus::kOk;
}

}  // namespace zr::engine
