// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrpages/doc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "worker_pool.h"
#include "zrapp/app.h"
#include "zrpages/server_commands.h"
#include "zrplatform/ascii.h"
#include "zrplatform/fileio.h"
#include "zrplatform/profile.h"
#include "zrplatform/system.h"
#include "zrplatform/tokenizer.h"

namespace zr {
namespace {

// The threads that generate prepared pages: a few, with a bounded queue, so that a client
// calling PreparePage in a loop gets "busy" instead of a thread per call.
constexpr size_t kPageWorkers = 4;
constexpr size_t kPageQueue = 32;

WorkerPool& PagePool() {
  static WorkerPool pool(kPageWorkers, kPageQueue);
  return pool;
}

// What a page says when neither the template asked for nor notfound.hts can be opened: no name
// and no folder is shown.
constexpr std::string_view kNoTemplatePage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Page not found</title></head>"
    "<body><p>Page not found.</p></body></html>\n";

void PageOutputHook(tmpl::GlobalData* gd, std::string_view text) {
  auto* out = static_cast<PageOutput*>(gd->output);
  if (out == nullptr) return;
  if (out->page != nullptr) {
    out->page->Append(text);
  } else if (out->document != nullptr) {
    out->document->AppendOutput(gd, text, -1);
  }
}

// Engine diagnostics never reach a page, a file or the user.
void PageReportHook(tmpl::GlobalData*, std::string_view) {}

// Server variables are the process environment.
int PageServerVariableHook(tmpl::GlobalData*, const char* name, char* buffer, size_t* size) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    buffer[0] = '\0';
    *size = 0;
    return 1;
  }
  // The buffer holds *size bytes plus the terminator.
  size_t n = std::min(std::strlen(value), *size);
  std::memcpy(buffer, value, n);
  buffer[n] = '\0';
  *size = n;
  return 0;
}

bool EndsWithSeparator(std::string_view s) {
  return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

// Whether the template file |fd| starts with kNotAPageMark.
bool MarkedNotAPage(int fd) {
  char head[kNotAPageMark.size()];
  return ::pread(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head)) &&
         EqualsAsciiNoCase(std::string_view(head, sizeof(head)), kNotAPageMark);
}

}  // namespace

bool MayChangeState(const tmpl::GlobalData* gd, std::string* why) {
  const auto* out = static_cast<const PageOutput*>(gd->output);
  if (out == nullptr || !out->source.browser) return true;
  if (out->source.post && out->source.own_origin) return true;
  if (why != nullptr) {
    *why = !out->source.post
               ? "\nRefused -- a change is made only by a form of the server's own pages (POST), "
                 "never by a link or an address\n"
               : "\nRefused -- the form was not sent from the server's own pages\n";
  }
  return false;
}

void DefinePageSymbols(tmpl::GlobalData* gd, const std::string& language, bool language_chosen) {
  tmpl::TabSymbAdd(gd, "URLBase", BuildUrlBase(language), 0);
  tmpl::TabSymbAdd(gd, "Language", language, 0);
  tmpl::TabSymbAdd(gd, "LanguageChosen",
                   language_chosen ? std::optional<std::string_view>("1") : std::nullopt, 0);
}

void CZRServerDoc::InstallHooks(tmpl::GlobalData* master) {
  master->hooks.OutputHook = PageOutputHook;
  master->hooks.ReportHook = PageReportHook;
  master->hooks.ServerVariableHook = PageServerVariableHook;
  // Command words the template engine does not know go to the registered server commands; the
  // others are written into the page as they stand, without a line break.
  InstallServerCommandDispatcher(master);
  master->hooks.MayChangeState = [](const tmpl::GlobalData* gd) { return MayChangeState(gd); };
}

void CZRServerDoc::WaitForWorkers() { PagePool().WaitIdle(); }

