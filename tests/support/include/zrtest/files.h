// SPDX-License-Identifier: GPL-3.0-or-later
// Temporary folders, files and environment variables for tests.
//
// Everything here reports failures as values (an empty path, an empty text) and never throws, so
// that a test's own assertions say what went wrong. Not thread-safe: ScopedEnv changes the
// process environment.
#ifndef ZRTEST_FILES_H_
#define ZRTEST_FILES_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zr::test {

// A fresh folder below the system's temporary folder, removed with all it holds (read-only
// folders included) when the object goes.
class TempDir {
 public:
  // |prefix| starts the folder's name; the rest is random.
  explicit TempDir(const std::string& prefix = "zrtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder; empty when it could not be made.
  const std::filesystem::path& path() const { return path_; }
  // |name| below the folder.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or, with std::nullopt, unsets) an environment variable for the life of the object, then
// restores the old value or absence.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Writes |text| to |path|, making the folders on the way. Returns whether it worked.
bool WriteFile(const std::filesystem::path& path, const std::string& text);

// Calls |done| every |step| until it holds or |limit| has passed; returns its last answer.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(50));

}  // namespace zr::test

#endif  // ZRTEST_FILES_H_
