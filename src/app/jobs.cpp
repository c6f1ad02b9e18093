// Provisioning jobs (one at a time, in the background), the server check and
// device addition.
#include <httplib.h>

#include "app/app.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "clientcfg/share.hpp"
#include "provision/provision.hpp"
#include "provision/sshx/sshx.hpp"
#include "qr/qr.hpp"
#include "sshc/client.hpp"

namespace app {

// One provisioning job as the interface sees it. Every field is read and written under jobMu_.
// job_ and the job's task share it through a shared_ptr, so the task can finish writing its result
// even after job_ points to a newer job.
struct JobState {
  std::string Host;
  bool Running = false;
  std::vector<provision::Event> Steps;
  std::string Error;
  std::string Warning;
  std::string ServerID;
  base::Time Started;
  bool NeedNewPassword = false;
  bool HostKeyChanged = false;

  // Ends the job's one-hour context. cancelJob and the cancel endpoint call it, and the task
  // itself calls it once its result is written, which also releases the timeout.
  base::CancelFunc cancel;
};

namespace {

// The body of /api/provision. Members the client leaves out keep these defaults: no protocol, port
// 0, no host-key reset.
struct provisionReq {
  std::string Host, Password, NewPassword;
  bool VLESS = false, AWG = false;
  std::string SNI;
  int AWGPort = 0;
  bool ResetHostKey = false;
  std::string Domain;
  bool AcceptLE = false;
  std::string LEEmail;
};

// The JSON member names that the provision body is read through, one per field of provisionReq.
void jsonFields(base::json::IO& io, provisionReq& r) {
  io.field("host", r.Host);
  io.field("password", r.Password);
  io.field("newPassword", r.NewPassword);
  io.field("vless", r.VLESS);
  io.field("awg", r.AWG);
  io.field("sni", r.SNI);
  io.field("awgPort", r.AWGPort);
  io.field("resetHostKey", r.ResetHostKey);
  io.field("domain", r.Domain);
  io.field("acceptLE", r.AcceptLE);
  io.field("leEmail", r.LEEmail);
}

// The body of /api/server/device. A Port outside 1..65535, including an absent 0, falls back to
// 22.
struct deviceReq {
  std::string ID, Name, Password;
  int Port = 0;
  std::string HostKey;  // the key the user confirmed for a server without a stored one
};

void jsonFields(base::json::IO& io, deviceReq& r) {
  io.field("id", r.ID);
  io.field("name", r.Name);
  io.field("password", r.Password);
  io.field("port", r.Port);
  io.field("hostKey", r.HostKey);
}

// Strips every '[' and ']' at both ends and leaves inner ones alone: "[::1]" gives "::1", and
// "[[]]" gives an empty string.
std::string trimBrackets(std::string s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == '[' || s[a] == ']')) a++;
  while (b > a && (s[b - 1] == '[' || s[b - 1] == ']')) b--;
  return s.substr(a, b - a);
}

}  // namespace

// Host and SSH port of an address as the user typed it.
base::Result<std::pair<std::string, int>> splitHostPort(std::string_view text) {
  std::string t(base::TrimSpace(text));
  std::string host, port;
  bool split = false;
  // The bracketed form splits only when ']' is followed directly by ':'. So "[2001:db8::1]:2222"
  // gives host "2001:db8::1" and port 2222, while "[::1]" alone is not split and gets port 22.
  if (!t.empty() && t[0] == '[') {
    auto close = t.find(']');
    if (close != std::string::npos && close + 1 < t.size() && t[close + 1] == ':') {
      host = t.substr(0, close + 1);
      port = t.substr(close + 2);
      split = true;
    }
  } else {
    auto c = t.find(':');
    if (c != std::string::npos && t.find(':', c + 1) == std::string::npos) {
      host = t.substr(0, c);
      port = t.substr(c + 1);
      split = true;
    }
  }
  if (!split) return std::pair<std::string, int>{trimBrackets(t), 22};
  long n = 0;
  // The port must be 1 to 5 decimal digits with a value of 1..65535; the length limit keeps n from
  // growing past that. "host:" (empty), "host:0", "host:99999" and "host:22a" are all refused.
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') ok = false;
    else n = n * 10 + (c - '0');
  }
  if (!ok || n < 1 || n > 65535) return base::Fail("неверный порт SSH %q", port);
  return std::pair<std::string, int>{trimBrackets(host), static_cast<int>(n)};
}

