// SPDX-License-Identifier: GPL-3.0-or-later
// CZRServerDoc: the page request object.
//
// Each client that creates the object gets its own document: its own engine session (spawned from
// the server's main session), its own copy of the master template data and its own request
// parameters. A page is generated either whole on the calling thread (GetPage) or on a worker
// thread into a CPage that the client drains (PreparePage).
//
// Ownership: documents are shared (std::shared_ptr) so that a prepared page's worker keeps its
// document alive until it has finished. Threads: the members that change Params must not run at
// the same time for one document (the HTTP service serialises the calls of one object). A prepared
// page is generated on a worker from a context made on the calling thread; the output of a whole
// page (AppendOutput) is locked.
#ifndef ZRPAGES_DOC_H_
#define ZRPAGES_DOC_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vdk/vdk.h"
#include "vdk/vdk_search.h"
#include "zrpages/page.h"
#include "zrtemplate/template.h"

namespace zr {

class CZRServerDoc;

// What a document needs of the application. `master` and `mainSession` must outlive every
// document created from them.
struct DocEnvironment {
  const tmpl::GlobalData* master = nullptr;  // MasterData, hooks included
  std::string templateRoot;                  // absolute template folder
  std::string language;                      // template subfolder, e.g. "en"
  // When set, the language of each page is asked anew (the user may switch it while objects
  // live), and the page's own symbols are defined through pageSymbols before it runs.
  std::function<std::string()> currentLanguage;
  std::function<void(tmpl::GlobalData* gd, const std::string& language)> pageSymbols;
  std::string queryDir;              // saved-query folder, ends with "/"
  std::string settingUser;           // Server/User, used when there is no login name
  VdkSession mainSession = nullptr;  // may be null (no engine): DocSession stays null
};

// Defines the symbols the page service gives every page before it runs (the server's
// DocEnvironment::pageSymbols, and zrpage's): URLBase (BuildUrlBase of |language|) and Language,
// and LanguageChosen "1" once the user has chosen the language (undefined before: pages then
// offer the choice).
void DefinePageSymbols(tmpl::GlobalData* gd, const std::string& language, bool language_chosen);

// Where the request that a page runs for comes from; the page service tells it before each page.
// A page that a browser asks for (/ui) may change state only when it is a POST sent from the
// service's own pages. Every other caller is trusted: the automation API's client, which proves
// the token itself (a script host, no browser page), and the server's own tools (zrpage).
struct RequestSource {
  bool browser = false;     // a browser's page request; false: a trusted caller
  bool post = false;        // sent with the method POST
  bool own_origin = false;  // its Origin is the service's own, or it has none and its
                            // Sec-Fetch-Site is "same-origin"
};

// The page output record of one generation; the generation's context points to it. A context
// without one is a run of the server's own (an indexing job, a module's start or end).
struct PageOutput {
  CZRServerDoc* document = nullptr;
  CPage* page = nullptr;
  RequestSource source;
};

// Whether the generation of |gd| may change state: make, open, close, update or delete a
// collection, save or delete a saved search, change a setting, call a module function that
// changes something, start a program. A run of the server's own and a trusted caller may; a
// browser's request only as a POST from the service's own pages. When not, *why (when given)
// says why, for the page to show.
bool MayChangeState(const tmpl::GlobalData* gd, std::string* why = nullptr);

// The first line that marks a template as no page of its own (a part that pages include, an
// indexing job's template, the desktop search's list): a browser's request for it gets the
// notfound page, as for a template that is not there.
inline constexpr std::string_view kNotAPageMark = "#REM Not a page";

// The automation error of the page service.
inline constexpr int kDocMemoryAllocationError = 144;
inline constexpr const char* kMemoryAllocationErrorText = "Memory Allocation Error";
// A parameter value, or the parameters of one object together, would pass their limit.
inline constexpr int kDocParamsTooLarge = 145;
// Every page worker is busy and the queue of prepared pages is full.
inline constexpr int kDocBusy = 146;

// Limits of an object's request parameters: one value (after repeated names are joined), and
// every name and value of the object together.
inline constexpr size_t kMaxParamValue = 256 * 1024;
inline constexpr size_t kMaxParamBytes = 1024 * 1024;

class CZRServerDoc : public std::enable_shared_from_this<CZRServerDoc> {
 public:
  ~CZRServerDoc();
  CZRServerDoc(const CZRServerDoc&) = delete;
  CZRServerDoc& operator=(const CZRServerDoc&) = delete;

  // Creates a document: spawns DocSession, copies the master template data and defines User.
  // Returns 0, or kDocMemoryAllocationError (nothing is created).
  [[nodiscard]] static int Create(const DocEnvironment& env, std::shared_ptr<CZRServerDoc>* doc);

