// SPDX-License-Identifier: GPL-3.0-or-later
// ReadDocument and ToUtf8 of readers.h inside libzrengine: they load the reader module
// (reader_module.h) the first time they are called and forward to it.
//
// The module is looked for in one place: the folder libzrengine.so itself was loaded from (the
// build folder of the engine, or the program folder of an installed or packaged copy, where both
// are installed side by side).
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "reader_module.h"
#include "readers.h"

namespace zr::engine {
namespace {

struct Module {
  const ZrReaderModuleRec* api = nullptr;
  std::string error;  // why the module could not be loaded
};

Module LoadModule() {
  Module m;
  std::string folder = EngineFolder();
  if (folder.empty()) {
    m.error = "the folder of the engine library is unknown";
    return m;
  }
  std::string path = folder + "/" + ZR_READER_MODULE_FILE;
  // Never closed: GLib and the other libraries of the readers do not support unloading.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    m.error = e != nullptr ? e : path;
    return m;
  }
  auto entry = reinterpret_cast<ZrReaderModuleFn>(dlsym(handle, ZR_READER_MODULE_ENTRY));
  const ZrReaderModuleRec* api = entry != nullptr ? entry() : nullptr;
  if (api == nullptr || api->size < sizeof(ZrReaderModuleRec) ||
      api->version != ZR_READER_MODULE_VERSION) {
    m.error = path + " is not a reader module of this engine";
    return m;
  }
  m.api = api;
  return m;
}

const Module& Readers() {
  static std::once_flag once;
  static Module module;
  std::call_once(once, [] { module = LoadModule(); });
  return module;
}

// Moves a result of the module into strings; releases it.
class Result {
 public:
  explicit Result(const ZrReaderModuleRec* api) : api_(api) {}
  ~Result() { api_->free_result(&rec_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  ZrReadResultRec* get() { return &rec_; }
  std::string Text() const { return Str(rec_.text, rec_.text_length); }
  static std::string Str(const char* s) { return s != nullptr ? s : ""; }
  static std::string Str(const char* s, size_t n) { return s != nullptr ? std::string(s, n) : ""; }

  const ZrReadResultRec& rec() const { return rec_; }

 private:
  const ZrReaderModuleRec* api_;
  ZrReadResultRec rec_{};
};

}  // namespace

ReadStatus ReadDocument(const std::string& path, std::string_view ext, const ReadLimits& limits,
                        Extracted* out, std::string* why) {
  const Module& m = Readers();
  if (m.api == nullptr) {
    if (why != nullptr) *why = "cannot load the document readers: " + m.error;
    return ReadStatus::kIoError;
  }
  ZrReadLimitsRec l{};
  l.deadline_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits.deadline.time_since_epoch())
          .count();
  l.max_text = limits.max_text;
  l.max_file = limits.max_file;
  l.max_elements = limits.max_elements;
  Result r(m.api);
  auto st = static_cast<ReadStatus>(
      m.api->read_document(path.c_str(), ext.data(), ext.size(), &l, r.get()));
  const ZrReadResultRec& x = r.rec();
  out->text = r.Text();
  out->title = Result::Str(x.title);
  out->author = Result::Str(x.author);
  out->date = Result::Str(x.date);
  out->format = Result::Str(x.format);
  out->page_starts.assign(x.page_starts, x.page_starts + x.num_pages);
  if (why != nullptr && x.why != nullptr) *why = x.why;
  return st;
}

std::string ToUtf8(std::string_view data, std::string charset) {
  const Module& m = Readers();
  if (m.api == nullptr) return "";
  Result r(m.api);
  if (m.api->to_utf8(data.data(), data.size(), charset.c_str(), r.get()) != 0) return "";
  return r.Text();
}

}  // namespace zr::engine
