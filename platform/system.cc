// SPDX-License-Identifier: GPL-3.0-or-later
// Process and user facts: paths, login name, environment, date pattern, screen, shell settings.
#include "zrplatform/system.h"

#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "zrplatform/launcher.h"

namespace zr {

// Returns an empty string when the link cannot be read, and ProgramFolder passes that on instead
// of turning it into ".".
std::string ProgramPath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long target short without an error and adds no terminating NUL. A result
    // that fills the buffer may therefore be cut, so only a shorter one is accepted; otherwise the
    // buffer doubles and the link is read again.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramFolder() {
  std::string program = ProgramPath();
  return program.empty() ? std::string() : FolderOf(program);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".". A trailing
// slash counts as the last separator, so "/a/" gives "/a".
std::string FolderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means only that the buffer is too small; any other error ends the loop with an empty
    // result.
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

int ChangeDirectory(const std::string& path) { return chdir(path.c_str()) == 0 ? 0 : errno; }

// Makes an absolute path by text alone: links are not followed and nothing needs to exist. Both
// '/' and '\' separate parts, and the result uses '/' with no trailing slash. For example, "..\x"
// with base "/a/b" is joined to "/a/b/..\x" and becomes "/a/x".
std::string ResolvePath(std::string_view path, std::string_view base) {
  std::string joined;
  bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
  if (!absolute) {
    joined = base.empty() ? CurrentDirectory() : std::string(base);
    joined += '/';
  }
  joined += path;

  // The parts are views into |joined|, which must stay unchanged until |out| is built.
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    size_t sep = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

namespace {

// Reads one field of the process user's password-database entry; "" when there is none.
std::string PasswordField(char* passwd::*field) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // ERANGE asks for a larger buffer. With no matching entry the call leaves |found| null, which
  // gives the empty result below.
  while (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // The entry's strings lie in |buf|, so the field is copied out before the buffer goes away.
  return (found != nullptr && found->*field != nullptr) ? std::string(found->*field)
                                                        : std::string();
}

}  // namespace

std::string LoginName() { return PasswordField(&passwd::pw_name); }

std::string PasswordHome() { return PasswordField(&passwd::pw_dir); }

// |def| stands in only for an unset variable; one that is set but empty gives "".
std::string EnvValue(const char* name, std::string_view def) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(def);
}

// Gives two lowercase digits per byte, high half first: 0xAF becomes "af". An empty result for a
// nonzero |bytes| means that no random data could be had, so callers must check for it.
std::string SecureRandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from |got| until the buffer is full.
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length with no early exit, so the time taken does not
  // tell where the first mismatch is. Only a difference in length returns at once.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string LocalMinuteText(int64_t seconds) {
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &tm);
  return text;
}

// Translates conversions one by one: "%-d.%m.%Y" becomes "d.MM.yyyy".
std::string DatePictureFromStrftime(std::string_view format) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      // These letters would read as fields in the picture, so as literal text they are dropped;
      // other literals are copied.
      if (c != 'd' && c != 'M' && c != 'y' && c != 'g') out += c;
      continue;
    }
    bool unpadded = false;
    ++i;
    // Flags, field width and the E/O modifiers change no field of the picture.
    while (i < format.size() &&
           (format[i] == '-' || format[i] == '_' || format[i] == '0' || format[i] == '^' ||
            format[i] == '#' || (format[i] >= '1' && format[i] <= '9') || format[i] == 'E' ||
            format[i] == 'O')) {
      if (format[i] == '-') unpadded = true;
      ++i;
    }
    if (i >= format.size()) break;
    switch (format[i]) {
      case 'd':
        out += unpadded ? "d" : "dd";
        break;
      case 'e':
        out += "d";
        break;
      case 'm':
        out += unpadded ? "M" : "MM";
        break;
      case 'y':
        out += "yy";
        break;
      case 'C':
        // The century takes two places, so "%C%y" adds up to "yyyy".
        out += "yy";
        break;
      case 'Y':
        out += "yyyy";
        break;
      case 'b':
      case 'h':
        out += "MMM";
        break;
      case 'B':
        out += "MMMM";
        break;
      case 'a':
        out += "ddd";
        break;
      case 'A':
        out += "dddd";
        break;
      case 'D':
        out += "MM/dd/yy";
        break;
      case 'F':
        out += "yyyy-MM-dd";
        break;
      case '%':
        out += '%';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      // A conversion with no counterpart here adds nothing, while the literals around it stay.
      default:
        break;
    }
  }
  return out;
}

