// SPDX-License-Identifier: GPL-3.0-or-later
// Message reading with GMime, HTML text with libxml2, archive members with libarchive.
#include "message.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "vdk/vdk.h"
#include "zrplatform/launcher.h"
#include "zrplatform/system.h"

namespace zr::mailbridge {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// The lower-case extension of a file name, without the dot ("" when there is none).
std::string Extension(std::string_view name) {
  // Only a dot after the last slash or backslash counts: "a.tar.GZ" gives "gz", "dir.d/file" gives
  // "", and a name ending in a dot also gives "".
  size_t dot = name.rfind('.');
  size_t slash = name.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return LowerText(name.substr(dot + 1));
}

// Appends as much of text as still fits below kMaxText and silently drops the rest. A full target
// is left as it is, so callers can keep calling without checking the size first.
void AppendCapped(std::string* out, std::string_view text) {
  if (out->size() >= kMaxText) return;
  size_t room = kMaxText - out->size();
  if (text.size() <= room) {
    out->append(text);
    return;
  }
  // Cut at the start of a UTF-8 character.
  while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
  // The loop above moved room back over continuation bytes. With room 3 and the bytes 'a' 'b' C3
  // A9, text[3] is a continuation byte, so room becomes 2 and only "ab" is appended, not half of
  // the last character.
  out->append(text.substr(0, room));
}

// GMime reads a line of only blanks in the header block as a folded header line, and the lines
// after it as more headers, so the body is lost. Such a line ends the header block as an empty
// line does: when the block (within its first kHeaderScan bytes) ends that way, this gives a
// stream of the header lines, an empty line and the rest; otherwise null. Either way |stream| is
// back where it was.
constexpr size_t kHeaderScan = 65536;

GMimeStream* EndHeadersAtBlankLine(GMimeStream* stream) {
  int64_t start = g_mime_stream_tell(stream);
  if (start < 0) return nullptr;
  std::string head;
  size_t line = 0;  // the start of the first line not yet looked at
  GMimeStream* mended = nullptr;
  bool done = false;
  while (!done && head.size() < kHeaderScan) {
    char buf[4096];
    ssize_t n = g_mime_stream_read(stream, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    for (size_t end; !done && (end = head.find('\n', line)) != std::string::npos; line = end + 1) {
      std::string_view text(head.data() + line, end - line);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      done = text.find_first_not_of(" \t") == std::string_view::npos;
      if (done && !text.empty()) {
        mended = g_mime_stream_cat_new();
        GRef<GMimeStream> headers(g_mime_stream_substream(stream, start, start + line));
        GRef<GMimeStream> empty(g_mime_stream_mem_new_with_buffer("\n", 1));
        GRef<GMimeStream> body(g_mime_stream_substream(stream, start + end + 1, stream->bound_end));
        g_mime_stream_cat_add_source(GMIME_STREAM_CAT(mended), headers.get());
        g_mime_stream_cat_add_source(GMIME_STREAM_CAT(mended), empty.get());
        g_mime_stream_cat_add_source(GMIME_STREAM_CAT(mended), body.get());
      }
    }
  }
  if (g_mime_stream_seek(stream, start, GMIME_STREAM_SEEK_SET) < 0 && mended == nullptr) {
    return nullptr;
  }
  return mended;
}

GMimeMessage* ParseStream(GMimeStream* stream, bool mbox, std::string* from_line) {
  GRef<GMimeStream> mended(EndHeadersAtBlankLine(stream));
  if (mended) stream = mended.get();
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  if (mbox) g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MBOX);
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
  if (from_line != nullptr) {
    from_line->clear();
    char* marker = mbox ? g_mime_parser_get_mbox_marker(parser.get()) : nullptr;
    if (marker != nullptr) {
      *from_line = marker;
      g_free(marker);
    }
  }
  return message;
}

// A regular file opened for reading, as a GMime stream that owns the descriptor.
GMimeStream* OpenFileStream(const std::string& path, int64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  if (size != nullptr) *size = st.st_size;
  // From here the stream closes the descriptor when its last reference goes, so callers must not
  // close it themselves.
  return g_mime_stream_fs_new(fd);
}

// Parses stream as the body of a message without headers (for text GMime refuses as a
// message: no header block, or broken header lines).
GMimeMessage* ParseAsBody(GMimeStream* body) {
  // The source is read as "\n" followed by body. The leading empty line ends an empty header
  // block, so everything in body becomes content, even lines that look like broken headers. The
  // concatenated stream holds its own references; the caller keeps its reference to body.
  GRef<GMimeStream> cat(g_mime_stream_cat_new());
  GRef<GMimeStream> blank(g_mime_stream_mem_new_with_buffer("\n", 1));
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), blank.get());
  g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), body);
  return ParseStream(cat.get(), false, nullptr);
}

