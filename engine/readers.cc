// SPDX-License-Identifier: GPL-3.0-or-later
#include "readers.h"

#include <fcntl.h>
#include <iconv.h>
#include <libxml/parser.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <uchardet/uchardet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

// Turns a file or a buffer into extracted text by choosing the reader that fits its content.
// ReadDocument opens the file, checks its kind and size and loads it whole; OLE files go on
// together with their path, the rest to ReadBuffer, which tests signatures first and then looks
// for HTML, mail or plain text. ToUtf8 and Collapse are the shared steps that bring text into one
// encoding and tidy its white space. ReadLegacyOffice instead has an external program do the
// reading, with RunConverter collecting its output under the time and size limits.
extern char** environ;

namespace zr::engine {

// libxml2 must be initialised before several threads use it; call_once makes concurrent callers
// wait for the first to finish.
void EnsureXmlInit() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Valid UTF-8 wins outright; otherwise uchardet guesses, and windows-1252 stands in when it has no
// usable answer.
std::string DetectCharset(std::string_view data) {
  if (IsUtf8(data)) return "UTF-8";
  std::string charset;
  uchardet_t ud = uchardet_new();
  if (ud != nullptr) {
    // The guess rests on the first 256 KiB at most, which bounds its cost; the scan for 0x80-0x9F
    // below may cover all the data.
    size_t n = std::min<size_t>(data.size(), 256 * 1024);
    if (uchardet_handle_data(ud, data.data(), n) == 0) {
      uchardet_data_end(ud);
      const char* cs = uchardet_get_charset(ud);
      // Copied here because the name belongs to the detector, deleted just below.
      if (cs != nullptr) charset = cs;
    }
    uchardet_delete(ud);
  }
  // The data has already failed the UTF-8 test, so neither ASCII nor UTF-8 can be right for all of
  // it. ASCII can still come back when the first high byte lies beyond the sample.
  if (charset.empty() || charset == "ASCII" || charset == "UTF-8") charset = "WINDOWS-1252";
  // Bytes 0x80-0x9F are control codes in the ISO sets but letters in their Windows supersets
  // (š, ž, ť in windows-1250); text that holds them is written in the Windows code page.
  bool c1 = std::any_of(data.begin(), data.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0x80 && c <= 0x9F;
  });
  if (c1 && charset == "ISO-8859-2") charset = "WINDOWS-1250";
  if (c1 && charset == "ISO-8859-1") charset = "WINDOWS-1252";
  return charset;
}

// A byte order mark overrides the charset given, an empty charset asks for detection, and a name
// iconv does not know falls back to detection. The result is empty if that fails as well.
std::string ToUtf8(std::string_view data, std::string charset) {
  if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") {
    data.remove_prefix(3);
    charset = "UTF-8";
  } else if (data.size() >= 2 &&
             (data.substr(0, 2) == "\xFF\xFE" || data.substr(0, 2) == "\xFE\xFF")) {
    charset = data[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE";
    data.remove_prefix(2);
  }
  for (char& c : charset) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (charset.empty()) charset = DetectCharset(data);
  // Valid UTF-8 is copied as it is. Text that only claims to be UTF-8 goes through iconv, which
  // drops the bad bytes.
  if ((charset == "UTF-8" || charset == "UTF8" || charset == "US-ASCII" || charset == "ASCII") &&
      IsUtf8(data)) {
    return std::string(data);
  }
  iconv_t cd = iconv_open("UTF-8//IGNORE", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    charset = DetectCharset(data);
    cd = iconv_open("UTF-8//IGNORE", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  }
  std::string out;
  // A first estimate, 216 bytes for 100 of input; the loop doubles it when iconv runs out of room.
  out.resize(data.size() * 2 + 16);
  char* in_ptr = const_cast<char*>(data.data());
  size_t in_left = data.size();
  size_t done = 0;
  while (in_left > 0) {
    // Computed anew on each turn, since a resize may have moved the buffer.
    char* out_ptr = out.data() + done;
    size_t out_left = out.size() - done;
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // Taken before the result is looked at: iconv also writes output and advances the input on
    // calls that end in an error.
    done = out.size() - out_left;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ && in_left > 0) {
      // Skip one undecodable byte and go on. (With //IGNORE, glibc reports EILSEQ at the end
      // after skipping on its own: then nothing is left.)
      ++in_ptr;
      --in_left;
    } else {
      // Among others, input that stops in the middle of a character ends here; what was converted
      // so far is kept.
      break;
    }
  }
  iconv_close(cd);
  out.resize(done);
  return out;
}

