// SPDX-License-Identifier: GPL-3.0-or-later
// Document readers: turn a file of a known format into UTF-8 text, title, author and date.
//
// Formats: plain text (charset detected), HTML, PDF (poppler), OpenDocument and Office Open XML
// (libzip + libxml2), RTF, legacy Word/Excel/PowerPoint (compound files opened with libgsf;
// PowerPoint text read from its records, Word 97 and later from its piece table, older Word and
// Excel through antiword and xls2csv as child processes), mail files (GMime). The format is found
// from the file's first bytes, helped by the extension; a file no reader takes is rejected, never
// indexed as binary noise.
//
// Every reader stops at the deadline and at the text limit of its ReadLimits and reports a
// malformed file as kMalformed with a reason; none of them may crash on hostile input.
// Readers are pure functions of their input and may run on several threads at once.
//
// They are built into the module libzrreaders.so (reader_module.h); inside libzrengine,
// ReadDocument and ToUtf8 load that module on first use and call it, IsUtf8, DefaultLimits and
// ExtensionOf are its own copies, and the rest is not there.
#ifndef ZR_ENGINE_READERS_H_
#define ZR_ENGINE_READERS_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zr::engine {

struct Extracted {
  std::string text;  // UTF-8; PDF pages separated by form feeds
  std::string title;
  std::string author;
  std::string date;  // as the format gives it, normalised later
  std::string format;
  std::vector<size_t> page_starts;  // PDF: byte offset of each page in text
};

enum class ReadStatus { kOk, kUnsupported, kMalformed, kTooLarge, kTimeout, kIoError };

struct ReadLimits {
  std::chrono::steady_clock::time_point deadline;
  size_t max_text = 64u << 20;
  size_t max_file = 512u << 20;
  // Elements of one XML part of an office document: more are refused as too large.
  size_t max_elements = 32u << 20;
};

ReadLimits DefaultLimits();  // 30 seconds from now, 64 MiB of text

// The lower-case extension of the file name in path, without the dot; "" when it has none.
std::string ExtensionOf(std::string_view path);

// The folder libzrengine was loaded from (the reader module and zrtext sit beside it), without a
// trailing "/"; "" when it cannot be told. Filter plug-ins named without a folder are looked for
// there too.
std::string EngineFolder();

// Reads the file at path. ext is the lower-case extension without dot (may be empty).
[[nodiscard]] ReadStatus ReadDocument(const std::string& path, std::string_view ext,
                                      const ReadLimits& limits, Extracted* out, std::string* why);

// Reads a document held in memory (gateway streams, mail parts).
[[nodiscard]] ReadStatus ReadBuffer(std::string_view data, std::string_view ext,
                                    const ReadLimits& limits, Extracted* out, std::string* why);

// ---- shared by the readers ----

// Initialises libxml2 once per process, before any thread parses (libxml2 requires it).
void EnsureXmlInit();

// Converts bytes in charset (any iconv name) to UTF-8; invalid sequences become U+FFFD-free
// skips. An empty or unknown charset is detected with uchardet (UTF-8, then windows-1252).
std::string ToUtf8(std::string_view data, std::string charset);
std::string DetectCharset(std::string_view data);
// True when data is valid UTF-8.
bool IsUtf8(std::string_view data);
// Collapses runs of white space to one blank, keeping line ends; trims.
std::string Collapse(std::string_view s);

ReadStatus ReadPlainText(std::string_view data, const ReadLimits& limits, Extracted* out,
                         std::string* why);
ReadStatus ReadHtml(std::string_view data, const ReadLimits& limits, Extracted* out,
                    std::string* why);
ReadStatus ReadPdf(std::string_view data, const ReadLimits& limits, Extracted* out,
                   std::string* why);
ReadStatus ReadZipOffice(std::string_view data, std::string_view ext, const ReadLimits& limits,
                         Extracted* out, std::string* why);
ReadStatus ReadRtf(std::string_view data, const ReadLimits& limits, Extracted* out,
                   std::string* why);
ReadStatus ReadMail(std::string_view data, const ReadLimits& limits, Extracted* out,
                    std::string* why);
// Legacy binary office files (OLE compound files, libgsf): the streams inside pick the reader.
// PowerPoint and Word 97 (and later) are read from data; Excel and older Word need the file at
// path (empty for a document held in memory: kUnsupported). A compound file of another program
// is kUnsupported.
ReadStatus ReadOleOffice(std::string_view data, const std::string& path, const ReadLimits& limits,
                         Extracted* out, std::string* why);
// The text of the records of a "PowerPoint Document" stream, collapsed.
ReadStatus PowerPointText(std::string_view stream, const ReadLimits& limits, std::string* out,
                          std::string* why);
// Word ("doc") or Excel ("xls") files through antiword or xls2csv run as a child process.
ReadStatus ReadLegacyOffice(const std::string& path, std::string_view kind,
                            const ReadLimits& limits, Extracted* out, std::string* why);

// Runs argv[0] (searched in PATH) with argv, no shell, stdin from /dev/null, stderr discarded;
// collects stdout up to max_out bytes. Kills the child at the deadline.
ReadStatus RunConverter(const std::vector<std::string>& argv, const ReadLimits& limits,
                        std::string* out, std::string* why);

}  // namespace zr::engine

#endif  // ZR_ENGINE_READERS_H_