// Bytes [start, end) of a seekable stream.
std::string ReadRange(GMimeStream* stream, int64_t start, int64_t end) {
  std::string out;
  if (g_mime_stream_seek(stream, start, GMIME_STREAM_SEEK_SET) < 0) return out;
  char buf[8192];
  while (static_cast<int64_t>(out.size()) < end - start) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, end - start - out.size()));
    ssize_t n = g_mime_stream_read(stream, buf, want);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The offset of the first occurrence of needle in [from, end) of the stream, or -1.
int64_t FindInFile(GMimeStream* stream, std::string_view needle, int64_t from, int64_t end) {
  constexpr int64_t kBlock = 65536;
  for (int64_t pos = from; pos < end; pos += kBlock) {
    // Each block is read needle.size() - 1 bytes beyond its end, so a match across two blocks is
    // not missed. For the 7 bytes of "\n\nFrom " a block covers 65536 + 6 bytes, while pos still
    // advances by 65536.
    int64_t stop = std::min<int64_t>(end, pos + kBlock + static_cast<int64_t>(needle.size()) - 1);
    std::string block = ReadRange(stream, pos, stop);
    size_t hit = block.find(needle);
    if (hit != std::string::npos) return pos + static_cast<int64_t>(hit);
    // A short block means the stream ended or failed, so later blocks would bring nothing.
    if (static_cast<int64_t>(block.size()) < stop - pos) break;
  }
  return -1;
}

// Calls visit(part, depth) for every node below object, depth first, entering enclosed messages;
// stops descending at kMaxDepth.
template <class F>
void Walk(GMimeObject* object, int depth, F& visit) {
  if (object == nullptr || depth > kMaxDepth) return;
  visit(object, depth);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multi = GMIME_MULTIPART(object);
    int n = g_mime_multipart_get_count(multi);
    for (int i = 0; i < n; ++i) Walk(g_mime_multipart_get_part(multi, i), depth + 1, visit);
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    // An enclosed message adds one level just as a multipart does, so messages nested in messages
    // also run into kMaxDepth.
    if (inner != nullptr) Walk(g_mime_message_get_mime_part(inner), depth + 1, visit);
  }
}

// The result belongs to the part and must not be freed. Null means no content type or no charset
// parameter, which ToUtf8 treats as unlabelled text.
const char* PartCharset(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  return type != nullptr ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
}

bool IsType(GMimeObject* part, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct != nullptr && g_mime_content_type_is_type(ct, type, subtype);
}

// The fallback for text that is neither valid UTF-8 nor usefully labelled. The length is taken
// from written rather than from a terminator, so embedded zero bytes survive the conversion.
std::string Cp1252ToUtf8(std::string_view bytes) {
  gsize written = 0;
  gchar* out = g_convert_with_fallback(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                       "WINDOWS-1252", "?", nullptr, &written, nullptr);
  if (out == nullptr) {
    // Bytes windows-1252 leaves undefined (0x81, 0x8D, ...): Latin-1 maps every byte.
    out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", "ISO-8859-1", nullptr,
                    &written, nullptr);
  }
  if (out == nullptr) return "";
  std::string text(out, written);
  g_free(out);
  return text;
}

// Gives the first usable sender of the list: for each address the display name is preferred and
// the bare address is second. Groups are searched recursively, and an empty group does not end the
// search. The result is "" when nothing is found.
std::string SenderOf(InternetAddressList* list) {
  if (list == nullptr) return "";
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (a == nullptr) continue;
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      std::string inner = SenderOf(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
      if (!inner.empty()) return inner;
      continue;
    }
    const char* name = internet_address_get_name(a);
    if (name != nullptr && *name != '\0') return name;
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      if (addr != nullptr && *addr != '\0') return addr;
    }
  }
  return "";
}

// Appends the visible text below root in document order and stops once out reaches kMaxText. The
// walk uses the tree's own child, next and parent links, so it needs no stack of its own.
void HtmlNodeText(xmlNode* root, std::string* out) {
  // Iterative walk: documents may nest deeper than a stack should.
  xmlNode* node = root;
  while (node != nullptr) {
    bool skip = false;
    if (node->type == XML_ELEMENT_NODE && node->name != nullptr) {
      std::string name = LowerText(reinterpret_cast<const char*>(node->name));
      // The children of these elements are not entered, which keeps program code, style rules and
      // the page title out of the text.
      skip = name == "script" || name == "style" || name == "head";
      if (name == "br" || name == "p" || name == "div" || name == "tr" || name == "li" ||
          (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6')) {
        // The break is written before the element and only when the text does not already end in
        // one. "<div><p>a</p></div><p>b</p>" therefore gives "a\nb", without empty lines for
        // nested blocks.
        if (!out->empty() && out->back() != '\n') out->push_back('\n');
      } else if (name == "td" || name == "th") {
        // A space keeps neighbouring table cells apart: without it "<td>1</td><td>2</td>" would
        // read as "12".
        if (!out->empty() && out->back() != '\n') out->push_back(' ');
      }
    } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) &&
               node->content != nullptr) {
      AppendCapped(out, reinterpret_cast<const char*>(node->content));
      if (out->size() >= kMaxText) return;
    }
    // Goes down first. When there is nothing to enter, the loop below climbs until a node with a
    // next sibling is found, or until root is reached, which ends the walk.
    if (!skip && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node != root && node->next == nullptr) node = node->parent;
    if (node == nullptr || node == root) break;
    node = node->next;
  }
}

