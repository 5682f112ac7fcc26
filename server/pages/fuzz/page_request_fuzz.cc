// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: a template name and request parameters as a client sends them. The input is
// split at its first line feed: the template name before it, a URL query after it. Whatever the
// bytes, the page request must end promptly, show no file from outside the template folder (a
// link out, a FIFO, a path with "..") and keep the symbols the server publishes.
//
//   zrpages_request_fuzz [-max_total_time=SECONDS] [CORPUS_DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "zrpages/doc.h"

using zr::tmpl::GlobalData;
using zr::tmpl::GlobalDataInit;
using zr::tmpl::OpenTemplateFile;
using zr::tmpl::TabSymbAdd;

namespace fs = std::filesystem;

namespace zr {
namespace {

std::unique_ptr<GlobalData> master;
zr::DocEnvironment env;
std::string box;
std::string real_box;  // box with links resolved, ends with "/"

void Setup() {
  fs::path dir = fs::temp_directory_path() / ("zrpages-fuzz-" + std::to_string(getpid()));
  fs::path outside = dir.string() + "-outside";
  fs::remove_all(dir);
  fs::remove_all(outside);
  fs::create_directories(dir / "en" / "sub");
  fs::create_directories(outside);
  std::ofstream(dir / "en" / "default.hts") << "[$URLBase][$User]";
  std::ofstream(dir / "en" / "sub" / "inner.hts") << "[$URLBase][$User][inner]";
  std::ofstream(dir / "en" / "notfound.hts") << "notfound";
  std::ofstream(outside / "secret.hts") << "SECRET";
  fs::create_symlink(outside / "secret.hts", dir / "en" / "out.hts");
  fs::create_symlink(outside, dir / "en" / "outdir");
  if (mkfifo((dir / "en" / "fifo.hts").c_str(), 0600) != 0) std::abort();
  box = dir.string() + "/";
  real_box = fs::canonical(dir).string() + "/";
  master = GlobalDataInit(nullptr);
  master->templateBox = box;
  zr::CZRServerDoc::InstallHooks(master.get());
  env.master = master.get();
  env.templateRoot = dir.string();
  env.language = "en";
  env.queryDir = (dir / "queries").string() + "/";
  env.settingUser = "user";
  env.pageSymbols = [](GlobalData* gd, const std::string& language) {
    TabSymbAdd(gd, "URLBase", "/static/" + language + "/", 0);
  };
}

int FuzzOne(const uint8_t* data, size_t size) {
  if (!master) Setup();
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string name = input.substr(0, newline);
  std::string query = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  std::shared_ptr<zr::CZRServerDoc> doc;
  if (zr::CZRServerDoc::Create(env, &doc) != 0) std::abort();
  (void)doc->SetParamsURL(query);
  std::string page;
  if (doc->GetPage(name, &page) != 0) std::abort();
  // Only the folder's own templates answer, and a parameter never replaces URLBase.
  if (page.find("SECRET") != std::string::npos) std::abort();
  if (page != "notfound\n" && page.rfind("[/static/en/][", 0) != 0) std::abort();

  // The loader itself: whatever it opens lies below the box.
  int fd = OpenTemplateFile(box, name);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
    close(fd);
    char* real = realpath((box + name).c_str(), nullptr);
    if (real == nullptr || std::string(real).rfind(real_box, 0) != 0) std::abort();
    std::free(real);
  }
  return 0;
}

}  // namespace
}  // namespace zr

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zr::FuzzOne(data, size);
}
