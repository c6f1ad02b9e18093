// The steps that connect, check and prepare the server, install the proxy
// server and the AmneziaWG server, and set the firewall rules.
#include <algorithm>
#include <cmath>
#include <set>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "keys/keys.hpp"
#include "provision/state.hpp"

namespace provision {

// Fallback camouflage sites that stepSNI tries in this order when an automatically chosen site
// fails its check.
const std::vector<std::string> camouflageSites = {
    "www.microsoft.com", "www.apple.com", "www.amazon.com", "www.cloudflare.com", "www.samsung.com", "www.nvidia.com",
};

// Passed shell-quoted to install-xray.sh as INSTALL_URL.
const char* const kXrayInstallURL = "https://github.com/XTLS/Xray-install/raw/main/install-release.sh";
const char* const kXrayReleaseHost = "github.com";

namespace {

constexpr const char* kXrayConf = "/usr/local/etc/xray/config.json";
constexpr const char* kAWGConf = "/etc/amnezia/amneziawg/awg0.conf";

// With no remarks the result is a plain success. Otherwise the remarks form one kWarn error joined
// with "; ", so {"a","b"} gives "a; b", and the result is still a success.
StepResult withWarn(std::string out, const std::vector<std::string>& remarks) {
  if (remarks.empty()) return StepResult(std::move(out));
  return StepResult(std::move(out), Warn(base::Join(remarks, "; ")));
}

}  // namespace

// ---- connect ----

StepResult stepConnect(const base::Context& ctx, state& s) {
  auto t = s.dial(ctx);
  // A dial error becomes a failure whose text comes from connectHint, together with the configured
  // port.
  if (!t) return StepResult::Fail(connectHint(t.error(), s.opt.Port));
  s.t = std::move(*t);
  // Only a transport that implements PasswordReporter can report a change made during login. In
  // that case the option password takes the new value, so the sudo check in stepSystem uses it.
  if (auto* pr = dynamic_cast<PasswordReporter*>(s.t.get()); pr && pr->PasswordChanged()) {
    s.opt.Password = s.opt.NewPassword;
    s.log(journal::kInfo, "Сервер потребовал сменить пароль при входе — пароль сменён. Запомните новый пароль");
  }
  auto now = base::Time::Now();
  // The server record is rebuilt on every connect. Its ID is "srv-" followed by the current time
  // in nanoseconds.
  s.srv = profile::Server{};
  s.srv.ID = base::Sprintf("srv-%d", now.UnixNanos());
  s.srv.Name = s.opt.Name;
  s.srv.Host = s.opt.Host;
  s.srv.CreatedAt = now.UTC();
  s.srv.HostKey = s.t->HostKey();
  // Auto is set only when both protocols are requested. Preferred is VLESS Reality whenever VLESS
  // is on, and AmneziaWG otherwise.
  s.srv.Auto = s.opt.VLESS && s.opt.AWG;
  s.srv.Preferred = s.opt.VLESS ? profile::kVLESSReality : profile::kAmneziaWG;
  return StepResult(base::Sprintf("%s@%s:%d, ключ сервера %s", s.opt.User, s.opt.Host, s.opt.Port, s.srv.HostKey));
}

// ---- system ----

namespace {

// Returns 0 unless the whole text is a number. "22.04" gives 22.04, but "22.04.1" gives 0 because
// stod stops early, and "" gives 0 because stod throws.
double parseVersion(const std::string& v) {
  try {
    size_t used = 0;
    double d = std::stod(v, &used);
    return used == v.size() ? d : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

StepResult stepSystem(const base::Context& ctx, state& s) {
  auto r = s.run(ctx, script("probe-system.sh"), {});
  if (!r) return StepResult::Fail(r.error());
  s.log(journal::kDebug,
        base::Sprintf("проверка системы: код %d, stdout: %s, stderr: %s", r->Code, trim(r->Stdout), trim(r->Stderr)));
  auto m = kv(r->Stdout);
  // An empty UID is treated as the probe command not having run; the combined stdout and stderr
  // then decide between the password-change path and a session error.
  if (m["UID"].empty()) {
    std::string joined = r->Stdout + "\n" + r->Stderr;
    if (passwordExpired(joined)) {
      auto* pc = dynamic_cast<PasswordChanger*>(s.t.get());
      // The change is attempted only when the transport supports it and a new password is
      // configured. After it, the transport is closed and redialled, and stepSystem runs again
      // from the start on the new connection.
      if (!pc || s.opt.NewPassword.empty()) return StepResult::Fail(ErrNeedNewPassword());
      s.log(journal::kInfo, "Сервер требует сменить пароль — меняю на новый");
      std::string answer;
      auto c = pc->ChangeExpiredPassword(ctx, &answer);
      // On success the server's answer replaces the transcript, so the log gets the last 600 bytes
      // of whichever text applies.
      if (c) answer = *c;
      s.log(journal::kDebug, "смена пароля, ответ сервера: " + tail(answer, 600));
      if (!c) return StepResult::Fail(base::Errorf("не удалось сменить пароль: %w", c.error()));
      s.opt.Password = s.opt.NewPassword;
      s.log(journal::kInfo, "Пароль сменён. Запомните новый пароль: он нужен для входа на сервер");
      s.closeTransport();
      auto t = s.dial(ctx);
      if (!t) return StepResult::Fail(base::Errorf("пароль сменён, но повторное подключение не удалось: %w", t.error()));
      s.t = std::move(*t);
      return stepSystem(ctx, s);
    }
    return StepResult::Fail(base::Errorf("сервер принял пароль, но не выполнил команду (код %d): %s", r->Code,
                                      sessionProblem(joined)));
  }
  // The probe reports these keys: UID, ID, VER, ARCH and VIRT, plus PRETTY, KERNEL, DISK, MEM and
  // NOW, which are read further down.
  s.root = m["UID"] == "0";
  s.osName = m["ID"];
  s.osVer = m["VER"];
  s.arch = m["ARCH"];
  s.virt = m["VIRT"];
  if (!s.root) {
    // sudo -S reads the password from the input and -p '' removes the prompt, so exit code 0 shows
    // that the user's password works for sudo.
    auto sr = s.run(ctx, "sudo -S -p '' true", s.opt.Password + "\n");
    if (!sr) return StepResult::Fail(sr.error());
    s.log(journal::kDebug, base::Sprintf("проверка sudo: код %d, stderr: %s", sr->Code, trim(sr->Stderr)));
    if (sr->Code != 0)
      return StepResult::Fail(base::Errorf("пользователь %s (uid %s) не root, а sudo с этим паролем не работает: %s",
                                        s.opt.User, m["UID"], explain(sr->Stderr, sr->Stdout)));
  }
  std::string rights = s.root ? std::string("root") : s.opt.User + " через sudo";
  std::string sum = base::Sprintf("%s, %s, ядро %s, виртуализация %s, права: %s", m["PRETTY"], m["ARCH"],
                                  m["KERNEL"], m["VIRT"], rights);
  // These checks return the summary together with a hard error, instead of Fail, so the system
  // summary is still shown next to the reason.
  if (s.arch != "x86_64" && s.arch != "aarch64")
    return StepResult(sum, base::Errorf("архитектура %s не поддерживается", s.arch));
  if (s.osName != "ubuntu" && s.osName != "debian")
    return StepResult(sum, base::Errorf("нужна Ubuntu, обнаружено %q", s.osName));
  std::vector<std::string> remarks;
  double ver = parseVersion(s.osVer);
  // The 1e-9 margin keeps 20.04 itself from being refused through floating-point rounding. An
  // unparsable version gives 0 and is refused for Ubuntu, while Debian versions are not compared
  // at all.
  if (s.osName == "ubuntu" && ver < 20.04 - 1e-9)
    return StepResult(sum, base::Errorf("Ubuntu %s слишком старая, нужна 20.04 или новее", s.osVer));
  if (s.osName == "debian") remarks.push_back("система Debian — проверялась только Ubuntu");
  if (s.opt.AWG && (s.virt == "lxc" || s.virt == "openvz"))
    remarks.push_back(
        base::Sprintf("контейнерная виртуализация %s: модуль ядра AmneziaWG может не загрузиться", s.virt));
  long long disk = 0;
  // Disk and memory are in MB, and a missing or non-numeric value skips its check. Disk below 500
  // fails and 500 to 1499 warns; memory warns only from 1 to 399, so a reading of 0 is ignored.
  if (isNumber(m["DISK"], &disk)) {
    sum += base::Sprintf(", свободно %d МБ", disk);
    if (disk < 500)
      return StepResult(sum, base::Errorf("на диске сервера свободно всего %d МБ, нужно хотя бы 500 МБ: удалите "
                                       "лишнее или увеличьте диск в панели хостера",
                                       disk));
    if (disk < 1500) remarks.push_back(base::Sprintf("мало места на диске (%d МБ)", disk));
  }
  long long mem = 0;
  if (isNumber(m["MEM"], &mem) && mem >= 1 && mem <= 399)
    remarks.push_back(base::Sprintf("мало памяти (%d МБ): установка пакетов может идти долго или сорваться", mem));
  long long now = 0;
  if (isNumber(m["NOW"], &now)) {
    // Compares the server's NOW with local Unix seconds. Beyond 120 s either way, sync-clock.sh
    // runs and the difference is recomputed from its NOW. For example, server 1000 and local 1200
    // give -200 and trigger the sync. A remark stays only when the new difference still exceeds
    // 120 s or the sync gave no number.
    long long diff = now - base::Time::Now().UnixNanos() / 1000000000;
    if (std::llabs(diff) > 120) {
      auto fix = s.sh(ctx, script("sync-clock.sh"));
      long long again = 0;
      if (fix && isNumber(kv(fix->out)["NOW"], &again)) diff = again - base::Time::Now().UnixNanos() / 1000000000;
      if (std::llabs(diff) > 120)
        remarks.push_back(base::Sprintf("часы сервера и этого компьютера расходятся на %d с — проверьте время на "
                                        "компьютере; на сервере включена синхронизация времени",
                                        diff));
    }
  }
  return withWarn(sum, remarks);
}

// ---- packages ----

StepResult stepPackages(const base::Context& ctx, state& s) {
  auto r = s.must(ctx, "apt-get", script("install-packages.sh"));
  if (!r) return StepResult::Fail(r.error());
  auto m = kv(*r);
  // The summary is the last line of the script's output; UPDATE and UPDATE_MSG come from the
  // key/value lines.
  std::string out = lastLine(*r);
  // UPDATE=warn means the packages were installed despite an update error, so the step succeeds
  // with a kWarn holding the last 200 bytes of the trimmed message.
  if (m["UPDATE"] == "warn")
    return StepResult(out, Warn(base::Sprintf("список пакетов обновился с ошибками (сторонний репозиторий?): %s — "
                                           "нужные пакеты установлены",
                                           tail(trim(m["UPDATE_MSG"]), 200))));
  return StepResult(out);
}

// ---- network ----

StepResult stepNetwork(const base::Context& ctx, state& s) {
  // WRITE_SYSCTL is the text that writeFile produces for the sysctl file (mode 644), which enables
  // forwarding, fq and BBR. The script then reports IFACE, FWD and CC.
  std::string text = script("network-setup.sh",
                            {{"WRITE_SYSCTL", writeFile("/etc/sysctl.d/99-quarn-vpn.conf", "644",
                                                        "net.ipv4.ip_forward = 1\nnet.core.default_qdisc = fq\n"
                                                        "net.ipv4.tcp_congestion_control = bbr\n")}});
  auto r = s.must(ctx, "сетевые настройки", text);
  if (!r) return StepResult::Fail(r.error());
  auto m = kv(*r);
  if (m["IFACE"].empty()) return StepResult::Fail(base::Error("не найден сетевой интерфейс с маршрутом по умолчанию"));
  s.iface = m["IFACE"];
  std::string out = base::Sprintf("интерфейс %s, ip_forward=%s, congestion=%s", s.iface, m["FWD"], m["CC"]);
  // Forwarding that stays off is a hard error. A congestion control other than bbr is only a
  // warning naming the one in use.
  if (m["FWD"] != "1") return StepResult(out, base::Error("не удалось включить пересылку пакетов"));
  if (m["CC"] != "bbr") return StepResult(out, Warn(base::Sprintf("BBR недоступен в этом ядре, используется %s", m["CC"])));
  return StepResult(out);
}

// ---- ports ----

// All port findings come from one script: the owner of the proxy port, the
// first free spare port, the owner of port 80 and the first free UDP port.
StepResult stepPorts(const base::Context& ctx, state& s) {
  std::vector<std::string> cands;
  ScriptVars vars;
  std::set<std::string> sections;
  if (s.opt.VLESS) {
    sections.insert("vless");
    vars["VLESS_PORT"] = std::to_string(s.opt.VLESSPort);
    // The spare section is added only for an automatically chosen VLESS port, and owner80 only
    // when a domain is set, since port 80 is needed for the certificate.
    if (s.opt.vlessPortAuto) sections.insert("spare");
    if (!s.opt.Domain.empty()) sections.insert("owner80");
  }
  if (s.opt.AWG) {
    // A fixed AWG port is the only candidate. Otherwise 8 random ports from keys::IntRange(30000,
    // 60000) are passed space-separated, and the script reports a free one as UDP.
    if (s.opt.AWGPort) {
      cands.push_back(std::to_string(s.opt.AWGPort));
    } else {
      for (int i = 0; i < 8; i++) {
        auto p = keys::IntRange(30000, 60000);
        if (!p) return StepResult::Fail(p.error());
        cands.push_back(std::to_string(*p));
      }
    }
    sections.insert("awg");
    vars["UDP_CANDIDATES"] = base::Join(cands, " ");
  }
  auto r = s.must(ctx, "проверка портов", script("find-ports.sh", vars, sections));
  if (!r) return StepResult::Fail(r.error());
  auto m = kv(*r);
  std::vector<std::string> notes;
  if (s.opt.VLESS) {
    std::string owner = m["OWNER"];
    // A port held by xray counts as free. A busy automatic port moves to SPARE, while a busy fixed
    // port fails the step.
    if (!owner.empty() && owner != "xray") {
      if (!s.opt.vlessPortAuto)
        return StepResult::Fail(base::Errorf("TCP-порт %d занят процессом %q", s.opt.VLESSPort, owner));
      long long p = 0;
      if (!isNumber(m["SPARE"], &p))
        return StepResult::Fail(base::Errorf("TCP-порт 443 занят процессом %q, свободного запасного порта нет", owner));
      // The new port is stored in opt, so stepXrayConfig and stepFirewall use it, and portWarn
      // becomes this step's warning.
      s.opt.VLESSPort = static_cast<int>(p);
      s.portWarn = base::Sprintf(
          "порт 443 занят процессом %q — VLESS будет на порту %d (откройте его у хостера, если там есть брандмауэр)",
          owner, s.opt.VLESSPort);
    }
    notes.push_back(base::Sprintf("VLESS: TCP %d свободен", s.opt.VLESSPort));
    if (!s.opt.Domain.empty()) {
      // A port 80 held by nginx is accepted.
      if (!m["OWNER80"].empty() && m["OWNER80"] != "nginx")
        return StepResult::Fail(base::Errorf("TCP-порт 80 (нужен для сертификата) занят процессом %q", m["OWNER80"]));
      notes.push_back("TCP 80 свободен");
    }
  }
  if (s.opt.AWG) {
    long long p = 0;
    // When no candidate is free the step fails, listing every candidate it tried.
    if (!isNumber(m["UDP"], &p))
      return StepResult::Fail(base::Errorf("не найден свободный UDP-порт среди %s", base::Join(cands, ", ")));
    s.awgPort = static_cast<int>(p);
    notes.push_back(base::Sprintf("AmneziaWG: UDP %d", s.awgPort));
  }
  std::string out = base::Join(notes, "; ");
  if (!s.portWarn.empty()) return StepResult(out, Warn(s.portWarn));
  return StepResult(out);
}

// ---- camouflage site ----

StepResult checkSNI(const base::Context& ctx, state& s) {
  std::string target = s.opt.Domain.empty() ? s.opt.SNI + ":443" : "127.0.0.1:8443";
  auto r = s.sh(ctx, script("check-sni.sh", {{"TARGET", shellQuote(target)}, {"SNI", shellQuote(s.opt.SNI)}}));
  if (!r) return StepResult::Fail(r.error());
  auto m = kv(r->out);
  std::string out = base::Sprintf("%s: TLS 1.3 — %s, HTTP/2 — %s", s.opt.SNI, m["TLS13"], m["H2"]);
  // A TLS13 value other than "yes" is a hard error; a missing H2 is only a kWarn.
  if (m["TLS13"] != "yes")
    return StepResult(out, base::Errorf("сайт %s недоступен с сервера по TLS 1.3, выберите другой", s.opt.SNI));
  if (m["H2"] != "yes") return StepResult(out, Warn("сайт не согласует HTTP/2, маскировка будет слабее"));
  return StepResult(out);
}

StepResult stepSNI(const base::Context& ctx, state& s) {
  StepResult first = checkSNI(ctx, s);
  // The first result is kept unless it is a hard error for an automatically chosen site with no
  // domain set. A connection error or a cancelled context is also returned at once, without trying
  // other sites.
  if (first.ok() || first.err->kind == kWarn || !s.opt.sniAuto || !s.opt.Domain.empty()) return first;
  if (first.err->Is(kConnErr) || ctx.Done()) return first;
  std::string old = s.opt.SNI;
  // Tries each fallback site except the original one. The first that passes stays in opt.SNI and
  // produces a warning naming both sites. On a connection error, a cancelled context, or when
  // every site fails, opt.SNI is restored to the original.
  for (const auto& site : camouflageSites) {
    if (site == old) continue;
    s.opt.SNI = site;
    StepResult o = checkSNI(ctx, s);
    if (o.ok()) return StepResult(o.value, Warn(base::Sprintf("сайт %s недоступен с сервера — выбран %s", old, site)));
    if (o.err->Is(kConnErr) || ctx.Done()) {
      s.opt.SNI = old;
      return o;
    }
  }
  s.opt.SNI = old;
  return StepResult(first.value,
                    base::Errorf("ни один сайт маскировки не открывается с сервера по TLS 1.3 (%s) — у сервера проблемы "
                              "с выходом в интернет",
                              base::Join(camouflageSites, ", ")));
}

// ---- proxy server ----

StepResult stepXrayInstall(const base::Context& ctx, state& s) {
  std::string args = "install";
  // An empty XrayVersion leaves the choice of version to the installer. INSTALL_ARGS is inserted
  // unquoted, so its words become separate arguments, and only the version itself is quoted.
  if (!s.opt.XrayVersion.empty()) args += " --version " + shellQuote(s.opt.XrayVersion);
  std::string text = script("install-xray.sh", {{"INSTALL_URL", shellQuote(kXrayInstallURL)}, {"INSTALL_ARGS", args}});
  auto r = s.must(ctx, "установка Xray", text);
  if (!r) return StepResult::Fail(r.error());
  return StepResult(kv(*r)["VERSION"]);
}

namespace {

using J = base::json::J;

// Objects with their keys sorted by bytes, as the server files are written.
J sortKeys(const J& v) {
  if (v.is_object()) {
    std::vector<std::string> names;
    for (auto it = v.begin(); it != v.end(); ++it) names.push_back(it.key());
    // std::sort on std::string orders by bytes, so "Z" comes before "a". Arrays keep their order,
    // and only the objects inside them are sorted.
    std::sort(names.begin(), names.end());
    J out = J::object();
    for (const auto& n : names) out[n] = sortKeys(v.at(n));
    return out;
  }
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(sortKeys(e));
    return out;
  }
  return v;
}

}  // namespace

std::string xrayServerConfig(int port, const std::string& clientID, const std::string& privateKey,
                             const std::string& shortID, const std::string& serverName, const std::string& dest) {
  // One VLESS inbound on all IPv4 addresses, using the vision flow with Reality. serverNames holds
  // the single SNI and shortIds the single short id.
  J inbound = {
      {"tag", "vless-reality"},
      {"listen", "0.0.0.0"},
      {"port", port},
      {"protocol", "vless"},
      {"settings",
       {{"clients", J::array({J{{"id", clientID}, {"flow", "xtls-rprx-vision"}, {"email", "quarn-client"}}})},
        {"decryption", "none"}}},
      {"streamSettings",
       {{"network", "raw"},
        {"security", "reality"},
        {"realitySettings",
         {{"show", false},
          {"dest", dest},
          {"xver", 0},
          {"serverNames", J::array({serverName})},
          {"privateKey", privateKey},
          {"shortIds", J::array({shortID})}}}}},
      {"sniffing", {{"enabled", true}, {"destOverride", J::array({"http", "tls", "quic"})}, {"routeOnly", true}}},
  };
  // Routing sends traffic bound for private, loopback and link-local ranges to the blackhole
  // outbound. The rest uses freedom, the first outbound.
  J cfg = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", J::array({inbound})},
      {"outbounds", J::array({J{{"tag", "direct"}, {"protocol", "freedom"}}, J{{"tag", "block"}, {"protocol", "blackhole"}}})},
      {"routing",
       {{"rules", J::array({J{{"type", "field"},
                              {"outboundTag", "block"},
                              {"ip", J::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                               "127.0.0.0/8", "fc00::/7", "fe80::/10", "::1/128"})}}})}}},
  };
  // Sorted keys and an indent of 2 make the same inputs always produce the same text.
  return base::json::Dump(sortKeys(cfg), 2);
}