// A text part as a reader takes it: text/plain or text/html. A part whose Content-Type cannot
// be read as "type/subtype" is plain text (as a message without one is); GMime calls it
// application/octet-stream.
enum class TextKind { kNone, kPlain, kHtml };

TextKind TextKindOf(GMimeObject* part) {
  if (IsType(part, "text", "plain")) return TextKind::kPlain;
  if (IsType(part, "text", "html")) return TextKind::kHtml;
  const char* raw = g_mime_object_get_header(part, "Content-Type");
  if (raw != nullptr && GMIME_IS_TEXT_PART(part)) {
    std::string_view type(raw);
    type = type.substr(0, type.find(';'));
    if (type.find('/') == std::string_view::npos) return TextKind::kPlain;
  }
  return TextKind::kNone;
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// True when the multipart/alternative offers a plain text version among its direct parts. An
// empty plain version is none: the HTML one then holds the text.
bool HasPlainAlternative(GMimeMultipart* alternative) {
  int n = g_mime_multipart_get_count(alternative);
  for (int i = 0; i < n; ++i) {
    GMimeObject* part = g_mime_multipart_get_part(alternative, i);
    if (!GMIME_IS_PART(part) || TextKindOf(part) != TextKind::kPlain) continue;
    bool cut = false;
    if (!IsBlank(PartData(GMIME_PART(part), 4096, &cut))) return true;
  }
  return false;
}

// The text of one message, nested messages included (depth counts their levels), in part order:
// every plain part, and every HTML part as text except the HTML version of a multipart/
// alternative that also has a plain one. A plain attachment or an enclosed message beside an
// HTML body does not hide the body.
void CollectText(GMimeMessage* message, int depth, std::string* out) {
  if (message == nullptr || depth > kMaxDepth) return;
  std::string text;
  auto add = [&](std::string_view part_text) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    AppendCapped(&text, part_text);
  };
  struct Node {
    GMimeObject* object;
    int level;
    bool plain_elsewhere;  // an HTML part here is an alternative of a plain part
  };
  // The walk of this message does not enter its enclosed messages (they are read on their own).
  std::vector<Node> stack;
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top != nullptr) stack.push_back({top, depth, false});
  while (!stack.empty() && text.size() < kMaxText) {
    Node node = stack.back();
    stack.pop_back();
    if (node.level > kMaxDepth) continue;
    GMimeObject* object = node.object;
    if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (inner == nullptr) continue;
      Summary s = Summarize(inner);
      std::string head = "\n";
      if (!s.subject.empty()) head += s.subject + "\n";
      if (!s.sender.empty()) head += s.sender + "\n";
      AppendCapped(&text, head);
      std::string inner_text;
      CollectText(inner, node.level + 1, &inner_text);
      AppendCapped(&text, inner_text);
      continue;
    }
    if (GMIME_IS_MULTIPART(object)) {
      if (node.level >= kMaxDepth) continue;
      GMimeMultipart* multi = GMIME_MULTIPART(object);
      // A multipart without parts (no boundary, or one that never comes) keeps its content as
      // the prologue: it is read as the text, as other readers show it.
      const char* prologue = g_mime_multipart_get_prologue(multi);
      if (g_mime_multipart_get_count(multi) == 0 && prologue != nullptr) {
        add(ToUtf8(prologue, nullptr));
        continue;
      }
      bool plain_elsewhere = node.plain_elsewhere || (IsType(object, "multipart", "alternative") &&
                                                      HasPlainAlternative(multi));
      for (int i = g_mime_multipart_get_count(multi) - 1; i >= 0; --i) {
        stack.push_back({g_mime_multipart_get_part(multi, i), node.level + 1, plain_elsewhere});
      }
      continue;
    }
    if (!GMIME_IS_PART(object)) continue;
    TextKind kind = TextKindOf(object);
    if (kind == TextKind::kNone || (kind == TextKind::kHtml && node.plain_elsewhere)) continue;
    bool cut = false;
    std::string data = PartData(GMIME_PART(object), kMaxText - text.size(), &cut);
    std::string utf8 = ToUtf8(data, PartCharset(object));
    add(kind == TextKind::kPlain ? utf8 : HtmlToText(utf8));
  }
  AppendCapped(out, text);
}

}  // namespace

