// Working with stored servers: select, update, remove, import and export
// (files, and the link and QR codes for a phone).
#include <httplib.h>

#include "app/app.hpp"
#include "clientcfg/clientcfg.hpp"
#include "clientcfg/share.hpp"
#include "qr/qr.hpp"

namespace app {

void jsonFields(base::json::IO& io, idReq& r) {
  io.field("id", r.ID);
  io.field("protocol", r.Protocol);
  io.field("mtu", r.MTU);
  io.field("pin", r.Pin);
  io.field("preferred", r.Preferred);
  io.field("auto", r.Auto);
}

std::string exportBase(const std::string& host) {
  std::string out = host;
  for (char& c : out)
    if (c == ':') c = '_';
  return out;
}

namespace {

// What a phone imports, shown on the screen and never offered as a file: the
// share link as text ("link"), or the QR code of the link ("qr-vless") or of
// the AmneziaWG configuration ("qr-awg"). Both carry the server's secrets, so
// the journal names only the server and the protocol.
void exportForPhone(journal::Journal& j, const profile::Server& s, const std::string& kind, httplib::Response& res) {
  const bool awg = kind == "qr-awg";
  base::Result<std::string> text = awg ? clientcfg::AWG(s) : clientcfg::VLESSLink(s);
  if (text && kind != "link") text = qr::SVG(*text);
  if (!text) {
    res.status = 400;
    res.set_content(text.error().msg + "\n", "text/plain; charset=utf-8");
    return;
  }
  if (kind == "link") {
    j.Add(journal::kInfo, "USER", "Показана ссылка для телефона: %s", s.Host);
    res.set_content(*text, "text/plain; charset=utf-8");
  } else {
    j.Add(journal::kInfo, "USER", "Показан QR-код для телефона: %s (%s)", s.Host,
          profile::Title(awg ? profile::kAmneziaWG : profile::kVLESSReality));
    res.set_content(*text, "image/svg+xml");
  }
}

}  // namespace

void App::buildServerRoutes() {
  auto post = [this](std::string path, auto h) { routes_.push_back({"POST", std::move(path), std::move(h)}); };

  post("/api/server/select", [this](const httplib::Request& req, httplib::Response& res) {
    idReq r;
    if (!readJSON(req, res, r)) return;
    J->Add(journal::kInfo, "USER", "Выбран сервер %s, «всегда этот сервер»: %v", r.ID, r.Pin);
    reply(res, Store->Select(r.ID, r.Pin));
    pushState();
  });
  post("/api/server/update", [this](const httplib::Request& req, httplib::Response& res) {
    idReq r;
    if (!readJSON(req, res, r)) return;
    reply(res, Store->UpdateServer(r.ID, [&](profile::Server& s) {
      s.Preferred = r.Preferred;
      s.Auto = r.Auto;
    }));
    pushState();
  });
  post("/api/server/remove", [this](const httplib::Request& req, httplib::Response& res) {
    idReq r;
    if (!readJSON(req, res, r)) return;
    J->Add(journal::kInfo, "USER", "Удалён сервер %s", r.ID);
    reply(res, Store->Remove(r.ID));
    pushState();
  });
  post("/api/server/import", [this](const httplib::Request& req, httplib::Response& res) {
    profile::Server s;
    if (!readJSON(req, res, s)) return;
    auto now = base::Time::Now();
    if (s.ID.empty()) s.ID = base::Sprintf("srv-%d", now.UnixNanos());
    if (s.Name.empty()) s.Name = s.Host;
    if (s.CreatedAt.IsZero()) s.CreatedAt = now.UTC();
    // A file from elsewhere: every field has the form set-up gives it before
    // anything of it reaches the journal, the store or a connection.
    if (auto c = profile::CheckFields(s); !c) return reply(res, c);
    for (const auto& secret : s.Secrets()) J->AddSecret(secret);
    auto r = Store->Add(s);
    if (r) J->Add(journal::kInfo, "APP", "Импортирован сервер %s", s.Host);
    reply(res, r);
    pushState();
  });
  routes_.push_back({"GET", "/api/server/export", [this](const httplib::Request& req, httplib::Response& res) {
    auto s = Store->Get(req.get_param_value("id"));
    if (!s) {
      res.status = 404;
      res.set_content("сервер не найден\n", "text/plain; charset=utf-8");
      return;
    }
    std::string kind = req.get_param_value("kind");
    if (kind == "link" || kind == "qr-vless" || kind == "qr-awg") {
      exportForPhone(*J, *s, kind, res);
      return;
    }
    base::Result<std::string> content;
    std::string name = exportBase(s->Host);
    if (kind == "awg") {
      content = clientcfg::AWG(*s);
      name += "-amneziawg.conf";
    } else if (kind == "xray") {
      content = clientcfg::Xray(*s);
      name += "-xray.json";
    } else {
      content = base::json::MarshalIndent(*s);
      name += ".rizuriri.json";
    }
    if (!content) {
      res.status = 400;
      res.set_content(content.error().msg + "\n", "text/plain; charset=utf-8");
      return;
    }
    J->Add(journal::kInfo, "USER", "Экспорт %s", name);
    if (req.get_param_value("view") == "1") {
      res.set_content(*content, "text/plain; charset=utf-8");
    } else {
      res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
      res.set_content(*content, "application/octet-stream");
    }
  }});
}

}  // namespace app
