// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's function table ("#NAME(...)" calls, looked up ignoring letter case, in order) and
// the functions themselves. Every function returns a text; parameters that are missing or
// unusable give the function's fallback. Byte counts are bytes, but a cut never splits a UTF-8
// character.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "template_internal.h"
#include "zrplatform/mounts.h"
#include "zrplatform/profile.h"
#include "zrtemplate/codepages.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

constexpr size_t kCfgValueMax = 9999;
constexpr size_t kPathMax = 4095;
constexpr size_t kServerVariableMax = 4095;

bool Has(const ParamTab& p, size_t i) { return i < p.size() && p[i].present; }

// The parameter's value, or "" when it is absent.
std::string_view Val(const ParamTab& p, size_t i) {
  return Has(p, i) ? std::string_view(p[i].value) : std::string_view();
}

bool AnyLiteral(const ParamTab& p) {
  for (const Param& x : p) {
    if (x.present && x.literal) return true;
  }
  return false;
}

// Stores the result into NAME when the first parameter was written "$NAME" (write-back).
void WriteBack(GlobalData* gd, const ParamTab& p, const std::string& result) {
  if (p.empty() || !IsSymbolReference(p[0])) return;
  TabSymbAdd(gd, std::string_view(p[0].written).substr(1), result, 0, AnyLiteral(p));
}

// Clamps n to 0 ... size.
size_t ClampCount(int32_t n, size_t size) {
  if (n <= 0) return 0;
  return std::min(static_cast<size_t>(n), size);
}

// ----- Texts ---------------------------------------------------------------------------------

int FceLtrim(GlobalData*, const ParamTab& p, bool, std::string* r) {
  std::string_view s = Val(p, 0);
  size_t i = 0;
  while (i < s.size() && IsCSpace(s[i])) ++i;
  r->assign(s.substr(i));
  return 1;
}

// The text without its trailing bytes 1 to 32; line feeds and carriage returns left inside
// become blanks.
std::string RtrimText(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] >= 1 && s[n - 1] <= 32) --n;
  std::string r(s.substr(0, n));
  for (char& c : r) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return r;
}

int FceRtrim(GlobalData*, const ParamTab& p, bool, std::string* r) {
  *r = RtrimText(Val(p, 0));
  return 1;
}

int FceMid(GlobalData*, const ParamTab& p, bool, std::string* r) {
  r->clear();
  if (!Has(p, 0) || !Has(p, 1) || !Has(p, 2) || p[0].value.empty()) return 1;
  std::string_view s = p[0].value;
  int32_t length = ReadDecimal(p[2].value);
  if (length <= 0) return 1;
  size_t start = ClampCount(ReadDecimal(p[1].value), s.size());
  size_t end = start + std::min(static_cast<size_t>(length), s.size() - start);
  r->assign(zr::tmpl::Utf8Cut(s, start, end));
  return 1;
}

int FceLeft(GlobalData*, const ParamTab& p, bool, std::string* r) {
  std::string_view s = Val(p, 0);
  size_t n = ClampCount(ReadDecimal(Val(p, 1)), s.size());
  r->assign(zr::tmpl::Utf8Cut(s, 0, n));
  return 1;
}

int FceRight(GlobalData*, const ParamTab& p, bool, std::string* r) {
  std::string_view s = Val(p, 0);
  size_t n = ClampCount(ReadDecimal(Val(p, 1)), s.size());
  r->assign(zr::tmpl::Utf8Cut(s, s.size() - n, s.size()));
  return 1;
}

int FceToLower(GlobalData* gd, const ParamTab& p, bool, std::string* r) {
  r->assign(Val(p, 0));
  zr::tmpl::ToLowerInPlace(*r);
  WriteBack(gd, p, *r);
  return 1;
}

int FceToUpper(GlobalData* gd, const ParamTab& p, bool, std::string* r) {
  r->assign(Val(p, 0));
  zr::tmpl::ToUpperInPlace(*r);
  WriteBack(gd, p, *r);
  return 1;
}