// The first digits of the SHA-256 in lower-case hex, at most the full 64. Message identities are
// built from it, so changing the algorithm or the length changes the identity of each message that
// has no usable Message-ID.
std::string HashHex(std::string_view data, size_t digits) {
  gchar* sum = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string hex(sum != nullptr ? sum : "");
  g_free(sum);
  return hex.substr(0, digits);
}

void EnsureGMime() {
  // GMime and libxml2 need their set-up before first use. call_once makes concurrent first callers
  // wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    xmlInitParser();
  });
}

GMimeMessage* ParseMessageFile(const std::string& path) {
  EnsureGMime();
  GRef<GMimeStream> stream(OpenFileStream(path, nullptr));
  if (!stream) return nullptr;
  GMimeMessage* message = ParseStream(stream.get(), false, nullptr);
  if (message != nullptr) return message;
  // The first parser has consumed part of the stream; without going back to the start the body
  // would lack its beginning.
  g_mime_stream_reset(stream.get());
  return ParseAsBody(stream.get());
}

GMimeMessage* ParseMboxRange(const std::string& path, int64_t start, int64_t end,
                             std::string* from_line) {
  EnsureGMime();
  int64_t size = 0;
  GRef<GMimeStream> file(OpenFileStream(path, &size));
  // The range comes from an earlier scan and the file may have become shorter since, so it is
  // checked against the current size.
  if (!file || start < 0 || start >= end || end > size) return nullptr;
  GRef<GMimeStream> range(g_mime_stream_substream(file.get(), start, end));
  GMimeMessage* message = ParseStream(range.get(), true, from_line);
  if (message != nullptr) return message;
  // Headers GMime refuses: the text after the "From " line is the body.
  int64_t line_end = FindInFile(file.get(), "\n", start, end);
  // Without a line end the range holds nothing but the "From " line, so there is no body to read.
  if (line_end < 0) return nullptr;
  GRef<GMimeStream> body(g_mime_stream_substream(file.get(), line_end + 1, end));
  return ParseAsBody(body.get());
}

GMimeMessage* ParseMessageBytes(std::string_view data) {
  EnsureGMime();
  // GMime copies the bytes into the memory stream, so data need not outlive the call.
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
  GMimeMessage* message = ParseStream(stream.get(), false, nullptr);
  if (message != nullptr) return message;
  g_mime_stream_reset(stream.get());
  return ParseAsBody(stream.get());
}

// Lists the messages of an mbox file with their offsets, identities and attachment names, without
// keeping any parsed message. False means the file could not be opened; an empty file gives true
// and no messages.
bool IndexMbox(const std::string& path, std::vector<MboxMessage>* messages) {
  EnsureGMime();
  messages->clear();
  int64_t size = 0;
  GRef<GMimeStream> file(OpenFileStream(path, &size));
  if (!file) return false;
  // GMime's parser stays on a message whose headers it refuses; the scan then goes on with a new
  // parser at the next "From " line (after a blank line), and the refused message is kept with an
  // identity made of its first bytes (its text is read as a body, see ParseMboxRange).
  int64_t base = 0;
  while (base < size) {
    GRef<GMimeStream> range(g_mime_stream_substream(file.get(), base, size));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(range.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MBOX);
    bool refused = false;
    while (!g_mime_parser_eos(parser.get())) {
      GRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
      MboxMessage m;
      m.start = g_mime_parser_get_mbox_marker_offset(parser.get());
      // Starts must grow strictly. A missing marker or a repeated offset means the parser made no
      // progress, and going on could loop without end. Leaving here with refused still false also
      // ends the outer loop.
      if (m.start < 0 || (!messages->empty() && m.start <= messages->back().start)) break;
      char* marker = g_mime_parser_get_mbox_marker(parser.get());
      if (marker != nullptr) {
        m.from_time = FromLineTime(marker);
        g_free(marker);
      }
      if (message) {
        m.identity = MessageIdentity(message.get());
        m.attachments = AttachmentNames(message.get());
      }
      // A refused message is stored too, with its start and time, because the code after the loop
      // finds it as the last element and gives it its identity.
      messages->push_back(std::move(m));
      if (!message) {
        refused = true;
        break;
      }
    }
    if (!refused) break;
    MboxMessage& bad = messages->back();
    // Searches from the refused message's start for the next separator. With a hit at offset 500
    // the message ends at 502, after both line feeds, and the next parser starts at 502, exactly
    // on the "F" of "From ".
    int64_t next = FindInFile(file.get(), "\n\nFrom ", bad.start, size);
    int64_t stop = next < 0 ? size : next + 2;
    std::string head = ReadRange(file.get(), bad.start, std::min(stop, bad.start + 4096));
    // At most the first 4096 bytes are hashed, and never bytes of the following message, so mail
    // appended to the file later does not change this identity.
    bad.identity = "#" + HashHex(head, 16);
    if (next < 0) break;
    base = next + 2;
  }
  // Each message ends where the next one starts, and the last one at the end of the file. This is
  // done after the scan because a start is known only once its message has been reached.
  for (size_t i = 0; i < messages->size(); ++i) {
    (*messages)[i].end = i + 1 < messages->size() ? (*messages)[i + 1].start : size;
  }
  // A range that does not grow (a parser that did not advance) names no message.
  std::erase_if(*messages, [](const MboxMessage& m) { return m.end <= m.start; });
  return true;
}

