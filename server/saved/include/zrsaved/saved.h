// SPDX-License-Identifier: GPL-3.0-or-later
// Saved searches: categories (a filled-in search form kept under a name), agents (standing
// searches that record the new documents matching them) and saved queries (a whole request kept
// under a name), each stored as a small file in the user's data folder, with the server commands
// #catlist, #catload, #catsave, #catdel, #agtlist, #agtload, #agtsave, #agtdel, #agtresults,
// #agtseen, #agtfeedkey, #qrylist, #qrysave and #qrydel.
//
// Saving never replaces by accident: #catsave(NAME), #agtsave(NAME) and #qrysave(NAME) leave a
// saved search of that kind and name as it is and set ReturnValue to kSaveNameTaken (2); with a
// second argument "replace" (letter case ignored) they replace it (an agent starts afresh, its
// recorded documents forgotten).
//
// Where the files live: relative settings Server/CategoryDir, Server/AgentDir and
// Server/QueryDir resolve against the user's data folder (leading ".." parts dropped, so a
// relative setting never leaves it); each holds one folder per user, named after the server's
// user (the login name, else Server/User). A request cannot name another user's folder, and a
// name that holds "/", "\", "..", a control character or starts with "." is refused. Common
// categories are read-only program resources: "common/" in Server/CategoryDir resolved against
// the program folder.
//
// File formats (lines end with "\n"; a value's line breaks are stored as blanks, so a value never
// shifts the lines after it):
//   category ".zrc", 11 lines: QUERY, DELIVERTO, TYPES, PARTTYPES, TITLEAND, TITLE, AUTHORAND,
//     AUTHOR, DATESW, DATEFROM, DATETO.
//   agent ".zra", 9 lines: query text, title flag ("1" joins with <AND>, "0" with <OR>), title
//     words, author flag, author words, type flag ("1": restrict to line 7), extensions,
//     minimum score, watched collection names.
//   query ".zrq", one line: the parameter text, its values URL-encoded ("%XX"; a file written
//     before may hold a value's "&" or "=" bare, read as the separator), every byte but letters,
//     digits, "&", "=" and those escapes written as "%XX".
//   "zrares.lst" in the user's agent folder (private-profile format): section Profiles, key agent
//     name, value the number of recorded documents ("*" once deleted); one section per agent, key
//     document key (its "%" and "=" as "%25" and "%3D"), value "<seconds since 1970>/<collection>".
//     "zrares.seen" beside it: section Seen, key agent name, value the time the agent's page was
//     last shown (documents recorded later are new).
//   feed key "NAME.zrk" beside the agent's file: one line, the random key of the agent's feed
//     address (FeedKey).
// Files and folders the server makes here are private to the user (0600, 0700).
//
// Ownership: one SavedSearches per server, made after the collections have started and before
// the monitoring thread; it owns the agents' engine session, their live searches and the agent
// thread, and frees them in Stop (or its destructor), which must come before the collections
// release their engine session.
// Threads: the commands run on page threads; the agent thread delivers the engine's
// notifications. The agent table is guarded by one lock (never held while a notification is
// recorded), the result list by another.
#ifndef ZRSAVED_SAVED_H_
#define ZRSAVED_SAVED_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vdk/vdk_search.h"
#include "zrcollections/collections.h"
#include "zrsaved/notifier.h"

