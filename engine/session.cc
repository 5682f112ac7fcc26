// SPDX-License-Identifier: GPL-3.0-or-later
// Sessions, messages and gateway registration.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "internal.h"
#include "live.h"

namespace zr::engine {

// Creates sessions and supplies what the engine's operations run on: messages, exception handling,
// a limit on open readers and the gateway table. VdkSessionNew fills one MainState, and spawned
// sessions share it, so callback, log, locale and gateways are common to them. Guard runs an
// operation and turns what it throws into a status, giving the reason through Message. Gateways
// are copied out under gateway_mu, so a found one can be used without the lock.
bool MainState::FindGateway(const std::string& name, VdkGatewayRegistration* out) {
  std::lock_guard<std::mutex> lock(gateway_mu);
  auto it = gateways.find(name);
  if (it == gateways.end()) return false;
  *out = it->second;
  return true;
}

// Mode 0600 applies only when the file is created; an existing one keeps its mode. O_CLOEXEC keeps
// the descriptor out of programs the process starts.
FILE* OpenPrivateFile(const std::string& path, bool append) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, append ? "a" : "w");
  if (f == nullptr) ::close(fd);
  return f;
}

// Callback and log have separate masks, tested bitwise against level. The lock is held during the
// callback, so messages come one at a time, and a callback must not cause another message on the
// same MainState: it would wait for its own lock.
void Message(MainState& main, VdkSession session, uint16_t level, const std::string& text) {
  std::lock_guard<std::mutex> lock(main.message_mu);
  if (main.message_callback != nullptr && (main.message_mask & level) != 0) {
    VdkMessageRec rec{};
    rec.size = sizeof rec;
    rec.version = VDK_VERSION;
    rec.session = session;
    rec.text = text.c_str();
    rec.level = level;
    main.message_callback(main.message_user, &rec);
  }
  if (!main.log_file.empty() && (main.log_mask & level) != 0) {
    // Opened for each line; if that fails, the line is dropped and the operation goes on.
    FILE* f = OpenPrivateFile(main.log_file, true);
    if (f != nullptr) {
      time_t now = time(nullptr);
      struct tm tm;
      localtime_r(&now, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
      std::fprintf(f, "%s [%d] %s\n", stamp, level, text.c_str());
      std::fclose(f);
    }
  }
}

namespace {

std::mutex reader_mu;
size_t readers_held = 0;

// Whether a Xapian error comes from the process or the system running out of open files.
bool OutOfFiles(const Xapian::Error& e) {
  // The system error is at hand here only as text, hence the comparison with strerror's wording.
  const char* why = e.get_error_string();
  return why != nullptr && (std::strcmp(why, std::strerror(EMFILE)) == 0 ||
                            std::strcmp(why, std::strerror(ENFILE)) == 0);
}

}  // namespace

// Shares out half of the soft limit: with 1024 files, 512 / kFilesPerReader readers, but at least
// 4. No limit, or one that cannot be read, gives SIZE_MAX.
size_t ReaderCapacity() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return std::max<size_t>(4, static_cast<size_t>(limit.rlim_cur) / 2 / kFilesPerReader);
}

bool ReaderLease::Take(size_t count) {
  std::lock_guard<std::mutex> lock(reader_mu);
  // With none held, any count is granted, or a search over more collections than the capacity
  // could never run. With a capacity of 4, a first Take(10) succeeds and a following Take(1) is
  // refused, as 11 > 4.
  if (readers_held > 0 && readers_held + count > ReaderCapacity()) return false;
  readers_held += count;
  held_ += count;
  return true;
}

void ReaderLease::Release() {
  if (held_ == 0) return;
  std::lock_guard<std::mutex> lock(reader_mu);
  readers_held -= held_;
  held_ = 0;
}

