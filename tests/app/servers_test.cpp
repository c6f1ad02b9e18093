// Stored servers through the running program: import, select, update,
// export (files, and the link and QR codes for a phone), remove, restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "clientcfg/clientcfg.hpp"
#include "clientcfg/share.hpp"
#include "process_fixture.hpp"
#include "profile/fixture.hpp"
#include "qr/qr.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sends a POST with the token header and checks its status. It returns the parsed body, or a null
// JSON value when there is no response or the body is not JSON, so callers that index the result
// just fail their comparison.
base::json::J post(Program& p, const std::string& path, const std::string& body, int wantStatus) {
  auto res = p.client().Post(p.q(path).c_str(), p.tokenHeader(), body, "application/json");
  EXPECT_TRUE(res) << path;
  if (!res) return nullptr;
  EXPECT_EQ(res->status, wantStatus) << path << " " << res->body;
  auto j = base::json::Parse(res->body);
  return j ? *j : base::json::J(nullptr);
}

// The state view as JSON; the tests read the server count, the selection and the settings from it.
base::json::J state(Program& p) {
  auto res = p.client().Get(p.q("/api/state").c_str());
  return *base::json::Parse(res->body);
}

// Starts the program without a window on a free port with the given data folder; the restart later
// reuses the same folder, so the store and the logs carry over.
std::unique_ptr<Program> start(const std::string& dir) {
  return Program::Start({"-nowindow", "-data", dir, "-port", "0"});
}

}  // namespace

