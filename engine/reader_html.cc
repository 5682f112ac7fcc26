// HTML: libxml2's forgiving HTML parser; text of the body, title and author from the head.
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <cstring>

#include "readers.h"

namespace zrengine {

namespace {

// The charset a page declares in a meta element or an XML declaration, or "".
std::string DeclaredCharset(std::string_view data) {
  std::string head(data.substr(0, 4096));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("charset=");
  size_t skip = 8;
  if (at == std::string::npos) {
    at = head.find("encoding=");
    skip = 9;
    if (at == std::string::npos || head.find("<?xml") == std::string::npos) return "";
  }
  size_t b = at + skip;
  while (b < head.size() && (head[b] == '"' || head[b] == '\'' || head[b] == ' ')) ++b;
  size_t e = b;
  while (e < head.size() && (std::isalnum(static_cast<unsigned char>(head[e])) || head[e] == '-' ||
                             head[e] == '_' || head[e] == ':' || head[e] == '.')) {
    ++e;
  }
  return head.substr(b, e - b);
}

bool IsSkipped(const char* name) {
  return strcasecmp(name, "script") == 0 || strcasecmp(name, "style") == 0 ||
         strcasecmp(name, "noscript") == 0 || strcasecmp(name, "template") == 0;
}

bool IsBlock(const char* name) {
  static const char* kBlocks[] = {
      "p",  "div",        "br",      "li",      "tr",     "td",     "th",    "h1", "h2",
      "h3", "h4",         "h5",      "h6",      "pre",    "table",  "ul",    "ol", "dt",
      "dd", "blockquote", "section", "article", "header", "footer", "title", "hr"};
  for (const char* b : kBlocks) {
    if (strcasecmp(name, b) == 0) return true;
  }
  return false;
}

struct Walker {
  std::string text;
  std::string title;
  std::string author;
  std::string description;
  size_t max_text;
  bool overflow = false;
  int depth = 0;

  void Walk(xmlNode* node, bool in_head) {
    if (++depth > 256) {  // hostile nesting: ignore what lies deeper
      --depth;
      return;
    }
    for (xmlNode* n = node; n != nullptr && !overflow; n = n->next) {
      if (n->type == XML_ELEMENT_NODE) {
        const char* name = reinterpret_cast<const char*>(n->name);
        if (IsSkipped(name)) continue;
        if (strcasecmp(name, "title") == 0 && title.empty()) {
          xmlChar* t = xmlNodeGetContent(n);
          if (t != nullptr) {
            title = Collapse(reinterpret_cast<const char*>(t));
            xmlFree(t);
          }
          continue;
        }
        if (strcasecmp(name, "meta") == 0) {
          ReadMeta(n);
          continue;
        }
        bool head = in_head || strcasecmp(name, "head") == 0;
        if (IsBlock(name)) text += '\n';
        Walk(n->children, head);
        if (IsBlock(name)) text += '\n';
      } else if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && !in_head) {
        if (n->content != nullptr) {
          text += reinterpret_cast<const char*>(n->content);
          if (text.size() > max_text) overflow = true;
        }
      }
    }
    --depth;
  }

  void ReadMeta(xmlNode* n) {
    xmlChar* name = xmlGetProp(n, BAD_CAST "name");
    xmlChar* content = xmlGetProp(n, BAD_CAST "content");
    if (name != nullptr && content != nullptr) {
      const char* nm = reinterpret_cast<const char*>(name);
      if (strcasecmp(nm, "author") == 0) author = reinterpret_cast<const char*>(content);
      if (strcasecmp(nm, "description") == 0) description = reinterpret_cast<const char*>(content);
    }
    xmlFree(name);
    xmlFree(content);
  }
};

}  // namespace

ReadStatus ReadHtml(std::string_view data, const ReadLimits& limits, Extracted* out,
                    std::string* why) {
  EnsureXmlInit();
  out->format = "html";
  std::string charset = DeclaredCharset(data);
  std::string utf8 = ToUtf8(data, charset);
  if (utf8.size() > static_cast<size_t>(INT32_MAX)) {
    *why = "file exceeds the size limit";
    return ReadStatus::kTooLarge;
  }
  htmlDocPtr doc = htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                      HTML_PARSE_NONET | HTML_PARSE_COMPACT);
  if (doc == nullptr) {
    *why = "HTML that cannot be parsed";
    return ReadStatus::kMalformed;
  }
  Walker w;
  w.max_text = limits.max_text;
  w.Walk(xmlDocGetRootElement(doc), false);
  xmlFreeDoc(doc);
  if (w.overflow) {
    *why = "text exceeds the limit";
    return ReadStatus::kTooLarge;
  }
  out->title = w.title;
  out->author = Collapse(w.author);
  out->text = Collapse(w.text);
  if (!w.description.empty()) out->text = Collapse(w.description) + "\n" + out->text;
  return ReadStatus::kOk;
}

}  // namespace zrengine