// Gives "<id>" from the Message-ID, or "#" and 16 hex digits of the hashed header block when the
// ID is missing, empty or longer than 200 bytes. The first character keeps the two forms from
// colliding.
std::string MessageIdentity(GMimeMessage* message) {
  const char* id = g_mime_message_get_message_id(message);
  if (id != nullptr && *id != '\0' && std::strlen(id) <= 200) return "<" + std::string(id) + ">";
  char* headers = g_mime_object_get_headers(GMIME_OBJECT(message), nullptr);
  std::string block = headers != nullptr ? headers : "";
  g_free(headers);
  return "#" + HashHex(block, 16);
}

// Each part with a non-empty file name counts as an attachment, whatever its disposition,
// including parts inside enclosed messages. The name at index i belongs to attachment number i +
// 1.
std::vector<std::string> AttachmentNames(GMimeMessage* message) {
  std::vector<std::string> names;
  auto visit = [&](GMimeObject* object, int) {
    if (!GMIME_IS_PART(object)) return;
    const char* name = g_mime_part_get_filename(GMIME_PART(object));
    if (name != nullptr && *name != '\0') names.emplace_back(name);
  };
  Walk(g_mime_message_get_mime_part(message), 0, visit);
  return names;
}

// The result is owned by message and is valid only as long as it lives. A number below 1 or beyond
// the last attachment gives null.
GMimePart* FindAttachment(GMimeMessage* message, int number) {
  GMimePart* found = nullptr;
  int seen = 0;
  auto visit = [&](GMimeObject* object, int) {
    if (found != nullptr || !GMIME_IS_PART(object)) return;
    const char* name = g_mime_part_get_filename(GMIME_PART(object));
    // The test for a name must stay the same as in AttachmentNames. The counter rises for named
    // parts only: with parts body, "a.pdf", "b.zip", number 2 finds "b.zip".
    if (name != nullptr && *name != '\0' && ++seen == number) found = GMIME_PART(object);
  };
  if (number > 0) Walk(g_mime_message_get_mime_part(message), 0, visit);
  return found;
}

Summary Summarize(GMimeMessage* message) {
  Summary s;
  const char* subject = g_mime_message_get_subject(message);
  if (subject != nullptr) s.subject = subject;
  s.sender = SenderOf(g_mime_message_get_from(message));
  // The Sender header is used only when From yields neither a name nor an address.
  if (s.sender.empty()) s.sender = SenderOf(g_mime_message_get_sender(message));
  GDateTime* date = g_mime_message_get_date(message);
  // Without a readable Date header s.date keeps the default of Summary.
  if (date != nullptr) s.date = g_date_time_to_unix(date);
  // Header values are UTF-8 after decoding; raw 8-bit headers may not be.
  if (!g_utf8_validate(s.subject.data(), static_cast<gssize>(s.subject.size()), nullptr)) {
    s.subject = Cp1252ToUtf8(s.subject);
  }
  if (!g_utf8_validate(s.sender.data(), static_cast<gssize>(s.sender.size()), nullptr)) {
    s.sender = Cp1252ToUtf8(s.sender);
  }
  return s;
}

std::string MessageText(GMimeMessage* message) {
  std::string text;
  CollectText(message, 0, &text);
  return text;
}