namespace {

// Replaces backslash, slash, colon, star, question mark, quote, angle brackets, space and bar with
// '_', so "My PC" becomes "My_PC". Other bytes, including UTF-8 letters, pass through unchanged.
std::string fileSafe(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::string_view("\\/:*?\"<> |").find(c) != std::string_view::npos)
      out += '_';
    else
      out += c;
  }
  return out;
}

// "host", "running", "steps" and "started" are always present. Error, warning, server ID and the
// two flags appear only when set, so the client treats an absent member as empty or false.
base::json::J jobJSON(const JobState& j) {
  base::json::J v = base::json::J::object();
  v["host"] = j.Host;
  v["running"] = j.Running;
  v["steps"] = base::json::Encode(j.Steps);
  if (!j.Error.empty()) v["error"] = j.Error;
  if (!j.Warning.empty()) v["warning"] = j.Warning;
  if (!j.ServerID.empty()) v["serverId"] = j.ServerID;
  v["started"] = j.Started.RFC3339Nano();
  if (j.NeedNewPassword) v["needNewPassword"] = true;
  if (j.HostKeyChanged) v["hostKeyChanged"] = true;
  return v;
}

}  // namespace

// Null until the first job starts. After that it returns the latest job, finished or not, so its
// result stays visible until the next job replaces it.
base::json::J App::jobView() {
  std::lock_guard lk(jobMu_);
  if (!job_) return nullptr;
  return jobJSON(*job_);
}

// The step list is built twice, with a non-empty Domain and then with Domain cleared, so the
// interface can show both setups. Both variants enable VLESS and AWG and use the TCP client check.
base::json::J App::setupPlan() {
  provision::Options o;
  o.VLESS = true;
  o.AWG = true;
  o.Domain = "x";
  o.ClientCheck = provision::TCPCheck;
  base::json::J plan = base::json::J::object();
  plan["domain"] = base::json::Encode(provision::Plan(o));
  o.Domain.clear();
  plan["plain"] = base::json::Encode(provision::Plan(o));
  return plan;
}

// Does nothing when there is no job or the job has no cancel function.
void App::cancelJob() {
  // The job's task ends soon after; the application's group waits for it.
  std::lock_guard lk(jobMu_);
  if (job_ && job_->cancel) job_->cancel();
}

// Returns an empty host and a zero time when no job has started.
std::pair<std::string, base::Time> App::jobHostAndStart() {
  std::lock_guard lk(jobMu_);
  if (!job_) return {};
  return {job_->Host, job_->Started};
}

