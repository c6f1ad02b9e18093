// The user's own domain: its check, the nginx site with the cover page and
// the Let's Encrypt certificate.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "provision/state.hpp"

namespace provision {

namespace {
constexpr const char* kWebRoot = "/var/www/rizuriri";
constexpr const char* kDoHFirst = "https://cloudflare-dns.com/dns-query";
constexpr const char* kDoHSecond = "https://dns.google/resolve";
constexpr const char* kIPEcho = "https://api.ipify.org";
}  // namespace

base::Result<void> ValidateDomain(std::string_view name) {
  static const RE2 re("(?i)^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]{2,63}$");
  if (name.size() > 253 || !RE2::FullMatch(name, re))
    return base::Fail("%q — не похоже на имя домена (пример: myvpn.duckdns.org)", name);
  return {};
}

std::string nginxConfig(const std::string& domain, bool tls) {
  std::string c = "# QUARN VPN: сайт для self-SNI (REALITY)\n";
  c += "server {\n";
  c += "    listen 80 default_server;\n";
  c += "    server_name " + domain + ";\n";
  c += std::string("    root ") + kWebRoot + ";\n";
  c += "    location /.well-known/acme-challenge/ { try_files $uri =404; }\n";
  if (!tls) {
    c += "    location / { try_files $uri $uri/ =404; }\n";
    c += "}\n";
    return c;
  }
  c += "    location / { return 301 https://$host$request_uri; }\n";
  c += "}\n";
  c += "\n";
  c += "server {\n";
  c += "    listen 127.0.0.1:8443 ssl http2;\n";
  c += "    server_name " + domain + ";\n";
  c += "    ssl_certificate /etc/letsencrypt/live/" + domain + "/fullchain.pem;\n";
  c += "    ssl_certificate_key /etc/letsencrypt/live/" + domain + "/privkey.pem;\n";
  c += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  c += std::string("    root ") + kWebRoot + ";\n";
  c += "    index index.html;\n";
  c += "    location / { try_files $uri $uri/ =404; }\n";
  c += "}\n";
  return c;
}

std::string certbotHint(std::string_view stderrText) {
  std::string low = base::ToLower(stderrText);
  auto has = [&](std::string_view x) { return low.find(x) != std::string::npos; };
  if (has("timeout during connect") || has("connection refused") || has("firewall"))
    return " — Let's Encrypt не достучался до порта 80 сервера: откройте TCP 80 в брандмауэре панели хостера";
  if (has("nxdomain") || has("dns problem"))
    return " — Let's Encrypt не нашёл домен в DNS: проверьте запись A и подождите несколько минут";
  if (has("too many") || has("ratelimit") || has("rate limit"))
    return " — превышен лимит выдачи сертификатов Let's Encrypt, повторите позже";
  return "";
}

Outcome stepDomain(const base::Context& ctx, state& s) {
  const std::string& d = s.opt.Domain;  // validated: letters, digits, hyphens and dots
  std::string script =
      "doh() { curl -4 -fsS --max-time 6 \"$@\" 2>/dev/null | grep -o '\"data\" *: *\"[0-9.]*\"' | "
      "grep -o '[0-9.]*\"$' | tr -d '\"' || true; }\n"
      "RES=$( { doh -H 'accept: application/dns-json' '" + std::string(kDoHFirst) + "?name=" + d +
      "&type=A'; doh '" + std::string(kDoHSecond) + "?name=" + d +
      "&type=A'; } | grep -E '^[0-9.]+$' | sort -u | tr '\\n' ' ' || true)\n"
      "SRC=public\n"
      "if [ -z \"$(echo $RES)\" ]; then\n"
      "  RES=$(getent ahostsv4 '" + d + "' 2>/dev/null | awk '{print $1}' | grep -v '^127\\.' | sort -u | "
      "tr '\\n' ' ' || true)\n"
      "  SRC=local\n"
      "fi\n"
      "echo \"RES=$RES\"\n"
      "echo \"SRC=$SRC\"\n"
      "echo \"PUB=$(curl -4 -fsS --max-time 8 '" + std::string(kIPEcho) + "' 2>/dev/null || true)\"\n"
      "echo \"LOCAL=$(ip -4 -o addr show scope global 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | "
      "tr '\\n' ' ')\"\n";
  auto r = s.must(ctx, "проверка домена", script);
  if (!r) return Outcome::Fail(r.error());
  auto m = kv(*r);
  std::vector<std::string> addrs;
  for (const auto& f : base::Split(trim(m["RES"]), " ")) {
    std::string a = trim(f);
    if (!a.empty() && !base::HasPrefix(a, "127.")) addrs.push_back(a);
  }
  if (addrs.empty())
    return Outcome::Fail(base::Errorf("домен %s не найден в DNS. Проверьте, что в панели DNS (например, DuckDNS) "
                                      "указан IP %s, и подождите несколько минут",
                                      d, s.opt.Host));
  std::string pub = trim(m["PUB"]);
  std::set<std::string> own{s.opt.Host};
  if (!pub.empty()) own.insert(pub);
  for (const auto& f : base::Split(trim(m["LOCAL"]), " "))
    if (!trim(f).empty()) own.insert(trim(f));
  for (const auto& a : addrs)
    if (own.count(a)) return Outcome(base::Sprintf("%s → %s (адрес этого сервера)", d, base::Join(addrs, ", ")));
  std::string mine = pub.empty() ? s.opt.Host : pub;
  return Outcome::Fail(base::Errorf("домен %s в интернете указывает на %s, а у этого сервера адрес %s — сертификат "
                                    "на него не выпустить. Укажите свой домен (например, на DuckDNS), у которого "
                                    "запись A = %s, или оставьте поле «Домен» пустым",
                                    d, base::Join(addrs, ", "), mine, mine));
}

namespace {

std::string coverPage(const std::string& domain) {
  return "<!doctype html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" + domain + "</title>\n"
         "<style>body{font:16px system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;max-width:640px;"
         "margin:15vh auto 0;padding:0 16px;color:#333}</style>\n"
         "</head>\n"
         "<body>\n"
         "<h1>" + domain + "</h1>\n"
         "<p>This site is under construction.</p>\n"
         "</body>\n"
         "</html>\n";
}

}  // namespace

Outcome stepWeb(const base::Context& ctx, state& s) {
  if (!s.opt.AcceptLE)
    return Outcome::Fail(base::Error("для сертификата нужно согласие с условиями Let's Encrypt (галочка в форме)"));
  const std::string& d = s.opt.Domain;
  std::string account = s.opt.LEEmail.empty() ? std::string("--register-unsafely-without-email")
                                              : "-m " + shellQuote(s.opt.LEEmail);
  std::string site = "/etc/nginx/sites-available/rizuriri.conf";
  std::string chain = "/etc/letsencrypt/live/" + d + "/fullchain.pem";
  std::string nginxCheck =
      "if ! nginx -t >/tmp/quarn-nginx.log 2>&1; then cat /tmp/quarn-nginx.log >&2; exit 1; fi\n";
  std::string script =
      std::string("aptq() { apt-get -o DPkg::Lock::Timeout=600 -q \"$@\"; }\n") +
      "if ! aptq install -y nginx certbot >/tmp/quarn-web.log 2>&1; then tail -n 20 /tmp/quarn-web.log >&2; exit 1; "
      "fi\n"
      "install -d -m 755 " + std::string(kWebRoot) + "/.well-known/acme-challenge\n" +
      writeFile(std::string(kWebRoot) + "/index.html", "644", coverPage(d)) +
      "rm -f /etc/nginx/sites-enabled/default\n" + writeFile(site, "644", nginxConfig(d, false)) +
      "ln -sf " + site + " /etc/nginx/sites-enabled/rizuriri.conf\n" + nginxCheck +
      "systemctl enable nginx >/dev/null 2>&1 || true\n"
      "systemctl restart nginx\n"
      "if [ ! -s " + chain + " ]; then\n"
      "  if ! certbot certonly --webroot -w " + kWebRoot + " -d " + d + " --cert-name " + d +
      " --non-interactive --agree-tos " + account + " >/tmp/quarn-certbot.log 2>&1; then\n"
      "    tail -n 25 /tmp/quarn-certbot.log >&2\n"
      "    exit 1\n"
      "  fi\n"
      "  echo CERT=new\n"
      "else\n"
      "  echo CERT=existing\n"
      "fi\n" +
      writeFile(site, "644", nginxConfig(d, true)) +
      writeFile("/etc/letsencrypt/renewal-hooks/deploy/rizuriri-reload-nginx.sh", "755",
                "#!/bin/sh\nsystemctl reload nginx\n") +
      nginxCheck +
      "systemctl reload nginx\n"
      "echo \"UNTIL=$(openssl x509 -enddate -noout -in " + chain + " | cut -d= -f2-)\"\n"
      "T=$(systemctl is-enabled certbot.timer 2>/dev/null || true)\n"
      "echo \"TIMER=${T:-none}\"\n";
  auto r = s.sh(ctx, script);
  if (!r) return Outcome::Fail(r.error());
  if (r->code != 0)
    return Outcome::Fail(base::Errorf("сайт и сертификат (код %d): %s%s", r->code, explain(r->err, r->out),
                                      certbotHint(r->err)));
  auto m = kv(r->out);
  std::string out = base::Sprintf("nginx работает, %s, действует до %s",
                                  m["CERT"] == "existing" ? "сертификат уже был" : "сертификат получен", m["UNTIL"]);
  if (m["TIMER"] == "enabled") return Outcome(out + ", автопродление включено");
  return Outcome(out, Warn(base::Sprintf("автопродление certbot.timer не включено (%s)", m["TIMER"])));
}

}  // namespace provision
