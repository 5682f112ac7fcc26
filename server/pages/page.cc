#include "zrpages/page.h"

namespace zr {

void CPage::Append(std::string_view text) {
  std::lock_guard<std::mutex> lock(Lock);
  Buffer.append(text);
}

void CPage::MarkDone() {
  std::lock_guard<std::mutex> lock(Lock);
  Done = true;
}

std::string CPage::GetAvailable() {
  std::lock_guard<std::mutex> lock(Lock);
  std::string out;
  out.swap(Buffer);
  return out;
}

int32_t CPage::AvailableBytes() {
  std::lock_guard<std::mutex> lock(Lock);
  int32_t n = static_cast<int32_t>(Buffer.size());
  if (n == 0 && Done) n = -1;
  return n;
}

}  // namespace zr
