// SPDX-License-Identifier: GPL-3.0-or-later
// The template context (GlobalData: made, copied for a page, freed), reports, symbol reads, and
// the template cache: template files read from the template box, never from outside it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "template_internal.h"
#include "zrplatform/fileio.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

GlobalData::GlobalData() = default;

GlobalData::~GlobalData() { GlobalDataFree(this); }

std::unique_ptr<GlobalData> GlobalDataInit(const GlobalData* source) {
  auto gd = std::make_unique<GlobalData>();
  if (source != nullptr) {
    gd->templateBox = source->templateBox;
    gd->maxLoop = source->maxLoop;
    gd->maxSubst = source->maxSubst;
    gd->noRescan = source->noRescan;
    gd->trace = source->trace;
    gd->hooks = source->hooks;
    gd->functions = source->functions;
    gd->symbTable.CopySetSymbols(source->symbTable);
  }
  zr::tmpl::InitSortOrder();
  return gd;
}

void GlobalDataFree(GlobalData* gd) {
  if (gd->outputFile != nullptr) {
    fclose(gd->outputFile);
    gd->outputFile = nullptr;
  }
  gd->tabRepeat.clear();
  gd->tabTempl.clear();
  gd->templateBox.reset();
  gd->symbTable.Clear();
}

void Report(GlobalData* gd, std::string_view message) {
  if (gd->hooks.ReportHook != nullptr) gd->hooks.ReportHook(gd, message);
}

int TabSymbAdd(GlobalData* gd, std::string_view name, std::optional<std::string_view> value,
               int isConst, bool literal, bool highlighted) {
  TabSymbEntry* e = gd->symbTable.FindOrCreate(name);
  if (e == nullptr) {
    Report(gd, std::string("TabSymbAdd: ERROR Symbol name longer than 127 bytes: ")
                   .append(name.substr(0, kSymbNameMax)));
    return -1;
  }
  if (e->isConst) return 1;
  e->isConst = isConst != 0;
  e->literal = literal;
  e->highlighted = literal && highlighted;
  if (value) {
    e->value.emplace(*value);
  } else {
    e->value.reset();
  }
  return 0;
}

const TabSymbEntry* GetSymbEntry(const GlobalData* gd, std::string_view name) {
  const TabSymbEntry* e = gd->symbTable.Find(name);
  if (e == nullptr || !e->value || e->value->empty()) return nullptr;
  return e;
}

std::string_view GetSymbValue(const GlobalData* gd, std::string_view name, std::string_view def) {
  const TabSymbEntry* e = GetSymbEntry(gd, name);
  return e != nullptr ? std::string_view(*e->value) : def;
}

int32_t ReadDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) v = int64_t{INT32_MAX} + 1;
  }
  if (neg) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

namespace {
thread_local uint32_t t_rand_state = 1;
}  // namespace

void TemplateSrand(uint32_t seed) { t_rand_state = seed; }

int TemplateRand() {
  t_rand_state = t_rand_state * 214013u + 2531011u;
  return static_cast<int>((t_rand_state >> 16) & 0x7FFF);
}

// ---- Template cache -----------------------------------------------------------------------

std::string TemplateBoxOf(const GlobalData* gd) {
  // The symbol "$TemplateBox" can redirect template loading, so only template code may set it:
  // a literal (outside) value is ignored.
  const TabSymbEntry* e = GetSymbEntry(gd, "$TemplateBox");
  if (e != nullptr && !e->literal) return *e->value;
  return gd->templateBox.value_or(std::string());
}

