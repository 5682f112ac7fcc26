// SPDX-License-Identifier: GPL-3.0-or-later
// VarChar and LineList: the template engine's working text and line lists.
//
// A VarChar is the line a command or substitution works on. Next to its bytes it carries the
// literal mask: one flag per byte that says the byte was inserted from a literal value (outside
// data such as a request parameter or a document title). Literal bytes are data only: no parser of
// the engine or of its host treats them as syntax. The mask is empty while no byte is literal, so
// template text costs nothing extra.
//
// A VarChar owns its bytes. A LineList holds views of text owned elsewhere (a template buffer in
// the context's template cache); the owner must outlive the list. Neither type is thread-safe; a
// VarChar belongs to the thread that runs its context.
#ifndef ZRTEMPLATE_VARCHAR_H_
#define ZRTEMPLATE_VARCHAR_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zr::tmpl {

class VarChar {
 public:
  VarChar() = default;
  explicit VarChar(std::string_view text) : text_(text) {}

  // Replaces the whole text; every byte is template code afterwards.
  void Set(std::string_view text) {
    text_.assign(text.data(), text.size());
    mask_.clear();
  }
  // Appends bytes, all literal or all code.
  void Append(std::string_view text, bool literal = false);
  // Replaces the bytes [pos, pos + len) by text with the given mask (empty mask: all code).
  void Replace(size_t pos, size_t len, std::string_view text, std::string_view mask);
  // Removes the bytes before pos (the line becomes its remainder).
  void DropPrefix(size_t pos);
  void Erase(size_t pos, size_t len) { Replace(pos, len, {}, {}); }

  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  const std::string& text() const { return text_; }
  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  // The bytes for in-place parsing (a tokenizer that writes terminators); the size stays.
  char* data() { return text_.data(); }
  char operator[](size_t i) const { return text_[i]; }

  // The character at index i; at or past the end the last character (NUL for an empty text).
  char At(size_t i) const {
    if (text_.empty()) return '\0';
    return i < text_.size() ? text_[i] : text_.back();
  }
  // A pointer to index i, clamped to the terminating NUL.
  const char* Ptr(size_t i) const { return text_.c_str() + (i < text_.size() ? i : text_.size()); }

  bool IsLiteral(size_t i) const { return !mask_.empty() && i < mask_.size() && mask_[i] != 0; }
  // True when byte i exists, equals c and is template code.
  bool IsCode(size_t i, char c) const { return i < text_.size() && text_[i] == c && !IsLiteral(i); }
  bool HasLiteral() const { return !mask_.empty(); }
  // One byte per text byte, 1 for literal, or nullptr when no byte is literal. This is the form
  // TokenizerInit takes as its literal mask.
  const unsigned char* LiteralMask() const {
    return mask_.empty() ? nullptr : reinterpret_cast<const unsigned char*>(mask_.data());
  }
  // The mask of [pos, pos + len) as a string of 0/1 bytes, empty when all code.
  std::string MaskOf(size_t pos, size_t len) const;

 private:
  void MaterializeMask() {
    if (mask_.size() != text_.size()) mask_.resize(text_.size(), '\0');
  }

  std::string text_;
  std::string mask_;  // empty, or one 0/1 byte per byte of text_
};

// An ordered list of lines: a template's lines or a loop body.
using LineList = std::vector<std::string_view>;

}  // namespace zr::tmpl

#endif  // ZRTEMPLATE_VARCHAR_H_