StepResult stepXrayConfig(const base::Context& ctx, state& s) {
  // Keys, the id and the short id are generated fresh on every run. A generator failure fails the
  // step before anything is sent.
  auto kp = keys::NewX25519();
  if (!kp) return StepResult::Fail(kp.error());
  auto id = keys::UUIDv4();
  if (!id) return StepResult::Fail(id.error());
  auto sid = keys::ShortID(8);
  if (!sid) return StepResult::Fail(sid.error());
  // The Reality keys use unpadded URL-safe Base64, while the AmneziaWG keys below use the standard
  // encoding.
  std::string priv = base::Base64Encode(kp->Private, base::B64::RawURL);
  std::string pub = base::Base64Encode(kp->Public, base::B64::RawURL);
  // The private key, id and short id are registered as secrets with the journal, when there is
  // one, before the config that contains them is sent.
  if (s.j) {
    s.j->AddSecret(priv);
    s.j->AddSecret(*id);
    s.j->AddSecret(*sid);
  }
  // Uses the same dest rule as checkSNI, so the target that was checked is the one Xray uses.
  std::string dest = s.opt.Domain.empty() ? s.opt.SNI + ":443" : "127.0.0.1:8443";
  std::string cfg = xrayServerConfig(s.opt.VLESSPort, *id, priv, *sid, s.opt.SNI, dest);
  std::string text = script("start-xray.sh", {{"WRITE_CONFIG", writeFile(kXrayConf, "640", cfg)},
                                              {"CONFIG", kXrayConf},
                                              {"PORT", std::to_string(s.opt.VLESSPort)}});
  auto r = s.must(ctx, "конфигурация Xray", text);
  if (!r) return StepResult::Fail(r.error());
  // The client profile gets the public key, never the private one, and always uses the chrome
  // fingerprint.
  profile::VLESS v;
  v.Port = s.opt.VLESSPort;
  v.UUID = *id;
  v.Flow = "xtls-rprx-vision";
  v.PublicKey = pub;
  v.ShortID = *sid;
  v.SNI = s.opt.SNI;
  v.Fingerprint = "chrome";
  s.srv.VLESS = v;
  return StepResult(base::Sprintf("конфигурация проверена, служба xray запущена, порт TCP %d", s.opt.VLESSPort));
}

