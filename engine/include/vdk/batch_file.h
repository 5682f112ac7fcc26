// SPDX-License-Identifier: GPL-3.0-or-later
// batch_file.h -- the batch files of VdkSubmit_InsertFile and VdkSubmit_DeleteFile, read by the
// engine and written by its callers (C++, header-only: no symbol of libzrengine).
//
// A batch file is text of blocks: "Name: value" lines, one field a line (the value is everything
// after the first ": "), each block ended by a line "<<EOD>>". An insert block must hold
// VdkVgwKey; for file collections it is the file's path. A delete block needs only VdkVgwKey. A
// last block without "<<EOD>>" is incomplete and ignored.
#ifndef VDK_BATCH_FILE_H_
#define VDK_BATCH_FILE_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zr {

inline constexpr char kBatchEnd[] = "<<EOD>>";

// One block of a batch: its fields in order, and the value of its VdkVgwKey.
struct BatchBlock {
  std::string key;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Reads batch text into blocks. Returns the number of incomplete blocks dropped (0 or 1).
inline int ParseBatch(const std::string& text, std::vector<BatchBlock>* blocks) {
  std::istringstream in(text);
  std::string line;
  BatchBlock cur;
  bool open = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == kBatchEnd) {
      if (open) blocks->push_back(std::move(cur));
      cur = BatchBlock{};
      open = false;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "VdkVgwKey") cur.key = value;
    cur.fields.emplace_back(std::move(name), std::move(value));
    open = true;
  }
  return open ? 1 : 0;
}

// Collects the blocks of one batch in memory and writes them to a file.
class BatchWriter {
 public:
  // Adds one block from a list that alternates field name and value and ends with a null
  // pointer (the directory feeder's form). A line break in a name or value (a file name may
  // hold one) would add lines to the batch, and such a line could name another file as the
  // document; a name with ':' would split elsewhere when read. Such a block is refused: false,
  // and nothing is added.
  bool Add(const char* const* fields) {
    const size_t mark = text_.size();
    for (const char* const* p = fields; p[0] != nullptr && p[1] != nullptr; p += 2) {
      if (!Field(p[0], p[1])) {
        text_.resize(mark);
        return false;
      }
    }
    return End();
  }
  bool Add(const std::vector<std::pair<std::string, std::string>>& fields) {
    const size_t mark = text_.size();
    for (const auto& [name, value] : fields) {
      if (!Field(name, value)) {
        text_.resize(mark);
        return false;
      }
    }
    return End();
  }
  // Adds the delete block of a document key.
  bool AddKey(std::string_view key) { return Add({{"VdkVgwKey", std::string(key)}}); }

  size_t blocks() const { return blocks_; }
  const std::string& text() const { return text_; }
  void Clear() {
    text_.clear();
    blocks_ = 0;
  }

  // Writes the blocks to an open file. Returns 0 or the errno value of the write that failed.
  int Write(int fd) const {
    for (size_t at = 0; at < text_.size();) {
      ssize_t n = ::write(fd, text_.data() + at, text_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      at += static_cast<size_t>(n);
    }
    return 0;
  }
  // Writes the blocks to a new file (0600; a file there is replaced). Returns 0 or an errno
  // value.
  int WriteFile(const std::string& path) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    int err = Write(fd);
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
  }

 private:
  static bool Clean(std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos;
  }
  bool Field(std::string_view name, std::string_view value) {
    if (name.empty() || !Clean(name) || name.find(':') != std::string_view::npos || !Clean(value)) {
      return false;
    }
    text_.append(name).append(": ").append(value).append("\n");
    return true;
  }
  bool End() {
    text_.append(kBatchEnd).append("\n");
    ++blocks_;
    return true;
  }

  std::string text_;
  size_t blocks_ = 0;
};

}  // namespace zr

#endif  // VDK_BATCH_FILE_H_
