// SPDX-License-Identifier: GPL-3.0-or-later
// VdkCollectionDocReport: what the index holds of one document key (schema.h), for the tools
// that answer "why is my file not found?"; VdkCollectionKeyList: every key with stored values,
// for the tools that bring a collection up to date with its source.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"
#include "schema.h"

namespace zr::engine {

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

// The stored value of a field as the key list gives it: numbers in decimal, the rest as stored.
std::string ListedValue(const FieldDef& field, const std::string& stored) {
  if (field.kind != FieldKind::kNumber || stored.empty()) return stored;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", Xapian::sortable_unserialise(stored));
  return buf;
}

}  // namespace
}  // namespace zr::engine

extern "C" {

VDK_API VdkError VdkCollectionDocReport(VdkCollection collection, const char* key,
                                        VdkDocReportRec** report) {
  if (report == nullptr) return VdkError_InvalidArgs;
  *report = nullptr;
  if (collection == nullptr || key == nullptr) return VdkError_InvalidArgs;
  bool indexed = false;
  std::string format, title, text, indexed_at, no_text, rejection;
  VdkError status =
      zr::engine::Guard(collection->main.get(), collection->session, "VdkCollectionDocReport", [&] {
        Xapian::Database db = collection->db->OpenReader();
        std::string term = zr::engine::KeyTerm(key);
        Xapian::PostingIterator p = db.postlist_begin(term);
        indexed = p != db.postlist_end(term);
        if (indexed) {
          Xapian::Document doc = db.get_document(*p);
          format = doc.get_value(zr::engine::kSlotFormat);
          title = doc.get_value(zr::engine::kSlotTitle);
          indexed_at = doc.get_value(zr::engine::kSlotIndexed);
          no_text = doc.get_value(zr::engine::kSlotNote);
          if (!zr::engine::DecompressText(doc.get_data(), &text)) text.clear();
        }
        rejection = db.get_metadata(zr::engine::RejectedKey(key));
        return VdkError(VdkSuccess);
      });
  if (status != VdkSuccess) return status;
  std::string first;
  uint32_t words = zr::engine::CountWords(text, &first);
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

VDK_API VdkError VdkCollectionKeyList(VdkCollection collection, const VdkKeyListArgRec* args,
                                      VdkKeyListRec** list) {
  if (list == nullptr) return VdkError_InvalidArgs;
  *list = nullptr;
  if (collection == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  if (args->numFields > 0 && args->fields == nullptr) return VdkError_InvalidArgs;
  // The field definitions point into this copy of the style, which outlives their use.
  const std::shared_ptr<const zr::engine::Style> style = collection->db->CurrentStyle();
  std::vector<const zr::engine::FieldDef*> fields;
  for (uint16_t i = 0; i < args->numFields; ++i) {
    const zr::engine::FieldDef* f =
        args->fields[i] == nullptr ? nullptr : style->Find(args->fields[i]);
    if (f == nullptr || f->kind == zr::engine::FieldKind::kComputed) return VdkError_InvalidArgs;
    fields.push_back(f);
  }
  // One text per row and column, row after row. The slots are walked as value streams side by
  // side in document order: the key slot names every document, the others may have gaps.
  const size_t columns = 1 + fields.size();
  std::vector<std::string> texts;
  size_t rows = 0;
  VdkError status =
      zr::engine::Guard(collection->main.get(), collection->session, "VdkCollectionKeyList", [&] {
        texts.clear();
        rows = 0;
        Xapian::Database db = collection->db->OpenReader();
        std::vector<Xapian::ValueIterator> at;
        for (const zr::engine::FieldDef* f : fields) at.push_back(db.valuestream_begin(f->slot));
        for (Xapian::ValueIterator k = db.valuestream_begin(zr::engine::kSlotKey);
             k != db.valuestream_end(zr::engine::kSlotKey); ++k) {
          Xapian::docid id = k.get_docid();
          texts.push_back(*k);
          for (size_t i = 0; i < fields.size(); ++i) {
            Xapian::ValueIterator& v = at[i];
            if (v != db.valuestream_end(fields[i]->slot) && v.get_docid() < id) v.skip_to(id);
            bool has = v != db.valuestream_end(fields[i]->slot) && v.get_docid() == id;
            texts.push_back(has ? zr::engine::ListedValue(*fields[i], *v) : std::string());
          }
        }
        rows = texts.size() / columns;
        const std::string prefix(zr::engine::kRejectedPrefix);
        std::string key;
        for (Xapian::TermIterator m = db.metadata_keys_begin(prefix);
             m != db.metadata_keys_end(prefix); ++m) {
          if (!zr::engine::KeyOfTerm(std::string_view(*m).substr(prefix.size()), &key)) continue;
          std::string record = db.get_metadata(*m);
          if (record.empty()) continue;
          texts.push_back(key);
          texts.push_back(record.substr(0, record.find('\t')));
        }
        return VdkError(VdkSuccess);
      });
  if (status != VdkSuccess) return status;
  // One block: the record, the pointer table, then the texts.
  const size_t count = rows;
  size_t bytes = sizeof(VdkKeyListRec) + texts.size() * sizeof(const char*);
  for (const std::string& t : texts) bytes += t.size() + 1;
  char* block = static_cast<char*>(std::calloc(1, bytes));
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* rec = reinterpret_cast<VdkKeyListRec*>(block);
  auto* table = reinterpret_cast<const char**>(block + sizeof(VdkKeyListRec));
  char* at = block + sizeof(VdkKeyListRec) + texts.size() * sizeof(const char*);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::memcpy(at, texts[i].c_str(), texts[i].size() + 1);
    table[i] = at;
    at += texts[i].size() + 1;
  }
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->count = static_cast<uint32_t>(count);
  rec->numFields = static_cast<uint16_t>(fields.size());
  rec->entries = table;
  rec->numRejected = static_cast<uint32_t>((texts.size() - count * columns) / 2);
  rec->rejected = table + count * columns;
  *list = rec;
  return VdkSuccess;
}

VDK_API VdkError VdkKeyListFree(VdkKeyListRec* list) {
  std::free(list);
  return VdkSuccess;
}

}  // extern "C"