// ---- AmneziaWG ----

StepResult stepAWGInstall(const base::Context& ctx, state& s) {
  auto r = s.must(ctx, "установка AmneziaWG", script("install-awg.sh"));
  if (!r) return StepResult::Fail(r.error());
  return StepResult(kv(*r)["VERSION"] + ", модуль ядра загружен");
}

std::string awgServerConfig(const std::string& serverPrivate, const std::string& clientPublic,
                            const std::string& preshared, int port, const std::string& iface,
                            const keys::AWGObfuscation& o) {
  std::string c = "[Interface]\n";
  c += "PrivateKey = " + serverPrivate + "\n";
  c += "Address = 10.8.0.1/24\n";
  c += base::Sprintf("ListenPort = %d\n", port);
  c += base::Sprintf("Jc = %d\nJmin = %d\nJmax = %d\nS1 = %d\nS2 = %d\n", o.Jc, o.Jmin, o.Jmax, o.S1, o.S2);
  c += base::Sprintf("H1 = %d\nH2 = %d\nH3 = %d\nH4 = %d\n", o.H1, o.H2, o.H3, o.H4);
  // The %% leaves a literal %i, which the quick-start tool replaces with the interface name.
  // PostDown deletes exactly the rules that PostUp appends, which masquerade the tunnel subnet out
  // through iface.
  c += base::Sprintf(
      "PostUp = iptables -A FORWARD -i %%i -j ACCEPT; iptables -A FORWARD -o %%i -m state --state "
      "RELATED,ESTABLISHED -j ACCEPT; iptables -t nat -A POSTROUTING -s %s -o %s -j MASQUERADE\n",
      "10.8.0.0/24", iface);
  c += base::Sprintf(
      "PostDown = iptables -D FORWARD -i %%i -j ACCEPT; iptables -D FORWARD -o %%i -m state --state "
      "RELATED,ESTABLISHED -j ACCEPT; iptables -t nat -D POSTROUTING -s %s -o %s -j MASQUERADE\n",
      "10.8.0.0/24", iface);
  c += "\n[Peer]\n";
  c += "PublicKey = " + clientPublic + "\n";
  c += "PresharedKey = " + preshared + "\n";
  c += "AllowedIPs = 10.8.0.2/32\n";
  return c;
}

