// SPDX-License-Identifier: GPL-3.0-or-later
// epubtext: a converter library for textwrap (see textwrap/converter.h) that writes the text of
// an EPUB book with libzip and libxml2. The book's package document (named by
// META-INF/container.xml) gives the reading order: the XHTML documents of its spine, in order.
// A book without a usable package document is read from its XHTML and HTML members in archive
// order. Scripts, styles and document heads are left out; block elements end lines.
//
// Limits: members larger than kMaxMember are skipped, and the text stops at kMaxText (a book
// beyond it is indexed by its beginning). External entities and network access stay off in both
// parsers. Fails for a file that is not a zip archive or holds no XHTML document.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "textwrap/converter.h"

namespace zr::textwrap {
namespace {

constexpr zip_uint64_t kMaxMember = 32u << 20;
constexpr size_t kMaxText = 60u << 20;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct DocFreer {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using DocPtr = std::unique_ptr<xmlDoc, DocFreer>;

// The member's bytes; false when it is missing, too large or unreadable.
bool ReadMember(zip_t* zip, const std::string& name, std::string* out) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(zip, name.c_str(), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      st.size > kMaxMember) {
    return false;
  }
  zip_file_t* f = zip_fopen(zip, name.c_str(), 0);
  if (f == nullptr) return false;
  out->resize(static_cast<size_t>(st.size));
  zip_int64_t n = out->empty() ? 0 : zip_fread(f, out->data(), out->size());
  zip_fclose(f);
  return n == static_cast<zip_int64_t>(out->size());
}

DocPtr ParseXml(const std::string& data) {
  return DocPtr(xmlReadMemory(data.data(), static_cast<int>(data.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

bool Named(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::string Attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return {};
  std::string s = reinterpret_cast<const char*>(v);
  xmlFree(v);
  return s;
}

// The first element of the tree below n with this local name.
xmlNode* Find(xmlNode* n, const char* name) {
  for (; n != nullptr; n = n->next) {
    if (Named(n, name)) return n;
    if (xmlNode* below = Find(n->children, name)) return below;
  }
  return nullptr;
}

// A member name from an href relative to the folder of the package document: fragment
// dropped, %XX decoded, "." and ".." segments resolved.
std::string Resolve(const std::string& folder, std::string href) {
  href = href.substr(0, href.find('#'));
  std::string decoded;
  for (size_t i = 0; i < href.size(); ++i) {
    unsigned hex = 0;
    if (href[i] == '%' && i + 2 < href.size() && sscanf(href.c_str() + i + 1, "%2x", &hex) == 1) {
      decoded += static_cast<char>(hex);
      i += 2;
    } else {
      decoded += href[i];
    }
  }
  std::vector<std::string> parts;
  std::string whole = (decoded.empty() || decoded[0] != '/') ? folder + decoded : decoded;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    std::string part = whole.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string name;
  for (const std::string& p : parts) name += (name.empty() ? "" : "/") + p;
  return name;
}

// The XHTML members of the spine in reading order; empty when the package cannot be read.
std::vector<std::string> SpineMembers(zip_t* zip) {
  std::string data;
  if (!ReadMember(zip, "META-INF/container.xml", &data)) return {};
  DocPtr container = ParseXml(data);
  if (container == nullptr) return {};
  xmlNode* rootfile = Find(xmlDocGetRootElement(container.get()), "rootfile");
  std::string opf = rootfile != nullptr ? Attr(rootfile, "full-path") : std::string();
  if (opf.empty() || !ReadMember(zip, opf, &data)) return {};
  DocPtr package = ParseXml(data);
  if (package == nullptr) return {};
  std::string folder = opf.substr(0, opf.rfind('/') + 1);
  if (opf.find('/') == std::string::npos) folder.clear();
  xmlNode* root = xmlDocGetRootElement(package.get());
  std::map<std::string, std::pair<std::string, std::string>> manifest;  // id -> href, type
  if (xmlNode* m = Find(root, "manifest")) {
    for (xmlNode* item = m->children; item != nullptr; item = item->next) {
      if (Named(item, "item")) {
        manifest[Attr(item, "id")] = {Attr(item, "href"), Attr(item, "media-type")};
      }
    }
  }
  std::vector<std::string> members;
  if (xmlNode* spine = Find(root, "spine")) {
    for (xmlNode* ref = spine->children; ref != nullptr; ref = ref->next) {
      if (!Named(ref, "itemref")) continue;
      auto it = manifest.find(Attr(ref, "idref"));
      if (it == manifest.end()) continue;
      const std::string& type = it->second.second;
      if (type == "application/xhtml+xml" || type == "text/html") {
        members.push_back(Resolve(folder, it->second.first));
      }
    }
  }
  return members;
}

bool EndsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

std::vector<std::string> HtmlMembers(zip_t* zip) {
  std::vector<std::string> members;
  zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr) continue;
    std::string s = name;
    if (EndsWith(s, ".xhtml") || EndsWith(s, ".html") || EndsWith(s, ".htm")) {
      members.push_back(s);
    }
  }
  return members;
}

bool IsBlock(const xmlNode* n) {
  static const char* const kBlocks[] = {
      "p",  "div", "br", "li", "tr",    "h1",         "h2",  "h3",      "h4",      "h5", "h6",
      "td", "th",  "dt", "dd", "table", "blockquote", "pre", "section", "article", "hr"};
  for (const char* b : kBlocks) {
    if (strcasecmp(reinterpret_cast<const char*>(n->name), b) == 0) return true;
  }
  return false;
}

void AppendText(const xmlNode* n, std::string* text) {
  for (; n != nullptr && text->size() < kMaxText; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content != nullptr) *text += reinterpret_cast<const char*>(n->content);
    } else if (n->type == XML_ELEMENT_NODE) {
      const char* name = reinterpret_cast<const char*>(n->name);
      if (strcasecmp(name, "script") == 0 || strcasecmp(name, "style") == 0 ||
          strcasecmp(name, "head") == 0) {
        continue;
      }
      AppendText(n->children, text);
      if (IsBlock(n)) *text += '\n';
    }
  }
}

int Convert(const char* document, const char* output, const char* const* /*params*/) {
  // Idempotent and guarded by libxml2's own lock; a no-op when the engine has done it.
  xmlInitParser();
  int err = 0;
  ZipPtr zip(zip_open(document, ZIP_RDONLY, &err));
  if (zip == nullptr) return 1;
  std::vector<std::string> members = SpineMembers(zip.get());
  if (members.empty()) members = HtmlMembers(zip.get());
  if (members.empty()) return 1;
  std::string text;
  std::string data;
  for (const std::string& name : members) {
    if (text.size() >= kMaxText) break;
    if (!ReadMember(zip.get(), name, &data)) continue;
    // EPUB content documents are UTF-8 (or say otherwise in their own declaration).
    DocPtr doc(htmlReadMemory(
        data.data(), static_cast<int>(data.size()), nullptr, "UTF-8",
        HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
    if (doc == nullptr) continue;
    AppendText(xmlDocGetRootElement(doc.get()), &text);
    text += '\n';
  }
  if (text.size() > kMaxText) {
    size_t cut = kMaxText;  // never inside a UTF-8 character
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  FILE* out = fopen(output, "wbe");
  if (out == nullptr) return 2;
  bool ok = text.empty() || fwrite(text.data(), 1, text.size(), out) == text.size();
  if (fclose(out) != 0) ok = false;
  return ok ? 0 : 2;
}

}  // namespace
}  // namespace zr::textwrap

extern "C" __attribute__((visibility("default"))) int fltrmain_v2(int /*reserved*/,
                                                                  const char* document,
                                                                  const char* output,
                                                                  const char* const* params) {
  return zr::textwrap::TextwrapGuardedConvert<zr::textwrap::Convert>(document, output, params);
}