// Decodes the transfer encoding of a part and returns at most max_bytes, still in the part's own
// charset. cut is set as soon as the limit is reached, also when the content has exactly
// max_bytes. A part without content gives "".
std::string PartData(GMimePart* part, size_t max_bytes, bool* cut) {
  *cut = false;
  std::string out;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return out;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (raw == nullptr) return out;
  GRef<GMimeStream> filtered(g_mime_stream_filter_new(raw));
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  // The other encodings, such as 7bit and 8bit, carry the bytes as they are and need no filter.
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
      encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    GRef<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
  }
  // The stream is shared with the message, so it is set back before and after reading. Otherwise a
  // second call for the same part would find it at its end.
  g_mime_stream_reset(raw);
  char buf[65536];
  for (;;) {
    ssize_t n = g_mime_stream_read(filtered.get(), buf, sizeof buf);
    if (n <= 0) break;
    size_t take = std::min(static_cast<size_t>(n), max_bytes - out.size());
    out.append(buf, take);
    if (out.size() >= max_bytes) {
      *cut = true;
      break;
    }
  }
  g_mime_stream_reset(raw);
  return out;
}

namespace {

// The label decides first and the bytes second. Unlabelled or us-ascii text is kept when it is
// valid UTF-8 and otherwise read as windows-1252, so a lone E9 becomes "é"; text labelled UTF-8 is
// repaired, and other charsets go through iconv.
std::string ConvertToUtf8(std::string_view bytes, const char* charset) {
  bool valid = g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  std::string name = charset != nullptr ? LowerText(charset) : "";
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii") {
    if (valid) return std::string(bytes);
    if (!name.empty() && name != "us-ascii") {
      // Mislabelled UTF-8: keep the valid sequences.
      gchar* fixed = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
      std::string text(fixed);
      g_free(fixed);
      return text;
    }
    return Cp1252ToUtf8(bytes);
  }
  iconv_t cd = g_mime_iconv_open("UTF-8", g_mime_charset_iconv_name(charset));
  // iconv does not know the charset, so the label is ignored and the bytes decide.
  if (cd == reinterpret_cast<iconv_t>(-1)) return valid ? std::string(bytes) : Cp1252ToUtf8(bytes);
  std::string out;
  out.reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[16384];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (r == static_cast<size_t>(-1)) {
      // The output buffer is full, which is no fault of the input. What was converted is already
      // in out, and in points at the rest.
      if (errno == E2BIG) continue;
      // An invalid or truncated sequence: skip one byte.
      ++in;
      --in_left;
      // Returns the converter to its initial shift state, so that a bad sequence does not spoil
      // the text after it.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  g_mime_iconv_close(cd);
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(out.data(), static_cast<gssize>(out.size()));
    out = fixed;
    g_free(fixed);
  }
  return out;
}

}  // namespace

// Every text taken from mail parts and files passes through here; the result is valid UTF-8
// without zero bytes.
std::string ToUtf8(std::string_view bytes, const char* charset) {
  std::string text = ConvertToUtf8(bytes, charset);
  // A NUL byte ends a text for C readers of the record.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::string HtmlToText(std::string_view html) {
  if (html.empty()) return "";
  EnsureGMime();
  // The input must already be UTF-8: the encoding given here takes the place of a charset named in
  // the page, which no longer fits after the conversion by the callers. NONET keeps the parser
  // from loading anything over the network.
  htmlDocPtr doc = htmlReadMemory(
      html.data(), static_cast<int>(std::min<size_t>(html.size(), kMaxText)), nullptr, "UTF-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
          HTML_PARSE_COMPACT);
  if (doc == nullptr) return "";
  std::string text;
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root != nullptr) HtmlNodeText(root, &text);
  xmlFreeDoc(doc);
  return text;
}

// The extension alone chooses the reader; the content is not examined. An unknown extension gives
// "", and so does "zip", so an archive inside an archive is not opened. charset may be null and
// matters only for the text and HTML kinds.
std::string FileText(std::string_view name, std::string_view data, const char* charset) {
  std::string ext = Extension(name);
  if (ext == "txt" || ext == "text" || ext == "csv" || ext == "md" || ext == "log" ||
      ext == "xml" || ext == "json" || ext == "ics" || ext == "vcf" || ext == "ini" ||
      ext == "cfg") {
    std::string text = ToUtf8(data.substr(0, kMaxText), charset);
    if (text.size() > kMaxText) text.resize(kMaxText);
    return text;
  }
  if (ext == "htm" || ext == "html") return HtmlToText(ToUtf8(data.substr(0, kMaxText), charset));
  if (ext == "pdf") return PdfText(data);
  if (ext == "eml") {
    GRef<GMimeMessage> message(ParseMessageBytes(data));
    if (!message) return "";
    Summary s = Summarize(message.get());
    std::string text = s.subject + "\n" + s.sender + "\n";
    AppendCapped(&text, MessageText(message.get()));
    return text;
  }
  return "";
}

