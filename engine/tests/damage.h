// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: damaged copies of a file, made the same way every run.
#ifndef ZR_ENGINE_TESTS_DAMAGE_H_
#define ZR_ENGINE_TESTS_DAMAGE_H_

#include <cstdint>
#include <string>

namespace zr::test {

// Makes damaged copies of data: up to max_edits bytes changed, cuts (never below min_size) and
// runs repeated, chosen by a linear congruential sequence from its seed.
class Damager {
 public:
  explicit Damager(uint32_t seed, int max_edits = 8, size_t min_size = 0)
      : seed_(seed), max_edits_(max_edits), min_size_(min_size) {}

  std::string Copy(const std::string& data) {
    std::string out = data;
    int edits = 1 + static_cast<int>(Next() % static_cast<uint32_t>(max_edits_));
    for (int e = 0; e < edits && !out.empty(); ++e) {
      size_t at = Next() % out.size();
      switch (Next() % 3) {
        case 0:
          out[at] = static_cast<char>(Next());
          break;
        case 1:
          out.resize(at > min_size_ ? at : min_size_ < out.size() ? min_size_ : out.size());
          break;
        default:
          out.insert(at, out.substr(at, Next() % 64));
          break;
      }
    }
    return out;
  }

 private:
  uint32_t Next() {
    seed_ = seed_ * 1103515245u + 12345u;
    return (seed_ >> 8) & 0xFFFFFF;
  }
  uint32_t seed_;
  int max_edits_;
  size_t min_size_;
};

}  // namespace zr::test

#endif  // ZR_ENGINE_TESTS_DAMAGE_H_
