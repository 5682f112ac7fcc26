// SPDX-License-Identifier: GPL-3.0-or-later
// pdftext: a converter library for textwrap (see textwrap/converter.h) that writes the text of
// a PDF document, page by page, with poppler. Pages are separated by form feeds. With
// mfciPdfRawOrder "1" the text comes in the order of the page's content stream instead of the
// reading order of its layout. Encrypted and unreadable documents fail.
//
// poppler's messages about broken documents are silenced: the failure is the answer. The handler
// stays registered after the call, so the library is linked never to be unloaded (-z nodelete).
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "textwrap/converter.h"

namespace zr::textwrap {
namespace {

bool WritePage(FILE* out, const poppler::ustring& text) {
  poppler::byte_array bytes = text.to_utf8();
  return bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

void Quiet(const std::string& /*message*/, void* /*closure*/) {}

int Convert(const char* document, const char* output, const char* const* params) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(Quiet, nullptr); });
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(document));
  if (doc == nullptr || doc->is_locked()) return 1;
  const char* raw = TextwrapParam(params, "mfciPdfRawOrder");
  auto layout = raw != nullptr && strcmp(raw, "1") == 0 ? poppler::page::raw_order_layout
                                                        : poppler::page::physical_layout;
  FILE* out = fopen(output, "wbe");
  if (out == nullptr) return 2;
  bool ok = true;
  for (int i = 0; ok && i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (i > 0) ok = fputc('\f', out) != EOF;
    if (ok && page != nullptr) ok = WritePage(out, page->text(poppler::rectf(), layout));
  }
  if (fclose(out) != 0) ok = false;
  return ok ? 0 : 2;
}

}  // namespace
}  // namespace zr::textwrap

extern "C" __attribute__((visibility("default"))) int fltrmain_v2(int /*reserved*/,
                                                                  const char* document,
                                                                  const char* output,
                                                                  const char* const* params) {
  return zr::textwrap::TextwrapGuardedConvert<zr::textwrap::Convert>(document, output, params);
}
