// SPDX-License-Identifier: GPL-3.0-or-later
// Test fixtures: zip archives (office documents) written with libzip.
#ifndef ZR_ENGINE_TESTS_MAKE_ZIP_H_
#define ZR_ENGINE_TESTS_MAKE_ZIP_H_

#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zr::test {

// A zip archive holding the given members.
inline std::string MakeZipArchive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string path =
      (std::filesystem::temp_directory_path() / ("zr-zipfix-" + std::to_string(getpid()))).string();
  std::filesystem::remove(path);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::filesystem::remove(path);
  return buf.str();
}

// A Word document (Office Open XML) whose body is the given XML.
inline std::string MakeDocx(const std::string& body) {
  return MakeZipArchive(
      {{"[Content_Types].xml",
        "<?xml version=\"1.0\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
       {"word/document.xml",
        "<?xml version=\"1.0\"?><w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
            body + "</w:body></w:document>"}});
}

}  // namespace zr::test

#endif  // ZR_ENGINE_TESTS_MAKE_ZIP_H_