// fn may run twice, so it must reset its own results. The handlers go from the special Xapian
// errors to their base class, which would otherwise catch them first; Xapian::Error is not a
// std::exception and needs its own branch.
VdkError Guard(MainState* main, VdkSession session, const char* operation,
               const std::function<VdkError()>& fn, const std::function<void()>& reopen) {
  auto report = [&](const std::string& text) {
    if (main != nullptr)
      Message(*main, session, VdkLevel_Error, std::string(operation) + ": " + text);
  };
  // Out of open files is a load the caller may wait out, whatever the operation was.
  auto out_of_files = [&](const Xapian::Error& e) {
    if (main != nullptr) {
      Message(*main, session, VdkLevel_Warning,
              std::string(operation) + ": " + e.get_description());
    }
    return static_cast<VdkError>(VdkError_Busy);
  };
  try {
    return RetryWhenModified(reopen, fn);
  } catch (const Xapian::DatabaseModifiedError& e) {
    report(e.get_description());
    return VdkError_Engine;
  } catch (const Xapian::DatabaseLockError& e) {
    report("the collection is locked by another process (" + e.get_msg() + ")");
    return VdkError_Locked;
  } catch (const Xapian::DatabaseOpeningError& e) {
    // An intact collection fails to open too when descriptors run out, so this is ruled out before
    // the path is blamed.
    if (OutOfFiles(e)) return out_of_files(e);
    report(e.get_description());
    return VdkError_NotCollection;
  } catch (const Xapian::NetworkError& e) {
    report(e.get_description());
    return VdkError_NotCollection;
  } catch (const Xapian::Error& e) {
    if (OutOfFiles(e)) return out_of_files(e);
    report(e.get_description());
    return VdkError_Engine;
  } catch (const std::bad_alloc&) {
    return VdkError_OutOfMemory;
  } catch (const std::exception& e) {
    report(e.what());
    return VdkFail;
  }
}

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Text(const char* s) { return s != nullptr ? s : ""; }