std::string ShortDatePatternForLocale(const char* locale_name) {
  locale_t loc = (locale_name != nullptr && *locale_name != '\0')
                     ? newlocale(LC_TIME_MASK, locale_name, static_cast<locale_t>(0))
                     : static_cast<locale_t>(0);
  // newlocale fails for a name that is not installed; the "C" locale then supplies the format,
  // "%m/%d/%y", which gives the same "MM/dd/yy" as the last resort below.
  if (loc == static_cast<locale_t>(0)) {
    loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return "MM/dd/yy";
  }
  std::string picture = DatePictureFromStrftime(nl_langinfo_l(D_FMT, loc));
  // The format string may belong to |loc|, so the locale is freed only after the picture is built.
  freelocale(loc);
  return picture;
}

std::string ShortDatePattern() {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    // The first nonempty variable decides, in the usual order of precedence. If its locale is
    // unknown, the "C" pattern is used and later variables are not tried.
    if (value != nullptr && *value != '\0') return ShortDatePatternForLocale(value);
  }
  return ShortDatePatternForLocale("C");
}

bool ParseXrandrScreen(std::string_view text, ScreenSize* size) {
  size_t at = text.find("current ");
  if (at == std::string_view::npos) return false;
  // Skips the 8 bytes of "current " and copies a short piece, because sscanf needs a terminating
  // NUL that a view does not promise. "current 1920 x 1080, maximum" gives 1920 and 1080. |size|
  // is written only when both numbers are positive.
  std::string rest(text.substr(at + 8, 40));
  int w = 0;
  int h = 0;
  if (std::sscanf(rest.c_str(), "%d x %d", &w, &h) != 2 || w <= 0 || h <= 0) return false;
  size->width = w;
  size->height = h;
  return true;
}

ScreenSize PrimaryScreenSize() {
  ScreenSize size;
  if (EnvValue("DISPLAY").empty() || !FindProgram("xrandr")) return size;
  std::string out;
  int status = 0;
  if (RunProgram({"xrandr", "--current"}, 2000, 65536, &out, &status) == 0 && status == 0) {
    if (!ParseXrandrScreen(out, &size)) size = ScreenSize();
  }
  return size;
}

bool ShellShowsHiddenFiles() {
  if (EnvValue("DISPLAY").empty() && EnvValue("WAYLAND_DISPLAY").empty()) return false;
  if (!FindProgram("gsettings")) return false;
  std::string out;
  int status = 0;
  if (RunProgram({"gsettings", "get", "org.gtk.Settings.FileChooser", "show-hidden"}, 2000, 256,
                 &out, &status) != 0 ||
      status != 0) {
    return false;
  }
  // Only the start is compared, since the output ends with a line break.
  return out.rfind("true", 0) == 0;
}

int SetCurrentThreadIdlePriority() {
  struct sched_param param = {};
  // SCHED_IDLE accepts no static priority but 0. The call returns its error number directly and
  // does not set errno.
  param.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

// sigpending reports only signals that were raised while blocked, so SIGTERM and SIGINT must be
// blocked for this to see them. The check leaves them pending.
bool StopSignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

int64_t RaiseOpenFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A process may raise its soft limit up to the hard one without privileges. If that fails,
    // |limit| still holds the old values and the limit in force is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // RLIM_INFINITY has all bits set and would turn into -1 in the cast, the value that stands for
  // failure, so it is mapped to INT64_MAX.
  return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace zr