void App::buildProvisionRoutes() {
  auto post = [this](std::string path, auto h) { routes_.push_back({"POST", std::move(path), std::move(h)}); };

  // Every check comes before jobMu_ is taken, so a rejected request never replaces the current
  // job.
  post("/api/provision", [this](const httplib::Request& req, httplib::Response& res) {
    provisionReq r;
    if (!readJSON(req, res, r)) return;
    auto hp = splitHostPort(r.Host);
    if (!hp) return reply(res, base::Unexpected(hp.error()));
    auto [host, port] = *hp;
    if (host.empty()) return reply(res, base::Fail("укажите IP-адрес сервера"));
    if (auto c = profile::CheckHost(host); !c) return reply(res, c);
    size_t chars = 0;  // letters, not bytes
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "пароль12" is 14 bytes
    // but 8 characters, so it passes the minimum.
    for (unsigned char c : r.NewPassword) chars += (c & 0xC0) != 0x80;
    if (!r.NewPassword.empty() && chars < 8)
      return reply(res, base::Fail("новый пароль должен быть не короче 8 символов"));
    if (r.Password.empty()) return reply(res, base::Fail("укажите пароль SSH"));
    if (!r.VLESS && !r.AWG) return reply(res, base::Fail("выберите хотя бы один протокол"));
    std::string domain(base::TrimSpace(r.Domain));
    if (r.VLESS && !domain.empty()) {
      std::string d = domain;
      // A trailing dot is dropped only for the validity check; o.Domain below receives r.Domain as
      // it was sent.
      if (!d.empty() && d.back() == '.') d.pop_back();
      if (auto v = provision::ValidateDomain(d); !v) return reply(res, v);
      if (!r.AcceptLE) return reply(res, base::Fail("для своего домена отметьте согласие с условиями Let's Encrypt"));
    }

    std::shared_ptr<JobState> job;
    base::Context ctx = base::Context::Background();
    std::string knownKey;
    {
      std::lock_guard lk(jobMu_);
      // The running check and the replacement of job_ happen under one lock, so two requests can
      // never both start a job.
      if (job_ && job_->Running) return reply(res, base::Fail("настройка уже идёт"));
      // With ResetHostKey no stored key is passed to the dial. Otherwise the key of the last
      // stored server with this host is used.
      if (!r.ResetHostKey) {
        for (const auto& s : Store->Servers())
          if (s.Host == host) knownKey = s.HostKey;
      }
      // The job ends with the application: its context derives from the
      // application's stop.
      auto [c, cancel] = base::WithTimeout(tasks_->Ctx(), std::chrono::hours(1));
      ctx = c;
      job = std::make_shared<JobState>();
      job->Host = host;
      job->Running = true;
      job->Started = base::Time::Now();
      job->cancel = cancel;
      job_ = job;
    }
    // Both passwords are registered as secrets before any journal line of the job is written.
    J->AddSecret(r.Password);
    if (!r.NewPassword.empty()) J->AddSecret(r.NewPassword);
    J->Add(journal::kInfo, "USER", "Нажата кнопка «Настроить сервер»: %s, порт SSH %d", host, port);
    if (r.ResetHostKey)
      J->Add(journal::kWarn, "USER", "Подтверждён новый ключ сервера %s (сервер переустановлен)", host);
    pushState();

    provision::Options o;
    o.Host = host;
    o.Port = port;
    o.User = "root";
    o.Password = r.Password;
    o.NewPassword = r.NewPassword;
    o.Name = host;
    o.VLESS = r.VLESS;
    o.AWG = r.AWG;
    o.SNI = r.SNI;
    o.AWGPort = r.AWGPort;
    o.Domain = r.Domain;
    o.AcceptLE = r.AcceptLE;
    o.LEEmail = std::string(base::TrimSpace(r.LEEmail));
    o.ClientCheck = provision::TCPCheck;

    sshx::Config cfg;
    cfg.Host = host;
    cfg.Port = port;
    cfg.User = "root";
    cfg.Password = r.Password;
    cfg.NewPassword = r.NewPassword;
    cfg.KnownHostKey = knownKey;
    journal::Journal* jr = J.get();
    cfg.OnConnect = [jr](const sshc::Algorithms& al) {
      jr->Add(journal::kInfo, "SETUP", "SSH: %s; обмен ключами %s, ключ %s, шифр %s", al.ServerVersion, al.Kex,
              al.HostKey, al.Cipher);
    };
    auto dial = sshx::Dial(std::move(cfg));
    bool wantVLESS = r.VLESS, wantAWG = r.AWG;

    // The task gets copies of the context, dial, options and wishes; only the JobState is shared,
    // and all its writes go through jobMu_.
    bool started = tasks_->Go([this, job, ctx, dial, o, wantVLESS, wantAWG](const base::Context&) {
      auto onEvent = [this, job](const provision::Event& e) {
        {
          std::lock_guard lk(jobMu_);
          // An event with the same Index as the last step replaces that step (a step reporting its
          // progress); any other event is appended.
          if (!job->Steps.empty() && job->Steps.back().Index == e.Index)
            job->Steps.back() = e;
          else
            job->Steps.push_back(e);
        }
        pushState();
      };
      auto res = provision::Run(ctx, dial, J.get(), onEvent, o);
      std::string error, warning, serverID;
      bool hostKey = false, needPw = false;
      if (!res) {
        // A host-key error takes precedence: needNewPassword is tested only when it is not a
        // host-key error, so at most one flag is set.
        hostKey = res.error().Is(sshc::kHostKeyError);
        if (!hostKey) needPw = res.error().Is(provision::kErrNeedNewPassword);
        error = res.error().msg;
      } else {
        // The new server's secrets are registered before the store or the journal sees the result.
        for (const auto& s : res->Secrets()) J->AddSecret(s);
        if (auto st = Store->Add(*res); !st) {
          error = "сервер настроен, но не сохранён: " + st.error().msg;
          J->Add(journal::kError, "APP", "%s", error);
        } else {
          // A stored record of the same host keeps its identifier.
          serverID = res->ID;
          bool same = false;
          std::string byHost;
          for (const auto& s : Store->Servers()) {
            if (s.ID == res->ID) same = true;
            if (s.Host == res->Host) byHost = s.ID;
          }
          if (!same && !byHost.empty()) serverID = byHost;
          J->Add(journal::kInfo, "APP", "Сервер %s добавлен в список", o.Host);
          std::vector<std::string> missing;
          // The warning names each requested protocol the result lacks. For example, asking for
          // both and getting only AWG gives "не настроен VLESS + REALITY".
          if (wantVLESS && !res->VLESS) missing.push_back("VLESS + REALITY");
          if (wantAWG && !res->AWG) missing.push_back("AmneziaWG");
          if (!missing.empty())
            warning = "не настроен " + base::Join(missing, " и ") +
                      " — причина в шагах выше; работает только второй протокол";
        }
      }
      // The outcome is written under the lock. pushState and cancel run after the lock is
      // released, so neither is called while jobMu_ is held.
      base::CancelFunc cancel;
      {
        std::lock_guard lk(jobMu_);
        job->Running = false;
        cancel = job->cancel;
        job->Error = error;
        job->Warning = warning;
        job->ServerID = serverID;
        job->HostKeyChanged = hostKey;
        job->NeedNewPassword = needPw;
      }
      pushState();
      if (cancel) cancel();
    });
    // Go refuses when the application is stopping. job_ already points to this job, so its error
    // also shows in jobView, and cancel releases the timeout.
    if (!started) {
      std::lock_guard lk(jobMu_);
      job->Running = false;
      job->Error = "программа завершается — настройка не начата";
      if (job->cancel) job->cancel();
      return reply(res, base::Fail("%s", job->Error));
    }
    reply(res, base::Ok());
  });

  // Only signals cancellation; the task still runs to its end and writes its error and state as
  // usual.
  post("/api/provision/cancel", [this](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lk(jobMu_);
      if (job_ && job_->cancel) job_->cancel();
    }
    J->Add(journal::kInfo, "USER", "Нажата кнопка «Отменить настройку»");
    reply(res, base::Ok());
  });

  post("/api/server/check", [this](const httplib::Request& req, httplib::Response& res) {
    idReq r;
    if (!readJSON(req, res, r)) return;
    auto s = Store->Get(r.ID);
    if (!s) return reply(res, base::Fail("сервер не найден"));
    // Bounded by 20 seconds and by the application's stop, whichever comes first.
    auto [ctx, cancel] = base::WithTimeout(stopCtx_, std::chrono::seconds(20));
    base::CancelGuard g(cancel);
    auto c = provision::TCPCheck(ctx, *s);
    if (!c) {
      J->Add(journal::kError, "CHECK", "%s: %v", s->Host, c.error());
      return reply(res, base::Unexpected(c.error()));
    }
    J->Add(journal::kInfo, "CHECK", "%s: %s", s->Host, *c);
    reply(res, base::Ok());
  });

  post("/api/server/device", [this](const httplib::Request& req, httplib::Response& res) {
    deviceReq r;
    if (!readJSON(req, res, r)) return;
    auto s = Store->Get(r.ID);
    if (!s) return reply(res, base::Fail("сервер не найден"));
    std::string name(base::TrimSpace(r.Name));
    if (name.empty()) return reply(res, base::Fail("укажите название устройства, например «Ноутбук»"));
    if (r.Password.empty()) return reply(res, base::Fail("укажите пароль root от сервера"));
    int port = r.Port >= 1 && r.Port <= 65535 ? r.Port : 22;
    J->AddSecret(r.Password);
    J->Add(journal::kInfo, "USER", "Добавление устройства «%s» на сервер %s", name, s->Host);
    sshx::Config cfg;
    cfg.Host = s->Host;
    cfg.Port = port;
    cfg.User = "root";
    cfg.Password = r.Password;
    cfg.KnownHostKey = s->HostKey;
    // A profile without the server's key (an imported one may lack it): the
    // password goes only to the key the user has confirmed.
    std::string confirmed;
    // For a profile without a stored key the dial requires a key. The password goes only to a
    // server whose key matches the one the user confirmed; with none confirmed, the dial fails
    // before sending it.
    if (s->HostKey.empty()) {
      cfg.RequireHostKey = true;
      confirmed = std::string(base::TrimSpace(r.HostKey));
      cfg.KnownHostKey = confirmed;
      if (!confirmed.empty())
        J->Add(journal::kWarn, "USER", "Подтверждён ключ SSH сервера %s: %s", s->Host, confirmed);
    }
    auto [ctx, cancel] = base::WithTimeout(stopCtx_, std::chrono::seconds(180));
    base::CancelGuard g(cancel);
    auto d = provision::AddDevice(ctx, sshx::Dial(std::move(cfg)), name, J.get(), *s);
    if (!d) {
      base::Error e = d.error();
      // The server's key is unknown and unconfirmed: the answer is 400 with hostKeyUnknown and the
      // presented key, so the client can show it and resend the request with hostKey.
      if (const auto* k = e.Detail<sshc::HostKeyError>(sshx::kHostKeyUnconfirmed)) {
        std::string msg = base::Sprintf(
            "в профиле сервера %s не сохранён ключ SSH — сверьте ключ, который предъявил сервер: %s. "
            "Пароль ещё не отправлялся",
            s->Host, k->Got);
        J->Add(journal::kWarn, "DEVICE", "%s", msg);
        writeJSON(res, base::json::J{{"error", msg}, {"hostKeyUnknown", true}, {"hostKey", k->Got}}, 400);
        return;
      }
      // Known errors become user messages in this order: a mismatch with the key just confirmed, a
      // changed stored key, then an expired root password.
      if (e.Is(sshc::kHostKeyError) && !confirmed.empty())
        e = base::Error("ключ SSH сервера не совпал с подтверждённым — устройство не добавлено, пароль не отправлен");
      else if (e.Is(sshc::kHostKeyError))
        e = base::Error("ключ SSH сервера изменился (сервер переустановлен?) — настройте сервер заново на вкладке «Настройки»");
      else if (e.Is(provision::kErrNeedNewPassword))
        e = base::Error("пароль root просрочен — смените его в панели хостера или войдите по SSH один раз");
      J->Add(journal::kError, "DEVICE", "Не удалось добавить устройство: %v", e);
      return reply(res, base::Unexpected(e));
    }
    // The confirmed key is saved only if the stored record still has none, so a key stored in the
    // meantime is not overwritten.
    if (!confirmed.empty()) {
      // The confirmed key is the server's from now on.
      auto kept = Store->UpdateServer(s->ID, [&](profile::Server& x) {
        if (x.HostKey.empty()) x.HostKey = confirmed;
      });
      if (kept) J->Add(journal::kInfo, "DEVICE", "Ключ SSH сервера %s сохранён в профиле", s->Host);
      pushState();
    }
    // The exported profile has no ID and carries the confirmed key when AddDevice returned none.
    profile::Server out = *d;
    if (out.HostKey.empty()) out.HostKey = confirmed;
    out.ID.clear();
    for (const auto& secret : out.Secrets()) J->AddSecret(secret);
    std::string data = base::json::MarshalIndent(out);
    // For example, name "Ноутбук 2" gives exportBase(host) + "-Ноутбук_2.rizuriri.json".
    std::string file = exportBase(s->Host) + "-" + fileSafe(name) + ".rizuriri.json";
    J->Add(journal::kInfo, "DEVICE", "Устройство «%s» добавлено: файл %s", name, file);
    base::json::J v = base::json::J::object();
    v["data"] = data;
    v["file"] = file;
    // What a phone scans: the share link and the pictures of the new device.
    if (out.VLESS) {
      if (auto link = clientcfg::VLESSLink(out)) {
        v["link"] = *link;
        if (auto svg = qr::SVG(*link)) v["qrVless"] = *svg;
      }
    }
    if (out.AWG) {
      if (auto conf = clientcfg::AWG(out))
        if (auto svg = qr::SVG(*conf)) v["qrAwg"] = *svg;
    }
    v["ok"] = true;
    writeJSON(res, v);
  });
}

}  // namespace app