TEST(Servers, ImportSelectExportRemoveAcrossRestart) {
  std::string dir = TempDir("servers");
  auto p = start(dir);
  ASSERT_TRUE(p && !p->url.empty()) << (p ? p->line : "");
  // ID, name and creation time are cleared so the program fills them in: the id begins with "srv-"
  // and is longer than ten characters, and the name falls back to the host, 203.0.113.5.
  profile::Server s = fixture::FullServer();
  s.ID.clear();
  s.Name.clear();
  s.CreatedAt = {};
  auto body = base::json::Encode(s);
  // A member the program does not know is added; the import still answers exactly {"ok":true}.
  body["futureMember"] = {{"x", 1}};
  EXPECT_EQ(post(*p, "/api/server/import", base::json::Dump(body), 200), (base::json::J{{"ok", true}}));

  auto st = state(*p);
  ASSERT_EQ(st["servers"].size(), 1u);
  auto view = st["servers"][0];
  std::string id = view["id"];
  EXPECT_EQ(id.rfind("srv-", 0), 0u);
  EXPECT_GT(id.size(), 10u);
  EXPECT_EQ(view["name"], "203.0.113.5");
  EXPECT_EQ(view["vlessPort"], 443);
  EXPECT_EQ(view["sni"], "www.example.com");
  EXPECT_EQ(view["awgPort"], 51820);
  EXPECT_FALSE(view.contains("cc"));
  // No selection existed before, so the first imported server becomes the selected one.
  EXPECT_EQ(st["settings"]["selectedId"], id);  // the first server is selected

  // Invalid records change nothing.
  profile::Server bad = fixture::FullServer();
  bad.Host = "";
  // A blank host makes the whole record invalid; the count stays at one.
  auto err = post(*p, "/api/server/import", base::json::Marshal(bad), 400);
  EXPECT_TRUE(err.contains("error"));
  EXPECT_EQ(state(*p)["servers"].size(), 1u);
  // A host given as a number fails at decoding, and the error then begins with "неверный запрос:
  // ".
  err = post(*p, "/api/server/import", R"({"host": 5})", 400);
  EXPECT_EQ(err["error"].get<std::string>().rfind("неверный запрос: ", 0), 0u);

  // Selecting with pin sets pinSelected; the update that follows changes the preferred protocol
  // and turns off auto for the same id.
  EXPECT_EQ(post(*p, "/api/server/select", R"({"id":")" + id + R"(","pin":true})", 200)["ok"], true);
  EXPECT_EQ(post(*p, "/api/server/update", R"({"ID":")" + id + R"(","preferred":"amneziawg","auto":false})", 200)["ok"], true);
  st = state(*p);
  EXPECT_EQ(st["settings"]["pinSelected"], true);
  EXPECT_EQ(st["servers"][0]["preferred"], "amneziawg");
  EXPECT_EQ(st["servers"][0]["auto"], false);
  // An id that is not stored is refused with 400 and an error member.
  EXPECT_TRUE(post(*p, "/api/server/select", R"({"id":"nope"})", 400).contains("error"));

  // Each export kind with its file name, type and a piece of text its body must hold. No kind
  // gives the stored profile, holding the UUID, as host.rizuriri.json; "xray" gives a client
  // configuration with outbounds; "awg" gives an AmneziaWG file.
  struct Export {
    std::string kind, file, type;
    std::string contains;
  } exports[] = {
      {"", "203.0.113.5.rizuriri.json", "application/octet-stream", s.VLESS->UUID},
      {"xray", "203.0.113.5-xray.json", "application/octet-stream", "\"outbounds\""},
      {"awg", "203.0.113.5-amneziawg.conf", "application/octet-stream", "[Interface]"},
  };
  for (const auto& e : exports) {
    auto res = p->client().Get(p->q("/api/server/export?id=" + id + "&kind=" + e.kind).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << e.kind << res->body;
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"" + e.file + "\"");
    EXPECT_EQ(res->get_header_value("Content-Type"), e.type);
    EXPECT_NE(res->body.find(e.contains), std::string::npos) << e.kind;
  }
  // With view=1 the same AmneziaWG text is shown as plain text, not offered as an attachment.
  auto viewed = p->client().Get(p->q("/api/server/export?id=" + id + "&kind=awg&view=1").c_str());
  EXPECT_EQ(viewed->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(viewed->get_header_value("Content-Disposition").empty());
  // An unknown id gives 404 with the Russian message and a newline.
  auto missing = p->client().Get(p->q("/api/server/export?id=nope").c_str());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "сервер не найден\n");

  // An AmneziaWG-only server on an IPv6 host: no proxy configuration.
  profile::Server awgOnly = fixture::FullServer();
  // A second server on an IPv6 host with VLESS removed and AmneziaWG preferred.
  awgOnly.ID = "srv-awg";
  awgOnly.Host = "2001:db8::7";
  awgOnly.VLESS.reset();
  awgOnly.Preferred = profile::kAmneziaWG;
  ASSERT_EQ(post(*p, "/api/server/import", base::json::Marshal(awgOnly), 200)["ok"], true);
  // Without VLESS there is no proxy configuration to export, so the xray kind is refused with 400.
  auto noXray = p->client().Get(p->q("/api/server/export?id=srv-awg&kind=xray").c_str());
  EXPECT_EQ(noXray->status, 400);
  auto awgFile = p->client().Get(p->q("/api/server/export?id=srv-awg&kind=awg").c_str());
  // The colons of the IPv6 host become underscores in the file name: 2001:db8::7 gives
  // 2001_db8__7.
  EXPECT_EQ(awgFile->get_header_value("Content-Disposition"), "attachment; filename=\"2001_db8__7-amneziawg.conf\"");

  // For a phone: the share link as text and the QR codes of the link and of
  // the AmneziaWG configuration, shown and never offered as files.
  profile::Server stored;
  // The stored profile as the program holds it. The link and the AmneziaWG text are built from it
  // with the same library, so the expected bodies can be compared byte for byte.
  auto storedRes = p->client().Get(p->q("/api/server/export?id=" + id + "&view=1").c_str());
  ASSERT_TRUE(storedRes && base::json::Unmarshal(storedRes->body, stored)) << (storedRes ? storedRes->body : "");
  auto link = clientcfg::VLESSLink(stored);
  auto awgText = clientcfg::AWG(stored);
  ASSERT_TRUE(link && awgText);
  struct Phone {
    std::string kind, type, body;
  } phone[] = {
      {"link", "text/plain; charset=utf-8", *link},
      {"qr-vless", "image/svg+xml", *qr::SVG(*link)},
      {"qr-awg", "image/svg+xml", *qr::SVG(*awgText)},
  };
  // Each phone kind must come back with its type, its exact body and no Content-Disposition, and
  // must give 404 for an unknown id.
  for (const auto& e : phone) {
    auto res = p->client().Get(p->q("/api/server/export?id=" + id + "&kind=" + e.kind).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << e.kind << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), e.type) << e.kind;
    EXPECT_TRUE(res->get_header_value("Content-Disposition").empty()) << e.kind;
    EXPECT_EQ(res->body, e.body) << e.kind;
    auto unknown = p->client().Get(p->q("/api/server/export?id=nope&kind=" + e.kind).c_str());
    EXPECT_EQ(unknown->status, 404) << e.kind;
    EXPECT_EQ(unknown->body, "сервер не найден\n");
  }
  // Without VLESS there is neither a link nor its code; the AmneziaWG code is there.
  std::string noVLESS = clientcfg::VLESSLink(awgOnly).error().msg + "\n";
  for (const char* kind : {"link", "qr-vless"}) {
    auto res = p->client().Get(p->q(std::string("/api/server/export?id=srv-awg&kind=") + kind).c_str());
    EXPECT_EQ(res->status, 400) << kind;
    EXPECT_EQ(res->body, noVLESS) << kind;
  }
  // The AmneziaWG code needs no VLESS, so the AmneziaWG-only server still gets it as SVG.
  auto awgCode = p->client().Get(p->q("/api/server/export?id=srv-awg&kind=qr-awg").c_str());
  EXPECT_EQ(awgCode->status, 200);
  EXPECT_EQ(awgCode->get_header_value("Content-Type"), "image/svg+xml");

  // Secrets never reach the journal, in memory or on disk.
  auto log = p->client().Get(p->q("/api/log").c_str())->body;
  // Every file in the logs folder is joined, so a line counts wherever rotation put it.
  std::string fileLog;
  for (const auto& f : fs::directory_iterator(fs::path(dir) / "logs")) fileLog += ReadAll(f.path().string());
  EXPECT_NE(fileLog.find("Импортирован сервер 203.0.113.5"), std::string::npos);
  EXPECT_NE(fileLog.find("Экспорт 203.0.113.5-xray.json"), std::string::npos);
  // The phone views are journaled only by host and kind, one line per view, including the IPv6
  // server.
  for (const std::string line : {"Показана ссылка для телефона: 203.0.113.5",
                                 "Показан QR-код для телефона: 203.0.113.5 (VLESS + REALITY)",
                                 "Показан QR-код для телефона: 203.0.113.5 (AmneziaWG)",
                                 "Показан QR-код для телефона: 2001:db8::7 (AmneziaWG)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // Nor the link or the configuration, not even with their secrets masked.
  for (const std::string text : {*link, *awgText, std::string("vless://"), std::string("pbk="), std::string("[Interface]")}) {
    EXPECT_EQ(log.find(text), std::string::npos) << text;
    EXPECT_EQ(fileLog.find(text), std::string::npos) << text;
  }
  // Each secret of the imported server, checked in memory and on disk.
  for (const std::string& secret : s.Secrets()) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(fileLog.find(secret), std::string::npos) << secret;
  }

  // The profile survives a restart and is not readable in the data folder.
  post(*p, "/api/quit", "{}", 200);
  ASSERT_EQ(p->wait(5s), 0);
  // servers.dat is sealed, so the UUID does not appear in it as plain text.
  EXPECT_EQ(ReadAll((fs::path(dir) / "servers.dat").string()).find(s.VLESS->UUID), std::string::npos);
  auto again = start(dir);
  ASSERT_TRUE(again && !again->url.empty()) << (again ? again->line : "");
  st = state(*again);
  // Both servers and the selection survive the restart.
  ASSERT_EQ(st["servers"].size(), 2u);
  EXPECT_EQ(st["settings"]["selectedId"], id);

  // Removing the selected server clears both the selection and the pin; removing it again is
  // refused with 400.
  EXPECT_EQ(post(*again, "/api/server/remove", R"({"id":")" + id + R"("})", 200)["ok"], true);
  st = state(*again);
  EXPECT_EQ(st["servers"].size(), 1u);
  EXPECT_EQ(st["settings"]["selectedId"], "");
  EXPECT_EQ(st["settings"]["pinSelected"], false);
  EXPECT_TRUE(post(*again, "/api/server/remove", R"({"id":")" + id + R"("})", 400).contains("error"));
}

