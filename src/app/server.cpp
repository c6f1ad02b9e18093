// The local control server: token check, routing table, JSON replies, the
// event stream and the small handlers of the server itself.
#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>

#include "app/app.hpp"
#include "app/embedded.hpp"
#include "base/encoding.hpp"
#include "base/rand.hpp"
#include "base/strings.hpp"
#include "engine/host.hpp"
#include "winsys/winsys.hpp"

namespace app {

namespace {

// 1 << 20 is 1048576 bytes. It is both httplib's payload limit and the check in readJSONValue, so
// the error text there and in the 413 handler must match it.
constexpr size_t kBodyLimit = 1 << 20;
// Capacity of each event stream's own queue.
constexpr size_t kStreamQueue = 512;
// An idle event stream gets a comment line at this interval.
constexpr auto kPingEvery = std::chrono::seconds(20);

// The routes and handlers of httplib, fed by our own listener: it serves one
// request read from a stream the listener gives it.
class ControlServer : public httplib::Server {
 public:
  // Runs httplib's request processing on a stream supplied by the app's own listener. close and
  // closed pass straight through, and no socket or connection callback is given.
  bool Serve(httplib::Stream& strm, bool close, bool& closed) { return process_request(strm, close, closed, nullptr); }
  // httplib takes a server without a listening socket of its own for one
  // that is shutting down and sends no streamed replies; it only compares
  // the value with INVALID_SOCKET.
  void MarkServing() { svr_sock_ = socket_t{0}; }
};

// Where a one-time window code is traded for the token. Both admit and the pre-routing handler let
// a POST here through without a token.
const char* const kSessionPath = "/api/session";

// Always adds a trailing newline to the text.
void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Fifteen characters: eight digits of date, a dash, six digits of time, all zero-padded. Used in
// download file names.
std::string stamp() {
  base::Civil c = base::Time::Now().ToCivil();
  return base::Sprintf("%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// The name goes between quotes as given, so callers pass names built only from their own fixed
// parts and stamp().
void download(httplib::Response& res, const std::string& name, const std::string& body) {
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_content(body, "text/plain; charset=utf-8");
}

}  // namespace

namespace {

// A large reply body sent as it is (the page, the state view, the journal).
// The server speaks only to this computer, so compressing gains nothing, and
// the library compresses every text reply with brotli at its highest level
// when the browser offers it: for the journal's megabytes that took seconds.
// A body given with its length is not compressed.
void uncompressed(httplib::Response& res, std::string body, const char* type) {
  // The body sits in a shared_ptr captured by the provider, so it outlives this call while httplib
  // pulls pieces later. Each pull writes at most what remains after offset.
  auto data = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(data->size(), type, [data](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(data->data() + offset, std::min(length, data->size() - offset));
  });
}

}  // namespace

void writeJSON(httplib::Response& res, const base::json::J& v, int status) {
  res.status = status;
  res.set_content(base::json::Dump(v) + "\n", "application/json");
}

// A failed result becomes status 400 with {"error": message}. Success becomes {"ok": true}.
void reply(httplib::Response& res, const base::Result<void>& r) {
  if (!r) {
    writeJSON(res, base::json::J{{"error", r.error().msg}}, 400);
    return;
  }
  writeJSON(res, base::json::J{{"ok", true}});
}

// The size is checked before parsing. On false, res already holds the 400 reply, so callers only
// return.
bool readJSONValue(const httplib::Request& req, httplib::Response& res, base::json::J& out) {
  if (req.body.size() > kBodyLimit) {
    writeJSON(res, base::json::J{{"error", "неверный запрос: слишком большое тело запроса"}}, 400);
    return false;
  }
  auto j = base::json::Parse(req.body);
  if (!j) {
    writeJSON(res, base::json::J{{"error", "неверный запрос: " + j.error().msg}}, 400);
    return false;
  }
  out = std::move(*j);
  return true;
}

// The Host header must equal host_ exactly. The t parameter is used when present, otherwise
// X-Token. Lengths are compared first and then CRYPTO_memcmp compares in constant time, and an
// empty token_ admits nothing. A POST also needs a non-empty X-Token header, so a token only in
// the URL never authorizes a POST.
bool App::tokenOK(const std::string& method, const std::string& hostHeader, const std::string& t,
                  const std::string& xToken) const {
  if (hostHeader != host_) return false;
  const std::string& presented = t.empty() ? xToken : t;
  if (presented.size() != token_.size() || token_.empty()) return false;
  if (CRYPTO_memcmp(presented.data(), token_.data(), token_.size()) != 0) return false;
  if (method == "POST" && xToken.empty()) return false;
  return true;
}

bool App::tokenOK(const httplib::Request& req) const {
  return tokenOK(req.method, req.get_header_value("Host"), req.get_param_value("t"), req.get_header_value("X-Token"));
}

// Without the token only the icons, the page itself (without the token in
// it) and the trade of a window code are served, each as the one request of
// its connection.
Admit App::admit(const RequestHead& h) const {
  // Icons are admitted before the Host check, so they are served whatever Host is sent. The page
  // and the code trade need the right Host.
  if (tokenOK(h.method, h.host, h.t, h.xToken)) return Admit::Keep;
  if (h.path == "/favicon.ico" || base::HasPrefix(h.path, "/shield/")) return Admit::Once;
  if (h.host != host_) return Admit::Refuse;
  if (h.path == "/" && (h.method == "GET" || h.method == "HEAD")) return Admit::Once;
  if (h.path == kSessionPath && h.method == "POST") return Admit::Once;
  return Admit::Refuse;
}

std::string App::WindowURL() {
  // 16 random bytes hex-encoded give a 32-character code.
  std::string code = base::HexEncode(base::RandBytes(16));
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(codeMu_);
  while (!codes_.empty() && (codes_.front().second <= now || codes_.size() >= 16)) codes_.pop_front();
  codes_.emplace_back(code, now + opts_.server.windowCode);
  return base::Sprintf("http://%s/?c=%s", host_, code);
}

// A matching code is erased whether or not it has expired, so each code works at most once. An
// expired match returns false. An unknown or empty code matches nothing and returns false.
bool App::takeCode(const std::string& code) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(codeMu_);
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (it->first.size() != code.size() || CRYPTO_memcmp(it->first.data(), code.data(), code.size()) != 0) continue;
    bool valid = it->second > now;
    codes_.erase(it);
    return valid;
  }
  return false;
}

void App::serveEvents(const httplib::Request&, httplib::Response& res) {
  // Each stream registers its own queue in subs_ under hubMu_. The done callback below removes it
  // when the stream ends.
  auto q = std::make_shared<EventQueue>(kStreamQueue);
  {
    std::lock_guard lk(hubMu_);
    subs_.insert(q);
  }
  res.set_header("Cache-Control", "no-store");
  // The next ping deadline lives in a shared_ptr because the provider is called again for every
  // chunk and must keep the deadline between calls.
  auto nextPing = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + kPingEvery);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, q, nextPing](size_t, httplib::DataSink& sink) {
        // Wait in short slices so a stopping server is noticed.
        while (!stopping_.Closed()) {
          auto now = std::chrono::steady_clock::now();
          // A line starting with ":" is a comment in the event-stream format, so clients ignore it
          // while the connection still sees traffic.
          if (now >= *nextPing) {
            *nextPing = now + kPingEvery;
            static const std::string ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          // Waits until the ping is due but never more than a second. For example, 0.4 s to the
          // ping gives a 0.4 s wait, while 15 s gives 1 s so stopping_ is rechecked.
          auto wait = std::min<std::chrono::steady_clock::duration>(*nextPing - now, std::chrono::seconds(1));
          if (auto msg = q->RecvFor(wait)) {
            std::string frame = "data: " + **msg + "\n\n";
            return sink.write(frame.data(), frame.size());
          }
          // Returning false ends the stream, here when the peer can no longer be written to.
          if (!sink.is_writable()) return false;
        }
        return false;
      },
      [this, q](bool) {
        std::lock_guard lk(hubMu_);
        subs_.erase(q);
      });
}