namespace zr {

// The ReturnValue of a save command that was not told to replace and found the name taken.
constexpr int32_t kSaveNameTaken = 2;

// ---- Pure helpers (tested on their own) ----

// Whether |name| may name a category, agent or saved query (a file in the user's folder): not
// empty, at most 200 bytes, no "/", "\", "..", byte below 32 or DEL, and not starting with ".".
bool IsValidSavedName(std::string_view name);
// Why |name| may not name a saved search ("must not begin or end with a blank", ...), or ""
// when it may.
std::string SavedNameFault(std::string_view name);

// A relative data-folder setting resolved against |data_dir|, its leading ".." parts dropped;
// an absolute one unchanged. The result ends with "/".
std::string DataFolder(std::string_view setting, std::string_view data_dir);

// The lines of a saved file as the loaders read them: each line read into a buffer of |buffer|
// bytes (terminator included, so a longer line continues as the next one), trailing bytes up to
// 32 removed. Lines past the end are not in the result.
std::vector<std::string> ReadSavedLines(std::string_view contents, size_t buffer = 70000);

// A name from a file name: everything before the last "." (the whole name without one).
std::string SavedNameOf(std::string_view file_name);

// The nine lines of an agent file (missing lines empty) and the query composed from them.
struct AgentDefinition {
  std::string query;
  bool title_and = false;
  std::string title;
  bool author_and = false;
  std::string author;
  bool types_on = false;
  std::string types;
  int threshold = 0;
  std::string sources;
};
AgentDefinition ParseAgentFile(std::string_view contents);
// ((query)<AND>(Title <CONTAINS> t)<AND>((FileExtension=a)<OR>(FileExtension=b))); "" when
// nothing is set. A clause whose flag is off joins with <OR>.
std::string ComposeAgentQuery(const AgentDefinition& agent);

// The query-file encoding: letters, digits, "&", "=" and "%XX" escapes kept, every other byte
// "%XX". The values of the text must come encoded ("words=AT%26T"): a bare "&" or "=" is taken
// as the separator it would be in a request.
std::string EncodeSavedQuery(std::string_view text);
// The value of parameter |name| (letter case ignored; the first one) in the stored text of a
// saved query, URL-decoded as the request that runs it decodes it ("%XX", "+"); "" when the text
// has none.
std::string SavedQueryValue(std::string_view stored, std::string_view name);

// A document key as the result list holds it: "%" written "%25" and "=" written "%3D", since
// the list's key ends at its first "=". A key with neither is written as it is, so lists written
// before read the same, except for a key that held the text "%25" or "%3D" itself.
std::string ResultListKey(std::string_view key);
// The document key of a key of the result list (the inverse of ResultListKey).
std::string DocumentKeyOfListKey(std::string_view list_key);

// A recorded document of an agent. title and source are read from the collection when the
// list is shown (empty when the document or its collection is gone).
struct AgentHit {
  std::string key;
  std::string collection;
  int64_t time = 0;
  std::string title;   // the document's Title, else its DisplayName
  std::string source;  // its Source field (a message's mail folder)
};
// The title an agent's document is shown with: its title, else the last part of its key.
std::string AgentHitTitle(const AgentHit& hit);
// The Atom feed of an agent's documents, in the order given. |address| is the service's
// address ("http://127.0.0.1:PORT"): the feed links to the agent's page, each entry to the
// document's view opened from that agent (its way back leads to the agent's page), with the
// agent's |words| marked.
std::string AtomFeed(std::string_view agent, std::string_view address,
                     const std::vector<AgentHit>& entries, std::string_view words = {});
// Percent-encodes every byte but letters, digits and "-_.~" (for addresses).
std::string UrlEncode(std::string_view text);

// ---- The component ----

class SavedSearches {
 public:
  explicit SavedSearches(Collections& collections);
  ~SavedSearches();
  SavedSearches(const SavedSearches&) = delete;
  SavedSearches& operator=(const SavedSearches&) = delete;

  // Routes the saved-search commands to this object.
  void Install();

  // Start-up (after the collections have started): purges the result list of entries older than
  // 30 days and of documents no longer indexed, then starts every agent of the user and the agent
  // thread. A damaged agent file starts what it can; nothing here stops the server's start.
  void LoadAgents();
  // Stops the agent thread and frees the agents' searches and session. Safe to call twice.
  void Stop();

  // The folders (each ending with "/"): the user's own and the common categories.
  std::string UserCategoryFolder() const;
  std::string CommonCategoryFolder() const;
  std::string UserAgentFolder() const;
  std::string QueryFolder() const;  // without the user
  std::string user() const { return user_; }

