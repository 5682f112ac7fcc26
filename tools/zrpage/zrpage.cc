// SPDX-License-Identifier: GPL-3.0-or-later
// zrpage [--box DIR] [--param NAME=VALUE]... [--reports] TEMPLATE
//
// Renders TEMPLATE as the page service renders a page the browser asks for, through the page
// service's own objects: the master context of TemplateMasterData (the page service's hooks, the
// server's limits maxLoop 50 and maxSubst 100, the symbols DefineMasterSymbols publishes), a page
// request object (CZRServerDoc: User, request parameters, template lookup) and the page symbols
// of DefinePageSymbols.
//
// DIR (default: the current folder) is a language folder of templates, as the server's
// TemplateBox/LANG: its parent is the template folder that #INCLUDE names are relative to, and
// its name is the page's Language. A name that names no template gives DIR's notfound.hts, or
// the page service's own "Page not found" page. Each --param is a request parameter (SetParam:
// text, never template code; an empty value is ignored, a repeated name gets the new value after
// a blank; a symbol the server publishes is never replaced), and RequestMethod is "GET".
//
// What a running server would give differently: the server commands (#opencoll, #search, ...)
// need its collections, so zrpage writes them to the page as they stand, as the page service
// does with a command it does not know, and #LOADINFO, #QUERY and #DOC do nothing (no search is
// installed); no engine session is open; LanguageChosen is undefined, as for a user who has not
// chosen a language yet. ScreenX and ScreenY come from the display, as in the server. The page
// goes to standard output. The page service drops the engine's reports; with --reports they go
// to standard error, one per line. Exit status 0, 1 when the page could not be generated, 2 for
// a usage error or a refused parameter.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zrapp/app.h"
#include "zrpages/doc.h"
#include "zrpages/master_data.h"
#include "zrplatform/cli.h"

using zr::tmpl::GlobalData;

namespace zr {
namespace {

void ReportToStderr(GlobalData*, std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  fwrite(line.data(), 1, line.size(), stderr);
}

constexpr char kUsage[] =
    "usage: zrpage [--box DIR] [--param NAME=VALUE]... [--reports] TEMPLATE\n"
    "       zrpage --help | --version\n";

int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

int Main(int argc, char** argv) {
  std::string box = ".";
  std::vector<std::pair<std::string, std::string>> params;
  bool reports = false;
  const char* name = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--box" && i + 1 < argc) {
      box = argv[++i];
    } else if (arg == "--param" && i + 1 < argc) {
      std::string_view p = argv[++i];
      size_t eq = p.find('=');
      if (eq == std::string_view::npos || eq == 0) return Usage();
      params.emplace_back(std::string(p.substr(0, eq)), std::string(p.substr(eq + 1)));
    } else if (arg == "--reports") {
      reports = true;
    } else if (int rc = zr::AnswerHelpOrVersion(arg == "-h" ? "--help" : argv[i], "zrpage", kUsage);
               rc >= 0) {
      return rc;
    } else if (name == nullptr && !arg.starts_with("--")) {
      name = argv[i];
    } else {
      return Usage();
    }
  }
  if (name == nullptr) return Usage();

  // The box is a language folder: its parent is the template folder, its name the language.
  std::error_code ec;
  std::filesystem::path language_folder = std::filesystem::absolute(box, ec).lexically_normal();
  if (!language_folder.has_filename()) language_folder = language_folder.parent_path();
  std::string language = language_folder.filename().string();
  std::string template_root = language_folder.parent_path().string();
  if (template_root.empty() || template_root.back() != '/') template_root.push_back('/');

  zr::TemplateMasterData master;
  if (master.Create(template_root, 50, 100) != 0) {
    fputs("zrpage: cannot make the template context\n", stderr);
    return 1;
  }
  DefineMasterSymbols(&master, zr::PrimaryScreenSize(), BuildUrlBase(language));
  if (reports) master.context()->hooks.ReportHook = ReportToStderr;

  zr::DocEnvironment env;
  env.master = master.context();
  env.templateRoot = template_root;
  env.language = language;
  env.pageSymbols = [](GlobalData* gd, const std::string& lang) {
    zr::DefinePageSymbols(gd, lang, false);
  };
  std::shared_ptr<zr::CZRServerDoc> doc;
  if (zr::CZRServerDoc::Create(env, &doc) != 0) {
    fputs("zrpage: cannot make the page object\n", stderr);
    return 1;
  }
  for (const auto& [pname, value] : params) {
    if (doc->SetParam(pname, value) != 0) {
      std::fprintf(stderr, "zrpage: parameter %s refused: too large\n", pname.c_str());
      return 2;
    }
  }
  doc->SetRequestMethod("GET");
  std::string page;
  int rc = doc->GetPage(name, &page);
  fwrite(page.data(), 1, page.size(), stdout);
  fflush(stdout);
  return rc == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zr

int main(int argc, char** argv) { return zr::Main(argc, argv); }
