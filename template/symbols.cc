// SPDX-License-Identifier: GPL-3.0-or-later
// The symbol table of a template context: names hashed case-insensitively (CRC-16 of the upper-case
// name), copied into the context of each page.
#include <algorithm>
#include <array>
#include <cstring>

#include "template_internal.h"
#include "zrtemplate/encodings.h"
#include "zrtemplate/template.h"

namespace zr::tmpl {

namespace {

// CRC-16/ARC tables for two bytes per step: kCrc0 is the usual byte table, kCrc1 advances a byte
// through one more zero byte (slicing by two halves the dependency chain).
constexpr std::array<uint16_t, 256> MakeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    t[i] = crc;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kCrc0 = MakeCrcTable();
constexpr std::array<uint16_t, 256> MakeCrcTable1() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i)
    t[i] = static_cast<uint16_t>((kCrc0[i] >> 8) ^ kCrc0[kCrc0[i] & 0xFF]);
  return t;
}
constexpr std::array<uint16_t, 256> kCrc1 = MakeCrcTable1();

// Upper-cases a name into buf (at least kSymbNameMax bytes); false when it is too long. Letters
// beyond ASCII follow the engine's letter-case pairs (which never change a text's length).
bool UpperName(std::string_view name, char* buf) {
  if (name.size() > kSymbNameMax) return false;
  bool ascii = true;
  for (size_t i = 0; i < name.size(); ++i) {
    buf[i] = AsciiUpper(name[i]);
    ascii = ascii && static_cast<unsigned char>(name[i]) < 0x80;
  }
  if (!ascii) {
    std::string upper(buf, name.size());
    zr::tmpl::ToUpperInPlace(upper);
    if (upper.size() == name.size()) std::copy(upper.begin(), upper.end(), buf);
  }
  return true;
}

}  // namespace

uint16_t SymbolTable::Crc16(std::string_view upper_name) {
  const auto* p = reinterpret_cast<const unsigned char*>(upper_name.data());
  size_t n = upper_name.size();
  uint32_t crc = 0;
  for (; n >= 2; n -= 2, p += 2) {
    uint32_t x = crc ^ (p[0] | (uint32_t{p[1]} << 8));
    crc = kCrc1[x & 0xFF] ^ kCrc0[(x >> 8) & 0xFF];
  }
  if (n != 0) crc = (crc >> 8) ^ kCrc0[(crc ^ *p) & 0xFF];
  return static_cast<uint16_t>(crc);
}

SymbolTable::SymbolTable() = default;

SymbolTable::~SymbolTable() = default;

void SymbolTable::Clear() {
  for (uint16_t b : used_) buckets_[b] = nullptr;
  used_.clear();
  entries_.clear();
}

std::vector<uint16_t> SymbolTable::UsedInOrder() const {
  std::vector<uint16_t> order(used_);
  std::sort(order.begin(), order.end());
  return order;
}

TabSymbEntry* SymbolTable::Find(std::string_view name) const {
  char buf[kSymbNameMax];
  if (buckets_.empty() || !UpperName(name, buf)) return nullptr;
  std::string_view upper(buf, name.size());
  for (TabSymbEntry* e = buckets_[Crc16(upper) % kSymbBuckets]; e; e = e->next) {
    if (e->name == upper) return e;
  }
  return nullptr;
}

TabSymbEntry* SymbolTable::FindOrCreate(std::string_view name) {
  char buf[kSymbNameMax];
  if (!UpperName(name, buf)) return nullptr;
  std::string_view upper(buf, name.size());
  if (buckets_.empty()) buckets_.resize(kSymbBuckets);
  const auto b = static_cast<uint16_t>(Crc16(upper) % kSymbBuckets);
  auto& head = buckets_[b];
  for (TabSymbEntry* e = head; e; e = e->next) {
    if (e->name == upper) return e;
  }
  if (!head) used_.push_back(b);
  auto entry = std::make_unique<TabSymbEntry>();
  entry->name.assign(upper);
  entry->next = head;
  head = entry.get();
  entries_.push_back(std::move(entry));
  return head;
}

void SymbolTable::CopySetSymbols(const SymbolTable& from) {
  std::vector<const TabSymbEntry*> chain;
  for (uint16_t b : from.used_) {
    chain.clear();
    for (const TabSymbEntry* e = from.buckets_[b]; e; e = e->next) {
      if (e->value && !e->value->empty()) chain.push_back(e);
    }
    // Insert oldest first so that the copy keeps the newest-first order.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      TabSymbEntry* e = FindOrCreate((*it)->name);
      e->isConst = (*it)->isConst;
      e->literal = (*it)->literal;
      e->highlighted = (*it)->highlighted;
      e->value = (*it)->value;
    }
  }
}

}  // namespace zr::tmpl
