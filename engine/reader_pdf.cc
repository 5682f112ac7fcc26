// PDF: poppler's text of each page, pages separated by form feeds, with their byte offsets.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "readers.h"

namespace zr::engine {

namespace {

std::string Utf8(const poppler::ustring& s) {
  poppler::byte_array bytes = s.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

void QuietPoppler(const std::string&, void*) {}

}  // namespace

ReadStatus ReadPdf(std::string_view data, const ReadLimits& limits, Extracted* out,
                   std::string* why) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(QuietPoppler, nullptr); });
  out->format = "pdf";
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    *why = "file exceeds the size limit";
    return ReadStatus::kTooLarge;
  }
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) {
    *why = "PDF that cannot be parsed";
    return ReadStatus::kMalformed;
  }
  if (doc->is_locked()) {
    *why = "encrypted PDF";
    return ReadStatus::kUnsupported;
  }
  int pages = doc->pages();
  if (pages <= 0) {
    *why = "PDF without pages";
    return ReadStatus::kMalformed;
  }
  out->title = Collapse(Utf8(doc->get_title()));
  out->author = Collapse(Utf8(doc->get_author()));
  time_t created = doc->get_creation_date_t();
  if (created > 0) {
    struct tm tm;
    char buf[32];
    gmtime_r(&created, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    out->date = buf;
  }
  for (int i = 0; i < pages; ++i) {
    if (std::chrono::steady_clock::now() > limits.deadline) {
      *why = "reading took longer than the time limit";
      return ReadStatus::kTimeout;
    }
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (i > 0) out->text += '\f';
    out->page_starts.push_back(out->text.size());
    if (!page) continue;
    out->text += Utf8(page->text());
    if (out->text.size() > limits.max_text) {
      *why = "text exceeds the limit";
      return ReadStatus::kTooLarge;
    }
  }
  return ReadStatus::kOk;
}

}  // namespace zr::engine