// Reads "stemmer NAME" from the locale's "locale.cfg". Returns false when the locale has none.
bool LoadLocale(const std::string& common, const std::string& locale, std::string* stemmer) {
  // The name becomes one folder below common; a slash or dots would lead elsewhere, as in
  // ../other.
  if (locale.find('/') != std::string::npos || locale == ".." || locale == ".") return false;
  std::ifstream in(common + "/" + locale + "/locale.cfg");
  if (!in) return false;
  std::string line;
  stemmer->clear();
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "stemmer" && value != "none") *stemmer = value;
  }
  if (!stemmer->empty()) {
    try {
      // The constructor throws for a language Xapian does not know, so a bad name fails here and
      // not in a later search.
      Xapian::Stem probe(*stemmer);
    } catch (const Xapian::Error&) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace zr::engine

using zr::engine::MainState;

extern "C" {

VDK_API VdkError VdkSessionNew(VdkSession* session, const VdkSessionNewArgRec* args) {
  if (session == nullptr) return VdkError_InvalidArgs;
  *session = nullptr;
  if (args == nullptr) return VdkError_InvalidArgs;
  if (!zr::engine::RecordOk(args)) return VdkError_BadRecord;
  try {
    auto main = std::make_shared<MainState>();
    // Set before the checks below, so the caller hears the reason for a failure even though no
    // session exists yet.
    main->message_callback = args->messageCallback;
    main->message_user = args->messageUser;
    main->message_mask = args->messageMask;
    main->common = zr::engine::Text(args->common);
    while (main->common.size() > 1 && main->common.back() == '/') main->common.pop_back();
    main->locale = zr::engine::Text(args->locale);
    if (main->locale.empty()) main->locale = "english";
    main->charmap = zr::engine::Text(args->charmap);
    main->date_input = zr::engine::Text(args->dateInput);
    if (main->date_input.empty()) main->date_input = "MDY";
    main->date_picture = zr::engine::Text(args->datePicture);
    main->further = args->further;
    // Opening for append tests the path without losing earlier lines. log_file is set only after
    // that, so a failure is told to the callback alone.
    if (args->logFile != nullptr && args->logFile[0] != '\0') {
      FILE* f = zr::engine::OpenPrivateFile(args->logFile, true);
      if (f == nullptr) {
        zr::engine::Message(
            *main, nullptr, VdkLevel_Fatal,
            std::string("VdkSessionNew: cannot open the log file ") + args->logFile);
        return VdkError_LogFile;
      }
      std::fclose(f);
      main->log_file = args->logFile;
      main->log_mask = args->logMask;
    }
    if (main->common.empty() || !zr::engine::IsDirectory(main->common)) {
      zr::engine::Message(
          *main, nullptr, VdkLevel_Fatal,
          "VdkSessionNew: the shared resource folder \"" + main->common + "\" does not exist");
      return VdkError_NoCommonDir;
    }
    if (!zr::engine::LoadLocale(main->common, main->locale, &main->stemmer)) {
      zr::engine::Message(*main, nullptr, VdkLevel_Fatal,
                          "VdkSessionNew: unknown locale \"" + main->locale + "\" (no " +
                              main->common + "/" + main->locale + "/locale.cfg)");
      return VdkError_UnknownLocale;
    }
    auto* s = new VdkSessionRec;
    s->main = std::move(main);
    *session = s;
    return VdkSuccess;
  } catch (const std::bad_alloc&) {
    return VdkError_OutOfMemory;
  }
}

// Each session has its own work queue but shares MainState by reference count, so the parent may
// be freed before its children.
VDK_API VdkError VdkSessionSpawn(VdkSession parent, VdkSession* child,
                                 const VdkSessionSpawnArgRec* args) {
  if (child == nullptr) return VdkError_InvalidArgs;
  *child = nullptr;
  if (parent == nullptr) return VdkError_InvalidArgs;
  if (args != nullptr && args->version != VDK_VERSION) return VdkError_BadRecord;
  try {
    auto* s = new VdkSessionRec;
    s->main = parent->main;
    s->is_main = false;
    *child = s;
    return VdkSuccess;
  } catch (const std::bad_alloc&) {
    return VdkError_OutOfMemory;
  }
}

VDK_API VdkError VdkSessionFree(VdkSession session) {
  if (session == nullptr) return VdkError_InvalidArgs;
  delete session;
  return VdkSuccess;
}

// Runs at most one job a call, and returns 1 when waiting 100 ms and polling brought none.
VDK_API VdkError VdkSessionWork(VdkSession session) {
  if (session == nullptr) return VdkError_InvalidArgs;
  std::function<void()> job;
  {
    std::unique_lock<std::mutex> lock(session->work_mu);
    if (!session->work_cv.wait_for(lock, std::chrono::milliseconds(100),
                                   [&] { return !session->work.empty(); })) {
      // Documents that another process committed reach live searches here.
      lock.unlock();
      if (!zr::engine::PollLive(session)) return 1;
      lock.lock();
      // The lock was given up for the poll, so another thread may have taken the job meanwhile.
      if (session->work.empty()) return 1;
    }
    job = std::move(session->work.front());
    session->work.pop_front();
  }
  // Runs without the lock, so the job can queue further work on this session.
  job();
  return VdkSuccess;
}

VDK_API VdkError VdkGatewayRegister(VdkSession session,
                                    const VdkGatewayRegistration* registration) {
  if (session == nullptr || registration == nullptr) return VdkError_InvalidArgs;
  if (!zr::engine::RecordOk(registration)) return VdkError_BadRecord;
  if (registration->name == nullptr || registration->name[0] == '\0' ||
      registration->tableRead == nullptr || registration->streamNew == nullptr ||
      registration->streamRead == nullptr) {
    return VdkError_InvalidArgs;
  }
  std::lock_guard<std::mutex> lock(session->main->gateway_mu);
  // A name registered again replaces the earlier entry. The record is copied as it stands, so the
  // text and functions it points to must stay valid.
  session->main->gateways[registration->name] = *registration;
  return VdkSuccess;
}

}  // extern "C"