// A store that cannot be unsealed ends the start: the program prints the error and exits with 1.
TEST(Servers, DamagedStoreStopsTheStart) {
  std::string dir = TempDir("damaged");
  std::string file = (fs::path(dir) / "servers.dat").string();
  ASSERT_TRUE(base::WriteFileAtomic(file, "this is not a sealed file"));
  auto p = start(dir);
  ASSERT_TRUE(p);
  // The first line of output is kept apart by the fixture, so it is joined with the rest before
  // searching.
  std::string out = p->line + "\n" + p->drainOutput();
  EXPECT_EQ(p->wait(5s), 1);
  EXPECT_NE(out.find("Ошибка запуска QUARN VPN:\nрасшифровка " + file), std::string::npos) << out;
  // The damaged file is left exactly as it was.
  EXPECT_EQ(ReadAll(file), "this is not a sealed file");  // nothing overwritten
}

// Imported files are checked field by field before anything of them reaches
// the journal or the store: the same address rule as for a new server, names
// and identifiers without control characters, keys and addresses in their
// forms, the MTU in the tunnel's bounds.
TEST(Servers, ImportRefusesMalformedFields) {
  std::string dir = TempDir("import-bad");
  auto p = start(dir);
  ASSERT_TRUE(p && !p->url.empty()) << (p ? p->line : "");
  // A line shaped like a journal entry. If a newline in a field got through, "подделка" would
  // appear as a separate entry; the log is searched for it afterwards.
  const std::string forged = "2026-01-01 00:00:00.000 [INFO ] [APP] подделка";
  struct Case {
    const char* what;
    std::function<void(profile::Server&)> spoil;
    std::string want;  // the start of the error
  } cases[] = {
      {"newline in the host", [&](auto& s) { s.Host = "203.0.113.5\n" + forged; }, "неверный адрес сервера \""},
      {"host with a port", [](auto& s) { s.Host = "203.0.113.5:22"; }, "неверный адрес сервера \""},
      {"markup as host", [](auto& s) { s.Host = "<img src=x>"; }, "неверный адрес сервера \""},
      {"blank in the host", [](auto& s) { s.Host = "vpn example.com"; }, "неверный адрес сервера \""},
      {"newline in the name", [&](auto& s) { s.Name = "мой\n" + forged; }, "в профиле неверное поле name"},
      {"escape in the name", [](auto& s) { s.Name = "\x1b[2Jсервер"; }, "в профиле неверное поле name"},
      {"newline in the id", [](auto& s) { s.ID = "srv-1\nx"; }, "в профиле неверное поле id"},
      {"newline in the host key", [](auto& s) { s.HostKey = "SHA256:x\ny"; }, "в профиле неверное поле hostKey"},
      {"unknown protocol", [](auto& s) { s.Preferred = "vless\n"; }, "в профиле неверное поле preferred"},
      {"id that is no UUID", [](auto& s) { s.VLESS->UUID = "root"; }, "в профиле неверное поле vless.uuid"},
      {"newline in the SNI", [](auto& s) { s.VLESS->SNI = "www.example.com\nx"; }, "в профиле неверное поле vless.sni"},
      {"short preshared key", [](auto& s) { s.AWG->PresharedKey = "c2hvcnQ="; },
       "в профиле неверное поле awg.presharedKey"},
      {"configuration line in the address", [](auto& s) { s.AWG->ClientAddress = "10.8.0.2/32\nPostUp = calc.exe"; },
       "в профиле неверное поле awg.clientAddress"},
      {"DNS that is no address", [](auto& s) { s.AWG->DNS = {"1.1.1.1", "dns.google"}; },
       "в профиле неверное поле awg.dns"},
      {"MTU beyond the tunnel's", [](auto& s) { s.AWG->MTU = 70000; }, "AmneziaWG: MTU 70000 вне 576..65475"},
      {"S1 beyond the device's", [](auto& s) { s.AWG->Obf.S1 = 1133; }, "AmneziaWG: S1/S2=1133/77"},
  };
  // Each case spoils a fresh full fixture; the import must fail with 400 and an error that begins
  // with the case's text.
  for (const auto& c : cases) {
    profile::Server s = fixture::FullServer();
    c.spoil(s);
    auto err = post(*p, "/api/server/import", base::json::Marshal(s), 400);
    EXPECT_EQ(err.value("error", "").rfind(c.want, 0), 0u) << c.what << ": " << err.dump();
  }
  // No case reached the store, and none was journaled as imported.
  EXPECT_EQ(state(*p)["servers"].size(), 0u);
  auto log = p->client().Get(p->q("/api/log").c_str());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->body.find("подделка"), std::string::npos);
  EXPECT_EQ(log->body.find("Импортирован"), std::string::npos);
  // The same address rule for a new server.
  auto prov = post(*p, "/api/provision",
                   base::json::Dump(base::json::J{{"host", "203.0.113.5\n" + forged}, {"password", "x"}, {"awg", true}}),
                   400);
  EXPECT_EQ(prov.value("error", "").rfind("неверный адрес сервера \"", 0), 0u) << prov.dump();
  // The fixture itself, a host name and an IPv6 address go in.
  for (std::string host : {"203.0.113.5", "vpn-1.example.com", "2001:db8::7", "::ffff:192.0.2.1"}) {
    profile::Server s = fixture::FullServer();
    s.ID.clear();
    s.Host = host;
    EXPECT_EQ(post(*p, "/api/server/import", base::json::Marshal(s), 200)["ok"], true) << host;
  }
}