// Shrinks each run of white space to one character, a newline if the run held one and a space
// otherwise, and drops it at the start, at the end and around form feeds. "a \n\n b\t c" becomes
// "a\nb c". The white space is only noted when seen and written when the next visible character
// arrives.
std::string Collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false, newline = false;
  for (char c : s) {
    if (c == '\n' || c == '\f') {
      newline = true;
      space = false;
      // Form feeds are all kept, since they separate pages; white space noted before one is
      // forgotten, so "a\n\f b" gives "a\fb".
      if (c == '\f') {
        out += '\f';
        newline = false;
      }
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v') {
      space = true;
    } else {
      if (!out.empty() && out.back() != '\f') {
        if (newline) {
          out += '\n';
        } else if (space) {
          out += ' ';
        }
      }
      newline = space = false;
      out += c;
    }
  }
  return out;
}

// The limit applies to the converted text, which can be longer than the input. Line breaks and
// spacing stay as they are, without Collapse.
ReadStatus ReadPlainText(std::string_view data, const ReadLimits& limits, Extracted* out,
                         std::string* why) {
  out->format = "text";
  out->text = ToUtf8(data, "");
  if (out->text.size() > limits.max_text) {
    *why = "text exceeds the limit";
    return ReadStatus::kTooLarge;
  }
  return ReadStatus::kOk;
}

// Runs argv[0], found through PATH, and appends its standard output to out. argv must not be
// empty. The child is always waited for once it has started, and out may hold partial output on
// failure.
ReadStatus RunConverter(const std::vector<std::string>& argv, const ReadLimits& limits,
                        std::string* out, std::string* why) {
  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made as its standard
  // output stays open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    *why = "cannot create a pipe";
    return ReadStatus::kIoError;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty standard input the converter cannot wait for someone to type.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts its own process group so that a kill reaches anything it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  // The pointers refer to argv's own strings, and the list must end in a null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The error comes back as the return value, not in errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, read would never report the end of the output.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    *why = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return ReadStatus::kUnsupported;
  }
  ReadStatus status = ReadStatus::kOk;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    limits.deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      status = ReadStatus::kTimeout;
      *why = argv[0] + " took longer than the time limit";
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    // Waits a second at most, so the remaining time also fits an int; a silent converter just
    // leads back to the deadline check.
    int pr = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limits.max_text) {
      status = ReadStatus::kTooLarge;
      *why = "text exceeds the limit";
      break;
    }
  }
  close(pipefd[0]);
  // The negative number addresses the whole process group. The child has not been waited for yet,
  // so its number cannot have passed to another process.
  if (status != ReadStatus::kOk) kill(-pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The exit code counts only if reading went well; a child killed above keeps its timeout or size
  // reason.
  if (status == ReadStatus::kOk && (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)) {
    *why = argv[0] + " could not read the file";
    status = ReadStatus::kMalformed;
  }
  return status;
}

// Any kind other than "doc" is read as a spreadsheet. The path must stay the last argument,
// because the rewrite below replaces argv.back().
ReadStatus ReadLegacyOffice(const std::string& path, std::string_view kind,
                            const ReadLimits& limits, Extracted* out, std::string* why) {
  std::vector<std::string> argv;
  if (kind == "doc") {
    argv = {"antiword", "-m", "UTF-8.txt", "-w", "0", path};
  } else {
    argv = {"xls2csv", "-d", "utf-8", "-q", "0", path};
  }
  // A file name starting with "-" would read as an option; the converters take "./" paths.
  if (!path.empty() && path[0] == '-') argv.back() = "./" + path;
  std::string raw;
  ReadStatus st = RunConverter(argv, limits, &raw, why);
  if (st != ReadStatus::kOk) return st;
  out->format = std::string(kind);
  // Valid output passes unchanged; stray bytes that are not UTF-8 are dropped.
  out->text = Collapse(ToUtf8(raw, "UTF-8"));
  return ReadStatus::kOk;
}