StepResult stepAWGConfig(const base::Context& ctx, state& s) {
  auto srvKey = keys::NewX25519();
  if (!srvKey) return StepResult::Fail(srvKey.error());
  auto cliKey = keys::NewX25519();
  if (!cliKey) return StepResult::Fail(cliKey.error());
  auto psk = keys::PresharedKey();
  if (!psk) return StepResult::Fail(psk.error());
  auto obf = keys::NewAWGObfuscation();
  if (!obf) return StepResult::Fail(obf.error());
  // Only the client's public key goes into the server config; its private key is kept for the
  // client profile.
  std::string srvPriv = base::Base64Encode(srvKey->Private), srvPub = base::Base64Encode(srvKey->Public);
  std::string cliPriv = base::Base64Encode(cliKey->Private), cliPub = base::Base64Encode(cliKey->Public);
  // Only the private keys and the preshared key are registered as secrets; the public keys are
  // not.
  if (s.j) {
    s.j->AddSecret(srvPriv);
    s.j->AddSecret(cliPriv);
    s.j->AddSecret(*psk);
  }
  std::string conf = awgServerConfig(srvPriv, cliPub, *psk, s.awgPort, s.iface, *obf);
  // The config is written with mode 600, since it holds the server's private key and the preshared
  // key.
  std::string text = script("start-awg.sh", {{"WRITE_CONFIG", writeFile(kAWGConf, "600", conf)}});
  auto r = s.must(ctx, "конфигурация AmneziaWG", text);
  if (!r) return StepResult::Fail(r.error());
  profile::AWG a;
  a.Port = s.awgPort;
  a.ServerPublicKey = srvPub;
  a.ClientPrivateKey = cliPriv;
  a.PresharedKey = *psk;
  a.ClientAddress = "10.8.0.2/32";
  a.DNS = {"1.1.1.1", "1.0.0.1"};
  a.MTU = 1280;
  a.Obf = *obf;
  s.srv.AWG = a;
  return StepResult(base::Sprintf("интерфейс awg0 поднят, порт UDP %d, Jc=%d S1=%d S2=%d", s.awgPort, obf->Jc, obf->S1,
                               obf->S2));
}

