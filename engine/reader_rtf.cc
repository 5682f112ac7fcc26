// SPDX-License-Identifier: GPL-3.0-or-later
// RTF: a small reader of the text, the \info title and author, \ansicpg code pages and \u
// characters. Groups of tables, pictures and "\*" destinations are skipped.
#include <cstring>
#include <vector>

#include "readers.h"

namespace zr::engine {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1000;
}

enum class Dest { kText, kSkip, kTitle, kAuthor, kInfo };

// The state a brace saves. A nested group starts with a copy of its parent's, so everything inside
// a skipped group is skipped too.
struct Group {
  Dest dest;
  int uc;
};

// Compares whole words, with case, so "headerf" is not caught by "header".
bool IsSkippedDestination(const std::string& word) {
  static const char* kSkip[] = {"fonttbl",
                                "colortbl",
                                "stylesheet",
                                "pict",
                                "listtable",
                                "listoverridetable",
                                "rsidtbl",
                                "generator",
                                "xmlnstbl",
                                "themedata",
                                "colorschememapping",
                                "datastore",
                                "latentstyles",
                                "object",
                                "objdata",
                                "bin",
                                "filetbl",
                                "revtbl",
                                "pgdsctbl",
                                "fldinst",
                                "header",
                                "footer",
                                "headerl",
                                "headerr",
                                "footerl",
                                "footerr",
                                "private",
                                "mmathPr"};
  for (const char* s : kSkip) {
    if (word == s) return true;
  }
  return false;
}

// Reads one document per object: the buffers and the code page are not reset between runs.
class RtfReader {
 public:
  RtfReader(std::string_view data, const ReadLimits& limits) : data_(data), limits_(limits) {}

  ReadStatus Run(Extracted* out, std::string* why) {
    std::vector<Group> stack;
    Group cur{Dest::kText, 1};
    int skip_chars = 0;  // characters still to skip after a \u
    size_t i = 0;
    size_t steps = 0;
    bool started = false;
    while (i < data_.size()) {
      // A step is one token or character; the clock is read once in 65536 steps to keep its cost
      // out of the loop.
      if ((++steps & 0xFFFF) == 0 && std::chrono::steady_clock::now() > limits_.deadline) {
        *why = "reading took longer than the time limit";
        return ReadStatus::kTimeout;
      }
      char c = data_[i];
      if (c == '{') {
        if (stack.size() > 1000) {
          *why = "RTF nested too deeply";
          return ReadStatus::kMalformed;
        }
        stack.push_back(cur);
        started = true;
        ++i;
        continue;
      }
      if (c == '}') {
        if (stack.empty()) {
          *why = "RTF with unbalanced groups";
          return ReadStatus::kMalformed;
        }
        // The bytes of the closing group are converted before its state is gone.
        Flush(cur.dest);
        cur = stack.back();
        stack.pop_back();
        ++i;
        // Bytes after the document group are not read, so trailing padding does no harm.
        if (stack.empty()) break;  // the end of the document group
        continue;
      }
      if (c == '\\') {
        ++i;
        if (i >= data_.size()) break;
        char n = data_[i];
        if (n == '\'' && i + 2 < data_.size()) {
          int v = HexValue(data_[i + 1]) * 16 + HexValue(data_[i + 2]);
          i += 3;
          // One bad digit in either place makes the sum negative, as 15 * 16 - 1000 = -760, and
          // the escape is dropped.
          if (v < 0) continue;
          if (skip_chars > 0) {
            --skip_chars;
          } else {
            Byte(cur.dest, static_cast<char>(v));
          }
          continue;
        }
        if (!std::isalpha(static_cast<unsigned char>(n))) {
          // Control symbols: escaped characters, "\*" marks an optional destination.
          ++i;
          if (n == '*') {
            // Holds to the end of the group: Control ignores words under kSkip, so the
            // destination's own name cannot switch it back.
            cur.dest = Dest::kSkip;
          } else if (n == '~') {
            Byte(cur.dest, ' ');
          } else if (n == '\\' || n == '{' || n == '}') {
            Byte(cur.dest, n);
          } else if (n == '\n' || n == '\r') {
            // A backslash before a line end means the same as \par.
            Byte(cur.dest, '\n');
          }
          continue;
        }
        std::string word;
        while (i < data_.size() && std::isalpha(static_cast<unsigned char>(data_[i])) &&
               word.size() < 32) {
          word += data_[i++];
        }
        bool has_param = false;
        long param = 0;
        bool negative = false;
        if (i < data_.size() && data_[i] == '-') {
          negative = true;
          ++i;
        }
        int digits = 0;
        while (i < data_.size() && std::isdigit(static_cast<unsigned char>(data_[i]))) {
          // Further digits are consumed but not counted: ten digits always fit a 64-bit long.
          if (digits++ < 10) param = param * 10 + (data_[i] - '0');
          has_param = true;
          ++i;
        }
        if (negative) param = -param;
        // One space after a control word belongs to the word; a second one is text.
        if (i < data_.size() && data_[i] == ' ') ++i;
        // Raw bytes follow and may contain braces or backslashes, so they are jumped over
        // unparsed. The jump is cut at the end of the data, where the open group then makes the
        // document truncated.
        if (word == "bin" && has_param && param > 0) {
          i += std::min<size_t>(static_cast<size_t>(param), data_.size() - i);
          continue;
        }
        Control(word, has_param, param, &cur, &skip_chars);
        continue;
      }
      ++i;
      // Bare line ends only lay out the source; they are neither text nor fallback characters.
      if (c == '\r' || c == '\n') continue;
      if (skip_chars > 0) {
        --skip_chars;
        continue;
      }
      Byte(cur.dest, c);
      if (text_.size() + pending_.size() > limits_.max_text) {
        *why = "text exceeds the limit";
        return ReadStatus::kTooLarge;
      }
    }
    if (!started || !stack.empty()) {
      *why = "truncated RTF";
      return ReadStatus::kMalformed;
    }
    // Empties whatever is pending; the argument has no effect on where it goes.
    Flush(Dest::kText);
    out->format = "rtf";
    out->text = Collapse(text_);
    out->title = Collapse(title_);
    out->author = Collapse(author_);
    return ReadStatus::kOk;
  }