namespace {

// substr stops at the end of s, so a shorter s simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool LooksLikeMail(std::string_view data) {
  std::string_view head = data.substr(0, 4096);
  // Steps over an mbox separator line. Without a newline, find returns npos and npos + 1 is 0, so
  // nothing is removed.
  if (StartsWith(head, "From ")) head.remove_prefix(head.find('\n') + 1);
  // A header block: the first line is "Name: value" and From: or Subject: occurs before the
  // first blank line.
  size_t colon = head.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 76) return false;
  // Prose fails here: in "Note to self: buy milk" the space comes before the colon.
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  }
  size_t end = head.find("\n\n");
  std::string block(head.substr(0, end));
  for (char& c : block) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading newline ties the name to the start of a line, so "x-from:" does not match; the
  // first line has none before it and is tested apart.
  return block.find("\nfrom:") != std::string::npos || StartsWith(block, "from:") ||
         block.find("\nsubject:") != std::string::npos || StartsWith(block, "subject:");
}

// Compares in lower case, as tags may be written either way.
bool LooksLikeHtml(std::string_view data) {
  std::string head(data.substr(0, 1024));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("<!doctype html") != std::string::npos ||
         head.find("<html") != std::string::npos;
}

bool LooksBinary(std::string_view data) {
  std::string_view head = data.substr(0, 8192);
  // UTF-16 text is full of zero bytes, which would count as binary below; its byte order mark
  // exempts it.
  if (StartsWith(head, "\xFF\xFE") || StartsWith(head, "\xFE\xFF")) return false;
  size_t control = 0;
  for (char ch : head) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0) return true;
    if (c < 32 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v' && c != 27) {
      ++control;
    }
  }
  // More than one control byte in twenty means binary: in 8192 bytes 409 still pass (8180) and 410
  // do not (8200). Empty data gives 0 > 0 and counts as text.
  return control * 20 > head.size();
}

// An exact match, so ext has to be lower case and without its dot.
bool IsOneOf(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

}  // namespace

// The order matters: the signatures come before LooksBinary, which would refuse many of these
// formats for their zero bytes. A signature also outweighs the extension, so a PDF named .html is
// read as PDF.
ReadStatus ReadBuffer(std::string_view data, std::string_view ext, const ReadLimits& limits,
                      Extracted* out, std::string* why) {
  // The marker may stand anywhere in the first 1024 bytes, as some PDFs carry other bytes in front
  // of it.
  if (data.substr(0, 1024).find("%PDF-") != std::string_view::npos) {
    return ReadPdf(data, limits, out, why);
  }
  if (StartsWith(data, "PK\x03\x04")) return ReadZipOffice(data, ext, limits, out, why);
  if (StartsWith(data, "{\\rtf")) return ReadRtf(data, limits, out, why);
  if (StartsWith(data, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
    return ReadOleOffice(data, "", limits, out, why);
  }
  if (LooksBinary(data)) {
    *why = "not a document format the engine reads";
    return ReadStatus::kUnsupported;
  }
  if (IsOneOf(ext, {"html", "htm", "xhtml", "shtml", "xht"}) || LooksLikeHtml(data)) {
    return ReadHtml(data, limits, out, why);
  }
  if (ext == "eml" || LooksLikeMail(data)) return ReadMail(data, limits, out, why);
  return ReadPlainText(data, limits, out, why);
}

ReadStatus ReadDocument(const std::string& path, std::string_view ext, const ReadLimits& limits,
                        Extracted* out, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open: ") + std::strerror(errno);
    return ReadStatus::kIoError;
  }
  struct stat st;
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read. A directory can be opened for reading and is turned away here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "not a regular file";
    return ReadStatus::kIoError;
  }
  // Checked before the buffer is allocated at the file's full size.
  if (static_cast<uint64_t>(st.st_size) > limits.max_file) {
    close(fd);
    *why = "file exceeds the size limit";
    return ReadStatus::kTooLarge;
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // One read may return less than asked for, so it repeats until the buffer is full.
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A file that shrank in the meantime yields fewer bytes; the zero filling left over is cut off.
  data.resize(got);
  // Caught before ReadBuffer, which has no path to pass on.
  if (StartsWith(data, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
    return ReadOleOffice(data, path, limits, out, why);
  }
  return ReadBuffer(data, ext, limits, out, why);
}

}  // namespace zr::engine
