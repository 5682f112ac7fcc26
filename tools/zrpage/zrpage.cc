// zrpage [--box DIR] [--param NAME=VALUE]... [--reports] TEMPLATE
//
// Runs GeneratePage(TEMPLATE) in a fresh template context with the template box DIR (default:
// the current folder), maxLoop 50 and maxSubst 100. Each --param is defined the way the page
// service defines a request parameter: as a literal symbol; an empty value is ignored and a
// repeated name gets the new value after a blank. The page goes to standard output; with
// --reports every engine report goes to standard error, one per line. Command words the engine
// does not know are written to the page as they stand, without a line break. GetServerVariable
// reads the process environment, as in the page service.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zrtemplate/template.h"

using zr::tmpl::GeneratePage;
using zr::tmpl::GlobalData;
using zr::tmpl::GlobalDataInit;
using zr::tmpl::kCmdDone;
using zr::tmpl::TabSymbAdd;
using zr::tmpl::VarChar;

namespace {

struct Page {
  std::string text;
  bool reports = false;
};

void OutputToPage(GlobalData* gd, std::string_view text) {
  static_cast<Page*>(gd->output)->text.append(text);
}

void ReportToStderr(GlobalData* gd, std::string_view message) {
  if (!static_cast<Page*>(gd->output)->reports) return;
  std::string line(message);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stderr);
}

int UnknownCommand(GlobalData* gd, VarChar* line, size_t) {
  static_cast<Page*>(gd->output)->text.append(line->view());
  return kCmdDone;
}

// The server-variable hook of the page service: the process environment variable of that name.
int EnvironmentVariable(GlobalData*, const char* name, char* buffer, size_t* size) {
  const char* value = std::getenv(name);
  if (value == nullptr || *size == 0) {
    if (*size > 0) buffer[0] = '\0';
    *size = 0;
    return 1;
  }
  size_t n = std::min(std::strlen(value), *size);
  std::memcpy(buffer, value, n);
  buffer[n] = '\0';
  *size = n;
  return 0;
}

int Usage() {
  fputs("usage: zrpage [--box DIR] [--param NAME=VALUE]... [--reports] TEMPLATE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string box = "./";
  std::vector<std::pair<std::string, std::string>> params;
  Page page;
  const char* name = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--box" && i + 1 < argc) {
      box = argv[++i];
      if (box.empty() || box.back() != '/') box.push_back('/');
    } else if (arg == "--param" && i + 1 < argc) {
      std::string_view p = argv[++i];
      size_t eq = p.find('=');
      if (eq == std::string_view::npos || eq == 0) return Usage();
      params.emplace_back(std::string(p.substr(0, eq)), std::string(p.substr(eq + 1)));
    } else if (arg == "--reports") {
      page.reports = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (name == nullptr && !arg.starts_with("--")) {
      name = argv[i];
    } else {
      return Usage();
    }
  }
  if (name == nullptr) return Usage();

  std::unique_ptr<GlobalData> gd = GlobalDataInit(nullptr);
  gd->templateBox = box;
  gd->maxLoop = 50;
  gd->maxSubst = 100;
  gd->output = &page;
  gd->hooks.OutputHook = OutputToPage;
  gd->hooks.ReportHook = ReportToStderr;
  gd->hooks.DispatchServerCommand = UnknownCommand;
  gd->hooks.ServerVariableHook = EnvironmentVariable;

  // Request parameters: joined per name (first-seen order), then defined as literal symbols.
  std::vector<std::pair<std::string, std::string>> joined;
  for (auto& [pname, value] : params) {
    if (value.empty()) continue;
    auto it = joined.begin();
    for (; it != joined.end(); ++it) {
      if (it->first == pname) break;
    }
    if (it == joined.end()) {
      joined.emplace_back(pname, value);
    } else {
      it->second.append(" ").append(value);
    }
  }
  for (auto& [pname, value] : joined) TabSymbAdd(gd.get(), pname, value, 0, true);

  int rc = GeneratePage(gd.get(), name);
  fwrite(page.text.data(), 1, page.text.size(), stdout);
  fflush(stdout);
  return rc == 0 ? 0 : 1;
}
