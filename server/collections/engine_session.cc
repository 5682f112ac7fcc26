// SPDX-License-Identifier: GPL-3.0-or-later
#include "zrcollections/engine_session.h"

#include <algorithm>
#include <cstdio>

#include "zrplatform/system.h"

namespace zr {

// Collects the messages a VDK engine session reports and opens such sessions. OpenEngineSession
// registers SessionMessageCallback with a MessageList as its user pointer; the callback notes
// errors per session, then passes the text through AddSessionMessage, which either parks it in a
// hold or hands it to AddMessage. AddMessage maps the level to a letter, records rejection
// reasons, and lists the text if that letter is enabled. One mutex, lock_, guards the shared
// lists, so methods release it before calling another that takes it.
void MessageList::AddMessage(int level, std::string_view text) {
  char letter;
  switch (level) {
    case 1:
      letter = 'F';
      break;
    case 2:
      letter = 'E';
      break;
    case 4:
      letter = 'W';
      break;
    case 8:
      letter = 'S';
      break;
    case 16:
      letter = 'I';
      break;
    case 32:
      letter = 'V';
      break;
    case 64:
      letter = 'D';
      break;
    default:
      return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  constexpr std::string_view kRejected = "Document rejected: ";
  constexpr std::string_view kNoText = "Document indexed without text: ";
  // Rejections are recorded before the log_events_ test below, so RejectionReason can answer even
  // when messages of this level are not listed.
  if (text.substr(0, kRejected.size()) == kRejected) {
    if (rejections_.size() >= 2000) rejections_.pop_front();
    rejections_.emplace_back(text.substr(kRejected.size()));
  } else if (text.substr(0, kNoText.size()) == kNoText) {
    // "KEY: WHY", where WHY is the engine's "[empty file: ]no text extracted (reader: X)".
    std::string_view rest = text.substr(kNoText.size());
    // The longer form is tried first because it also contains ": no text extracted"; searching for
    // that first would leave "empty file" attached to the key. The last match is used, so a key
    // may itself contain colons.
    size_t colon = rest.rfind(": empty file: ");
    if (colon == std::string_view::npos) colon = rest.rfind(": no text extracted");
    if (colon != std::string_view::npos) {
      if (rejections_.size() >= 2000) rejections_.pop_front();
      rejections_.emplace_back(
          std::string(rest.substr(0, colon)) +
          ": indexed by its fields and name only: " + std::string(rest.substr(colon + 2)));
    }
  }
  if (log_events_.find(letter) == std::string::npos) return;
  // A message said again (a file rejected at every update of its folder) is listed once, where
  // it was said last.
  auto again = std::find(messages_.begin(), messages_.end(), text);
  // Erasing before the size test means a repeated message does not push out an older one.
  if (again != messages_.end()) messages_.erase(again);
  if (messages_.size() > 200) messages_.pop_front();
  messages_.emplace_back(text);
}

std::string MessageList::Joined() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::string out;
  for (const auto& m : messages_) out.append(m).push_back('\n');
  return out;
}

// Empties the listed messages only; rejection reasons, session errors and open holds stay.
void MessageList::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  messages_.clear();
}

std::string MessageList::RejectionReason(std::string_view key) const {
  std::lock_guard<std::mutex> lock(lock_);
  // Searches from the newest entry, so a document rejected several times yields its latest reason.
  for (auto it = rejections_.rbegin(); it != rejections_.rend(); ++it) {
    std::string_view r = *it;
    // With key "a.pdf", the entry "a.pdf: bad header" gives "bad header". The separator must
    // follow the key directly, so "a.pdf.bak: ..." does not match, and an entry with an empty
    // reason is passed over.
    if (r.size() > key.size() + 2 && r.substr(0, key.size()) == key &&
        r.substr(key.size(), 2) == ": ") {
      return std::string(r.substr(key.size() + 2));
    }
  }
  return {};
}

// Keeps one error per session. Removing the old entry and appending the new one orders the list by
// age, so at 64 sessions the one whose error is oldest is dropped.
void MessageList::NoteError(const void* session, std::string_view text) {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = errors_.begin(); it != errors_.end(); ++it) {
    if (it->first == session) {
      errors_.erase(it);
      break;
    }
  }
  if (errors_.size() >= 64) errors_.pop_front();
  errors_.emplace_back(session, text);
}

std::string MessageList::LastError(const void* session) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = errors_.rbegin(); it != errors_.rend(); ++it) {
    if (it->first == session) return it->second;
  }
  return {};
}

void MessageList::AddSessionMessage(const void* session, int level, std::string_view text) {
  {
    // The inner block ends the lock before AddMessage takes the same non-recursive mutex; calling
    // it inside would deadlock.
    std::lock_guard<std::mutex> lock(lock_);
    for (Hold& h : holds_) {
      if (h.session == session && h.thread == std::this_thread::get_id()) {
        h.messages.emplace_back(level, text);
        return;
      }
    }
  }
  AddMessage(level, text);
}

