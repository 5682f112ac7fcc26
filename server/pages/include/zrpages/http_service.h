// SPDX-License-Identifier: GPL-3.0-or-later
// The page service over HTTP: the automation object "Kelmar.Zoranel" as a loopback web service.
//
//   POST   /api/objects                          create a CZRServerDoc, answers {"id": ...}
//   POST   /api/objects/{id}/SetParam            {"name", "value"}
//   POST   /api/objects/{id}/ClearParams
//   POST   /api/objects/{id}/GetPage             {"template"}; answers the page (text/html)
//   POST   /api/objects/{id}/SetParamsURL        {"query"}
//   POST   /api/objects/{id}/SaveParams          {"name", "query"}; answers {"result": true}
//   POST   /api/objects/{id}/LoadParams          {"name"}; answers {"result": text}
//   POST   /api/objects/{id}/PreparePage         answers {"page": pid}
//   GET    /api/pages/{pid}/AvailableBytes       answers {"result": n}
//   POST   /api/pages/{pid}/GetAvailable         answers the buffered text
//   DELETE /api/objects/{id}, /api/pages/{pid}   release
//   GET|POST /ui/{template}?query                the browser's own object (cookie "zrobj"):
//                                                ClearParams, SetParamsURL, GetPage; status
//                                                404 with the notfound page for a template
//                                                that is not there
//   GET    /favicon.ico                          the product's icon (icon)
//   GET    /static/{lang}/{path}                 files of the template folder (never .hts):
//                                                of shared/, else of {lang}/
//   GET    /static/pdfjs/{path}                  the PDF viewer (Debian's PDF.js)
//   GET    /document?key=K                       the PDF of a document of an open collection,
//                                                read from the file range by range as it is sent
//   GET    /feed/agent?name=N                    the Atom feed of a saved agent (agentFeed); with
//                                                "&key=K" (agentFeedKeyValid) without the token
//   POST   /api/open-code                        a one-time code (bearer header only), answers
//                                                {"code": C}
//   GET    /                                     the HTML application zr.html; "/?code=C" (a
//                                                one-time code) or "/?token=T" sets the session
//                                                cookie first and leads to the page asked for
//
// Who may call: every request carries the token in the header "Authorization: Bearer T", or the
// session cookie "zrsession" (a value derived from the token, not the token; it lasts
// tokenCookieLifetime): none gives 401 (a small HTML page that says how to open the user
// interface when the client accepts HTML), a wrong one 403. The browser gets the cookie from
// "/?code=C": a code of IssueOpenCode or /api/open-code is random, opens once and only within
// openCodeLifetime, so that no lasting address and no command line holds the token. "/?token=T"
// stays for the address the server prints in the user's own terminal. SetToken (a renewed
// token) ends every cookie and code given out before. The one exception to the token is an
// agent's feed read with its own key (a capability address: that feed, nothing else). A Host other
// than the loopback address and port, and a state-changing request whose Origin is foreign, get
// 403; so does a /ui request with parameters that a browser says comes from another site or origin
// (Sec-Fetch-Site other than same-origin or none, or a foreign Origin). Each page learns where
// its request comes from (RequestSource): every /ui request is a browser's, and so is an API call
// that proves the token by the cookie only; an API call with the bearer header is a trusted
// caller's. A browser's page changes state only when its request is a POST whose Origin is this
// service's (or, without Origin, whose Sec-Fetch-Site is same-origin), and gets no template
// marked as no page (kNotAPageMark). Bodies over 1 MiB get 413, form posts to /ui included; a
// parameter value over kMaxParamValue or an object's parameters over kMaxParamBytes too.
// PreparePage answers 503 while the page workers' queue is full, /document while
// maxDocumentStreams files are being sent. Unknown objects and pages give 404; the automation
// error gives 500 with {"error": "Memory Allocation Error"}. A request without Content-Length has
// an empty body.
//
// Every answer carries Content-Security-Policy (frame-ancestors 'none', content from this
// service only) and X-Frame-Options: DENY. Responses are compressed with gzip, never brotli.
// Request parameters never replace a symbol the server publishes (CZRServerDoc).
//
// Objects: at most maxApiObjects made through the API and maxUiObjects for browsers, maxObjects
// in all; the least recently used of the kind (then of all) is released to make room. A browser
// object made for a request without the object cookie lives provisionalIdleLimit unused, until
// the browser comes back with the cookie. At most maxPages prepared pages are kept, likewise.
//
// Threads: requests run on up to maxWorkers worker threads, started as connections wait. A client
// must send a request's header within headerDeadline (from its connection or from the previous
// answer) and its body within bodyDeadline, or the connection is closed. Calls of one object are
// serialised; different objects run in parallel. An object unused for the idle limit is
// released.
#ifndef ZRPAGES_HTTP_SERVICE_H_
#define ZRPAGES_HTTP_SERVICE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "zrpages/doc.h"

