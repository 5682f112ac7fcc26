// SPDX-License-Identifier: GPL-3.0-or-later
// The directory listing of #PREPDIR(table, pattern, kind): the files or folders of a folder whose
// names match a mask, or, for folders with an empty pattern, the "drives": the mount points of
// the real file systems (block devices, network and optical file systems).
//
// Entries whose names start with "." are hidden and left out; read-only entries are kept. Only
// regular files count as files and only folders as folders (links are followed). The listing is
// outside data: its values are published as literal symbols.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "template_internal.h"
#include "zrplatform/mounts.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

using Row = std::vector<std::optional<std::string>>;

// The characters of a text, upper-cased by the case pairs.
std::vector<std::string_view> UpperChars(std::string_view text, std::string* storage) {
  storage->assign(text);
  zr::tmpl::ToUpperInPlace(*storage);
  std::vector<std::string_view> chars;
  for (size_t p = 0; p < storage->size();) {
    size_t n = CharLenAt(*storage, p);
    chars.push_back(std::string_view(*storage).substr(p, n));
    p += n;
  }
  return chars;
}

// Mask matching: "?" one character, "*" a run of characters that may be empty, but a used-up
// name fails against any mask that is left ("a*" does not match "a"); other characters compare
// after upper-casing. Memoised, so any number of "*" stays quadratic.
class MaskMatcher {
 public:
  MaskMatcher(const std::vector<std::string_view>& mask, const std::vector<std::string_view>& name)
      : mask_(mask), name_(name), memo_((mask.size() + 1) * (name.size() + 1), -1) {}
  bool Match(size_t m, size_t n) {
    if (m == mask_.size()) return n == name_.size();
    if (n == name_.size()) return false;
    signed char& slot = memo_[m * (name_.size() + 1) + n];
    if (slot >= 0) return slot != 0;
    bool r;
    if (mask_[m] == "*") {
      r = false;
      for (size_t k = n; k <= name_.size() && !r; ++k) r = Match(m + 1, k);
    } else if (mask_[m] == "?") {
      r = Match(m + 1, n + 1);
    } else {
      r = mask_[m] == name_[n] && Match(m + 1, n + 1);
    }
    slot = r ? 1 : 0;
    return r;
  }

 private:
  const std::vector<std::string_view>& mask_;
  const std::vector<std::string_view>& name_;
  std::vector<signed char> memo_;
};

// The mount points of real file systems, in mount-table order, each once.
std::vector<std::string> Drives() {
  std::vector<std::string> points;
  for (zr::MountInfo& mount : zr::ListMounts()) {
    int kind = zr::ClassifyMount(mount.fs_type, mount.source, 0);
    if (kind == zr::kDriveUnknown || kind == zr::kDriveRamdisk) continue;
    bool seen = false;
    for (const std::string& p : points) seen = seen || p == mount.mount_point;
    if (!seen) points.push_back(std::move(mount.mount_point));
  }
  return points;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string FormatDate(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

// #PREPDIR(table, pattern, kind)
int CmdPrepdir(GlobalData* gd, VarChar& line, size_t offset) {
  ParamTab p;
  if (!GetParamTab(gd, line, &offset, 3, false, &p) || !p[0].present || p[0].value.empty() ||
      !p[1].present) {
    ReportCmdLine(gd, "CmdPrepdir: ERROR Chybný příkaz: ", line);
    return kCmdDone;
  }
  const bool files = p[2].present && !p[2].value.empty() && AsciiUpper(p[2].value[0]) == 'F';
  const std::string prefix = p[0].value + ".";
  RepeatTable* t = TabRepeatGetEmpty(gd, p[0].value);
  t->literal = true;
  t->columns = {prefix + "NAME", prefix + "DATE", prefix + "SIZE"};
  std::string path = p[1].value;
  if (!files && path.empty()) {
    for (std::string& d : Drives()) {
      Row row(4);
      row[1] = std::move(d);
      t->rows.push_back(std::move(row));
    }
  } else {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (path.empty()) path = "~~No Filename~~";
    std::string folder = path, mask = "*.*";
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      folder = path.substr(0, slash);
      mask = path.substr(slash + 1);
      if (folder.empty()) folder = "/";
      if (mask.empty()) mask = "*.*";
    }
    std::unique_ptr<DIR, DirCloser> dir(
        folder.find('\0') == std::string::npos ? opendir(folder.c_str()) : nullptr);
    if (!dir) {
      TabSymbAdd(gd, "Error", "File not found", 0);
    } else {
      const std::string base = folder.back() == '/' ? folder : folder + "/";
      std::string ms;
      const std::vector<std::string_view> mask_chars = UpperChars(mask, &ms);
      while (const struct dirent* e = readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name.empty() || name[0] == '.') continue;  // hidden, "." and ".."
        std::string ns;
        std::vector<std::string_view> name_chars = UpperChars(name, &ns);
        if (!MaskMatcher(mask_chars, name_chars).Match(0, 0)) continue;
        struct stat st;
        if (stat((base + std::string(name)).c_str(), &st) != 0) continue;
        if (files ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) continue;
        Row row(4);
        row[1] = std::string(name);
        row[2] = FormatDate(st.st_mtime);
        row[3] = std::to_string(static_cast<long long>(st.st_size));
        t->rows.push_back(std::move(row));
      }
    }
  }
  t->rowCount = static_cast<int32_t>(t->rows.size());
  t->curIndex = 0;
  TabRepeatSetSymbols(gd, *t, 0);
  return kCmdDone;
}

}  // namespace zr::tmpl
