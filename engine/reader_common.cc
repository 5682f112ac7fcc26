// SPDX-License-Identifier: GPL-3.0-or-later
// The parts of readers.h that need no reader library: in libzrengine (a submit uses them before
// and after it reads), in the reader module and in zrtext.
#include <dlfcn.h>

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include "readers.h"

namespace zr::engine {

// The result is lower case and has no dot, so "a/Report.HTML" gives "html" and "x.tar.GZ" gives
// "gz". A dot before the last slash belongs to a folder: "v1.2/readme" gives "".
std::string ExtensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string EngineFolder() {
  Dl_info info{};
  // dladdr looks up this function's own address, so the path is that of the binary or shared
  // library the code was linked into. A path without a slash gives ".", a failed lookup "".
  if (dladdr(reinterpret_cast<void*>(&EngineFolder), &info) == 0 || info.dli_fname == nullptr) {
    return "";
  }
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

ReadLimits DefaultLimits() {
  ReadLimits l;
  // The deadline is a point in time, not a duration: the 30 seconds run from this call.
  l.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  return l;
}

bool IsUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails, so a buffer split inside a character is
    // not UTF-8 here; an empty one is.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace zr::engine