  // Adds a request parameter; an empty value is ignored, a repeated name gets " " + value.
  // Returns 0, or kDocParamsTooLarge (nothing changed) when the value would pass kMaxParamValue
  // or the object's parameters kMaxParamBytes.
  int SetParam(std::string_view name, std::string_view value);
  void ClearParams();
  // Parses a URL query string into parameters (values decoded, names not). Returns 0, or
  // kDocParamsTooLarge when a parameter was refused (those before it are kept).
  int SetParamsURL(std::string_view query);
  // Sets the parameter RequestMethod to |method| ("GET", "POST"), replacing whatever a client
  // sent under that name in any letter case: pages that change things check it.
  void SetRequestMethod(std::string_view method);
  // Where the next pages' request comes from (a trusted caller until set). A browser's request
  // gets pages only: a template marked with kNotAPageMark is not found for it.
  void SetRequestSource(const RequestSource& source) { source_ = source; }
  // Generates a page. Returns 0 with the page in *page, or kDocMemoryAllocationError when the
  // template engine failed (*page holds what was generated). The template is a file of the
  // language folder (an empty name: the parameter "template", else default.hts): a name that is
  // refused (TemplateNameAllowed) or names no regular file below the template folder gives the
  // language's notfound.hts, and without that a page saying "Page not found"; then *found (when
  // given) is false, else true. So does a template marked as no page for a browser's request.
  int GetPage(std::string_view templ, std::string* page, bool* found = nullptr);
  // Whether the last GetPage ran short of the process's resources: its template could not be
  // opened for want of descriptors or memory, or a search of it was refused as busy
  // (NoteOverload). Such a page is no answer to give: the service says "try again" instead.
  bool LastPageOverloaded() const { return overloaded_.load(); }
  // Marks the page being generated as overloaded (a command that ran out of resources).
  void NoteOverload() { overloaded_ = true; }
  // Queues generation for one of a few page workers. Returns 0 with the page in *page, or
  // kDocBusy when the queue is full.
  int PreparePage(std::shared_ptr<CPage>* page);
  // Stores a parameter text under a query name, in URL form (bytes other than letters, digits,
  // "&" and "=" as "%XX"), in a file of mode 0600. Returns false when QueryFilePath refuses the
  // name (nothing is written), else true, also when the file cannot be written (not reported).
  bool SaveParams(std::string_view name, std::string_view query);
  // The first line (at most 2046 bytes) of what SaveParams stored under a query name, still in
  // URL form, or "" (a refused name, no such query).
  std::string LoadParams(std::string_view name);

  // Appends the first `length` bytes of text to PageText (all of it when length < 1).
  void AppendOutput(tmpl::GlobalData* gd, std::string_view text, int length);

  VdkSession DocSession() const { return DocSession_; }

  // The search of the last request and its identifier (the search commands keep them): freed
  // with the document. Take SearchLock around every use of CachedSearch.
  std::mutex SearchLock;
  // Another document's search that finds no reader free frees this one while no request holds
  // SearchLock (search.cc); the next request of this document then searches again.
  VdkSearch CachedSearch = nullptr;
  std::string CachedSearchId;
  uint64_t CachedSearchGeneration = 0;  // the collections' generation it was made in
  const std::map<std::string, std::string>& Params() const { return Params_; }

  // The hooks a host installs in MasterData so that every generation reaches its page record.
  static void InstallHooks(tmpl::GlobalData* master);
  // Waits until every prepared page of the process is generated and its task has ended.
  static void WaitForWorkers();

  // The file of a saved query, <queryDir><User>/<name>.zrq, or "" when the name is refused: empty,
  // holding "/", "\\", ".." or a NUL byte, or when User is empty or would leave the query folder.
  std::string QueryFilePath(std::string_view name) const;
  // Whether a client's template name may be looked up: not empty, no "..", no NUL, not starting
  // with "/" or "\\".
  static bool TemplateNameAllowed(std::string_view name);

 private:
  mutable std::atomic<bool> overloaded_{false};  // set by GetPage and its commands
  explicit CZRServerDoc(const DocEnvironment& env) : env_(env) {}
  std::unique_ptr<tmpl::GlobalData> NewContext();
  std::string Language() const;
  // The template path below the template folder for a client's name, else the language's
  // notfound.hts, else "" (neither can be opened). *found tells whether it is the name's own.
  std::string ResolveTemplate(std::string_view name, const RequestSource& source,
                              bool* found = nullptr) const;

  DocEnvironment env_;
  VdkSession DocSession_ = nullptr;
  std::unique_ptr<tmpl::GlobalData> TemplateData_;
  std::mutex page_text_lock_;
  std::string PageText_;
  std::map<std::string, std::string> Params_;
  size_t param_bytes_ = 0;  // names and values of Params_
  RequestSource source_;
};

}  // namespace zr

#endif  // ZRPAGES_DOC_H_
