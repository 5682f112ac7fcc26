// SPDX-License-Identifier: GPL-3.0-or-later
// Reading messages with GMime: parsing a message file or an mbox range, the summary fields
// (subject, sender, date, identity), the text of a message, its attachments, and the text of an
// attachment (text types, HTML, enclosed messages, zip members through libarchive).
//
// Bad mail never crashes or grows without bound here: the part walk stops at kMaxDepth levels,
// every text is cut at kMaxText bytes, an attachment is read into memory up to kMaxAttachment
// bytes, undecodable bytes are skipped and unknown charsets read as windows-1252. All functions
// may run on several threads at once.
#ifndef MAILBRIDGE_MESSAGE_H_
#define MAILBRIDGE_MESSAGE_H_

#include <gmime/gmime.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr::mailbridge {

inline constexpr size_t kMaxText = 10u << 20;        // text of one document
inline constexpr size_t kMaxAttachment = 64u << 20;  // attachment data read into memory
inline constexpr int kMaxDepth = 32;                 // levels of multiparts and enclosed messages

// The first `digits` hex digits of the SHA-256 of data (identities of messages without
// Message-ID, store ids).
std::string HashHex(std::string_view data, size_t digits);

// Initialises GMime once per process.
void EnsureGMime();

// Owns one GObject reference.
template <class T>
class GRef {
 public:
  explicit GRef(T* p = nullptr) : p_(p) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_;
};

// Parses the message file at path (read through the file, not into memory). Null when the file
// cannot be opened or holds no message.
GMimeMessage* ParseMessageFile(const std::string& path);

// Parses the message of bytes [start, end) of the mbox file at path, which begin with its "From "
// line; *from_line receives that line. Null when the range holds no message.
GMimeMessage* ParseMboxRange(const std::string& path, int64_t start, int64_t end,
                             std::string* from_line);

// Parses a message held in memory.
GMimeMessage* ParseMessageBytes(std::string_view data);

// One message of an mbox file, as IndexMbox finds it.
struct MboxMessage {
  std::string identity;  // "<" Message-ID ">", or "#" and a hash (see MessageIdentity)
  int64_t start = 0;     // offset of the "From " line
  int64_t end = 0;       // offset of the next "From " line, or the file size
  int64_t from_time = -1;
  std::vector<std::string> attachments;
};

// Reads every message of the mbox file at path (GMime's mbox parser: a message starts at a
// "From " line after a blank line; ">From " lines in bodies stay in their message). False when
// the file cannot be opened.
bool IndexMbox(const std::string& path, std::vector<MboxMessage>* messages);

// "<" Message-ID ">" when the message has a usable one (at most 200 bytes), else "#" and 16 hex
// digits of a hash of its header block.
std::string MessageIdentity(GMimeMessage* message);

// The file names of the message's attachments in attachment-number order (number = index + 1):
// every leaf part that has a file name, depth first, also inside enclosed messages.
std::vector<std::string> AttachmentNames(GMimeMessage* message);

// The leaf part of attachment number (from 1), or null. The part belongs to the message.
GMimePart* FindAttachment(GMimeMessage* message, int number);

struct Summary {
  std::string subject;  // decoded, may be empty
  std::string sender;   // display name of From (or Sender), else its address
  int64_t date = -1;    // Date header, seconds since 1970 (UTC), -1 when missing or unreadable
};
Summary Summarize(GMimeMessage* message);

// The text of a message: every text/plain part (any disposition, any charset, converted to UTF-8),
// the converted HTML parts when it has no plain part, and enclosed messages with their subject
// and sender. At most kMaxText bytes.
std::string MessageText(GMimeMessage* message);

// The decoded data of a leaf part (transfer encoding undone), at most max_bytes; *cut is set when
// there was more.
std::string PartData(GMimePart* part, size_t max_bytes, bool* cut);

// Bytes in charset (any name GMime or iconv knows) as UTF-8. Invalid sequences are skipped; an
// empty or unknown charset reads as UTF-8 when the bytes are valid UTF-8, else as windows-1252.
std::string ToUtf8(std::string_view bytes, const char* charset);

// The text of an HTML document (already UTF-8): text nodes, line ends after blocks, without
// scripts and style sheets.
std::string HtmlToText(std::string_view html);

// The text of a file's data by its name: text types converted to UTF-8, HTML converted, a mail
// message's text, a PDF's text; empty for other types (other binary formats are not read here).
std::string FileText(std::string_view name, std::string_view data, const char* charset);

// The text of a PDF through the engine's zrtext program (installed beside libzrengine.so), run
// as a child process with limits of time, output and memory: the data is copied into the
// module's private temporary folder (mkdtemp, mode 0700, below $TMPDIR or /tmp) and the copy
// removed after use. "" when it cannot be read.
std::string PdfText(std::string_view data);

// While a PdfTextBatch lives (in any thread), the zrtext programs PdfText starts are kept and
// each reads the next PDFs too, one at a time, each within the same limits of time and output (a
// program that exceeds one is killed and the next PDF starts another): an update with many
// attachments pays a program's start once per thread, not once per PDF. Without a batch each
// PDF has a program of its own. The kept programs end when the last batch ends.
class PdfTextBatch {
 public:
  PdfTextBatch();
  ~PdfTextBatch();
  PdfTextBatch(const PdfTextBatch&) = delete;
  PdfTextBatch& operator=(const PdfTextBatch&) = delete;
};

// How many zrtext programs wait for the next PDF.
size_t IdlePdfPrograms();

// Removes the private temporary folder and anything left in it (the next PdfText makes a new one).
void RemoveTempFolder();

// True when name ends in an archive extension the module reads members of (zip).
bool IsArchiveName(std::string_view name);

// Member `index` (from 0) of the archive in data: its name and text (FileText). False when the
// archive cannot be read, has no such member or the member is encrypted.
bool ArchiveMember(std::string_view data, int index, std::string* name, std::string* text);

// The names and texts of all members, one after the other, at most kMaxText bytes.
std::string ArchiveText(std::string_view data);

// The date text of the records: "05-Mar-2002 14:07:09" (UTC).
std::string DateText(int64_t unix_seconds);

// The time of an mbox "From " line ("From sender Tue Mar  5 14:07:09 2002"), or -1.
int64_t FromLineTime(std::string_view line);

}  // namespace zr::mailbridge

#endif  // MAILBRIDGE_MESSAGE_H_
