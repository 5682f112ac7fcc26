// OpenDocument and Office Open XML: the XML parts inside the zip container (libzip, libxml2).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "readers.h"

namespace zrengine {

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

bool AttrIs(xmlNode* n, const char* attr, const char* value) {
  xmlChar* v = xmlGetProp(n, BAD_CAST attr);
  bool same = v != nullptr && std::strcmp(reinterpret_cast<const char*>(v), value) == 0;
  xmlFree(v);
  return same;
}

struct XmlText {
  std::string* text;
  size_t max;
  bool overflow = false;
  int depth = 0;

  void Walk(xmlNode* node) {
    if (++depth > 512) {
      --depth;
      return;
    }
    for (xmlNode* n = node; n != nullptr && !overflow; n = n->next) {
      if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
        if (n->content != nullptr) *text += reinterpret_cast<const char*>(n->content);
        if (text->size() > max) overflow = true;
        continue;
      }
      if (n->type != XML_ELEMENT_NODE) continue;
      // Field codes and deleted text of Word, shared-string indexes of spreadsheet cells.
      if (LocalIs(n, "instrText") || LocalIs(n, "delText")) continue;
      if (LocalIs(n, "c") && AttrIs(n, "t", "s")) continue;
      if (LocalIs(n, "tab") || LocalIs(n, "s")) *text += ' ';
      if (LocalIs(n, "line-break") || LocalIs(n, "br")) *text += '\n';
      Walk(n->children);
      if (LocalIs(n, "p") || LocalIs(n, "h") || LocalIs(n, "si") || LocalIs(n, "row") ||
          LocalIs(n, "tr") || LocalIs(n, "table-row")) {
        *text += '\n';
      } else if (LocalIs(n, "c") || LocalIs(n, "table-cell") || LocalIs(n, "tc")) {
        *text += '\t';
      }
    }
    --depth;
  }
};

xmlDocPtr ParseXml(const std::string& data) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  // No entity substitution and no network: a hostile part cannot expand or fetch anything.
  return xmlReadMemory(data.data(), static_cast<int>(data.size()), nullptr, nullptr,
                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Appends the text of one XML part. Returns false when the part is not well-formed.
bool AppendText(const std::string& data, size_t max, std::string* text, bool* overflow) {
  xmlDocPtr doc = ParseXml(data);
  if (doc == nullptr) return false;
  XmlText w{text, max};
  w.Walk(xmlDocGetRootElement(doc));
  xmlFreeDoc(doc);
  *overflow = w.overflow;
  return true;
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
  std::string xml;
  bool any = false;
  for (const std::string& part : parts) {
    if (std::chrono::steady_clock::now() > limits.deadline) {
      *why = "reading took longer than the time limit";
      return ReadStatus::kTimeout;
    }
    if (!ReadMember(z.get(), part.c_str(), max_part, &xml, &too_big)) {
      if (too_big) break;
      continue;  // a workbook without shared strings, say
    }
    bool overflow = false;
    if (!AppendText(xml, limits.max_text, &out->text, &overflow)) {
      *why = "damaged XML part " + part;
      return ReadStatus::kMalformed;
    }
    if (overflow) too_big = true;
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
  if (ReadMember(z.get(), meta_part.c_str(), 1 << 20, &xml, &too_big)) {
    xmlDocPtr doc = ParseXml(xml);
    if (doc != nullptr) {
      FindMeta(xmlDocGetRootElement(doc), out, 0);
      xmlFreeDoc(doc);
    }
  }
  return ReadStatus::kOk;
}

}  // namespace zrengine