int FceStrlen(GlobalData*, const ParamTab& p, bool, std::string* r) {
  *r = std::to_string(Val(p, 0).size());
  return 1;
}

int FceFindstr(GlobalData*, const ParamTab& p, bool, std::string* r) {
  if (!Has(p, 0) || !Has(p, 1)) {
    *r = "N";
    return 1;
  }
  size_t at = p[0].value.find(p[1].value);
  *r = at == std::string::npos ? std::string("N") : std::to_string(at);
  return 1;
}

int FceTranslate(GlobalData* gd, const ParamTab& p, bool, std::string* r) {
  r->clear();
  if (Has(p, 0) && Has(p, 1) && Has(p, 2)) {
    *r = zr::tmpl::Translate(p[0].value, p[1].value, p[2].value);
  }
  WriteBack(gd, p, *r);
  return 1;
}

// UNIQ(list, separators): the items of list that differ, ignoring letter case, from every item
// before them, joined by the first separator character.
int FceUniq(GlobalData*, const ParamTab& p, bool, std::string* r) {
  r->clear();
  std::string seps = zr::tmpl::TranslateBackslash(Val(p, 1));
  if (seps.empty()) seps = " ";
  SeparatorSet set(seps);
  std::string_view list = Val(p, 0);
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t len = 0;
    size_t at = set.Find(list, pos, &len);
    size_t end = at == std::string_view::npos ? list.size() : at;
    std::string_view item = list.substr(pos, end - pos);
    if (!item.empty()) {
      bool seen = false;
      for (std::string_view k : kept) {
        if (zr::tmpl::EqualIgnoringCase(k, item)) {
          seen = true;
          break;
        }
      }
      if (!seen) kept.push_back(item);
    }
    if (at == std::string_view::npos) break;
    pos = at + len;
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) r->append(set.First());
    r->append(kept[i]);
  }
  return 1;
}

// PARSE(text, separators, var1, var2, ...): splits text into the variables.
int FceParse(GlobalData* gd, const ParamTab& p, bool, std::string* r) {
  r->clear();
  if (!Has(p, 0) || !Has(p, 1) || !Has(p, 2)) return 1;
  SeparatorSet set(zr::tmpl::TranslateBackslash(p[1].value));
  // The variables: a parameter written "$NAME" names NAME itself.
  std::vector<std::string> vars;
  bool name_literal = false;
  for (size_t i = 2; Has(p, i); ++i) {
    vars.push_back(IsSymbolReference(p[i]) ? p[i].written.substr(1) : p[i].value);
    name_literal = name_literal || p[i].literal;
  }
  // Values cut from outside text are outside data; so are values stored under names that came
  // from outside data.
  const bool literal = p[0].literal || name_literal;
  std::string_view rest = p[0].value;
  size_t assigned = 0;
  while (assigned < vars.size() && !rest.empty()) {
    size_t len = 0;
    size_t at = assigned + 1 == vars.size() ? std::string_view::npos : set.Find(rest, 0, &len);
    if (at == std::string_view::npos) break;
    TabSymbAdd(gd, vars[assigned], rest.substr(0, at), 0, literal);
    rest.remove_prefix(at + len);
    ++assigned;
  }
  if (!rest.empty() && assigned < vars.size()) {
    TabSymbAdd(gd, vars[assigned], rest, 0, literal);
    ++assigned;
  }
  for (size_t i = assigned; i < vars.size(); ++i) TabSymbAdd(gd, vars[i], std::nullopt, 0);
  *r = std::to_string(assigned);
  return 1;
}

// ----- Numbers -------------------------------------------------------------------------------

int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

int FceIncr(GlobalData* gd, const ParamTab& p, bool, std::string* r) {
  *r = std::to_string(Has(p, 0) ? Wrap(int64_t{ReadDecimal(p[0].value)} + 1) : 1);
  WriteBack(gd, p, *r);
  return 1;
}