 private:
  // Changes to cur last until the group closes, while the code page holds for the whole document.
  void Control(const std::string& word, bool has_param, long param, Group* cur, int* skip_chars) {
    if (cur->dest == Dest::kSkip) return;
    if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
      Byte(cur->dest, '\n');
    } else if (word == "tab" || word == "cell") {
      Byte(cur->dest, ' ');
    } else if (word == "ansicpg" && has_param) {
      codepage_ = "CP" + std::to_string(param);
    } else if (word == "uc" && has_param) {
      // Limits the fallback count to 0-8, so a wild value cannot swallow the text that follows.
      cur->uc = static_cast<int>(std::max(0L, std::min(param, 8L)));
    } else if (word == "u" && has_param) {
      // The parameter is a signed 16-bit number: -3913 stands for 61623, which is U+F0B7.
      long cp = param < 0 ? param + 65536 : param;
      Unicode(cur->dest, static_cast<unsigned long>(cp));
      *skip_chars = cur->uc;
    } else if (word == "info") {
      // Text directly under kInfo has no target and is dropped; \title and \author are honoured
      // only from this state.
      cur->dest = Dest::kInfo;
    } else if (word == "title" && cur->dest == Dest::kInfo) {
      cur->dest = Dest::kTitle;
    } else if (word == "author" && cur->dest == Dest::kInfo) {
      cur->dest = Dest::kAuthor;
    } else if (IsSkippedDestination(word)) {
      cur->dest = Dest::kSkip;
    } else if (cur->dest == Dest::kInfo) {
      // Other \info members (dates, company, ...) are not wanted.
      if (word != "info") cur->dest = Dest::kSkip;
    }
  }

  // Null means the destination's text is discarded; callers must test for it.
  std::string* Target(Dest d) {
    switch (d) {
      case Dest::kText:
        return &text_;
      case Dest::kTitle:
        return &title_;
      case Dest::kAuthor:
        return &author_;
      default:
        return nullptr;
    }
  }

  // Bytes are gathered, not converted singly, because a character may span several: \'82\'a0 is
  // one character in CP932. A change of destination flushes first, so pending_ holds bytes of one
  // destination.
  void Byte(Dest d, char c) {
    if (Target(d) == nullptr) return;
    if (d != pending_dest_) Flush(pending_dest_);
    pending_dest_ = d;
    pending_ += c;
  }

  // Appends to the destination the bytes were gathered for, whatever d says.
  void Flush(Dest d) {
    (void)d;
    if (pending_.empty()) return;
    std::string* t = Target(pending_dest_);
    if (t != nullptr) *t += ToUtf8(pending_, codepage_);
    pending_.clear();
  }

  void Unicode(Dest d, unsigned long cp) {
    std::string* t = Target(d);
    if (t == nullptr) return;
    // Earlier bytes must land before this character, or the order of the text would change.
    Flush(pending_dest_);
    if (cp >= 0xD800 && cp <= 0xDFFF) return;
    char buf[4];
    if (cp < 0x80) {
      *t += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9.
      buf[0] = static_cast<char>(0xC0 | (cp >> 6));
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
      t->append(buf, 2);
    } else {
      // U+20AC becomes E2 82 AC.
      buf[0] = static_cast<char>(0xE0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      t->append(buf, 3);
    }
  }

  std::string_view data_;
  // A reference, like the view above it: the caller's limits and data must outlive the reader.
  const ReadLimits& limits_;
  // Used until an \ansicpg names another page.
  std::string codepage_ = "CP1252";
  std::string text_, title_, author_, pending_;
  Dest pending_dest_ = Dest::kText;
};

}  // namespace

// On failure out is left untouched; only why is set.
ReadStatus ReadRtf(std::string_view data, const ReadLimits& limits, Extracted* out,
                   std::string* why) {
  return RtfReader(data, limits).Run(out, why);
}

}  // namespace zr::engine
