// SPDX-License-Identifier: GPL-3.0-or-later
// Collections: the folder layout, creation from a style, one shared database per folder.
//
// A collection folder holds four subfolders: "parts" (the Xapian database, see schema.h),
// "style" (a copy of "style.zrs" of the style it was created with), "pdd" ("collection.cfg":
// the style's name, the locale and the creation time) and "assists" (reserved for word lists).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal.h"
#include "schema.h"

namespace fs = std::filesystem;

namespace zr::engine {

namespace {

// Guards the registry, which maps a folder path or a tcp address to its shared state. The entries
// are weak pointers, so the registry does not keep a database alive: when the last owner lets go
// the entry expires, and the next Acquire of that key overwrites it.
std::mutex registry_mu;
std::map<std::string, std::weak_ptr<SharedDb>> registry;

// This list drives creation, clean-up and recognition alike. A name added here makes folders that
// lack such a subfolder fail IsCollectionFolder.
constexpr const char* kSubfolders[] = {"assists", "parts", "pdd", "style"};

// Writes |text| as the new file |path| (mode 0600). Returns false when it cannot.
bool WritePrivateText(const std::string& path, const std::string& text) {
  FILE* f = OpenPrivateFile(path, false);
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even after a short write, and the result of closing counts too, because
  // buffered data may fail only when it is flushed.
  return std::fclose(f) == 0 && ok;
}

bool IsCollectionFolder(const std::string& path) {
  std::error_code ec;
  // Only the presence of the four directories is tested, not what is in them. The error code
  // overload turns a failed lookup into false instead of an exception.
  for (const char* sub : kSubfolders) {
    if (!fs::is_directory(fs::path(path) / sub, ec)) return false;
  }
  return true;
}

// Gives different spellings of one folder the same registry key, so "/data/./news/" and
// "/data/news" share one SharedDb. If the path cannot be resolved it is used as given.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  std::string s = ec ? path : p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool ParseTcp(const std::string& path, std::string* host, unsigned* port) {
  if (path.compare(0, 6, "tcp://") != 0) return false;
  std::string rest = path.substr(6);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  // The last colon separates the port, so a host that itself contains colons stays whole.
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  unsigned long p = std::strtoul(rest.c_str() + colon + 1, &end, 10);
  // The whole rest must be digits of a usable port: "host:80x" stops at the x, "host:" yields 0
  // and "host:65536" is out of range, so all three are refused.
  if (*end != '\0' || p == 0 || p > 65535) return false;
  *host = rest.substr(0, colon);
  *port = static_cast<unsigned>(p);
  return true;
}

// Lookup and insertion happen under one lock, so two threads opening the same folder cannot end up
// with two SharedDb objects. A new object has just its folder set; the caller fills in the rest
// under the object's own mutex.
std::shared_ptr<SharedDb> Acquire(const std::string& key) {
  std::lock_guard<std::mutex> lock(registry_mu);
  auto it = registry.find(key);
  if (it != registry.end()) {
    if (auto db = it->second.lock()) return db;
  }
  auto db = std::make_shared<SharedDb>();
  db->folder = key;
  registry[key] = db;
  return db;
}

// Creates the collection folder from a style. Removes what it made when it fails.
VdkError Create(MainState& main, VdkSession session, const std::string& path,
                const std::string& style_folder) {
  if (IsCollectionFolder(path)) {
    Message(main, session, VdkLevel_Error,
            "VdkCollectionOpen: " + path + " already holds a collection");
    return VdkError_CollExists;
  }
  Style style;
  std::string error, style_text;
  // The style is loaded before anything is made on disk, so a bad style needs no clean-up.
  if (!LoadStyle(style_folder, &style, &error, &style_text)) {
    Message(main, session, VdkLevel_Error, "VdkCollectionOpen: " + error);
    return VdkError_BadStyle;
  }
  std::error_code ec;
  // Remembers whether the folder is new, because undo may remove the folder itself only if this
  // call made it.
  bool made_folder = !fs::exists(path, ec);
  // The index holds every word of the user's documents: its folders are the user's alone.
  if (made_folder && ::mkdir(path.c_str(), 0700) != 0) {
    Message(main, session, VdkLevel_Error,
            "VdkCollectionOpen: cannot create " + path + ": " + std::strerror(errno));
    return VdkError_Io;
  }
  auto undo = [&] {
    std::error_code ignored;
    if (made_folder) {
      fs::remove_all(path, ignored);
    } else {
      for (const char* sub : kSubfolders) fs::remove_all(fs::path(path) / sub, ignored);
    }
  };
  for (const char* sub : kSubfolders) {
    std::string folder = path + "/" + sub;
    // A subfolder that is already there is accepted, since the path may be an existing folder
    // holding some of the four.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      Message(main, session, VdkLevel_Error,
              "VdkCollectionOpen: cannot create " + folder + ": " + std::strerror(errno));
      undo();
      return VdkError_Io;
    }
  }
  {
    std::string meta = "style " + style.name + "\nlocale " + main.locale + "\ncreated " +
                       std::to_string(time(nullptr)) + "\n";
    if (!WritePrivateText(path + "/style/style.zrs", style_text) ||
        !WritePrivateText(path + "/pdd/collection.cfg", meta)) {
      Message(main, session, VdkLevel_Error, "VdkCollectionOpen: cannot write into " + path);
      undo();
      return VdkError_Io;
    }
  }
  VdkError status = Guard(&main, session, "VdkCollectionOpen", [&] {
    Xapian::WritableDatabase db(path + "/parts", Xapian::DB_CREATE);
    db.set_metadata("zr:schema", "1");
    db.set_metadata("zr:style", style.name);
    // The whole style text goes into the database as well, because VdkCollectionOpen reads it from
    // there and not from style.zrs.
    db.set_metadata("zr:stylefile", style_text);
    db.set_metadata("zr:locale", main.locale);
    db.commit();
    return VdkError(VdkSuccess);
  });
  // The database object went out of scope with the lambda, so it is closed before undo removes its
  // files.
  if (status != VdkSuccess) undo();
  return status;
}

}  // namespace