namespace zr {

// How long a one-time code opens the user interface: the browser started with it asks at once.
inline constexpr std::chrono::milliseconds kOpenCodeLifetime{10000};

struct HttpServiceOptions {
  std::string host = "127.0.0.1";
  int port = 8431;  // 0: any free port
  std::string token;
  std::string htmlApp;  // path of zr.html
  std::string icon;     // path of the product's icon (PNG), served as /favicon.ico; "": none
  std::chrono::seconds idleLimit{30 * 60};
  std::chrono::seconds provisionalIdleLimit{2 * 60};
  std::chrono::seconds tokenCookieLifetime{400 * 24 * 3600};
  std::chrono::milliseconds openCodeLifetime{kOpenCodeLifetime};
  // The clock the one-time codes expire by (tests move it); unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::chrono::milliseconds headerDeadline{10000};
  std::chrono::milliseconds bodyDeadline{30000};
  size_t maxWorkers = 64;
  size_t maxApiObjects = 256;
  size_t maxUiObjects = 64;
  size_t maxObjects = 288;
  size_t maxPages = 256;
  std::string pdfViewerRoot = "/usr/share/javascript/pdf";  // served as /static/pdfjs/
  // Whether |key| names a document of an open collection: only those are served by /document.
  std::function<bool(const std::string& key)> documentAllowed;
  // Files that /document sends at once, at most; one more is answered 503 with Retry-After.
  size_t maxDocumentStreams = 16;
  // The Atom feed of a saved agent, served as GET /feed/agent?name=NAME: given the agent's name
  // and the service's own address ("http://127.0.0.1:PORT"), fills *feed and answers true, or
  // false when there is no such agent (404). Unset: the route answers 404.
  std::function<bool(const std::string& name, const std::string& address, std::string* feed)>
      agentFeed;
  // Whether |key| is the feed key of agent |name| (GET /feed/agent?name=NAME&key=KEY is then
  // served without the token). Unset: no feed is served by key.
  std::function<bool(const std::string& name, const std::string& key)> agentFeedKeyValid;
};

class HttpService {
 public:
  HttpService(const DocEnvironment& env, const HttpServiceOptions& options);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Binds the listening socket. Returns 0, or -1 when the address cannot be bound, also when
  // another program listens on the port.
  [[nodiscard]] int Bind();
  // The bound port (after Bind).
  int port() const;
  // Serves until Stop is called (from another thread or a signal watcher).
  void Serve();
  void Stop();

  // A new one-time code: "/?code=CODE" opens the user interface once, within openCodeLifetime.
  // "" when the random source fails. Any thread.
  std::string IssueOpenCode();
  // From now on the service takes |token|; every session cookie and code given out before stops
  // working. Any thread.
  void SetToken(const std::string& token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the token from `path`, or creates a new random one there (mode 0600). Returns "" when
// neither works.
std::string LoadOrCreateToken(const std::string& path);
// Writes a new random token to `path` (replaced atomically, mode 0600) and returns it; "" when it
// cannot.
std::string RenewToken(const std::string& path);

}  // namespace zr

#endif  // ZRPAGES_HTTP_SERVICE_H_