namespace {

std::mutex temp_mu;
std::string temp_folder;  // guarded by temp_mu; "" until the first PdfText

std::string TempFolder() {
  std::lock_guard<std::mutex> lock(temp_mu);
  if (temp_folder.empty()) {
    std::string base = zr::EnvValue("TMPDIR");
    if (base.empty() || base[0] != '/') base = "/tmp";
    // mkdtemp replaces the six X characters in place and creates a folder that only this user can
    // enter. When that fails temp_folder stays empty, so the next call tries again.
    std::string pattern = base + "/zrmail-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) temp_folder = pattern;
  }
  return temp_folder;
}

// The engine's zrtext program, installed beside libzrengine.so (the build folder of the engine,
// or the program folder); "" when the folder cannot be found.
const std::string& TextProgram() {
  static const std::string program = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&VdkSessionNew), &info) == 0 || info.dli_fname == nullptr) {
      return std::string();
    }
    return zr::FolderOf(info.dli_fname) + "/zrtext";
  }();
  return program;
}

std::mutex programs_mu;
int batches = 0;                                                 // guarded by programs_mu
std::vector<std::unique_ptr<zr::ServingProgram>> idle_programs;  // guarded by programs_mu

// Hands out an idle zrtext process or prepares a new one. The caller owns it alone until GiveBack,
// so no lock is held while a PDF is converted and several threads can convert at once.
std::unique_ptr<zr::ServingProgram> TakeProgram() {
  {
    std::lock_guard<std::mutex> lock(programs_mu);
    if (!idle_programs.empty()) {
      std::unique_ptr<zr::ServingProgram> program = std::move(idle_programs.back());
      idle_programs.pop_back();
      return program;
    }
  }
  zr::ProgramLimits limits;
  limits.timeout_ms = 30000;  // each PDF
  limits.max_output = kMaxText;
#ifndef ZR_SANITIZED_BUILD
  limits.max_memory = size_t{1} << 30;
#endif
  return std::make_unique<zr::ServingProgram>(std::vector<std::string>{TextProgram(), "--serve"},
                                              limits);
}

void GiveBack(std::unique_ptr<zr::ServingProgram> program) {
  {
    std::lock_guard<std::mutex> lock(programs_mu);
    // A program is kept only while a PdfTextBatch exists and its process is still there. Outside a
    // batch each PDF gets a program of its own, which ends here.
    if (batches > 0 && program->pid() > 0) {
      idle_programs.push_back(std::move(program));
      return;
    }
  }
  program.reset();  // outside the lock: it waits for zrtext, which ends when its input ends
}

}  // namespace

// While at least one batch exists, finished programs wait for the next PDF instead of being ended.
// Batches may overlap, on one thread or several; they are only counted.
PdfTextBatch::PdfTextBatch() {
  std::lock_guard<std::mutex> lock(programs_mu);
  ++batches;
}

PdfTextBatch::~PdfTextBatch() {
  std::vector<std::unique_ptr<zr::ServingProgram>> ending;
  {
    std::lock_guard<std::mutex> lock(programs_mu);
    // Only the last batch takes the idle programs. With two overlapping batches the first
    // destructor leaves the count at 1 and the programs in place; the second reaches 0 and ends
    // them.
    if (--batches == 0) ending.swap(idle_programs);
  }
  // Ended outside the lock: each waits for its program's end.
}

size_t IdlePdfPrograms() {
  std::lock_guard<std::mutex> lock(programs_mu);
  return idle_programs.size();
}

// Writes the data to a temporary file, lets zrtext read it and removes the file again. Each
// failure on the way gives "", so callers cannot tell an unreadable PDF from one without text.
std::string PdfText(std::string_view data) {
  static std::atomic<unsigned> serial{0};
  std::string folder = TempFolder();
  if (folder.empty() || data.empty() || TextProgram().empty()) return "";
  // The atomic counter gives concurrent calls different names, and O_EXCL below refuses a file
  // that already exists.
  std::string path = folder + "/a" + std::to_string(serial++) + ".pdf";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  bool written = true;
  // write may take fewer bytes than asked, so the loop continues behind what was written. An error
  // or a zero result ends it, and the incomplete file is not passed on.
  for (size_t done = 0; done < data.size() && written;) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string text;
  if (written) {
    std::unique_ptr<zr::ServingProgram> program = TakeProgram();
    if (program->Ask(path, &text) != 0) text.clear();  // 1 and the reason, or no answer
    GiveBack(std::move(program));
  }
  ::unlink(path.c_str());
  return ToUtf8(text, "utf-8");
}