// Each call opens a new reader, which sees the state last committed at that moment. The two
// numbers are timeouts in milliseconds, ten seconds each.
Xapian::Database SharedDb::OpenReader() const {
  if (remote) return Xapian::Remote::open(host, port, 10000, 10000);
  return Xapian::Database(PartsPath());
}

}  // namespace zr::engine

using zr::engine::SharedDb;

extern "C" {

// Checks the arguments, creates the folder if asked, then joins the SharedDb of that folder and
// wraps it in a new handle. The output is set to null first, so it stays null on later failures.
VDK_API VdkError VdkCollectionOpen(VdkSession session, VdkCollection* collection,
                                   const VdkCollectionOpenArgRec* args) {
  if (collection == nullptr) return VdkError_InvalidArgs;
  *collection = nullptr;
  if (session == nullptr || args == nullptr) return VdkError_InvalidArgs;
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  if (args->path == nullptr || args->path[0] == '\0') return VdkError_InvalidArgs;
  zr::engine::MainState& main = *session->main;
  const std::string path = args->path;
  const bool writable = args->accessMode != VdkAccess_ReadOnly;
  // Creation needs both a style folder and the flag; with just one of them, an existing collection
  // is opened.
  const bool create = args->styleFolder != nullptr && args->styleFolder[0] != '\0' &&
                      (args->createFlags & VdkCreate_New) != 0;
  std::string host;
  unsigned port = 0;
  const bool remote = zr::engine::ParseTcp(path, &host, &port);
  if (remote && (writable || create)) {
    zr::engine::Message(main, session, VdkLevel_Error,
                        "VdkCollectionOpen: " + path + " can only be opened read only");
    return VdkError_ReadOnly;
  }
  // Catches addresses that ParseTcp refused, such as one without a port, which would otherwise be
  // taken for a local folder.
  if (!remote && path.compare(0, 6, "tcp://") == 0) {
    zr::engine::Message(main, session, VdkLevel_Error,
                        "VdkCollectionOpen: malformed address " + path);
    return VdkError_InvalidArgs;
  }
  if (create) {
    VdkError st = zr::engine::Create(main, session, path, args->styleFolder);
    if (st != VdkSuccess) return st;
  }
  if (!remote && !zr::engine::IsCollectionFolder(path)) {
    zr::engine::Message(main, session, VdkLevel_Error,
                        "VdkCollectionOpen: " + path + " is not a collection");
    return VdkError_NotCollection;
  }
  // An address is its own key: Canonical would treat it as a file path and collapse the double
  // slash.
  std::shared_ptr<SharedDb> db = zr::engine::Acquire(remote ? path : zr::engine::Canonical(path));
  VdkError status = zr::engine::Guard(&main, session, "VdkCollectionOpen", [&]() -> VdkError {
    // Another thread may have acquired the same object, so its fields are filled in and its
    // writers counted under its mutex.
    std::lock_guard<std::mutex> lock(db->mu);
    if (remote) {
      db->remote = true;
      db->host = host;
      db->port = port;
    }
    // The style is read from the database, so that remote collections know their fields.
    Xapian::Database reader = db->OpenReader();
    std::string style_text = reader.get_metadata("zr:stylefile");
    std::string error;
    zr::engine::Style style;
    if (!zr::engine::ParseStyle(style_text, path, reader.get_metadata("zr:style"), &style,
                                &error)) {
      zr::engine::Message(main, session, VdkLevel_Error, "VdkCollectionOpen: " + error);
      return VdkError_BadStyle;
    }
    // The style is replaced as a whole, never edited in place, so code still holding the earlier
    // pointer keeps a consistent style.
    db->style = std::make_shared<const zr::engine::Style>(std::move(style));
    if (writable) {
      // Xapian allows one writer per database, so all writable handles of a folder share this one.
      // The count rises only after the writer exists; if opening it throws, the count is
      // unchanged.
      if (!db->writer) {
        db->writer = std::make_unique<Xapian::WritableDatabase>(db->PartsPath(), Xapian::DB_OPEN);
      }
      ++db->rw_handles;
    }
    return VdkSuccess;
  });
  if (status != VdkSuccess) return status;
  try {
    auto* c = new VdkCollectionRec;
    c->session = session;
    c->main = session->main;
    // The handle now owns the reference that keeps the SharedDb alive, as the registry's is weak.
    c->db = std::move(db);
    c->writable = writable;
    c->event_callback = args->eventCallback;
    c->event_user = args->eventUser;
    c->event_mask = args->eventMask;
    *collection = c;
    return VdkSuccess;
  } catch (const std::bad_alloc&) {
    return VdkError_OutOfMemory;
  }
}

// Checks a local collection without a session. The reason for damage goes into the caller's
// buffer, which may be null if only the verdict is wanted.
VDK_API VdkError VdkCollectionCheck(const char* path, char* why, size_t why_size) {
  if (path == nullptr || path[0] == '\0') return VdkError_InvalidArgs;
  if (why != nullptr && why_size > 0) why[0] = '\0';
  const std::string folder = path;
  if (folder.compare(0, 6, "tcp://") == 0 || !zr::engine::IsCollectionFolder(folder)) {
    return VdkError_NotCollection;
  }
  std::string findings;
  size_t errors = 0;
  try {
    std::ostringstream out;
    errors = Xapian::Database::check(folder + "/parts", 0, &out);
    findings = out.str();
  } catch (const Xapian::Error& e) {
    // A table too broken to be walked at all.
    errors = 1;
    findings = e.get_description();
  } catch (const std::bad_alloc&) {
    return VdkError_OutOfMemory;
  } catch (const std::exception& e) {
    errors = 1;
    findings = e.what();
  }
  if (errors == 0) return VdkSuccess;
  // The check reports on every table; the verdict is what it found wrong, without the tables
  // that checked out and the names and statistics around them.
  std::string wrong;
  std::istringstream lines(findings);
  for (std::string line; std::getline(lines, line);) {
    // Drops table headings, statistics and good results; what remains describes damage.
    if (line.empty() || line.back() == ':' || line.starts_with("blocksize=") ||
        line.find("checked OK") != std::string::npos ||
        line.find("checked okay") != std::string::npos || line.starts_with("Lazily created") ||
        line == "Continuing check anyway") {
      continue;
    }
    wrong += line + "\n";
  }
  // If the filter left nothing, the count stands in, as in "2 errors found".
  findings = !wrong.empty() ? wrong : std::to_string(errors) + " errors found";
  if (why != nullptr && why_size > 0) {
    // Whole lines, the first ones, as many as fit; a first line that does not fit is cut.
    size_t end = findings.size() < why_size ? findings.size() : why_size - 1;
    if (end < findings.size()) {
      size_t line = findings.rfind('\n', end);
      if (line != std::string::npos && line > 0) end = line;
    }
    while (end > 0 && (findings[end - 1] == '\n' || findings[end - 1] == ' ')) --end;
    std::memcpy(why, findings.data(), end);
    why[end] = '\0';
  }
  return VdkError_Damaged;
}

VDK_API VdkError VdkCollectionClose(VdkCollection collection) {
  if (collection == nullptr) return VdkError_InvalidArgs;
  VdkError status = VdkSuccess;
  if (collection->writable) {
    SharedDb& db = *collection->db;
    // write_mu is taken before mu; code that needs both must keep this order to avoid deadlock.
    // Both are released at the end of this block, before the delete below, which may destroy the
    // SharedDb and its mutexes.
    std::lock_guard<std::mutex> write_lock(db.write_mu);
    std::lock_guard<std::mutex> lock(db.mu);
    // The last writable handle closes the writer explicitly, so that a failure to write pending
    // changes reaches the caller; a destructor could not report it.
    if (--db.rw_handles == 0 && db.writer) {
      status =
          zr::engine::Guard(collection->main.get(), collection->session, "VdkCollectionClose", [&] {
            db.writer->close();
            return VdkError(VdkSuccess);
          });
      db.writer.reset();
    }
  }
  // The handle is freed even when closing the writer failed, so the caller must not use it again
  // whatever the result.
  delete collection;
  return status;
}

VDK_API VdkError VdkCollectionGetInfo(VdkCollection collection, const VdkCollectionInfoArgRec* args,
                                      VdkCollectionInfoRec** info) {
  if (info == nullptr) return VdkError_InvalidArgs;
  *info = nullptr;
  if (collection == nullptr) return VdkError_InvalidArgs;
  if (args != nullptr && args->version != VDK_VERSION) return VdkError_BadRecord;
  uint32_t count = 0;
  VdkError status =
      zr::engine::Guard(collection->main.get(), collection->session, "VdkCollectionGetInfo", [&] {
        // Counts through a fresh reader, so changes not yet committed by the writer are not
        // included.
        count = collection->db->OpenReader().get_doccount();
        return VdkError(VdkSuccess);
      });
  if (status != VdkSuccess) return status;
  // Holding this pointer keeps the style alive while it is read, even if another open replaces it
  // meanwhile.
  const std::shared_ptr<const zr::engine::Style> style_now = collection->db->CurrentStyle();
  const zr::engine::Style& style = *style_now;
  std::vector<std::pair<std::string, uint16_t>> fields;
  for (const zr::engine::FieldDef& f : style.fields) {
    fields.emplace_back(f.name, static_cast<uint16_t>(f.kind));
  }
  // One block: the record, the descriptors, then the texts.
  fields.emplace_back("Score", VdkField_Computed);
  fields.emplace_back("Snippet", VdkField_Computed);
  // The 2 is for the terminators of the name and gateway. With style "news", gateway "fs" and one
  // field "Title", the texts take 8 bytes plus 6 + 6 + 8 for "Title", "Score" and "Snippet", 28 in
  // all.
  size_t bytes = sizeof(VdkCollectionInfoRec) + fields.size() * sizeof(VdkFieldDescRec) +
                 style.name.size() + style.gateway.size() + 2;
  for (auto& f : fields) bytes += f.first.size() + 1;
  char* block = static_cast<char*>(std::calloc(1, bytes));
  if (block == nullptr) return VdkError_OutOfMemory;
  auto* rec = reinterpret_cast<VdkCollectionInfoRec*>(block);
  auto* descs = reinterpret_cast<VdkFieldDescRec*>(block + sizeof(VdkCollectionInfoRec));
  char* text = reinterpret_cast<char*>(descs + fields.size());
  // Copies a text with its terminator to the next free place and returns where it starts. There is
  // no bounds check, so each text put here must be counted in the size above.
  auto put = [&](const std::string& s) {
    char* at = text;
    std::memcpy(text, s.c_str(), s.size() + 1);
    text += s.size() + 1;
    return at;
  };
  rec->size = sizeof *rec;
  rec->version = VDK_VERSION;
  rec->documentCount = count;
  rec->styleName = put(style.name);
  rec->gateway = put(style.gateway);
  rec->numFields = static_cast<uint16_t>(fields.size());
  rec->fields = descs;
  for (size_t i = 0; i < fields.size(); ++i) {
    descs[i].kind = fields[i].second;
    descs[i].name = put(fields[i].first);
  }
  *info = rec;
  return VdkSuccess;
}

// Frees the record with its descriptors and texts, which share one allocation, so no pointer taken
// from it may be used afterwards. Null is accepted.
VDK_API VdkError VdkCollectionInfoFree(VdkCollectionInfoRec* info) {
  std::free(info);
  return VdkSuccess;
}

}  // extern "C"
