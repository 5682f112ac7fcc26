// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's handles and the state they share. Internal to libzrengine.
#ifndef ZR_ENGINE_INTERNAL_H_
#define ZR_ENGINE_INTERNAL_H_

#include <xapian.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "style.h"
#include "vdk/vdk.h"
#include "vdk/vdk_gateway.h"

namespace zr::engine {

// Settings and registrations of a main session, shared by the sessions spawned from it.
struct MainState {
  std::string common;  // shared resource folder, no trailing "/"
  std::string locale;
  std::string stemmer;  // Xapian stemmer language, "" for none
  std::string charmap;
  std::string date_input;
  std::string date_picture;
  uint16_t further = 0;
  VdkMessageCallback message_callback = nullptr;
  void* message_user = nullptr;
  uint16_t message_mask = 0;
  uint16_t log_mask = 0;
  std::string log_file;
  std::mutex message_mu;  // serialises call-back and log file writes

  std::mutex gateway_mu;
  std::map<std::string, VdkGatewayRegistration> gateways;

  // Copies the registration of a gateway; false when none has that name.
  bool FindGateway(const std::string& name, VdkGatewayRegistration* out);
};

// One per collection folder in the process: every handle of the folder shares it.
struct SharedDb {
  std::string folder;  // canonical folder, or the tcp:// address
  bool remote = false;
  std::string host;
  unsigned port = 0;
  std::mutex write_mu;  // held for a whole submit: writes are serialised
  std::mutex mu;        // guards style, writer and rw_handles
  // Replaced whole by each VdkCollectionOpen of the folder, never changed in place: a reader
  // takes a copy of the pointer (CurrentStyle) and keeps using that style after a reopen.
  std::shared_ptr<const Style> style;
  std::unique_ptr<Xapian::WritableDatabase> writer;
  int rw_handles = 0;

  std::string PartsPath() const { return folder + "/parts"; }
  // The style as of now; never null once the folder has been opened. Takes mu.
  std::shared_ptr<const Style> CurrentStyle() {
    std::lock_guard<std::mutex> lock(mu);
    return style;
  }
  // A reader of the committed state (remote or local).
  Xapian::Database OpenReader() const;
};

}  // namespace zr::engine

struct VdkSessionRec {
  std::shared_ptr<zr::engine::MainState> main;
  bool is_main = true;
  std::mutex work_mu;
  std::condition_variable work_cv;
  std::deque<std::function<void()>> work;  // notifications waiting for VdkSessionWork
};

struct VdkCollectionRec {
  VdkSession session = nullptr;  // never dereferenced after open: the session may go first
  std::shared_ptr<zr::engine::MainState> main;
  std::shared_ptr<zr::engine::SharedDb> db;
  bool writable = false;
  VdkEventCallback event_callback = nullptr;
  void* event_user = nullptr;
  uint16_t event_mask = 0;
};

namespace zr::engine {

// The readers searches hold open, across every collection of the process. A reader of the
// index keeps about kFilesPerReader files open for as long as its search lives, so searches may
// together hold at most half the process's open-file limit (RLIMIT_NOFILE, read at each take):
// the other half stays for connections, templates, documents and the writers. A lease that
// cannot be had is VdkError_Busy for the caller, never a failure to open a file part-way.
inline constexpr size_t kFilesPerReader = 5;
// The number of readers the limit allows now (at least 4).
size_t ReaderCapacity();
class ReaderLease {
 public:
  ReaderLease() = default;
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  ~ReaderLease() { Release(); }
  // Takes |count| readers; false (holding none) when that would pass the capacity. A take of
  // more than the capacity succeeds only when no reader is held at all, so that a search of
  // many collections is never refused for ever.
  [[nodiscard]] bool Take(size_t count);
  void Release();

 private:
  size_t held_ = 0;
};

// Sends a message to the session's call-back and log file when the level is in their masks.
void Message(MainState& main, VdkSession session, uint16_t level, const std::string& text);

// Opens |path| for writing (|append|: at its end, else emptied), a new file made 0600 whatever the
// umask: what the engine writes (the log, a collection's settings) is the user's alone. Returns
// nullptr with errno set when it cannot.
FILE* OpenPrivateFile(const std::string& path, bool append);

// True when rec is non-null and carries the interface version and a size of at least
// sizeof(Rec) (a larger size is a newer caller's record and is accepted).
template <typename Rec>
bool RecordOk(const Rec* rec) {
  return rec != nullptr && rec->version == VDK_VERSION && rec->size >= sizeof(Rec);
}

// Runs read. When it leaves by a DatabaseModifiedError (the revision a reader holds was
// overwritten by later commits of another handle), reopen brings the reader to the current
// revision and read runs once more; a second DatabaseModifiedError leaves to the caller. This is
// the engine's one retry of a read: Guard runs every call of the C interface through it.
template <typename Read>
auto RetryWhenModified(const std::function<void()>& reopen, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const Xapian::DatabaseModifiedError&) {
  }
  // Outside the handler: an error of the reopen itself leaves as that error.
  if (reopen) reopen();
  return read();
}

// Runs fn through RetryWhenModified, turning Xapian and standard exceptions into a status and a
// session message; a second DatabaseModifiedError is VdkError_Engine. Without reopen, fn opens
// its reader itself, so that its second try reads the database as it is now; a read of a search
// passes the search's reopen. Running out of open files (EMFILE, ENFILE) is VdkError_Busy.
VdkError Guard(MainState* main, VdkSession session, const char* operation,
               const std::function<VdkError()>& fn, const std::function<void()>& reopen = {});

}  // namespace zr::engine

#endif  // ZR_ENGINE_INTERNAL_H_