// Must not run while PdfText is working, because it deletes that call's file as well. Clearing the
// name lets a later PdfText create a new folder.
void RemoveTempFolder() {
  std::lock_guard<std::mutex> lock(temp_mu);
  if (temp_folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(temp_folder, ignored);
  temp_folder.clear();
}

bool IsArchiveName(std::string_view name) { return Extension(name) == "zip"; }

namespace {

// Owns a libarchive handle for a zip in memory. The bytes are not copied, so data must outlive the
// reader. a is null when the data could not be opened, and users must check that before any other
// call.
struct ArchiveReader {
  archive* a = archive_read_new();
  explicit ArchiveReader(std::string_view data) {
    archive_read_support_format_zip(a);
    if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
      archive_read_free(a);
      a = nullptr;
    }
  }
  ~ArchiveReader() {
    if (a != nullptr) archive_read_free(a);
  }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Reads the current member's data, at most kMaxText bytes.
  bool Data(std::string* out) {
    out->clear();
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) return false;
      if (n == 0) return true;
      // At the limit the member counts as read successfully, with its beginning only; false is
      // kept for damaged data. The unread remainder is skipped when the next header is read.
      size_t take = std::min(static_cast<size_t>(n), kMaxText - out->size());
      out->append(buf, take);
      if (out->size() >= kMaxText) return true;
    }
  }
};

// Bounds the work for archives with very many entries. ArchiveMember and ArchiveText share it, so
// no member beyond it is reached by either.
constexpr int kMaxMembers = 10000;

}  // namespace

// index counts from 0 over all headers, directories included. It is the M - 1 of an attachment
// key. False means a bad archive, no such member, an encrypted member or unreadable data; name may
// already be set then.
bool ArchiveMember(std::string_view data, int index, std::string* name, std::string* text) {
  ArchiveReader reader(data);
  if (reader.a == nullptr || index < 0 || index >= kMaxMembers) return false;
  archive_entry* entry = nullptr;
  for (int i = 0; archive_read_next_header(reader.a, &entry) == ARCHIVE_OK; ++i) {
    // A zip is read forward here, so reaching index 2 means passing headers 0 and 1 without
    // reading their data.
    if (i != index) continue;
    const char* path = archive_entry_pathname(entry);
    *name = path != nullptr ? path : "";
    if (archive_entry_is_encrypted(entry)) return false;
    std::string bytes;
    if (!reader.Data(&bytes)) return false;
    *text = FileText(*name, bytes, nullptr);
    return true;
  }
  return false;
}

std::string ArchiveText(std::string_view data) {
  std::string out;
  ArchiveReader reader(data);
  if (reader.a == nullptr) return out;
  archive_entry* entry = nullptr;
  for (int i = 0; i < kMaxMembers && out.size() < kMaxText &&
                  archive_read_next_header(reader.a, &entry) == ARCHIVE_OK;
       ++i) {
    const char* path = archive_entry_pathname(entry);
    std::string name = path != nullptr ? path : "";
    // The name is listed before the content is tried, so directories, encrypted members and files
    // of unknown kind can still be found by name.
    AppendCapped(&out, name + "\n");
    if (archive_entry_is_encrypted(entry) || archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string bytes;
    // After a read error the rest of the archive is given up, but the text collected so far is
    // returned.
    if (!reader.Data(&bytes)) break;
    std::string text = FileText(name, bytes, nullptr);
    if (!text.empty()) AppendCapped(&out, text + "\n");
  }
  return out;
}

// Formats the time in UTC, whatever the zone of the machine: 0 gives "01-Jan-1970 00:00:00". The
// month names are fixed and do not follow the locale. A time gmtime_r cannot represent gives "".
std::string DateText(int64_t unix_seconds) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_mon < 0 || tm.tm_mon > 11) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%d %02d:%02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Gives the time of an mbox separator line as Unix seconds, or -1 when it does not parse. "From x
// Thu Jan 1 00:01:00 1970" gives 60.
int64_t FromLineTime(std::string_view line) {
  // "From " sender, then an asctime date: "Www Mmm dd hh:mm:ss yyyy" (a zone may follow the time).
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  if (line.substr(0, 5) != "From ") return -1;
  // The 200-byte limit bounds the copy, and the copy gives sscanf the terminator that a
  // string_view does not have.
  std::string rest(line.substr(5, 200));
  size_t space = rest.find(' ');
  if (space == std::string::npos) return -1;
  rest = rest.substr(space + 1);
  char wday[4], mon[4];
  int day, hour, min, sec, year;
  // The widths of 3 fit the 4-byte buffers with their terminator. All seven fields must be read;
  // the weekday is read only to get past it and is not checked.
  if (std::sscanf(rest.c_str(), "%3s %3s %d %d:%d:%d %d", wday, mon, &day, &hour, &min, &sec,
                  &year) != 7) {
    return -1;
  }
  std::string m = LowerText(mon);
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) month = i;
  }
  // A second of 60 allows for leap seconds: timegm carries 23:59:60 over to midnight of the next
  // day.
  if (month < 0 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60 || year < 1970 ||
      year > 9999) {
    return -1;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, unlike mktime, so the result does not depend on the machine's
  // zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace zr::mailbridge
