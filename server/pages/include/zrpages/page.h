// SPDX-License-Identifier: GPL-3.0-or-later
// CPage: the buffer of one prepared page.
//
// A worker thread generating a page appends its output; the client pulls it piece by piece with
// GetAvailable and polls AvailableBytes until it answers -1 (generation done, nothing left).
// Every member may be called from any thread; Lock_ guards Done_ and Buffer_.
#ifndef ZRPAGES_PAGE_H_
#define ZRPAGES_PAGE_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zr {

class CPage {
 public:
  // Appends generated output (the worker's side).
  void Append(std::string_view text);
  // Marks generation finished (the worker's last step).
  void MarkDone();
  // Returns the buffered output and empties the buffer; empty when nothing is buffered.
  std::string GetAvailable();
  // Bytes buffered, or -1 when generation is done and nothing is left.
  int32_t AvailableBytes();

 private:
  std::mutex Lock_;
  bool Done_ = false;
  std::string Buffer_;
};

}  // namespace zr

#endif  // ZRPAGES_PAGE_H_
