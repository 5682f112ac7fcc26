// SPDX-License-Identifier: GPL-3.0-or-later
// The registry's check at start-up, its last good copy, and the indexes no entry names.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "zrcollections/collections.h"
#include "zrplatform/fileio.h"
#include "zrplatform/profile.h"
#include "zrplatform/system.h"

namespace zr {
namespace {

std::string Key(std::string_view name, int index) {
  return std::string(name) + std::to_string(index);
}

// Whether |text| reads as a whole decimal integer, with a sign when |signed_ok|.
bool IsInteger(std::string_view text, bool signed_ok) {
  if (signed_ok && !text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool Collections::IsCollectionFolder(const std::string& path) {
  for (const char* sub : {"assists", "parts", "pdd", "style"}) {
    struct stat st;
    if (::lstat((path + "/" + sub).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

RegistryCheck Collections::CheckRegistryFile(const std::string& path) {
  RegistryCheck check;
  std::string bytes;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return check;
  check.exists = true;
  if (int err = ReadWholeFile(path, &bytes); err != 0) {
    check.problems.push_back(std::string("it cannot be read (") + std::strerror(err) + ")");
    return check;
  }
  // No write of ours leaves an empty file or one with NUL bytes: each holds its sections and
  // keys as text.
  if (bytes.empty()) check.problems.push_back("it is empty");
  if (bytes.find('\0') != std::string::npos) check.problems.push_back("it holds binary data");
  auto find = [&](const std::string& key, std::string* value) {
    return ProfileFind(path, "Fulltext", key, value) != 0;
  };
  std::string value;
  bool has_count = find("CollectionCount", &value);
  int64_t count = -1;
  if (has_count) {
    if (!IsInteger(value, true)) {
      check.problems.push_back("CollectionCount is not a number");
    } else if (value[0] == '-') {
      check.problems.push_back("CollectionCount is negative (" + value + ")");
    } else {
      count = std::stoll(value);
    }
  }
  // The entries present: the numbers from 1 on that hold a name. Only these are read, however
  // many the count claims.
  std::vector<std::string> names;
  while (find(Key("Name", static_cast<int>(names.size()) + 1), &value) && !value.empty()) {
    names.push_back(value);
  }
  check.entries = static_cast<int>(names.size());
  if (count > check.entries) {
    check.problems.push_back("CollectionCount is " + std::to_string(count) + " but " +
                             std::to_string(check.entries) + " entries are present");
  }
  if (count >= 0 && count < check.entries) check.entries = static_cast<int>(count);
  if (!has_count && check.entries > 0) check.problems.push_back("CollectionCount is missing");
  for (int i = 1; i <= check.entries; ++i) {
    if (!find(Key("Path", i), &value)) {
      check.problems.push_back("entry " + std::to_string(i) + " has no Path");
    }
    for (const char* key : {"Monitoring", "IndexTime", "Offline", "LastUpdate"}) {
      if (find(Key(key, i), &value) && !value.empty() && !IsInteger(value, true)) {
        check.problems.push_back(Key(key, i) + " is not a number");
      }
    }
    for (int j = 1; j < i; ++j) {
      if (names[i - 1] == names[j - 1]) {
        check.duplicates.push_back(i);
        check.problems.push_back("entry " + std::to_string(i) + " repeats the name " +
                                 names[i - 1] + " of entry " + std::to_string(j));
        break;
      }
    }
  }
  if (find("ClosedCount", &value) && !IsInteger(value, false)) {
    check.problems.push_back("ClosedCount is not a number");
  }
  return check;
}

std::string Collections::GoodCopyPath() const { return app_.UserConfigPath + ".good"; }

namespace {

// Copies the settings file |path| to |path|.good (0600) when it checks sound. Returns 0, or the
// errno value of a copy that could not be written.
int KeepGoodCopyOf(const std::string& path) {
  std::string bytes;
  if (Collections::CheckRegistryFile(path).damaged() || ReadWholeFile(path, &bytes) != 0) return 0;
  return WriteFileAtomic(path + ".good", bytes, 0600);
}

}  // namespace

void Collections::KeepGoodCopy() {
  // Copies made at once by two writers could land in either order: the later write's goes last.
  std::lock_guard<std::mutex> lock(good_copy_lock_);
  // The copy is only a copy: one that cannot be written leaves the older one, and says so.
  if (int err = KeepGoodCopyOf(app_.UserConfigPath); err != 0) {
    AddMessage(VdkLevel_Warning, "The copy of the settings " + GoodCopyPath() +
                                     " cannot be written: " + std::strerror(err));
  }
}

std::optional<SettingsDamage> Collections::RepairSettingsFile(const std::string& path) {
  RegistryCheck check = CheckRegistryFile(path);
  if (!check.damaged()) {
    // A copy that cannot be written now is tried again with the next registry write.
    if (check.exists) (void)KeepGoodCopyOf(path);
    return std::nullopt;
  }
  std::string problems;
  for (const auto& p : check.problems) problems += (problems.empty() ? "" : "; ") + p;
  SettingsDamage damage;
  damage.problems = problems;
  // The damaged file's bytes are kept before anything writes the settings again: beside it,
  // under a name of its own for each different damage.
  std::string bytes;
  (void)ReadWholeFile(path, &bytes);
  std::string kept = path + ".damaged";
  std::string old;
  if (ReadWholeFile(kept, &old) == 0 && old != bytes) {
    kept += "-" + std::to_string(static_cast<int64_t>(std::time(nullptr)));
  }
  bool kept_ok = WriteFileAtomic(kept, bytes, 0600) == 0;
  damage.kept = kept_ok ? kept : "";
  std::string good_path = path + ".good", good_bytes;
  RegistryCheck good = CheckRegistryFile(good_path);
  struct stat good_stat;
  if (kept_ok && good.exists && !good.damaged() && ::stat(good_path.c_str(), &good_stat) == 0 &&
      ReadWholeFile(good_path, &good_bytes) == 0 && WriteFileAtomic(path, good_bytes, 0600) == 0) {
    damage.restored = true;
    damage.good_time = static_cast<int64_t>(good_stat.st_mtime);
    damage.message = "The settings file " + path + " was damaged (" + problems +
                     "). It is kept as " + kept + ", and the last good copy, of " +
                     LocalMinuteText(damage.good_time) + ", was put back (" +
                     std::to_string(good.entries) + " collections).";
  } else {
    // Without a good copy the registry is read as far as it is sound: the entries present, the
    // first of each name. Writes append after them, so nothing present is overwritten.
    damage.skipped = check.duplicates;
    damage.message =
        "The settings file " + path + " is damaged (" + problems + "). " +
        (kept_ok ? "It is kept as " + kept + ". "
                 : std::string("A copy of it cannot be written. ")) +
        std::to_string(check.entries - static_cast<int>(check.duplicates.size())) +
        " collections are read from it" +
        (check.duplicates.empty() ? std::string()
                                  : "; an entry that repeats a name is not opened") +
        ". There is no good copy to put back: an index no entry names is offered on the "
        "Collections page.";
  }
  std::fprintf(stderr, "zrserver: the settings file %s is damaged: %s\n", path.c_str(),
               problems.c_str());
  return damage;
}

void Collections::SetSettingsRepair(std::optional<SettingsDamage> damage) {
  settings_checked_ = true;
  if (!damage) return;
  AddMessage(VdkLevel_Error, damage->message);
  skipped_entries_ = std::set<int>(damage->skipped.begin(), damage->skipped.end());
  damage_ = std::move(damage);
}

void Collections::RemoveLeftoverBadKeyFiles() {
  // A registry that lost entries would make every rejected-key list look left over.
  if (damage_) return;
  std::set<std::string> named;
  int n = CollectionCount();
  for (int i = 1; i <= n; ++i) named.insert(ReadRegistryEntry(i).name);
  int closed = ClosedCount();
  for (int i = 1; i <= closed; ++i) named.insert(ReadClosedEntry(i).name);
  DIR* dir = ::opendir(app_.DataDir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(dir)) {
    std::string_view file = e->d_name;
    if (file.size() <= 4 || !file.ends_with(".bad")) continue;
    std::string name(file.substr(0, file.size() - 4));
    struct stat st;
    if (!IsValidCollectionName(name) || named.count(name) ||
        ::lstat(BadKeyFilePath(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    leftovers.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : leftovers) {
    if (std::remove(BadKeyFilePath(name).c_str()) == 0) {
      AddMessage(VdkLevel_Status, "Removed " + BadKeyFilePath(name) +
                                      ", the rejected-document list of a collection that no entry "
                                      "names (its creation or deletion was cut short)");
    }
  }
}

std::vector<std::string> Collections::UnlistedIndexes() const {
  std::set<std::string> named;
  int n = CollectionCount();
  for (int i = 1; i <= n; ++i) named.insert(CollectionFolder(ReadRegistryEntry(i).path));
  int closed = ClosedCount();
  for (int i = 1; i <= closed; ++i) named.insert(CollectionFolder(ReadClosedEntry(i).path));
  std::vector<std::string> out;
  // The pages make every collection in this folder, under its name.
  DIR* dir = ::opendir((app_.DataDir + "/collections").c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!IsValidCollectionName(name)) continue;
    std::string folder = CollectionFolder("collections/" + name);
    if (named.count(folder) == 0 && IsCollectionFolder(folder)) out.push_back(name);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zr