int FceDecr(GlobalData* gd, const ParamTab& p, bool, std::string* r) {
  *r = std::to_string(Has(p, 0) ? Wrap(int64_t{ReadDecimal(p[0].value)} - 1) : -1);
  WriteBack(gd, p, *r);
  return 1;
}

int32_t ComputeOperand(std::string_view s) {
  if (!s.empty() && s[0] == '-') return Wrap(-int64_t{ReadDecimal(s.substr(1))});
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return ReadDecimal(s);
}

void ReportCompute(GlobalData* gd, const ParamTab& p) {
  std::string msg = "FceCompute: ERROR Chybný příkaz: #Compute(";
  for (size_t i = 0; Has(p, i); ++i) {
    if (i > 0) msg.append(", ");
    msg.append(p[i].written);
  }
  msg.append(")");
  Report(gd, msg);
}

// Compute(a, op, b) in 32-bit signed arithmetic that wraps; "/" and "%" by 0 give 0, and the
// most negative integer divided by -1 gives the most negative integer (remainder 0).
int FceCompute(GlobalData* gd, const ParamTab& p, bool, std::string* r) {
  *r = "0";
  if (!Has(p, 0) || !Has(p, 1) || !Has(p, 2)) {
    ReportCompute(gd, p);
    return 1;
  }
  if (p[1].value.empty()) return 1;
  int64_t a = ComputeOperand(p[0].value);
  int64_t b = ComputeOperand(p[2].value);
  int64_t v;
  switch (p[1].value[0]) {
    case '+':
      v = a + b;
      break;
    case '-':
      v = a - b;
      break;
    case '*':
      v = a * b;
      break;
    case '/':
      v = b == 0 ? 0 : a / b;  // 64-bit: INT32_MIN / -1 wraps back to INT32_MIN below
      break;
    case '%':
      v = b == 0 ? 0 : a % b;
      break;
    default:
      ReportCompute(gd, p);
      return 1;
  }
  *r = std::to_string(Wrap(v));
  return 1;
}

// RAND(n): 0 ... n from the per-thread generator.
int FceRand(GlobalData*, const ParamTab& p, bool, std::string* r) {
  const int r0 = TemplateRand();
  double m = 1;
  if (Has(p, 0)) {
    std::string n(p[0].value);
    double d = std::strtod(n.c_str(), nullptr);
    if (std::isfinite(d)) m = std::trunc(std::min(std::max(d, -1.0), double{INT32_MAX} - 1)) + 1;
    if (!(m >= 1)) m = 1;
  }
  const double c = static_cast<double>(1.0f / 32767);  // 1/32767 rounded to single precision
  *r = std::to_string(static_cast<int64_t>(m * r0 * c));
  return 1;
}

// ----- Context, files and the host -----------------------------------------------------------

int FceGetIndex(GlobalData* gd, const ParamTab& p, bool, std::string* r) {
  const RepeatTable* t = Has(p, 0) ? TabRepeatFind(gd, p[0].value) : nullptr;
  *r = std::to_string(t != nullptr ? t->curIndex : 0);
  return 1;
}

// "1" when the path names something that opens for reading and is no folder.
int FceExistFile(GlobalData*, const ParamTab& p, bool, std::string* r) {
  *r = "0";
  if (!Has(p, 0) || p[0].value.empty()) return 1;
  std::string path = PathOf(p[0].value);
  if (path.find('\0') != std::string::npos) return 1;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) *r = "1";
  close(fd);
  return 1;
}

// GetCfgValue(file, section, key, default): a value, or the names of a section's keys or of the
// file's sections joined by ";".
int FceGetCfgValue(GlobalData*, const ParamTab& p, bool, std::string* r) {
  r->clear();
  if (!Has(p, 0) || p[0].value.empty()) return 1;
  std::string path = PathOf(p[0].value);
  if (path.find('\0') != std::string::npos) return 1;
  if (!Has(p, 1)) {
    *r = zr::JoinNames(zr::ProfileSections(path), ";");
  } else if (!Has(p, 2)) {
    *r = zr::JoinNames(zr::ProfileSectionKeys(path, p[1].value), ";");
  } else if (zr::ProfileFind(path, p[1].value, p[2].value, r) != 1) {
    r->assign(Val(p, 3));
  }
  zr::CutUtf8(r, kCfgValueMax);
  return 1;
}