  // The recorded documents of agent |name|, newest first, with their titles and sources read
  // from their collections, and (when |definition| is given) the agent's definition; false when
  // the agent has no file.
  bool AgentResults(const std::string& name, std::vector<AgentHit>* entries,
                    AgentDefinition* definition = nullptr);
  // The Atom feed of agent |name| (see AtomFeed); false when the agent has no file.
  bool AgentFeed(const std::string& name, const std::string& address, std::string* feed);
  // The key of agent |name|'s feed address "/feed/agent?name=NAME&key=KEY", which a feed reader
  // reads without the token: it opens that feed and nothing else. kRead gives the key the agent
  // has; kMake gives it, or makes one at random for an agent without (saving an agent does);
  // kRenew makes a new one (the old address stops working). "" when the agent has no file, no
  // key to read, or the key cannot be kept.
  enum class FeedKeyMode { kRead, kMake, kRenew };
  std::string FeedKey(const std::string& name, FeedKeyMode mode = FeedKeyMode::kRead);
  // Whether |key| is the feed key of agent |name|.
  bool FeedKeyValid(const std::string& name, const std::string& key);

  // From now on, documents newly recorded for an agent are announced on the desktop
  // (zrsaved/notifier.h); the notification's action calls |open_agent| with the agent's name.
  // Nothing is announced when the session has no bus. Stop ends the notifications.
  void EnableNotifications(std::function<void(const std::string& agent)> open_agent);

  // The commands (public for the dispatcher's trampolines).
  int32_t CatList(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t CatLoad(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t CatSave(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t CatDel(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t AgtList(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t AgtLoad(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t AgtSave(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t AgtDel(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t AgtResults(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t AgtSeen(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t AgtFeedKey(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t QryList(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t QrySave(tmpl::GlobalData* gd, const tmpl::VarChar& line);
  int32_t QryDel(tmpl::GlobalData* gd, const tmpl::VarChar& line);

  // The engine's notification call-back (context: the agent's AgentContext).
  static int16_t AgentNotification(void* context, const VdkNotifyRec* notification);

 private:
  struct AgentContext {
    SavedSearches* owner;
    std::string name;
    std::string path;
  };
  struct RunningAgent {
    VdkSearch search = nullptr;
    std::unique_ptr<AgentContext> context;
  };

  VdkSearch RunAgent(VdkSession session, AgentContext* context);
  bool DocumentStillIndexed(const std::string& key, const std::string& value);
  // Fills the title and source of each entry from its collection; entries whose document or
  // collection is gone keep them empty.
  void ReadHitFields(std::vector<AgentHit>* entries);
  void RecordAgentHits(const AgentContext& agent, const std::vector<AgentHit>& hits);
  bool EnsureAgentSession();
  void StartAgentThread();
  void StopAgent(const std::string& name);
  void PurgeResultList();
  std::string ResultListPath() const { return UserAgentFolder() + "zrares.lst"; }
  std::string SeenListPath() const { return UserAgentFolder() + "zrares.seen"; }
  // The name argument of a command, or "" after reporting why there is none.
  std::string NameArgument(tmpl::GlobalData* gd, const tmpl::VarChar& line, const char* what);

  Collections& collections_;
  std::string user_;
  std::string category_dir_, common_dir_, agent_dir_, query_dir_;

  std::mutex agents_lock_;  // AgentSession_ and RunningAgents_
  VdkSession AgentSession_ = nullptr;
  std::map<std::string, RunningAgent> RunningAgents_;
  std::thread agent_thread_;
  std::atomic<bool> stop_{false};

  std::mutex list_lock_;  // read-modify-write of zrares.lst, zrares.seen and the feed keys
  std::mutex notify_lock_;
  std::unique_ptr<DesktopNotifier> notifier_;
};

}  // namespace zr

#endif  // ZRSAVED_SAVED_H_