int CZRServerDoc::Create(const DocEnvironment& env, std::shared_ptr<CZRServerDoc>* doc) {
  doc->reset();
  std::shared_ptr<CZRServerDoc> d(new CZRServerDoc(env));
  if (env.mainSession != nullptr) {
    VdkSessionSpawnArgRec args{};
    args.size = sizeof(args);
    args.version = VDK_VERSION;
    if (VdkSessionSpawn(env.mainSession, &d->DocSession_, &args) != VdkSuccess) {
      d->DocSession_ = nullptr;
      return kDocMemoryAllocationError;
    }
  }
  if (env.master == nullptr) return kDocMemoryAllocationError;
  d->TemplateData_ = tmpl::GlobalDataInit(env.master);
  std::string user = LoginName();
  if (user.size() > 259) user.resize(259);
  if (user.empty()) user = env.settingUser;
  tmpl::TabSymbAdd(d->TemplateData_.get(), "User", user, 0, true);
  *doc = std::move(d);
  return 0;
}

CZRServerDoc::~CZRServerDoc() {
  if (CachedSearch != nullptr) (void)VdkSearchFree(CachedSearch);
  TemplateData_.reset();
  if (DocSession_ != nullptr) (void)VdkSessionFree(DocSession_);
}

int CZRServerDoc::SetParam(std::string_view name, std::string_view value) {
  if (value.empty()) return 0;
  auto it = Params_.find(std::string(name));
  size_t added = it != Params_.end() ? value.size() + 1 : name.size() + value.size();
  size_t joined = it != Params_.end() ? it->second.size() + 1 + value.size() : value.size();
  if (joined > kMaxParamValue || param_bytes_ + added > kMaxParamBytes) return kDocParamsTooLarge;
  param_bytes_ += added;
  if (it != Params_.end()) {
    it->second.append(" ").append(value);
  } else {
    Params_.emplace(std::string(name), std::string(value));
  }
  return 0;
}

void CZRServerDoc::ClearParams() {
  Params_.clear();
  param_bytes_ = 0;
}

void CZRServerDoc::SetRequestMethod(std::string_view method) {
  for (auto it = Params_.begin(); it != Params_.end();) {
    bool same = it->first.size() == 13;
    for (size_t i = 0; same && i < 13; ++i) {
      same = std::tolower(static_cast<unsigned char>(it->first[i])) == "requestmethod"[i];
    }
    it = same ? Params_.erase(it) : std::next(it);
  }
  Params_.emplace("RequestMethod", std::string(method));
}

int CZRServerDoc::SetParamsURL(std::string_view query) {
  int rc = 0;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    size_t eq = piece.find('=');
    if (!piece.empty() && eq != std::string_view::npos) {
      std::string value(piece.substr(eq + 1));
      UrlDecodeInPlace(value);
      if (rc == 0) rc = SetParam(piece.substr(0, eq), value);
    }
    start = end + 1;
  }
  return rc;
}

std::string CZRServerDoc::Language() const {
  return env_.currentLanguage ? env_.currentLanguage() : env_.language;
}

std::unique_ptr<tmpl::GlobalData> CZRServerDoc::NewContext() {
  std::unique_ptr<tmpl::GlobalData> gd = tmpl::GlobalDataInit(TemplateData_.get());
  // The symbols the server publishes (the master data's, User, the page's own) come first, and a
  // request parameter never replaces one of them: ?URLBase=... cannot point the page's styles
  // elsewhere.
  if (env_.pageSymbols) env_.pageSymbols(gd.get(), Language());
  // Request parameters are outside data: literal symbols, never template code.
  for (const auto& [name, value] : Params_) {
    if (gd->symbTable.Find(name) == nullptr) tmpl::TabSymbAdd(gd.get(), name, value, 0, true);
  }
  return gd;
}

bool CZRServerDoc::TemplateNameAllowed(std::string_view name) {
  return !name.empty() && name.find("..") == std::string_view::npos && name.front() != '/' &&
         name.front() != '\\' && name.find('\0') == std::string_view::npos;
}

std::string CZRServerDoc::ResolveTemplate(std::string_view name, const RequestSource& source,
                                          bool* found) const {
  if (found != nullptr) *found = false;
  std::string language = Language();
  std::string box = env_.templateRoot;
  if (!EndsWithSeparator(box)) box += "/";
  // A refused name and a missing file look the same to the client: the notfound page.
  std::string rel = language + "/" + std::string(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    errno = 0;
    int fd = attempt == 0 && !TemplateNameAllowed(name) ? -1 : tmpl::OpenTemplateFile(box, rel);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
      // The file may well be there: the process is out of descriptors or memory for now.
      overloaded_ = true;
      return {};
    }
    if (fd >= 0 && attempt == 0 && source.browser && MarkedNotAPage(fd)) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      ::close(fd);
      if (found != nullptr) *found = attempt == 0;
      return rel;
    }
    rel = language + "/notfound.hts";
  }
  return {};
}

