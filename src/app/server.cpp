// The local control server: token check, routing table, JSON replies, the
// event stream and the small handlers of the server itself.
#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>

#include "app/app.hpp"
#include "app/embedded.hpp"
#include "base/strings.hpp"
#include "engine/host.hpp"
#include "winsys/winsys.hpp"

namespace app {

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kStreamQueue = 512;
constexpr auto kPingEvery = std::chrono::seconds(20);

// Every connection gets a thread of its own, so open event streams never
// hold back other requests.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      active_++;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      active_--;
      cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::string stamp() {
  base::Civil c = base::Time::Now().ToCivil();
  return base::Sprintf("%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void download(httplib::Response& res, const std::string& name, const std::string& body) {
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_content(body, "text/plain; charset=utf-8");
}

void later(std::chrono::milliseconds d, std::function<void()> f) {
  std::thread([d, f = std::move(f)] {
    std::this_thread::sleep_for(d);
    f();
  }).detach();
}

}  // namespace

namespace {

// A large reply body sent as it is (the page, the state view, the journal).
// The server speaks only to this computer, so compressing gains nothing, and
// the library compresses every text reply with brotli at its highest level
// when the browser offers it: for the journal's megabytes that took seconds.
// A body given with its length is not compressed.
void uncompressed(httplib::Response& res, std::string body, const char* type) {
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

void reply(httplib::Response& res, const base::Result<void>& r) {
  if (!r) {
    writeJSON(res, base::json::J{{"error", r.error().msg}}, 400);
    return;
  }
  writeJSON(res, base::json::J{{"ok", true}});
}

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

bool App::tokenOK(const httplib::Request& req) const {
  if (req.get_header_value("Host") != host_) return false;
  std::string presented = req.get_param_value("t");
  if (presented.empty()) presented = req.get_header_value("X-Token");
  if (presented.size() != token_.size() || token_.empty()) return false;
  if (CRYPTO_memcmp(presented.data(), token_.data(), token_.size()) != 0) return false;
  if (req.method == "POST" && req.get_header_value("X-Token").empty()) return false;
  return true;
}

void App::serveEvents(const httplib::Request&, httplib::Response& res) {
  auto q = std::make_shared<EventQueue>(kStreamQueue);
  {
    std::lock_guard lk(hubMu_);
    subs_.insert(q);
  }
  res.set_header("Cache-Control", "no-store");
  auto nextPing = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + kPingEvery);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, q, nextPing](size_t, httplib::DataSink& sink) {
        // Wait in short slices so a stopping server is noticed.
        while (!stopping_.Closed()) {
          auto now = std::chrono::steady_clock::now();
          if (now >= *nextPing) {
            *nextPing = now + kPingEvery;
            static const std::string ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          auto wait = std::min<std::chrono::steady_clock::duration>(*nextPing - now, std::chrono::seconds(1));
          if (auto msg = q->RecvFor(wait)) {
            std::string frame = "data: " + **msg + "\n\n";
            return sink.write(frame.data(), frame.size());
          }
          if (!sink.is_writable()) return false;
        }
        return false;
      },
      [this, q](bool) {
        std::lock_guard lk(hubMu_);
        subs_.erase(q);
      });
}

void App::buildRoutes() {
  auto get = [this](std::string path, auto h) { routes_.push_back({"GET", std::move(path), std::move(h)}); };
  auto post = [this](std::string path, auto h) { routes_.push_back({"POST", std::move(path), std::move(h)}); };

  get("/", [this](const httplib::Request&, httplib::Response& res) {
    std::string page(Embedded("page.html").value_or(""));
    for (size_t pos = 0; (pos = page.find("{{TOKEN}}", pos)) != std::string::npos; pos += token_.size())
      page.replace(pos, 9, token_);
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
  post("/api/ipv6/restore", [this](const httplib::Request&, httplib::Response& res) {
    J->Add(journal::kInfo, "USER", "Нажата кнопка «Вернуть IPv6»");
    auto r = IPv6->Restore();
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
    if (r) later(std::chrono::milliseconds(300), [this] { RequestQuit(); });
  });
  post("/api/quit", [this](const httplib::Request&, httplib::Response& res) {
    reply(res, base::Ok());
    later(std::chrono::milliseconds(200), [this] { RequestQuit(); });
  });
  post("/api/show", [this](const httplib::Request&, httplib::Response& res) {
    ShowUI();
    reply(res, base::Ok());
  });
  post("/api/report", [this](const httplib::Request&, httplib::Response& res) {
    report();
    reply(res, base::Ok());
  });
  buildServerRoutes();
  buildProvisionRoutes();
  buildConnectRoutes();
  buildGuardRoutes();
}

base::Result<std::string> App::Listen(int port) {
  server_ = std::make_unique<httplib::Server>();
  auto& svr = *server_;
  svr.new_task_queue = [] { return new ThreadPerConnection(); };
  svr.set_read_timeout(std::chrono::seconds(10));
  svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(kBodyLimit);
  buildRoutes();

  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/favicon.ico") {
      res.status = 200;
      res.set_content(std::string(Embedded("appicon.ico").value_or("")), "image/x-icon");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (base::HasPrefix(req.path, "/shield/")) {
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
    if (!tokenOK(req)) {
      plain(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    bool pathKnown = false;
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const auto& r : routes_) {
      if (r.path != req.path) continue;
      pathKnown = true;
      if (r.method == method) return r.handler(req, res);
    }
    if (pathKnown) return plain(res, 405, "Method Not Allowed");
    plain(res, 404, "404 page not found");
  };
  svr.Get(".*", dispatch);
  svr.Post(".*", dispatch);
  svr.Put(".*", dispatch);
  svr.Delete(".*", dispatch);
  svr.Patch(".*", dispatch);
  svr.Options(".*", dispatch);
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) {
      writeJSON(res, base::json::J{{"error", "неверный запрос: слишком большое тело запроса (больше 1048576 байт)"}}, 400);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));

  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) return base::Fail("listen tcp 127.0.0.1:0: не удалось открыть порт");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    return base::Fail("listen tcp 127.0.0.1:%d: порт занят или недоступен", port);
  }
  host_ = base::Sprintf("127.0.0.1:%d", port);
  serverThread_ = std::thread([this] { server_->listen_after_bind(); });
  return base::Sprintf("http://%s/?t=%s", host_, token_);
}

}  // namespace app
