// SPDX-License-Identifier: GPL-3.0-or-later
// The server's engine session and its message list.
//
// OpenEngineSession makes the main engine session from the settings (Fulltext/Common, Locale,
// Charmap, DateIn, Server/LogEvents and LogFile) and the user's short date format. Engine
// messages reach the MessageList through SessionMessageCallback, filtered by the LogEvents
// letters. The list is shared by every thread of the server and takes its own lock.
#ifndef ZRCOLLECTIONS_ENGINE_SESSION_H_
#define ZRCOLLECTIONS_ENGINE_SESSION_H_

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vdk/vdk.h"
#include "zrapp/app.h"

namespace zr {

// Engine and server messages, oldest first, at most 201.
class MessageList {
 public:
  explicit MessageList(std::string log_events = "FEW") : log_events_(std::move(log_events)) {}
  // Keeps the text when the level's letter (1 F, 2 E, 4 W, 8 S, 16 I, 32 V, 64 D) occurs in the
  // LogEvents letters; other levels are dropped.
  void AddMessage(int level, std::string_view text);
  // Every message, oldest first, each followed by "\n"; a message said again is listed once,
  // where it was said last.
  std::string Joined() const;
  void Clear();
  size_t size() const;
  // Why the engine rejected the document |key|: the text of its last "Document rejected: KEY:
  // WHY" message (kept whatever the LogEvents letters, for the last 2000 rejections), or "". A
  // document indexed without text ("Document indexed without text: KEY: WHY") gives "indexed by
  // its fields and name only: WHY".
  std::string RejectionReason(std::string_view key) const;
  // The last error message (level E or F) the engine sent for |session|, whatever the LogEvents
  // letters, or "". Kept for the last 64 sessions that had one.
  std::string LastError(const void* session) const;
  void NoteError(const void* session, std::string_view text);
  // A message the engine sent for |session|: AddMessage, unless the calling thread holds back
  // the messages of that session (HoldMessages), which keeps it until the hold ends.
  void AddSessionMessage(const void* session, int level, std::string_view text);
  // Holds back the messages the engine sends for |session| on the calling thread, so that the
  // caller can decide after an engine call whether they are the server's to report: a syntax
  // error in a query the user typed is the user's mistake, which the page shows. Every
  // HoldMessages is ended by ReleaseMessages on the same thread.
  void HoldMessages(const void* session);
  // Ends the calling thread's hold of |session|: the held messages join the list in the order
  // sent, but for the errors (levels E and F) when |keep_errors| is false. LastError tells the
  // last error either way.
  void ReleaseMessages(const void* session, bool keep_errors);

 private:
  struct Hold {
    const void* session;
    std::thread::id thread;
    std::vector<std::pair<int, std::string>> messages;  // level and text, oldest first
  };

  mutable std::mutex lock_;
  const std::string log_events_;  // set once: read without the lock
  std::deque<std::string> messages_;
  std::deque<std::string> rejections_;                      // "KEY: WHY", oldest first
  std::deque<std::pair<const void*, std::string>> errors_;  // newest last
  std::vector<Hold> holds_;
};

// The engine's message call-back: user is the MessageList (nothing happens when it is null).
int16_t SessionMessageCallback(void* user, const VdkMessageRec* message);

// The date output picture for a short date format: runs of d, M and y become ${...} tokens by
// their length, g is dropped, everything else is copied.
std::string DateOutputPicture(std::string_view short_date);

// Opens the main engine session. Returns the session, or null with the message
// "VDK error in function VdkSessionNew. Error: <code> (<Common>\<Locale>)." in *error.
VdkSession OpenEngineSession(const CZRServerApp& app, MessageList* messages, std::string* error);

}  // namespace zr

#endif  // ZRCOLLECTIONS_ENGINE_SESSION_H_