int CZRServerDoc::GetPage(std::string_view templ, std::string* page, bool* found) {
  {
    std::lock_guard<std::mutex> lock(page_text_lock_);
    PageText_.clear();
  }
  overloaded_ = false;
  std::unique_ptr<tmpl::GlobalData> gd = NewContext();
  std::string name(templ);
  if (name.empty()) name = std::string(tmpl::GetSymbValue(gd.get(), "template", "default.hts"));
  PageOutput out{this, nullptr, source_};
  gd->output = &out;
  std::string rel = ResolveTemplate(name, source_, found);
  int rc = 0;
  if (rel.empty()) {
    AppendOutput(gd.get(), kNoTemplatePage, -1);
  } else {
    rc = tmpl::GeneratePage(gd.get(), rel);
  }
  if (gd->shortOfResources) overloaded_ = true;
  gd->output = nullptr;
  gd.reset();
  std::lock_guard<std::mutex> lock(page_text_lock_);
  *page = PageText_;
  return rc == 0 ? 0 : kDocMemoryAllocationError;
}

int CZRServerDoc::PreparePage(std::shared_ptr<CPage>* page) {
  auto p = std::make_shared<CPage>();
  std::shared_ptr<tmpl::GlobalData> gd = NewContext();
  // The task holds the document and the page until it has marked the page done; everything it
  // holds goes with it before the pool counts it finished, so that shutdown never releases the
  // engine while a document's session is still being released here.
  bool queued = PagePool().Submit([self = shared_from_this(), p, gd, source = source_]() mutable {
    PageOutput out{self.get(), p.get(), source};
    gd->output = &out;
    std::string rel =
        self->ResolveTemplate(tmpl::GetSymbValue(gd.get(), "template", "default.hts"), source);
    if (rel.empty()) {
      p->Append(kNoTemplatePage);
    } else if (tmpl::GeneratePage(gd.get(), rel) != 0) {
      p->Append(kMemoryAllocationErrorText);
    }
    gd->output = nullptr;
    p->MarkDone();
    gd.reset();
    p.reset();
    self.reset();
  });
  if (!queued) return kDocBusy;
  *page = std::move(p);
  return 0;
}

void CZRServerDoc::AppendOutput(tmpl::GlobalData*, std::string_view text, int length) {
  if (length >= 1 && static_cast<size_t>(length) < text.size()) text = text.substr(0, length);
  std::lock_guard<std::mutex> lock(page_text_lock_);
  PageText_.append(text);
}

std::string CZRServerDoc::QueryFilePath(std::string_view name) const {
  std::string_view user = tmpl::GetSymbValue(TemplateData_.get(), "User");
  // Without a user the name would be the path itself: a client could write any file. Refused.
  if (user.empty()) return {};
  // The name comes from a client: it must stay inside the user's query folder.
  // A NUL byte would end the file name early, saving under a name that was not asked for.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || user.find('/') != std::string_view::npos ||
      user.find("..") != std::string_view::npos) {
    return {};
  }
  return env_.queryDir + std::string(user) + "/" + std::string(name) + ".zrq";
}

bool CZRServerDoc::SaveParams(std::string_view name, std::string_view query) {
  std::string path = QueryFilePath(name);
  if (path.empty()) return false;
  (void)MakeParentFolders(path, 0700);
  // The user's saved queries are private: a new file is made 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    return true;
  }
  // Letters, digits, "&" and "=" stay; every other byte becomes "%XX".
  std::string encoded = PercentEncode(query, "&=");
  std::fwrite(encoded.data(), 1, encoded.size(), f);
  std::fclose(f);
  return true;
}

std::string CZRServerDoc::LoadParams(std::string_view name) {
  std::string path = QueryFilePath(name);
  if (path.empty()) return {};
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  char buffer[2048];
  std::string out;
  if (std::fgets(buffer, 2047, f) != nullptr) out = buffer;
  std::fclose(f);
  return out;
}

}  // namespace zr
