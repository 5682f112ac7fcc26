// SPDX-License-Identifier: GPL-3.0-or-later
// The sort order of a search ("field [asc|desc]" items, separated by commas): parsed against the
// style's fields and applied to a Xapian enquire.
#include <algorithm>
#include <cctype>
#include <memory>

#include "schema.h"
#include "search_internal.h"

namespace zr::engine {

// Turns a sort list into SortKey records, then sets a Xapian enquire's order from them. ParseSort
// resolves each item to the score or to a field's value slot, so ApplySort needs no style.
// ApplySort gives the enquire a raw pointer to the key maker, so the caller must keep *maker alive
// for as long as the enquire uses it.
bool ParseSort(const std::string& sort_list, const Style* style, std::vector<SortKey>* keys,
               std::string* error) {
  size_t i = 0;
  while (i <= sort_list.size()) {
    size_t comma = sort_list.find(',', i);
    if (comma == std::string::npos) comma = sort_list.size();
    std::string part = sort_list.substr(i, comma - i);
    i = comma + 1;
    std::vector<std::string> words;
    size_t k = 0;
    while (k < part.size()) {
      while (k < part.size() && std::isspace(static_cast<unsigned char>(part[k]))) ++k;
      size_t b = k;
      while (k < part.size() && !std::isspace(static_cast<unsigned char>(part[k]))) ++k;
      if (k > b) words.push_back(part.substr(b, k - b));
    }
    // A blank item, as after a trailing comma, is skipped, so an empty list succeeds and adds no
    // key.
    if (words.empty()) continue;
    if (words.size() > 2 ||
        (words.size() == 2 && !SameName(words[1], "asc") && !SameName(words[1], "desc"))) {
      *error = "expected \"field [asc|desc]\" in the sort order, found \"" + part + "\"";
      return false;
    }
    SortKey key;
    key.desc = words.size() == 2 && SameName(words[1], "desc");
    if (SameName(words[0], "score")) {
      key.score = true;
    } else {
      // Without a style no field name resolves, and "score" is the one name accepted.
      const FieldDef* f = style != nullptr ? FindField(*style, words[0]) : nullptr;
      if (f == nullptr) {
        *error = "unknown sort field \"" + words[0] + "\"";
        return false;
      }
      key.slot = f->slot;
    }
    keys->push_back(key);
  }
  return true;
}

void ApplySort(Xapian::Enquire& enq, const std::vector<SortKey>& keys,
               std::unique_ptr<Xapian::MultiValueKeyMaker>* maker) {
  if (keys.empty()) {
    enq.set_sort_by_relevance_then_value(kSlotDate, true);
    return;
  }
  *maker = std::make_unique<Xapian::MultiValueKeyMaker>();
  bool score_first = keys[0].score;
  for (const SortKey& k : keys) {
    if (!k.score) (*maker)->add_value(k.slot, k.desc);
  }
  bool any_key = std::any_of(keys.begin(), keys.end(), [](const SortKey& k) { return !k.score; });
  if (!any_key) {
    enq.set_sort_by_relevance();
  } else if (score_first) {
    // The direction of each field is already encoded by add_value, so the combined key sorts
    // ascending here; passing true would turn every field's direction round.
    enq.set_sort_by_relevance_then_key(maker->get(), false);
  } else {
    enq.set_sort_by_key_then_relevance(maker->get(), false);
  }
}

}  // namespace zr::engine
