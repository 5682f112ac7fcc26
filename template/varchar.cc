// SPDX-License-Identifier: GPL-3.0-or-later
// VarChar editing with its literal mask kept in step with the text.
#include "zrtemplate/varchar.h"

#include <algorithm>

namespace zr::tmpl {

// An empty mask_ means no byte is literal, so plain appends leave it empty until the first literal
// text arrives. From then on every append adds one mask byte per text byte.
void VarChar::Append(std::string_view text, bool literal) {
  if (literal && !text.empty()) {
    MaterializeMask();
    mask_.append(text.size(), '\1');
  } else if (!mask_.empty()) {
    mask_.append(text.size(), '\0');
  }
  text_.append(text.data(), text.size());
}

// Clamping makes a position past the end an append. A non-empty mask must be as long as the text,
// or later mask bytes no longer line up.
void VarChar::Replace(size_t pos, size_t len, std::string_view text, std::string_view mask) {
  pos = std::min(pos, text_.size());
  len = std::min(len, text_.size() - pos);
  if (!mask.empty() || !mask_.empty()) {
    MaterializeMask();
    if (mask.empty()) {
      mask_.replace(pos, len, text.size(), '\0');
    } else {
      mask_.replace(pos, len, mask.data(), mask.size());
    }
  }
  text_.replace(pos, len, text.data(), text.size());
}

void VarChar::DropPrefix(size_t pos) {
  pos = std::min(pos, text_.size());
  text_.erase(0, pos);
  if (!mask_.empty()) mask_.erase(0, pos);
}

std::string VarChar::MaskOf(size_t pos, size_t len) const {
  if (mask_.empty() || pos >= mask_.size()) return {};
  len = std::min(len, mask_.size() - pos);
  std::string out = mask_.substr(pos, len);
  // A range without literal bytes gives an empty mask, which Replace takes as plain.
  if (out.find('\1') == std::string::npos) return {};
  return out;
}

}  // namespace zr::tmpl
