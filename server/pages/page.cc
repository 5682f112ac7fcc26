// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrpages/page.h"

namespace zr {

// Passes page text from a producer to a reader under one lock; GetAvailable empties the buffer, so
// text is handed out once.
void CPage::Append(std::string_view text) {
  std::lock_guard<std::mutex> lock(Lock_);
  Buffer_.append(text);
}

void CPage::MarkDone() {
  std::lock_guard<std::mutex> lock(Lock_);
  Done_ = true;
}

std::string CPage::GetAvailable() {
  std::lock_guard<std::mutex> lock(Lock_);
  std::string out;
  out.swap(Buffer_);
  return out;
}

int32_t CPage::AvailableBytes() {
  std::lock_guard<std::mutex> lock(Lock_);
  int32_t n = static_cast<int32_t>(Buffer_.size());
  // -1 means finished and drained; 0 means more may come.
  if (n == 0 && Done_) n = -1;
  return n;
}

}  // namespace zr
