// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by lazy_readers_test.cc and search_probe.cc: the libraries a process has mapped, and
// through the engine fixture the few C API calls they need (a session, a collection, a submit, the
// hit count of a query).
#ifndef ZR_ENGINE_TESTS_LAZY_READERS_H_
#define ZR_ENGINE_TESTS_LAZY_READERS_H_

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "zrtest/engine.h"

namespace zr::test {

// The libraries only the document readers need, as the start of their file names.
inline const std::vector<std::string>& ReaderLibraries() {
  static const std::vector<std::string> kNames = {"libzrreaders", "libpoppler",     "libgmime",
                                                  "libglib-2.0",  "libgobject-2.0", "libxml2",
                                                  "libzip",       "libgsf",         "libuchardet"};
  return kNames;
}

// The file names (without folder) of the shared objects mapped into this process.
inline std::set<std::string> MappedLibraries() {
  std::set<std::string> names;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    size_t slash = line.rfind('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    names.insert(line.substr(slash + 1));
  }
  return names;
}

// The mapped libraries among ReaderLibraries().
inline std::vector<std::string> MappedReaderLibraries() {
  std::vector<std::string> found;
  for (const std::string& lib : MappedLibraries()) {
    for (const std::string& name : ReaderLibraries()) {
      if (lib.compare(0, name.size(), name) == 0) found.push_back(lib);
    }
  }
  return found;
}

}  // namespace zr::test

#endif  // ZR_ENGINE_TESTS_LAZY_READERS_H_
