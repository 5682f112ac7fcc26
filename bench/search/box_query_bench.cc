// SPDX-License-Identifier: GPL-3.0-or-later
// The search box's translation alone, in one process: it does not touch an index, so its cost
// is what it adds to a search of any size. Prints p50 and p99 per form in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zrsearch/box_query.h"

int main() {
  const char* forms[] = {
      "libffi",
      "libffi OR closure",
      "libffi -closure \"foreign function\"",
      "(libffi OR closure) AND call*",
      "title:budget ext:pdf,doc dir:/home/ann/Reports",
      "from:\"Ann Smith\" date:2020..2022 size:>1M collection:mail",
      "libffi <OR> closure",
  };
  constexpr int kRuns = 20000;
  for (const char* form : forms) {
    std::vector<double> us;
    us.reserve(kRuns);
    size_t sink = 0;
    for (int i = 0; i < kRuns; ++i) {
      auto start = std::chrono::steady_clock::now();
      zr::BoxQuery q = zr::TranslateBoxWords(form);
      auto end = std::chrono::steady_clock::now();
      sink += q.query.size();
      us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("%-60s p50 %6.2f us  p99 %6.2f us  (%zu)\n", form, us[us.size() / 2],
                us[us.size() * 99 / 100], sink / kRuns);
  }
  return 0;
}