// ---- firewall ----

StepResult stepFirewall(const base::Context& ctx, state& s) {
  // The sections mirror stepPorts: vless with its port, cert when a domain is set, and awg with
  // its port and the shell-quoted interface.
  ScriptVars vars;
  std::set<std::string> sections;
  if (s.opt.VLESS) {
    sections.insert("vless");
    vars["VLESS_PORT"] = std::to_string(s.opt.VLESSPort);
    if (!s.opt.Domain.empty()) sections.insert("cert");
  }
  if (s.opt.AWG) {
    sections.insert("awg");
    vars["AWG_PORT"] = std::to_string(s.awgPort);
    vars["IFACE"] = shellQuote(s.iface);
  }
  auto r = s.must(ctx, "брандмауэр", script("firewall.sh", vars, sections));
  if (!r) return StepResult::Fail(r.error());
  auto m = kv(*r);
  // FW=ufw means the rules were added through ufw. Otherwise POLICY holds the iptables INPUT
  // policy: one containing DROP gives a warning to open the ports by hand, and any other policy is
  // a plain success.
  if (m["FW"] == "ufw") return StepResult("ufw активен: правила для портов VPN добавлены");
  if (m["POLICY"].find("DROP") == std::string::npos)
    return StepResult("ufw не используется, входящие соединения не ограничены; проверьте брандмауэр в панели хостера");
  return StepResult("ufw не используется", Warn("политика iptables INPUT = DROP: откройте порты VPN вручную или у хостера"));
}

}  // namespace provision