// A hold belongs to a session and the calling thread, so ReleaseMessages must run on that same
// thread to find it. Messages of the session arriving on other threads are not held.
void MessageList::HoldMessages(const void* session) {
  std::lock_guard<std::mutex> lock(lock_);
  holds_.push_back(Hold{session, std::this_thread::get_id(), {}});
}

void MessageList::ReleaseMessages(const void* session, bool keep_errors) {
  std::vector<std::pair<int, std::string>> held;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = holds_.begin(); it != holds_.end(); ++it) {
      if (it->session == session && it->thread == std::this_thread::get_id()) {
        // The messages are moved out under the lock and replayed after it is released, since
        // AddMessage locks again.
        held = std::move(it->messages);
        holds_.erase(it);
        break;
      }
    }
  }
  for (const auto& [level, text] : held) {
    // Without keep_errors, held errors and fatals are discarded, while the other levels are
    // replayed in their original order.
    if (keep_errors || (level & (VdkLevel_Error | VdkLevel_Fatal)) == 0) AddMessage(level, text);
  }
}

size_t MessageList::size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return messages_.size();
}

int16_t SessionMessageCallback(void* user, const VdkMessageRec* message) {
  if (user == nullptr || message == nullptr) return 0;
  auto* list = static_cast<MessageList*>(user);
  const char* text = message->text ? message->text : "";
  // Noted before any hold applies, so LastError still returns an error whose held message is later
  // discarded.
  if (message->level & (VdkLevel_Error | VdkLevel_Fatal)) list->NoteError(message->session, text);
  list->AddSessionMessage(message->session, message->level, text);
  return 0;
}

std::string DateOutputPicture(std::string_view short_date) {
  // Rows are day, month and year; columns are run lengths 1 to 4. "M/d/yyyy" becomes
  // "${m0}/${d0}/${yyyy}".
  static const char* const kTokens[3][4] = {
      {"${d0}", "${dd}", "${dy}", "${day}"},
      {"${m0}", "${mm}", "${mon}", "${month}"},
      {"${yy}", "${yy}", "${yyyy}", "${yyyy}"},
  };
  std::string out;
  for (size_t i = 0; i < short_date.size();) {
    char c = short_date[i];
    int row = c == 'd' ? 0 : c == 'M' ? 1 : c == 'y' ? 2 : -1;
    if (row < 0) {
      // Letters are case-sensitive: only 'd', 'M' and 'y' form tokens, 'g' is dropped, and other
      // characters are copied as they are.
      if (c != 'g') out.push_back(c);
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < short_date.size() && short_date[i + run] == c) ++run;
    // Runs longer than four use the last column, but the whole run is still consumed.
    out += kTokens[row][std::min<size_t>(run, 4) - 1];
    i += run;
  }
  return out;
}

VdkSession OpenEngineSession(const CZRServerApp& app, MessageList* messages, std::string* error) {
  std::string common = app.ReadSettingString("Fulltext", "Common", "../common");
  std::string locale = app.ReadSettingString("Fulltext", "Locale", "english");
  std::string charmap = app.ReadSettingString("Fulltext", "Charmap", "8859");
  std::string date_in = app.ReadSettingString("Fulltext", "DateIn", "MDY");
  std::string common_abs = ResolvePath(common, app.HomeDir);
  std::string short_date = ShortDatePattern();
  // Shortening the pattern rather than the finished picture keeps a "${...}" token from being cut
  // in half.
  if (short_date.size() > 90) short_date.resize(90);
  std::string picture = DateOutputPicture(short_date);
  uint16_t mask = static_cast<uint16_t>(LogEventsMask(app.LogEvents));

  // The record holds bare pointers into the local strings above, so they must stay alive and
  // unchanged until VdkSessionNew returns.
  VdkSessionNewArgRec args{};
  args.size = sizeof(args);
  args.version = VDK_VERSION;
  args.common = common_abs.c_str();
  args.dateInput = date_in.c_str();
  args.datePicture = picture.c_str();
  args.messageCallback = SessionMessageCallback;
  args.messageUser = messages;
  args.messageMask = mask;
  // Without a log file both log fields keep their zero from the initialisation; the message
  // callback is set either way.
  if (!app.LogFile.empty()) {
    args.logMask = mask;
    args.logFile = app.LogFile.c_str();
  }
  args.charmap = charmap.c_str();
  args.locale = locale.c_str();
  args.further = 21;

  VdkSession session = nullptr;
  VdkError rc = VdkSessionNew(&session, &args);
  if (rc != VdkSuccess) {
    char text[512];
    // The text shows the configured folder, not the resolved path, and snprintf cuts it to fit the
    // buffer.
    std::snprintf(text, sizeof(text), "VDK error in function %s. Error: %d (%s).", "VdkSessionNew",
                  static_cast<int>(rc), (common + "\\" + locale).c_str());
    if (error != nullptr) *error = text;
    return nullptr;
  }
  return session;
}

}  // namespace zr
