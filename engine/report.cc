// VdkCollectionDocReport: what the index holds of one document key (schema.h), for the tools
// that answer "why is my file not found?".
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "schema.h"

namespace zrengine {

namespace {

constexpr size_t kFirstWords = 30;

// Counts the words of text and keeps the first ones. Words are runs of word characters; an
// apostrophe between two of them joins them, as in the index ("l'utilisateur").
uint32_t CountWords(const std::string& text, std::string* first) {
  uint32_t words = 0;
  bool in_word = false;
  size_t begin = 0;
  for (Xapian::Utf8Iterator it(text), end; it != end; ++it) {
    size_t at = static_cast<size_t>(it.raw() - text.data());
    if (in_word && (*it == '\'' || *it == 0x2019)) {
      Xapian::Utf8Iterator next = it;
      if (++next != end && Xapian::Unicode::is_wordchar(*next)) continue;
    }
    if (Xapian::Unicode::is_wordchar(*it)) {
      if (!in_word) begin = at;
      in_word = true;
    } else if (in_word) {
      in_word = false;
      if (words++ < kFirstWords)
        *first += (first->empty() ? "" : " ") + text.substr(begin, at - begin);
    }
  }
  if (in_word && words++ < kFirstWords) *first += (first->empty() ? "" : " ") + text.substr(begin);
  return words;
}

}  // namespace

}  // namespace zrengine

extern "C" {

VDK_API VdkError VdkCollectionDocReport(VdkCollection collection, const char* key,
                                        VdkDocReportRec** report) {
  if (report == nullptr) return VdkError_InvalidArgs;
  *report = nullptr;
  if (collection == nullptr || key == nullptr) return VdkError_InvalidArgs;
  bool indexed = false;
  std::string format, title, text, indexed_at, no_text, rejection;
  VdkError status =
      zrengine::Guard(collection->main.get(), collection->session, "VdkCollectionDocReport", [&] {
        Xapian::Database db = collection->db->OpenReader();
        std::string term = zrengine::KeyTerm(key);
        Xapian::PostingIterator p = db.postlist_begin(term);
        indexed = p != db.postlist_end(term);
        if (indexed) {
          Xapian::Document doc = db.get_document(*p);
          format = doc.get_value(zrengine::kSlotFormat);
          title = doc.get_value(zrengine::kSlotTitle);
          indexed_at = doc.get_value(zrengine::kSlotIndexed);
          no_text = doc.get_value(zrengine::kSlotNote);
          if (!zrengine::DecompressText(doc.get_data(), &text)) text.clear();
        }
        rejection = db.get_metadata(zrengine::RejectedKey(key));
        return VdkError(VdkSuccess);
      });
  if (status != VdkSuccess) return status;
  std::string first;
  uint32_t words = zrengine::CountWords(text, &first);
  size_t tab = rejection.find('\t');
  std::string rejected_at = tab == std::string::npos ? "" : rejection.substr(0, tab);
  std::string rejected = tab == std::string::npos ? rejection : rejection.substr(tab + 1);
  // One block: the record, then the texts.
  const std::string* texts[] = {&format,  &title,    &first,      &indexed_at,
                                &no_text, &rejected, &rejected_at};
  size_t bytes = sizeof(VdkDocReportRec);
  for (const std::string* t : texts) bytes += t->size() + 1;
  char* block = static_cast<char*>(std::calloc(1, bytes));
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* rec = reinterpret_cast<VdkDocReportRec*>(block);
  char* at = block + sizeof(VdkDocReportRec);
  auto put = [&](const std::string& s) {
    char* start = at;
    std::memcpy(at, s.c_str(), s.size() + 1);
    at += s.size() + 1;
    return start;
  };
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->indexed = indexed ? 1 : 0;
  rec->textBytes = static_cast<uint32_t>(text.size());
  rec->words = words;
  rec->format = put(format);
  rec->title = put(title);
  rec->firstWords = put(first);
  rec->indexedAt = put(indexed_at);
  rec->noText = put(no_text);
  rec->rejected = put(rejected);
  rec->rejectedAt = put(rejected_at);
  *report = rec;
  return VdkSuccess;
}

VDK_API VdkError VdkDocReportFree(VdkDocReportRec* report) {
  std::free(report);
  return VdkSuccess;
}

}  // extern "C"
