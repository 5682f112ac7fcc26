// SPDX-License-Identifier: GPL-3.0-or-later
// HTML: libxml2's forgiving HTML parser; text of the body, title and author from the head.
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "readers.h"

namespace zr::engine {

namespace {

// The charset a page declares in a meta element or an XML declaration, or "".
std::string DeclaredCharset(std::string_view data) {
  // Only the first 4096 bytes are searched. They are lowered first, so the search ignores case and
  // the name returned is lower case.
  std::string head(data.substr(0, 4096));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("charset=");
  size_t skip = 8;
  if (at == std::string::npos) {
    at = head.find("encoding=");
    skip = 9;
    // "encoding=" counts only when "<?xml" is also present, as the word may stand in ordinary page
    // text. "charset=" wins if both occur.
    if (at == std::string::npos || head.find("<?xml") == std::string::npos) return "";
  }
  // Steps over an opening quote or spaces, then takes the run of name characters: charset="UTF-8">
  // gives "utf-8".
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

// Start and End both add a newline for these tags, so that text of neighbours stays apart: cells
// "a" and "b" give "\na\n\nb\n", not "ab". ReadHtml passes the result through Collapse.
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

// Collects the text as libxml2's HTML parser reports it (SAX): no tree of the page is built, so
// memory stays small however many elements a page holds, and the parse goes in chunks between
// which the time limit and the element bound are checked.
struct Collector {
  std::string text;
  std::string title;
  std::string author;
  std::string description;
  size_t max_text = 0;
  size_t elements = 0;
  // The callbacks return nothing to the parser, so Characters sets this flag and ReadHtml reads it
  // between chunks.
  bool overflow = false;
  // A count, not a flag: with a script inside a noscript, the end of the script must not bring
  // back the rest of the noscript.
  int skipped = 0;  // open script, style, noscript and template elements
  bool in_head = false;
  bool in_title = false;
  bool title_done = false;

  // The context is the Collector that ReadHtml gives to htmlCreatePushParserCtxt as user data.
  static Collector& Of(void* context) { return *static_cast<Collector*>(context); }

  static void Start(void* context, const xmlChar* tag, const xmlChar** attrs) {
    Collector& c = Of(context);
    const char* name = reinterpret_cast<const char*>(tag);
    // Counted before the skip tests, so elements inside skipped ones use up the element limit too.
    ++c.elements;
    if (IsSkipped(name)) {
      ++c.skipped;
      return;
    }
    if (c.skipped > 0) return;
    if (strcasecmp(name, "head") == 0) c.in_head = true;
    if (strcasecmp(name, "body") == 0) c.in_head = false;
    // Only the first title is the page's title. A later one falls through to IsBlock, and outside
    // the head its characters join the text.
    if (strcasecmp(name, "title") == 0 && !c.title_done) {
      c.in_title = true;
      return;
    }
    if (strcasecmp(name, "meta") == 0) {
      c.ReadMeta(attrs);
      return;
    }
    if (IsBlock(name)) c.text += '\n';
  }

  static void End(void* context, const xmlChar* tag) {
    Collector& c = Of(context);
    const char* name = reinterpret_cast<const char*>(tag);
    if (IsSkipped(name)) {
      // A stray end tag must not take the count below zero, or the next skipped element would
      // bring it only to zero and its content would be kept.
      if (c.skipped > 0) --c.skipped;
      return;
    }
    if (c.skipped > 0) return;
    if (strcasecmp(name, "head") == 0) c.in_head = false;
    if (c.in_title && strcasecmp(name, "title") == 0) {
      c.in_title = false;
      c.title_done = true;
      c.title = Collapse(c.title);
      return;
    }
    if (IsBlock(name)) c.text += '\n';
  }

  static void Characters(void* context, const xmlChar* chars, int len) {
    Collector& c = Of(context);
    if (c.skipped > 0 || len <= 0) return;
    std::string_view piece(reinterpret_cast<const char*>(chars), static_cast<size_t>(len));
    if (c.in_title) {
      // The size is tested before the append, so the title can pass 4096 bytes by one piece. Title
      // text does not count towards max_text.
      if (c.title.size() < 4096) c.title.append(piece);
      return;
    }
    if (c.in_head) return;
    c.text.append(piece);
    if (c.text.size() > c.max_text) c.overflow = true;
  }

  void ReadMeta(const xmlChar** attrs) {
    const char* name = nullptr;
    const char* content = nullptr;
    // libxml2 passes names and values in turn, ended by a null name; attrs itself is null for a
    // tag without attributes, and a value is null for an attribute without one. Both are collected
    // before use because "content" may come before "name".
    for (int i = 0; attrs != nullptr && attrs[i] != nullptr; i += 2) {
      const char* key = reinterpret_cast<const char*>(attrs[i]);
      const char* value = reinterpret_cast<const char*>(attrs[i + 1]);
      if (value == nullptr) continue;
      if (strcasecmp(key, "name") == 0) name = value;
      if (strcasecmp(key, "content") == 0) content = value;
    }
    if (name == nullptr || content == nullptr) return;
    // If a name occurs in several meta elements, the last one wins.
    if (strcasecmp(name, "author") == 0) author = content;
    if (strcasecmp(name, "description") == 0) description = content;
  }
};

// Bytes handed to the parser at a time.
constexpr size_t kChunk = 256u << 10;

}  // namespace

// Converts the whole page to UTF-8, pushes it through the parser in chunks while the Collector
// gathers text, and fills title, author and text only on success. The format is set even when
// reading fails.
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
  Collector c;
  c.max_text = limits.max_text;
  // Callbacks left null are events the parser does not report, so comments, for one, never reach
  // the text.
  xmlSAXHandler sax{};
  sax.startElement = &Collector::Start;
  sax.endElement = &Collector::End;
  sax.characters = &Collector::Characters;
  // libxml2 reports script and style content through cdataBlock; Characters drops it while skipped
  // is above zero.
  sax.cdataBlock = &Collector::Characters;
  htmlParserCtxtPtr ctxt =
      htmlCreatePushParserCtxt(&sax, &c, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (ctxt == nullptr) {
    *why = "HTML that cannot be parsed";
    return ReadStatus::kMalformed;
  }
  // The text is UTF-8 already: a charset the page declares must not convert it again.
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                               HTML_PARSE_NONET | HTML_PARSE_COMPACT | HTML_PARSE_IGNORE_ENC);
  ReadStatus status = ReadStatus::kOk;
  // The last call has length 0 and the terminate flag, which makes the parser flush what it still
  // holds. A page of 600 KiB goes in as 256, 256, 88 and 0 KiB.
  for (size_t at = 0;; at += kChunk) {
    size_t n = at < utf8.size() ? std::min(kChunk, utf8.size() - at) : 0;
    htmlParseChunk(ctxt, utf8.data() + at, static_cast<int>(n), n == 0 ? 1 : 0);
    if (n == 0) break;
    // Checked after each chunk, so text and elements can pass their limits by what one chunk
    // yields before the parse stops.
    if (c.overflow || c.elements > limits.max_elements) {
      *why = c.overflow ? "text exceeds the limit" : "more elements than the limit";
      status = ReadStatus::kTooLarge;
      break;
    }
    if (std::chrono::steady_clock::now() > limits.deadline) {
      *why = "reading took longer than the time limit";
      status = ReadStatus::kTimeout;
      break;
    }
  }
  htmlFreeParserCtxt(ctxt);
  // The terminating call can still deliver characters, and the loop ends before its own check, so
  // overflow is tested once more.
  if (status == ReadStatus::kOk && c.overflow) {
    *why = "text exceeds the limit";
    status = ReadStatus::kTooLarge;
  }
  if (status != ReadStatus::kOk) return status;
  out->title = c.title;
  out->author = Collapse(c.author);
  out->text = Collapse(c.text);
  // The description becomes the first line, ahead of the body text.
  if (!c.description.empty()) out->text = Collapse(c.description) + "\n" + out->text;
  return ReadStatus::kOk;
}

}  // namespace zr::engine
