// SPDX-License-Identifier: GPL-3.0-or-later
// A small test host for the template engine: templates in a temporary box, output and reports
// captured, unknown commands echoed as the server's dispatcher does.
#ifndef ZRTEMPLATE_TESTS_TEST_UTIL_H_
#define ZRTEMPLATE_TESTS_TEST_UTIL_H_

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zrtemplate/template.h"

namespace zr::test {

struct Captured {
  std::string out;
  std::vector<std::string> reports;
  // Lines handed to DispatchServerCommand, with a "^" under every literal byte.
  std::vector<std::pair<std::string, std::string>> dispatched;
};

inline void CaptureOutput(tmpl::GlobalData* gd, std::string_view text) {
  static_cast<Captured*>(gd->output)->out.append(text);
}
inline void CaptureReport(tmpl::GlobalData* gd, std::string_view m) {
  static_cast<Captured*>(gd->output)->reports.emplace_back(m);
}
inline int CaptureDispatch(tmpl::GlobalData* gd, tmpl::VarChar* line, size_t) {
  auto* c = static_cast<Captured*>(gd->output);
  std::string marks(line->size(), ' ');
  const unsigned char* mask = line->LiteralMask();
  for (size_t i = 0; mask != nullptr && i < line->size(); ++i) {
    if (mask[i]) marks[i] = '^';
  }
  c->dispatched.emplace_back(line->text(), marks);
  c->out.append(line->view());  // as the server does for unknown commands
  return tmpl::kCmdDone;
}

// Test functions: LEFT(text, n) keeps n bytes; ECHO(text) returns its parameter.
inline int TestLeft(tmpl::GlobalData*, const tmpl::ParamTab& p, bool, std::string* r) {
  if (!p[0].present) {
    r->clear();
    return 1;
  }
  int32_t n = p[1].present ? tmpl::ReadDecimal(p[1].value) : 0;
  n = std::max<int32_t>(0, std::min<int32_t>(n, static_cast<int32_t>(p[0].value.size())));
  *r = p[0].value.substr(0, static_cast<size_t>(n));
  return 1;
}
inline int TestEcho(tmpl::GlobalData*, const tmpl::ParamTab& p, bool, std::string* r) {
  *r = p[0].present ? p[0].value : std::string();
  return 1;
}
inline const tmpl::FceTable* TestFunctions() {
  static const tmpl::FceEntry entries[] = {{"LEFT", TestLeft}, {"ECHO", TestEcho}};
  static const tmpl::FceTable table{entries, 2};
  return &table;
}

class Box {
 public:
  Box() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zrtmpl-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    dir_.push_back('/');
  }
  ~Box() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  void Write(const std::string& name, const std::string& text) const {
    std::filesystem::path p = dir_ + name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  std::string dir_;
};

// A fresh context over the box with the hooks above, maxLoop 50 and the test functions.
inline std::unique_ptr<tmpl::GlobalData> MakeContext(const Box& box, Captured* cap) {
  auto gd = tmpl::GlobalDataInit(nullptr);
  gd->templateBox = box.dir();
  gd->maxLoop = 50;
  gd->maxSubst = 100;
  gd->output = cap;
  gd->hooks.OutputHook = CaptureOutput;
  gd->hooks.ReportHook = CaptureReport;
  gd->hooks.DispatchServerCommand = CaptureDispatch;
  gd->functions = TestFunctions();
  return gd;
}

}  // namespace zr::test

#endif  // ZRTEMPLATE_TESTS_TEST_UTIL_H_