// Routes are kept in registration order, and dispatch in Listen takes the first entry with the
// same path and method.
void App::buildRoutes() {
  auto get = [this](std::string path, auto h) { routes_.push_back({"GET", std::move(path), std::move(h)}); };
  auto post = [this](std::string path, auto h) { routes_.push_back({"POST", std::move(path), std::move(h)}); };

  // The page, with the token filled in when the request carried it; a window
  // opened with a one-time code gets it without and trades the code.
  get("/", [this](const httplib::Request& req, httplib::Response& res) {
    // A missing embedded page gives an empty body.
    std::string page(Embedded("page.html").value_or(""));
    const std::string fill = tokenOK(req) ? token_ : std::string();
    // Replaces every "{{TOKEN}}" (9 characters). pos moves past the inserted text, so the token is
    // never rescanned. Without a valid token the placeholder becomes empty.
    for (size_t pos = 0; (pos = page.find("{{TOKEN}}", pos)) != std::string::npos; pos += fill.size())
      page.replace(pos, 9, fill);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'");
    uncompressed(res, std::move(page), "text/html; charset=utf-8");
  });
  get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
    uncompressed(res, base::json::Dump(state()) + "\n", "application/json");
  });
  get("/api/log", [this](const httplib::Request&, httplib::Response& res) {
    base::json::J list = base::json::J::array();
    for (const auto& e : J->Entries()) list.push_back(base::json::Encode(e));
    uncompressed(res, base::json::Dump(list) + "\n", "application/json");
  });
  get("/api/log.txt", [this](const httplib::Request&, httplib::Response& res) {
    download(res, "rizuriri-log-" + stamp() + ".txt", J->Text());
  });
  get("/api/setup/log.txt", [this](const httplib::Request&, httplib::Response& res) {
    download(res, "rizuriri-setup-" + stamp() + ".txt", setupLog());
  });
  get("/api/events", [this](const httplib::Request& req, httplib::Response& res) { serveEvents(req, res); });
  get("/api/appicon", [this](const httplib::Request& req, httplib::Response& res) {
    // Only a path equal, ignoring case, to a configured program's path is served. Any other path
    // gets 404 before any icon is read.
    std::string path = req.get_param_value("path");
    bool known = false;
    for (const auto& a : Prefs->Get().Apps)
      if (base::EqualFold(a.Path, path)) known = true;
    if (!known) return plain(res, 404, "404 page not found");
    std::string key = base::ToLower(path);
    std::string png;
    {
      std::lock_guard lk(iconMu_);
      auto it = icons_.find(key);
      if (it != icons_.end()) png = it->second;
    }
    // Cache keys are lower-cased, so paths differing only in case share one entry. An extraction
    // runs outside iconMu_, and its result is stored even when empty, so a path whose icon failed
    // is not tried again.
    if (png.empty()) {
      bool cached;
      {
        std::lock_guard lk(iconMu_);
        cached = icons_.count(key) > 0;
      }
      if (!cached) {
        auto r = winsys::ExeIconPNG(path, 48);
        png = r ? *r : std::string();
        std::lock_guard lk(iconMu_);
        icons_[key] = png;
      }
    }
    if (png.empty()) return plain(res, 404, "404 page not found");
    res.set_header("Cache-Control", "private, max-age=86400");
    res.set_content(png, "image/png");
  });
  post(kSessionPath, [this](const httplib::Request& req, httplib::Response& res) {
    base::json::J body;
    if (!readJSONValue(req, res, body)) return;
    // The code counts only as a string member of an object. Anything else becomes "", which
    // takeCode rejects.
    std::string code = body.is_object() && body.value("code", base::json::J()).is_string() ? body["code"].get<std::string>() : "";
    if (!takeCode(code)) return plain(res, 403, "forbidden");
    writeJSON(res, base::json::J{{"token", token_}});
  });
  post("/api/ipv6/restore", [this](const httplib::Request&, httplib::Response& res) {
    J->Add(journal::kInfo, "USER", "Нажата кнопка «Вернуть IPv6»");
    auto r = IPv6->Restore();
    // The state is pushed before replying, whether or not the restore succeeded.
    pushState();
    reply(res, r);
  });
  post("/api/folder", [this](const httplib::Request&, httplib::Response& res) {
    reply(res, engine::OpenFolder(DataDir));
  });
  post("/api/admin", [this](const httplib::Request&, httplib::Response& res) {
    J->Add(journal::kInfo, "USER", "Перезапуск с правами администратора");
    auto r = engine::RelaunchAsAdmin(Args);
    reply(res, r);
    // The quit is scheduled only after a successful relaunch, and 300 ms later, so the reply can
    // still be sent.
    if (r) tasks_->After(std::chrono::milliseconds(300), [this] { RequestQuit(); });
  });
  post("/api/quit", [this](const httplib::Request&, httplib::Response& res) {
    reply(res, base::Ok());
    tasks_->After(std::chrono::milliseconds(200), [this] { RequestQuit(); });
  });
  post("/api/show", [this](const httplib::Request&, httplib::Response& res) {
    ShowUI();
    reply(res, base::Ok());
  });
  post("/api/report", [this](const httplib::Request&, httplib::Response& res) {
    report();
    reply(res, base::Ok());
  });
  // These groups are appended after the routes above, so a duplicate path and method in them is
  // never reached.
  buildServerRoutes();
  buildProvisionRoutes();
  buildConnectRoutes();
  buildGuardRoutes();
}

