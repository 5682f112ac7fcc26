// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: any bytes as template lines. Each line goes through symbol and function
// substitution and the parameter and word readers, with a few symbols set; the work per line is
// bounded (maxSubst), so every input must end promptly and without a crash.
//
//   zrtemplate_line_fuzz [-max_total_time=SECONDS] [CORPUS_DIR]
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zrtemplate/template.h"
#include "zrtemplate/varchar.h"

namespace zr::tmpl {
namespace {

void Discard(GlobalData*, std::string_view) {}

void RunLines(std::string_view input) {
  std::unique_ptr<GlobalData> gd = GlobalDataInit(nullptr);
  gd->hooks.OutputHook = Discard;
  gd->hooks.ReportHook = Discard;
  TabSymbAdd(gd.get(), "User", "ann", 0);
  TabSymbAdd(gd.get(), "Count", "12", 0);
  TabSymbAdd(gd.get(), "Loop", "[$Loop][$Loop]", 0);
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view text = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    VarChar line(text);
    TabSymbSubstLine(gd.get(), line);
    size_t offset = 0;
    ParamTab params;
    while (GetParamTab(gd.get(), line, &offset, 4, (offset & 1) != 0, &params)) {
    }
    offset = 0;
    for (int words = 0; words < 64 && offset < line.size(); ++words) {
      size_t was = offset;
      (void)GetSymb(gd.get(), line, &offset);
      if (offset <= was) break;
    }
  }
}

}  // namespace
}  // namespace zr::tmpl

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zr::tmpl::RunLines(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
