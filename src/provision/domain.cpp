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
// The web root is shared by the nginx config, the cover page and the site script.
constexpr const char* kWebRoot = "/var/www/rizuriri";
}  // namespace

// Each label is 1–63 letters, digits or hyphens and never starts or ends with a hyphen. At least
// one dot is required, the final label is 2–63 letters, and the whole name is at most 253
// characters. "myvpn.duckdns.org" passes; "localhost" and "-a.com" fail.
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

// Matching is a case-insensitive substring search of certbot's stderr, and the first matching
// group wins. The empty result lets callers append the hint unconditionally.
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

// The script reports RES (the resolved addresses), PUB (the server's public address) and LOCAL
// (its local addresses). Addresses starting with 127. are ignored. The domain passes if any
// resolved address is opt.Host, PUB or one of the LOCAL addresses.
StepResult stepDomain(const base::Context& ctx, state& s) {
  const std::string& d = s.opt.Domain;  // validated: letters, digits, hyphens and dots
  auto r = s.must(ctx, "проверка домена", script("check-domain.sh", {{"DOMAIN", d}}));
  if (!r) return StepResult::Fail(r.error());
  auto m = kv(*r);
  std::vector<std::string> addrs;
  for (const auto& f : base::Split(trim(m["RES"]), " ")) {
    std::string a = trim(f);
    if (!a.empty() && !base::HasPrefix(a, "127.")) addrs.push_back(a);
  }
  if (addrs.empty())
    return StepResult::Fail(base::Errorf("домен %s не найден в DNS. Проверьте, что в панели DNS (например, DuckDNS) "
                                      "указан IP %s, и подождите несколько минут",
                                      d, s.opt.Host));
  std::string pub = trim(m["PUB"]);
  std::set<std::string> own{s.opt.Host};
  if (!pub.empty()) own.insert(pub);
  for (const auto& f : base::Split(trim(m["LOCAL"]), " "))
    if (!trim(f).empty()) own.insert(trim(f));
  for (const auto& a : addrs)
    if (own.count(a)) return StepResult(base::Sprintf("%s → %s (адрес этого сервера)", d, base::Join(addrs, ", ")));
  // The error names the server's public address when the script reported one, otherwise the host
  // the user entered.
  std::string mine = pub.empty() ? s.opt.Host : pub;
  return StepResult::Fail(base::Errorf("домен %s в интернете указывает на %s, а у этого сервера адрес %s — сертификат "
                                    "на него не выпустить. Укажите свой домен (например, на DuckDNS), у которого "
                                    "запись A = %s, или оставьте поле «Домен» пустым",
                                    d, base::Join(addrs, ", "), mine, mine));
}

namespace {

// The domain is inserted into the HTML without escaping; ValidateDomain limits it to letters,
// digits, hyphens and dots.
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

// Fails without consent to the Let's Encrypt terms. The account is either "-m" with the quoted
// email or registration without an email. The script receives ready-made write commands for the
// page, both site variants and the renew hook.
StepResult stepWeb(const base::Context& ctx, state& s) {
  if (!s.opt.AcceptLE)
    return StepResult::Fail(base::Error("для сертификата нужно согласие с условиями Let's Encrypt (галочка в форме)"));
  const std::string& d = s.opt.Domain;
  std::string account = s.opt.LEEmail.empty() ? std::string("--register-unsafely-without-email")
                                              : "-m " + shellQuote(s.opt.LEEmail);
  std::string site = "/etc/nginx/sites-available/rizuriri.conf";
  std::string text = script(
      "site-and-certificate.sh",
      {{"WEB_ROOT", kWebRoot},
       {"DOMAIN", d},
       {"ACCOUNT", account},
       {"SITE", site},
       {"WRITE_INDEX", writeFile(std::string(kWebRoot) + "/index.html", "644", coverPage(d))},
       {"WRITE_SITE_HTTP", writeFile(site, "644", nginxConfig(d, false))},
       {"WRITE_SITE_TLS", writeFile(site, "644", nginxConfig(d, true))},
       {"WRITE_RENEW_HOOK", writeFile("/etc/letsencrypt/renewal-hooks/deploy/rizuriri-reload-nginx.sh", "755",
                                      scriptText("renew-hook-reload-nginx.sh"))}});
  auto r = s.sh(ctx, text);
  if (!r) return StepResult::Fail(r.error());
  // A non-zero exit gives the explained output plus any certbot hint.
  if (r->code != 0)
    return StepResult::Fail(base::Errorf("сайт и сертификат (код %d): %s%s", r->code, explain(r->err, r->out),
                                      certbotHint(r->err)));
  auto m = kv(r->out);
  std::string out = base::Sprintf("nginx работает, %s, действует до %s",
                                  m["CERT"] == "existing" ? "сертификат уже был" : "сертификат получен", m["UNTIL"]);
  // If the renewal timer is not enabled, the step still succeeds but with a warning.
  if (m["TIMER"] == "enabled") return StepResult(out + ", автопродление включено");
  return StepResult(out, Warn(base::Sprintf("автопродление certbot.timer не включено (%s)", m["TIMER"])));
}

}  // namespace provision
