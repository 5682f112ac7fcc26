// SPDX-License-Identifier: GPL-3.0-or-later
// Repeat tables: lookup, emptying, publishing a row as symbols, and sorting for #DO.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "template_internal.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

// Keeps the named row sets that a template fills and then publishes one row at a time as symbols.
// A table is found or created and emptied by TabRepeatGetEmpty, ordered by TabRepeatSort once its
// rows are in, and read through TabRepeatSetSymbols. Columns and row slots are shifted by one: the
// value of column i is in slot i + 1, and slot 0 is not read here. gd->tabRepeat owns the tables;
// callers get plain pointers.
RepeatTable* TabRepeatFind(GlobalData* gd, std::string_view name) {
  for (auto& t : gd->tabRepeat) {
    if (zr::EqualsAsciiNoCase(t->name, name)) return t.get();
  }
  return nullptr;
}

RepeatTable* TabRepeatGetEmpty(GlobalData* gd, std::string_view name) {
  RepeatTable* t = TabRepeatFind(gd, name);
  if (t == nullptr) {
    gd->tabRepeat.push_back(std::make_unique<RepeatTable>());
    t = gd->tabRepeat.back().get();
    t->name.assign(name);
  }
  // Must run before the column names are cleared, since they alone tell which symbols the old
  // contents had published.
  for (const std::string& col : t->columns) TabSymbAdd(gd, col, std::nullopt, 0);
  t->columns.clear();
  t->rows.clear();
  t->rowCount = 0;
  t->curIndex = 0;
  t->startIndex = 0;
  return t;
}

void TabRepeatSetSymbols(GlobalData* gd, const RepeatTable& table, int32_t row) {
  // An index outside the rows changes no symbol; for an empty table even row 0 ends here.
  if (row < 0 || static_cast<size_t>(row) >= table.rows.size()) return;
  const auto& slots = table.rows[static_cast<size_t>(row)];
  for (size_t i = 0; i < table.columns.size(); ++i) {
    // A row may be shorter than the column list. Its missing slots count as unset, so their
    // symbols do not keep the values of the row published before.
    const std::optional<std::string>* v = i + 1 < slots.size() ? &slots[i + 1] : nullptr;
    if (v != nullptr && v->has_value()) {
      bool highlighted = i < table.highlighted.size() && table.highlighted[i];
      TabSymbAdd(gd, table.columns[i], **v, 0, table.literal, highlighted);
    } else {
      TabSymbAdd(gd, table.columns[i], std::nullopt, 0);
    }
  }
}

void TabRepeatSort(GlobalData* gd, RepeatTable* table, std::string_view sort_list) {
  (void)gd;
  // Words of the sort list, cut at blanks and commas.
  std::vector<std::string_view> words;
  size_t p = 0;
  while (p < sort_list.size()) {
    while (p < sort_list.size() && (sort_list[p] == ' ' || sort_list[p] == ',')) ++p;
    size_t start = p;
    while (p < sort_list.size() && sort_list[p] != ' ' && sort_list[p] != ',') ++p;
    if (p > start) words.push_back(sort_list.substr(start, p - start));
  }
  struct Key {
    size_t slot;
    bool descending;
  };
  std::vector<Key> keys;
  // The word after a known column is consumed as its direction: "NAME D SIZE A" gives NAME
  // descending, then SIZE ascending.
  for (size_t w = 0; w < words.size(); ++w) {
    size_t col = table->columns.size();
    for (size_t c = 0; c < table->columns.size(); ++c) {
      if (zr::EqualsAsciiNoCase(table->columns[c], words[w])) {
        col = c;
        break;
      }
    }
    if (col == table->columns.size()) continue;  // no such column: skipped
    bool desc = false;
    if (w + 1 < words.size()) {
      desc = words[w + 1][0] == 'D' || words[w + 1][0] == 'd';
      ++w;
    }
    keys.push_back({col + 1, desc});
  }
  if (keys.empty() || table->rowCount < 2) return;
  std::shared_ptr<const zr::tmpl::SortLocale> loc = zr::tmpl::CurrentSortLocale();
  auto value = [](const std::vector<std::optional<std::string>>& row, size_t slot) {
    return slot < row.size() && row[slot] ? std::string_view(*row[slot]) : std::string_view();
  };
  size_t n = std::min(table->rows.size(), static_cast<size_t>(table->rowCount));
  // Rows equal in all keys may end up in any order, because std::sort is not stable.
  std::sort(table->rows.begin(), table->rows.begin() + static_cast<ptrdiff_t>(n),
            [&](const auto& a, const auto& b) {
              for (const Key& k : keys) {
                int c = loc->Compare(value(a, k.slot), value(b, k.slot));
                if (c != 0) return k.descending ? c > 0 : c < 0;
              }
              return false;
            });
}

}  // namespace zr::tmpl
