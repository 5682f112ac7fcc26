// SPDX-License-Identifier: GPL-3.0-or-later
// Temporary folders, files and environment variables for tests.
#include "zrtest/files.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace zr::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
  // The fallback applies when the system's temporary folder cannot be determined.
  if (ec) pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp writes the final name over the X's in place; on failure path_ stays empty, and the
  // destructor then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // A test may have taken the write bit off a folder; removal needs it back.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_error;
    // Permissions are added before the increment descends into the folder. Links are skipped
    // because the change would reach their target, perhaps outside this tree.
    if (it->is_directory(type_error) && !it->is_symlink(type_error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, type_error);
    }
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before setenv can invalidate getenv's pointer; an unset variable
  // leaves old_ without a value, unlike an empty one.
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so a late write error still shows in the returned state.
  out.close();
  return static_cast<bool>(out);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  // The last check catches a change during the final sleep: with limit 120 ms and step 50 ms,
  // checks fall at about 0, 50, 100 and 150 ms. A zero limit still checks once.
  return done();
}

}  // namespace zr::test
