// SPDX-License-Identifier: GPL-3.0-or-later
// libzrreaders.so: the readers of readers.h behind the C record of reader_module.h.
#include "reader_module.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "readers.h"

namespace zr::engine {
namespace {

// A malloc'ed, NUL-terminated copy of s; nullptr when s is empty. Throws std::bad_alloc.
char* Copy(const std::string& s) {
  if (s.empty()) return nullptr;
  // One extra byte holds the terminator: "abc" takes 4 bytes. NULs inside s are copied too, so
  // text needs its separate length.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// Accepts a partly filled record, since free ignores null pointers. Clearing the record afterwards
// makes a second call harmless.
void FreeResult(ZrReadResultRec* r) {
  if (r == nullptr) return;
  for (char* p : {r->text, r->title, r->author, r->date, r->format, r->why}) std::free(p);
  std::free(r->page_starts);
  *r = ZrReadResultRec{};
}

// Overwrites *out without freeing it, so a record that still holds a result must go through
// FreeResult first. Clearing it before the try lets the catch block free whatever was copied by
// then.
int ReadDocumentC(const char* path, const char* ext, size_t ext_length,
                  const ZrReadLimitsRec* limits, ZrReadResultRec* out) {
  *out = ZrReadResultRec{};
  try {
    ReadLimits l;
    l.deadline =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(limits->deadline_ns));
    l.max_text = limits->max_text;
    l.max_file = limits->max_file;
    l.max_elements = limits->max_elements;
    Extracted x;
    std::string why;
    ReadStatus st = ReadDocument(path, std::string_view(ext, ext_length), l, &x, &why);
    // Copied whatever st is, so a failure status can still carry partial text and its reason.
    out->text = Copy(x.text);
    out->text_length = x.text.size();
    out->title = Copy(x.title);
    out->author = Copy(x.author);
    out->date = Copy(x.date);
    out->format = Copy(x.format);
    out->why = Copy(why);
    // Without pages, page_starts stays null and num_pages 0.
    if (!x.page_starts.empty()) {
      size_t bytes = x.page_starts.size() * sizeof(size_t);
      out->page_starts = static_cast<size_t*>(std::malloc(bytes));
      if (out->page_starts == nullptr) throw std::bad_alloc();
      std::memcpy(out->page_starts, x.page_starts.data(), bytes);
      out->num_pages = x.page_starts.size();
    }
    return static_cast<int>(st);
  } catch (...) {
    // Drops the fields already copied, why included: the caller gets the status without a reason.
    FreeResult(out);
    return static_cast<int>(ReadStatus::kIoError);
  }
}

int ToUtf8C(const char* data, size_t length, const char* charset, ZrReadResultRec* out) {
  *out = ZrReadResultRec{};
  try {
    std::string text = ToUtf8(std::string_view(data, length), charset != nullptr ? charset : "");
    out->text = Copy(text);
    out->text_length = text.size();
    return 0;
  } catch (...) {
    FreeResult(out);
    return -1;
  }
}

// The values are positional and must follow the field order of ZrReaderModuleRec.
const ZrReaderModuleRec kModule = {sizeof(ZrReaderModuleRec), ZR_READER_MODULE_VERSION,
                                   ReadDocumentC, ToUtf8C, FreeResult};

}  // namespace
}  // namespace zr::engine

// C linkage keeps the name unmangled, as the loader's dlsym looks it up by ZR_READER_MODULE_ENTRY.
// The record is static; callers must not free it.
extern "C" __attribute__((visibility("default"))) const ZrReaderModuleRec* ZrReaderModule() {
  return &zr::engine::kModule;
}