base::Result<std::string> App::Listen(int port) {
  // server_ owns the server. The raw svr pointer captured by the listener stays valid while
  // server_ holds it.
  auto control = std::make_unique<ControlServer>();
  ControlServer* svr = control.get();
  server_ = std::move(control);
  svr->set_payload_max_length(kBodyLimit);
  buildRoutes();

  svr->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The favicon is answered here, before any token check.
    if (req.path == "/favicon.ico") {
      res.status = 200;
      res.set_content(std::string(Embedded("appicon.ico").value_or("")), "image/x-icon");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (base::HasPrefix(req.path, "/shield/")) {
      // substr(8) drops "/shield/", and only the last path segment is kept. For example,
      // "/shield/a/b.ico" looks up "shields/b.ico".
      std::string name = req.path.substr(8);
      auto slash = name.find_last_of('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
      if (!name.empty()) {
        if (auto f = Embedded("shields/" + name)) {
          res.status = 200;
          res.set_header("Cache-Control", "max-age=86400");
          res.set_content(std::string(*f), "image/x-icon");
          return httplib::Server::HandlerResponse::Handled;
        }
      }
    }
    bool hostOK = req.get_header_value("Host") == host_;
    bool noToken = req.get_param_value("t").empty() && req.get_header_value("X-Token").empty();
    // The bare page is allowed only when no token is offered at all. A wrong token on "/" falls to
    // tokenOK and gets 403.
    bool shell = req.path == "/" && (req.method == "GET" || req.method == "HEAD") && noToken;
    bool trade = req.path == kSessionPath && req.method == "POST";
    // Passes either with the right Host on the page or the code trade, or with a valid token.
    // Everything else is answered 403 here and never reaches dispatch.
    if (!(hostOK && (shell || trade)) && !tokenOK(req)) {
      plain(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Nothing the program answers under /api/ stays in the browser's cache
  // (profiles, configurations and keys among it), unless a route chose its
  // own caching (a program's icon).
  svr->set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (base::HasPrefix(req.path, "/api/") && !res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  });

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    bool pathKnown = false;
    // HEAD is served by the GET route.
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const auto& r : routes_) {
      if (r.path != req.path) continue;
      pathKnown = true;
      if (r.method == method) return r.handler(req, res);
    }
    // 405 when the path exists under another method, 404 when it does not exist at all.
    if (pathKnown) return plain(res, 405, "Method Not Allowed");
    plain(res, 404, "404 page not found");
  };
  // Every method is caught with ".*" so dispatch alone decides, using routes_.
  svr->Get(".*", dispatch);
  svr->Post(".*", dispatch);
  svr->Put(".*", dispatch);
  svr->Delete(".*", dispatch);
  svr->Patch(".*", dispatch);
  svr->Options(".*", dispatch);
  svr->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // httplib reports a body over the payload limit as 413. It is turned into the same 400 JSON
    // error that readJSONValue gives.
    if (res.status == 413) {
      writeJSON(res, base::json::J{{"error", "неверный запрос: слишком большое тело запроса (больше 1048576 байт)"}}, 400);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));

  auto l = Listener::Open(port, opts_.server.listen);
  if (!l) return base::Unexpected(l.error());
  listener_ = std::move(*l);
  // host_ is built from the port actually bound, so port 0 yields the chosen free port. tokenOK
  // and admit compare Host against it.
  host_ = base::Sprintf("127.0.0.1:%d", listener_->Port());
  // Must run before Start so httplib treats the server as live and sends streamed replies.
  svr->MarkServing();
  listener_->Start([this](const RequestHead& h) { return admit(h); },
                   [svr](httplib::Stream& strm, bool close, bool& closed) { return svr->Serve(strm, close, closed); });
  return base::Sprintf("http://%s/?t=%s", host_, token_);
}

}  // namespace app
