// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any bytes as a private-profile (INI) file. Every read must end without a
// crash; a key written into each section the file has must read back as written, and the other
// keys of that section must keep their values.
//
//   zrplatform_profile_fuzz [-max_total_time=SECONDS] [CORPUS_DIR]
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zrplatform/ascii.h"
#include "zrplatform/profile.h"

namespace fs = std::filesystem;

namespace zr {
namespace {

std::string FilePath() {
  static const std::string path =
      (fs::temp_directory_path() / ("zrprofile-fuzz-" + std::to_string(getpid()) + ".ini"))
          .string();
  return path;
}

// Blanks at both ends and quotes: written inside double quotes, read back without them.
constexpr const char* kValue = "  \"quoted\" ; [not a section] = v  ";

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string path = FilePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<std::string> sections = zr::ProfileSections(path);
  for (const std::string& section : sections) {
    std::map<std::string, std::string> before;
    for (const std::string& key : zr::ProfileSectionKeys(path, section)) {
      std::string value;
      if (zr::ProfileFind(path, section, key, &value) != 1) std::abort();  // a listed key is found
      (void)zr::ProfileGetString(path, section, key, "", 16);
      (void)zr::ProfileGetInt(path, section, key, -1);
      before[key] = value;
    }
    if (zr::ProfileWriteString(path, section, "zrfuzz", kValue) != 1) continue;  // refused name
    std::string back;
    if (zr::ProfileFind(path, section, "zrfuzz", &back) != 1 || back != kValue) std::abort();
    for (const auto& [key, value] : before) {
      std::string now;
      if (zr::EqualsAsciiNoCase(key, "zrfuzz")) continue;
      if (zr::ProfileFind(path, section, key, &now) != 1 || now != value) std::abort();
    }
    if (zr::ProfileDeleteKey(path, section, "zrfuzz") != 1) std::abort();
    if (zr::ProfileFind(path, section, "zrfuzz", &back) != 0) std::abort();
  }
  return 0;
}

}  // namespace
}  // namespace zr

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zr::FuzzOne(data, size);
}
