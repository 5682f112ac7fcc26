// SPDX-License-Identifier: GPL-3.0-or-later
// Table-driven page cases over the engine's own function table: a tiny template, its symbols and
// request parameters, and the exact page it produces.
#ifndef ZRTEMPLATE_TESTS_PAGE_CASE_H_
#define ZRTEMPLATE_TESTS_PAGE_CASE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"
#include "zrtemplate/template.h"

namespace zr::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct PageCase {
  const char* name;
  std::string tmpl;         // main.hts; "@BOX@" is replaced by the box folder (ending in "/")
  std::string expected;     // the exact page; "@BOX@" likewise
  Pairs code = {};          // symbols defined by template code (not literal)
  Pairs params = {};        // request parameters (literal symbols)
  std::string report = {};  // a report that must appear (substring), if any
};

// The server variables the test host knows.
inline int TestServerVariable(tmpl::GlobalData*, const char* name, char* buffer, size_t* size) {
  static const Pairs kVars = {{"SERVER_NAME", "zoranel.test"}, {"EMPTY_ONE", ""}};
  for (const auto& [n, v] : kVars) {
    if (n != name || v.empty()) continue;
    size_t k = std::min(v.size(), *size);
    std::memcpy(buffer, v.data(), k);
    buffer[k] = '\0';
    *size = k;
    return 0;
  }
  *size = 0;
  return 1;
}

inline std::string ReplaceBox(std::string text, const std::string& box) {
  for (size_t at = text.find("@BOX@"); at != std::string::npos; at = text.find("@BOX@", at)) {
    text.replace(at, 5, box);
    at += box.size();
  }
  return text;
}

inline std::string JoinReports(const Captured& cap) {
  std::string all;
  for (const auto& r : cap.reports) all += r + "\n";
  return all;
}

// A context over the box with the engine's own functions and the test server variables.
inline std::unique_ptr<tmpl::GlobalData> MakeFceContext(const Box& box, Captured* cap) {
  auto gd = MakeContext(box, cap);
  gd->functions = &tmpl::DefaultFceTable();
  gd->hooks.ServerVariableHook = TestServerVariable;
  return gd;
}

// Runs one case in the given box (files already written; "@BOX@" in the symbol values is
// replaced too); `inspect` sees the context afterwards.
inline Captured RunCase(const Box& box, const PageCase& c,
                        const std::function<void(tmpl::GlobalData*)>& inspect = nullptr) {
  box.Write("main.hts", ReplaceBox(c.tmpl, box.dir()));
  Captured cap;
  auto gd = MakeFceContext(box, &cap);
  for (const auto& [n, v] : c.code)
    tmpl::TabSymbAdd(gd.get(), n, ReplaceBox(v, box.dir()), 0, false);
  for (const auto& [n, v] : c.params)
    tmpl::TabSymbAdd(gd.get(), n, ReplaceBox(v, box.dir()), 0, true);
  EXPECT_EQ(tmpl::GeneratePage(gd.get(), "main.hts"), 0);
  if (inspect) inspect(gd.get());
  return cap;
}

inline void CheckCases(const Box& box, const std::vector<PageCase>& cases) {
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Captured cap = RunCase(box, c);
    EXPECT_EQ(cap.out, ReplaceBox(c.expected, box.dir())) << "reports:\n" << JoinReports(cap);
    if (!c.report.empty()) {
      EXPECT_NE(JoinReports(cap).find(c.report), std::string::npos) << JoinReports(cap);
    }
  }
}

}  // namespace zr::test

#endif  // ZRTEMPLATE_TESTS_PAGE_CASE_H_
