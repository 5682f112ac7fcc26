// SPDX-License-Identifier: GPL-3.0-or-later
// Mail files (.eml, Maildir messages): GMime; subject, sender, date and the text parts
// (text/plain preferred, text/html converted when a message has no plain part). Every readable
// text part counts, whatever its disposition: a lone text part sent as an attachment is often the
// whole message. An attached or forwarded message (message/rfc822, also at the top) is read as a
// message: its subject, sender and text follow the text of the message that holds it.
#include <gmime/gmime.h>

#include <mutex>

#include "readers.h"

namespace zr::engine {

namespace {

// Messages inside messages are read this deep.
constexpr int kMaxNesting = 8;

struct TextParts {
  std::string plain;
  std::string html;
  std::string embedded;  // the text of messages held as parts
  const ReadLimits* limits = nullptr;
  int depth = 0;
  bool overflow = false;
};

bool MessageText(GMimeMessage* message, const ReadLimits& limits, int depth, std::string* out);

void CollectPart(GMimeObject* parent, GMimeObject* part, gpointer user) {
  (void)parent;
  auto* parts = static_cast<TextParts*>(user);
  if (parts->overflow) return;
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (inner == nullptr || parts->depth >= kMaxNesting) return;
    std::string& text = parts->embedded;
    const char* subject = g_mime_message_get_subject(inner);
    if (subject != nullptr) text += Collapse(subject) + "\n";
    InternetAddressList* from = g_mime_message_get_from(inner);
    char* sender =
        from != nullptr ? internet_address_list_to_string(from, nullptr, FALSE) : nullptr;
    if (sender != nullptr) {
      text += ToUtf8(sender, "UTF-8") + "\n";
      g_free(sender);
    }
    std::string body;
    if (!MessageText(inner, *parts->limits, parts->depth + 1, &body)) parts->overflow = true;
    text += body + "\n";
    if (text.size() > parts->limits->max_text) parts->overflow = true;
    return;
  }
  if (!GMIME_IS_PART(part)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type == nullptr || !g_mime_content_type_is_type(type, "text", "*")) return;
  bool html = g_mime_content_type_is_type(type, "text", "html");
  if (!html && !g_mime_content_type_is_type(type, "text", "plain")) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return;
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string_view raw(reinterpret_cast<const char*>(bytes->data), bytes->len);
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  std::string text = ToUtf8(raw, charset != nullptr ? charset : "");
  g_object_unref(mem);
  std::string& target = html ? parts->html : parts->plain;
  if (!target.empty()) target += '\n';
  target += text;
  if (target.size() > parts->limits->max_text) parts->overflow = true;
}

// The text of one message's parts into out (plain preferred, else HTML converted), then the
// messages it holds. False when the text exceeds the limit.
bool MessageText(GMimeMessage* message, const ReadLimits& limits, int depth, std::string* out) {
  TextParts parts;
  parts.limits = &limits;
  parts.depth = depth;
  g_mime_message_foreach(message, CollectPart, &parts);
  if (parts.overflow) return false;
  if (!parts.plain.empty()) {
    *out = Collapse(parts.plain);
  } else if (!parts.html.empty()) {
    Extracted html;
    std::string ignored;
    if (ReadHtml(parts.html, limits, &html, &ignored) == ReadStatus::kOk) *out = html.text;
  }
  if (!parts.embedded.empty()) {
    if (!out->empty()) *out += '\n';
    *out += Collapse(parts.embedded);
  }
  return true;
}

// A header block ended by a line of blanks (instead of an empty line) ends there: GMime would
// read that line as a folded header line and the body as more header. Returns data with that
// line emptied, or an empty string when the header ends normally.
std::string EndHeaderAtBlankLine(std::string_view data) {
  size_t at = 0;
  while (at < data.size()) {
    size_t eol = data.find('\n', at);
    if (eol == std::string_view::npos) return "";
    std::string_view line = data.substr(at, eol - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return "";
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      return std::string(data.substr(0, at)) + "\n" + std::string(data.substr(eol + 1));
    }
    at = eol + 1;
  }
  return "";
}

// An mbox file is one document: the subjects and texts of all its messages.
ReadStatus ReadMbox(GMimeParser* parser, const ReadLimits& limits, Extracted* out,
                    std::string* why) {
  int messages = 0;
  while (!g_mime_parser_eos(parser)) {
    if (std::chrono::steady_clock::now() > limits.deadline) {
      *why = "reading took longer than the time limit";
      return ReadStatus::kTimeout;
    }
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message == nullptr) break;
    ++messages;
    const char* subject = g_mime_message_get_subject(message);
    if (subject != nullptr) out->text += Collapse(subject) + "\n";
    std::string text;
    bool fits = MessageText(message, limits, 0, &text);
    g_object_unref(message);
    out->text += text + "\n\f";
    if (!fits || out->text.size() > limits.max_text) {
      *why = "text exceeds the limit";
      return ReadStatus::kTooLarge;
    }
  }
  if (messages == 0) {
    *why = "mailbox without messages";
    return ReadStatus::kMalformed;
  }
  out->format = "mbox";
  return ReadStatus::kOk;
}

}  // namespace

ReadStatus ReadMail(std::string_view data, const ReadLimits& limits, Extracted* out,
                    std::string* why) {
  static std::once_flag init;
  std::call_once(init, [] { g_mime_init(); });
  out->format = "mail";
  std::string mended;
  if (data.substr(0, 5) != "From ") mended = EndHeaderAtBlankLine(data);
  if (!mended.empty()) data = mended;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  if (data.substr(0, 5) == "From ") {
    g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);
    ReadStatus st = ReadMbox(parser, limits, out, why);
    g_object_unref(parser);
    return st;
  }
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (message == nullptr) {
    *why = "mail message that cannot be parsed";
    return ReadStatus::kMalformed;
  }
  const char* subject = g_mime_message_get_subject(message);
  if (subject != nullptr) out->title = Collapse(subject);
  InternetAddressList* from = g_mime_message_get_from(message);
  if (from != nullptr) {
    char* s = internet_address_list_to_string(from, nullptr, FALSE);
    if (s != nullptr) {
      out->author = s;
      g_free(s);
    }
  }
  GDateTime* date = g_mime_message_get_date(message);
  if (date != nullptr) {
    GDateTime* utc = g_date_time_to_utc(date);
    if (utc != nullptr) {
      char* s = g_date_time_format(utc, "%Y-%m-%dT%H:%M:%S");
      if (s != nullptr) {
        out->date = s;
        g_free(s);
      }
      g_date_time_unref(utc);
    }
  }
  bool fits = MessageText(message, limits, 0, &out->text);
  g_object_unref(message);
  if (!fits) {
    *why = "text exceeds the limit";
    return ReadStatus::kTooLarge;
  }
  return ReadStatus::kOk;
}

}  // namespace zr::engine