int FceGetServerVariable(GlobalData* gd, const ParamTab& p, bool, std::string* r) {
  r->clear();
  if (!Has(p, 0) || gd->hooks.ServerVariableHook == nullptr) return 1;
  std::string name(p[0].value);
  if (name.find('\0') != std::string::npos) return 1;
  char buffer[kServerVariableMax + 1] = {};
  size_t size = kServerVariableMax;
  if (gd->hooks.ServerVariableHook(gd, name.c_str(), buffer, &size) != 0) return 1;
  r->assign(buffer, std::min(size, kServerVariableMax));
  return 1;
}

// GetDriveType(path): the kind of the mount that holds the path.
int FceGetDriveType(GlobalData*, const ParamTab& p, bool, std::string* r) {
  if (!Has(p, 0)) {
    *r = "FIXED";
    return 1;
  }
  std::string path = PathOf(p[0].value);
  int type = zr::kDriveUnknown;
  if (!path.empty() && path.find('\0') == std::string::npos) type = zr::GetPathDriveType(path);
  *r = zr::DriveTypeName(type);
  return 1;
}

int FceGetSortorder(GlobalData*, const ParamTab&, bool, std::string* r) {
  *r = zr::tmpl::CurrentSortLocale()->name();
  return 1;
}

// FNMerge(drive, dir, name, ext). The folder separator added after dir is a backslash when dir is
// written with backslashes only, else a slash (the path separator of this system).
int FceFnMerge(GlobalData*, const ParamTab& p, bool has_list, std::string* r) {
  if (!has_list) return 0;
  r->clear();
  if (Has(p, 0) && !p[0].value.empty()) {
    r->push_back(p[0].value[0]);
    r->push_back(':');
  }
  std::string_view dir = Val(p, 1);
  r->append(dir);
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') {
    bool backslashes =
        dir.find('\\') != std::string_view::npos && dir.find('/') == std::string_view::npos;
    r->push_back(backslashes ? '\\' : '/');
  }
  r->append(Val(p, 2));
  if (Has(p, 3) && !p[3].value.empty()) {
    if (p[3].value[0] != '.') r->push_back('.');
    r->append(p[3].value);
  }
  zr::CutUtf8(r, kPathMax);
  return 1;
}

const FceEntry kFunctions[] = {
    {"LTRIM", FceLtrim},
    {"RTRIM", FceRtrim},
    {"MID", FceMid},
    {"LEFT", FceLeft},
    {"RIGHT", FceRight},
    {"ToLower", FceToLower},
    {"ToUpper", FceToUpper},
    {"GetCfgValue", FceGetCfgValue},
    {"FINDCHR", FceFindstr},
    {"FINDSTR", FceFindstr},
    {"INCR", FceIncr},
    {"STRLEN", FceStrlen},
    {"UNIQ", FceUniq},
    {"GetIndex", FceGetIndex},
    {"ExistFile", FceExistFile},
    {"DECR", FceDecr},
    {"Compute", FceCompute},
    {"RAND", FceRand},
    {"PARSE", FceParse},
    {"FNMerge", FceFnMerge},
    {"GetServerVariable", FceGetServerVariable},
    {"GetDriveType", FceGetDriveType},
    {"GetSortorder", FceGetSortorder},
    {"Translate", FceTranslate},
};

}  // namespace

const FceTable& DefaultFceTable() {
  static const FceTable table{kFunctions, sizeof(kFunctions) / sizeof(kFunctions[0])};
  return table;
}

}  // namespace zr::tmpl