namespace {

// Keeps |fd| when it is a regular file; closes it and gives -1 otherwise.
int RegularFileOrClose(int fd) {
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

// O_NONBLOCK: opening a FIFO or a device never waits for a writer.
constexpr int kTemplateOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Opens |rel| below the folder |box| in one step: the kernel refuses every path, ".." or link,
// that would leave the folder. -2 when that cannot decide (no openat2, or a link that is
// absolute, which may still point into the box), -1 when the file is refused or missing.
int OpenBeneath(const std::string& box, std::string_view rel) {
  int dir = open(box.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = kTemplateOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string rel_path(rel);
  int fd = static_cast<int>(syscall(SYS_openat2, dir, rel_path.c_str(), &how, sizeof how));
  const int err = errno;
  close(dir);
  if (fd < 0) return err == ENOSYS || err == EXDEV || err == ELOOP || err == EAGAIN ? -2 : -1;
  return fd;
}

}  // namespace

int OpenTemplateFile(std::string_view box, std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || box.find('\0') != std::string_view::npos) {
    return -1;
  }
  std::string path(box);
  path.append(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (box.empty()) return RegularFileOrClose(open(path.c_str(), kTemplateOpenFlags | O_NOFOLLOW));
  // The file must lie below the box (as the box itself resolves: it may be a link, as in a
  // program folder of links). Most names are settled by the kernel in one call; the rest by
  // comparing the real paths.
  std::string_view rel(path);
  rel.remove_prefix(box.size());
  if (path[box.size() - 1] == '/' || (!rel.empty() && rel.front() == '/')) {
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    int fd = OpenBeneath(path.substr(0, box.size()), rel);
    if (fd != -2) return RegularFileOrClose(fd);
  }
  std::unique_ptr<char, decltype(&free)> real_box(realpath(std::string(box).c_str(), nullptr),
                                                  &free);
  std::unique_ptr<char, decltype(&free)> real_file(realpath(path.c_str(), nullptr), &free);
  if (!real_box || !real_file) return -1;
  std::string root(real_box.get());
  if (root.back() != '/') root.push_back('/');
  path = real_file.get();
  if (path.compare(0, root.size(), root) != 0) return -1;
  return RegularFileOrClose(open(path.c_str(), kTemplateOpenFlags | O_NOFOLLOW));
}

namespace {

// Reads the rest of an open file and closes it; false when a read failed.
bool ReadAndClose(int fd, std::string* out) {
  out->clear();
  struct stat st;
  if (fstat(fd, &st) == 0) out->reserve(static_cast<size_t>(st.st_size) + 2);
  const bool ok = zr::ReadToEnd(fd, out) == 0;
  close(fd);
  return ok;
}

}  // namespace

const TemplateEntry* TabTemplAdd(GlobalData* gd, std::string_view name) {
  for (const auto& t : gd->tabTempl) {
    if (zr::EqualsAsciiNoCase(t->name, name)) return t.get();
  }
  if (name.find("..") != std::string_view::npos) {
    Report(gd, "ERROR TabTemplAdd: Relative path is not accepted");
    return nullptr;
  }
  if (gd->tabTempl.size() >= kTemplateCacheMax) {
    Report(gd, "ERROR TabTemplAdd: Template cache is full (999 templates)");
    return nullptr;
  }
  errno = 0;
  int fd = OpenTemplateFile(TemplateBoxOf(gd), name);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) gd->shortOfResources = true;
    return nullptr;
  }
  std::string raw;
  if (!ReadAndClose(fd, &raw)) return nullptr;

  auto entry = std::make_unique<TemplateEntry>();
  entry->name.assign(name);
  std::string& buf = entry->buffer;
  buf.reserve(raw.size());
  // Text mode: CR LF arrives as LF. A backslash before a line feed continues the line.
  for (size_t i = 0; i < raw.size(); ++i) {
    // Plain text up to the next CR or backslash goes over in one piece.
    size_t special = i;
    while (special < raw.size() && raw[special] != '\r' && raw[special] != '\\') ++special;
    buf.append(raw, i, special - i);
    i = special;
    if (i == raw.size()) break;
    char c = raw[i];
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    if (c == '\\') {
      size_t j = i + 1;
      if (j < raw.size() && raw[j] == '\r' && j + 1 < raw.size() && raw[j + 1] == '\n') ++j;
      if (j < raw.size() && raw[j] == '\n') {
        buf.append("  ");
        i = j;
        continue;
      }
    }
    buf.push_back(c);
  }
  size_t start = 0;
  for (;;) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) {
      entry->lines.emplace_back(buf.data() + start, buf.size() - start);
      break;
    }
    entry->lines.emplace_back(buf.data() + start, nl - start);
    start = nl + 1;
  }
  gd->tabTempl.push_back(std::move(entry));
  return gd->tabTempl.back().get();
}

}  // namespace zr::tmpl
