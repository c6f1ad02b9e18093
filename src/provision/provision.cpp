// The provisioning runner: the step loop with events, journal lines, time
// limits, one reconnection and the give-up rule for one of two protocols;
// and the command functions the steps use.
#include <re2/re2.h>

#include <thread>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/strings.hpp"
#include "provision/state.hpp"

namespace provision {

using namespace std::chrono_literals;

void jsonFields(base::json::IO& io, Event& e) {
  io.field("index", e.Index);
  io.field("total", e.Total);
  io.field("id", e.ID);
  io.field("title", e.Title);
  io.field("status", e.Status);
  io.field("detail", e.Detail);
  io.field("duration", e.Duration);
}

// Builds a kStepError whose message carries the 1-based step index and title and wraps err. The
// StepError detail lets callers read the failing step's index and id without parsing the text.
// runSteps also uses it for the final "result" check, with index n.
base::Error MakeStepError(int index, const std::string& id, const std::string& title, const base::Error& err) {
  base::Error e = base::KindErrorf(kStepError, "шаг %d «%s»: %w", index, title, err);
  e.detail = std::make_shared<StepError>(StepError{index, id, title});
  return e;
}

// Errors of kind kErrNeedNewPassword pass through connectHint unchanged, so this message reaches
// the user without an added hint.
base::Error ErrNeedNewPassword() {
  return base::Error(
      "хостер требует сменить пароль при первом входе — введите новый пароль, программа сменит его сама",
      kErrNeedNewPassword);
}

// A step returns this as its error to mean success with a remark. runSteps recognises kind kWarn
// and reports kWarning instead of stopping.
base::Error Warn(std::string msg) { return base::Error(std::move(msg), kWarn); }

// Tags a transport failure with kConnErr. runStep reconnects and retries a step only for errors of
// this kind.
base::Error ConnErr(const base::Error& err) {
  return base::KindErrorf(kConnErr, "связь с сервером прервалась: %w", err);
}

// ---- small text helpers ----

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Keeps the last n bytes (not characters) and prefixes an ellipsis. Continuation bytes are skipped
// forward, so the kept part may be shorter than n. Example: n=5 on "abcdefgh" gives "…defgh".
std::string tail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t from = s.size() - n;
  // Do not start in the middle of a UTF-8 sequence.
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) from++;
  return "…" + std::string(s.substr(from));
}

// Trims only the whole text, not inner lines, then keeps the last n lines. Example: n=2 on
// "a\nb\nc\n" gives "b\nc".
std::string tailLines(std::string_view s, size_t n) {
  auto lines = base::Split(trim(s), "\n");
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return base::Join(lines, "\n");
}

// Accepts an optional sign followed by at least one digit. Empty text, a lone sign and any other
// character are rejected. Once the running value exceeds 10^15 before another digit is added,
// parsing fails, which keeps it far from long long overflow. *v is written only on success, and v
// may be null.
bool isNumber(std::string_view s, long long* v) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  long long n = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (n > 1000000000000000LL) return false;
    n = n * 10 + (s[i] - '0');
  }
  if (v) *v = neg ? -n : n;
  return true;
}

// Each embedded single quote becomes '\'' (close quote, escaped quote, reopen). Example: it's
// gives 'it'\''s'. Empty input gives ''.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Splits each trimmed line at its first '=' and ignores lines without one. Any number of double
// quotes are stripped from both ends of the value, but not from the key. Later duplicate keys
// overwrite earlier ones. Spaces around '=' are kept: "A = b" yields key "A " and value " b".
std::map<std::string, std::string> kv(std::string_view text) {
  std::map<std::string, std::string> m;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = trim(raw);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    size_t a = 0, b = v.size();
    while (a < b && v[a] == '"') a++;
    while (b > a && v[b - 1] == '"') b--;
    m[line.substr(0, eq)] = v.substr(a, b - a);
  }
  return m;
}

// Returns shell text and runs nothing. The data travels base64-encoded inside literal single
// quotes; the base64 alphabet contains no quote, so any bytes survive. The directory is everything
// before the last slash, or "/" for "/x" or a path with no slash. The mode is inserted unquoted.
std::string writeFile(std::string_view path, std::string_view mode, std::string_view data) {
  std::string p(path);
  std::string dir = "/";
  auto slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) dir = p.substr(0, slash);
  return base::Sprintf("install -d -m 755 %q\n", dir) +
         base::Sprintf("printf '%%s' '%s' | base64 -d > %q\n", base::Base64Encode(data), p) +
         base::Sprintf("chmod %s %q\n", mode, p);
}

// Reads stderr unless it is blank, otherwise stdout. Non-empty lines starting with "E: " are
// preferred; without them only the last three lines are kept. Lines are joined with " | " and
// capped to the last 500 bytes, then at most one hint is appended. The hint comes from the first
// matching pattern, in order.
std::string explain(std::string_view stderrText, std::string_view stdoutText) {
  std::string_view src = base::TrimSpace(stderrText).empty() ? stdoutText : stderrText;
  std::vector<std::string> lines, eLines;
  for (const auto& l : base::Split(src, "\n")) {
    std::string t = trim(l);
    if (t.empty()) continue;
    lines.push_back(t);
    if (base::HasPrefix(t, "E: ")) eLines.push_back(t);
  }
  if (eLines.empty() && lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  std::string sum = base::Join(eLines.empty() ? lines : eLines, " | ");
  if (sum.size() > 500) sum = tail(sum, 500);
  // Hints are matched against the whole lower-cased source, so they can fire on lines dropped from
  // the summary.
  std::string low = base::ToLower(src);
  auto has = [&](std::string_view x) { return low.find(x) != std::string::npos; };
  // Lower-cased because the searched text is lower-cased.
  const std::string rel = base::ToLower(kXrayReleaseHost);
  // Checked before the release-host branch, so a name-resolution failure for that host gets the
  // DNS hint instead.
  if (has("could not resolve") || has("temporary failure in name resolution")) {
    sum += " — на сервере не работает DNS или нет доступа в интернет";
  } else if (has("could not get lock") || has("unable to acquire the dpkg frontend lock")) {
    sum += " — apt занят другим процессом (идёт автообновление), повторите через несколько минут";
  } else if (has("no space left")) {
    sum += " — на сервере закончилось место на диске";
  } else if (has(rel) && (has("failed to connect") || has("could not resolve") || has("timed out") || has(" 403") ||
                          has(" 429"))) {
    sum += " — сервер не может скачать Xray с GitHub (доступ закрыт у хостера или исчерпан лимит запросов). "
           "Повторите позже или используйте сервер у другого хостера";
  } else if (has("unable to locate package linux-headers") ||
             (has("has no installation candidate") && has("linux-headers"))) {
    sum += " — у сервера нестандартное ядро от хостера, заголовков ядра для него нет, поэтому AmneziaWG не "
           "установить. Переустановите сервер со стандартным образом Ubuntu или пользуйтесь VLESS";
  } else if (has("module amneziawg not found") || has("модуль ядра amneziawg не загрузился")) {
    sum += " — модуль AmneziaWG не собрался под работающее ядро (часто после обновления ядра). Перезагрузите "
           "сервер (reboot) и повторите настройку";
  } else if (has("launchpad") || has("does not have a release file")) {
    sum += " — репозиторий AmneziaWG (Launchpad) недоступен с сервера или не поддерживает эту версию Ubuntu "
           "(нужна 20.04, 22.04 или 24.04)";
  } else if (has("dpkg was interrupted")) {
    sum += " — установка пакетов на сервере была прервана раньше. Выполните на сервере dpkg --configure -a и "
           "повторите";
  } else if (has("cannot allocate memory") || has("out of memory") || has("killed")) {
    sum += " — на сервере не хватает памяти";
  }
  return sum;
}

// Lower-cases the message and appends the hint of the first matching phrase. The port appears in
// the timeout and refused hints. Unrecognised errors, and errors of kind kErrNeedNewPassword, are
// returned unchanged.
base::Error connectHint(const base::Error& err, int port) {
  if (err.Is(kErrNeedNewPassword)) return err;
  std::string low = base::ToLower(err.msg);
  auto has = [&](std::string_view x) { return low.find(x) != std::string::npos; };
  std::string hint;
  if (has("неверный логин или пароль")) {
    hint = "проверьте пароль root (его присылает хостер). Если пароль верный — вход root по паролю запрещён в "
           "настройках сервера: включите его через консоль в панели хостера или переустановите сервер";
  } else if (has("i/o timeout") || has("timed out") || has("deadline")) {
    hint = base::Sprintf(
        "сервер не отвечает на порту SSH %d: проверьте IP-адрес, что сервер включён и порт %d открыт в панели "
        "хостера",
        port, port);
  } else if (has("refused")) {
    hint = base::Sprintf(
        "порт %d закрыт: SSH не запущен, работает на другом порту, или ваш IP временно заблокирован после "
        "неудачных попыток входа (fail2ban) — подождите 15–30 минут",
        port);
  } else if (has("reset") || has("разорвал") || has("eof")) {
    hint = "сервер оборвал соединение: возможно, ваш IP временно заблокирован после неудачных попыток входа "
           "(fail2ban) или сервер ещё загружается — подождите несколько минут";
  } else if (has("no route") || has("unreachable")) {
    hint = "нет маршрута до сервера: проверьте IP-адрес и подключение к интернету";
  } else if (has("не принимает вход по паролю")) {
    hint = "на сервере разрешён вход только по ключу — включите вход по паролю (PasswordAuthentication yes) "
           "через консоль хостера";
  } else {
    return err;
  }
  return base::Errorf("%w — %s", err, hint);
}

// Case-insensitive match on three fixed phrases.
bool passwordExpired(std::string_view text) {
  std::string low = base::ToLower(text);
  return low.find("change your password") != std::string::npos ||
         low.find("password has expired") != std::string::npos ||
         low.find("password change required") != std::string::npos;
}

// Matches more broadly than passwordExpired: a bare "expired" also counts. Empty output gets a
// fixed advice text; anything unrecognised is returned as its last 400 bytes.
std::string sessionProblem(std::string_view text) {
  std::string low = base::ToLower(text);
  auto has = [&](std::string_view x) { return low.find(x) != std::string::npos; };
  if (has("change your password") || has("password has expired") || has("expired"))
    return "хостер требует сменить пароль при первом входе. Войдите один раз вручную (ssh root@IP), смените "
           "пароль и введите в программе новый";
  if (has("please login as the user")) return "вход root запрещён: " + tail(trim(text), 300);
  if (has("this account is currently not available") || has("nologin"))
    return "у пользователя нет командной оболочки (nologin)";
  std::string t = trim(text);
  if (t.empty()) return "пустой ответ. Попробуйте войти вручную: ssh root@IP — и пришлите, что пишет сервер";
  return tail(t, 400);
}

// For single-line text the whole trimmed text is returned.
std::string lastLine(std::string_view text) {
  std::string t = trim(text);
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : trim(t.substr(nl + 1));
}

// The order is fixed, VLESS then AmneziaWG. The result is empty when neither is set.
std::string protoList(const Options& o) {
  std::vector<std::string> p;
  if (o.VLESS) p.push_back(profile::Title(profile::kVLESSReality));
  if (o.AWG) p.push_back(profile::Title(profile::kAmneziaWG));
  return base::Join(p, " + ");
}

// Fills zero or empty fields. vlessPortAuto and sniAuto record that a value was chosen here rather
// than given. The domain is trimmed, loses one trailing dot and is lower-cased, and a non-empty
// domain overrides any given SNI. Example: "Example.COM." becomes "example.com" for both Domain
// and SNI.
void defaults(Options& o) {
  if (o.Port == 0) o.Port = 22;
  if (o.User.empty()) o.User = "root";
  if (o.VLESSPort == 0) {
    o.VLESSPort = 443;
    o.vlessPortAuto = true;
  }
  std::string d = trim(o.Domain);
  if (!d.empty() && d.back() == '.') d.pop_back();
  o.Domain = base::ToLower(d);
  if (!o.Domain.empty()) o.SNI = o.Domain;
  if (o.SNI.empty()) {
    o.SNI = camouflageSites.front();
    o.sniAuto = true;
  }
  if (o.Name.empty()) o.Name = o.Host;
}

// These predicates read s.opt, but runSteps evaluates them once before the loop. Protocols dropped
// later are handled through s.skipped instead.
bool domainOn(const state& s) { return s.opt.VLESS && !s.opt.Domain.empty(); }
bool vlessOn(const state& s) { return s.opt.VLESS; }
bool awgOn(const state& s) { return s.opt.AWG; }

// Rows hold id, title, protocol tag, enabled predicate (nullptr means always), function and
// timeout, and run in this order. The tag ties a step to giveUp: if "awg-install" fails while
// VLESS is still on, "awg-config" is reported as skipped.
std::vector<step> allSteps() {
  // ClientCheck is a std::function, so the cast tests whether one was supplied.
  auto clientCheck = [](const state& s) { return static_cast<bool>(s.opt.ClientCheck); };
  return {
      {"connect", "Подключение по SSH", "", nullptr, stepConnect, 2min},
      {"system", "Проверка системы и прав", "", nullptr, stepSystem, 5min},
      {"packages", "Обновление списка пакетов и установка зависимостей", "", nullptr, stepPackages, 20min},
      {"network", "Сетевые настройки (пересылка пакетов, BBR)", "", nullptr, stepNetwork, 5min},
      {"ports", "Проверка и выбор портов", "", nullptr, stepPorts, 5min},
      {"domain", "Проверка своего домена", "", domainOn, stepDomain, 5min},
      {"web", "Сайт и сертификат Let's Encrypt для домена", "", domainOn, stepWeb, 15min},
      {"sni", "Проверка сайта маскировки REALITY", "vless", vlessOn, stepSNI, 3min},
      {"xray-install", "Установка Xray-core", "vless", vlessOn, stepXrayInstall, 10min},
      {"xray-config", "Ключи и конфигурация VLESS + REALITY, запуск", "vless", vlessOn, stepXrayConfig, 5min},
      {"awg-install", "Установка AmneziaWG", "awg", awgOn, stepAWGInstall, 20min},
      {"awg-config", "Ключи и конфигурация AmneziaWG, запуск", "awg", awgOn, stepAWGConfig, 5min},
      {"firewall", "Правила брандмауэра", "", nullptr, stepFirewall, 5min},
      {"selftest", "Самопроверка служб на сервере", "", nullptr, stepSelfTest, 5min},
      {"client-check", "Проверка доступности сервера с этого компьютера", "", clientCheck, stepClientCheck, 1min},
  };
}

// Applies the same defaults and filtering as runSteps and numbers the result 1..n. A run with the
// same options and the full table therefore reports the same Index and Total for each id.
std::vector<Event> Plan(Options o) {
  defaults(o);
  state s;
  s.opt = o;
  std::vector<Event> out;
  for (const auto& st : allSteps()) {
    if (st.enabled && !st.enabled(s)) continue;
    Event e;
    e.ID = st.id;
    e.Title = st.title;
    e.Status = kPending;
    out.push_back(e);
  }
  for (size_t i = 0; i < out.size(); i++) {
    out[i].Index = static_cast<int>(i + 1);
    out[i].Total = static_cast<int>(out.size());
  }
  return out;
}

// ---- command functions ----

void state::log(const char* level, const std::string& text) {
  // Does nothing without a journal. Every entry gets the source "SETUP".
  if (j) j->Add(level, "SETUP", text);
}

// The close error is ignored. Resetting t makes later run calls report "no connection" and makes
// runStep's `if (s.t)` check see no transport.
void state::closeTransport() {
  if (t) {
    (void)t->Close();
    t.reset();
  }
}

// A failure is wrapped as ConnErr only while ctx is still live. A step timeout or cancellation is
// returned as is, so it never triggers runStep's reconnect-and-retry.
base::Result<Result> state::run(const base::Context& ctx, std::string_view command, std::string_view input,
                                Result* partial) {
  if (!t) return base::Unexpected(ConnErr(base::Error("нет соединения с сервером")));
  auto r = t->Run(ctx, command, input, partial);
  if (!r && !ctx.Done()) return base::Unexpected(ConnErr(r.error()));
  return r;
}

namespace {
// The path echoed by the server is later put unquoted into a shell command. Only the /tmp/quarn-
// prefix with letters, digits, '/', '.', '-' and '_' is accepted.
bool safePath(std::string_view p) {
  if (!base::HasPrefix(p, "/tmp/quarn-")) return false;
  for (char c : p)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_')) return false;
  return true;
}
}  // namespace

// Takes two round trips. First, prologue plus script go over stdin into a mktemp file created
// under umask 077, and its path is echoed back. Second, that file is run with bash and removed,
// with the exit status kept through rc. A non-zero exit code is not an error here; must handles
// that. On transport failure, partial gets the output that had arrived.
base::Result<ShOut> state::sh(const base::Context& ctx, std::string_view script, ShOut* partial) {
  std::string body = std::string(scriptText("prologue.sh")) + std::string(script);
  auto up = run(ctx, "umask 077 && f=\"$(mktemp /tmp/quarn-XXXXXX.sh)\" && cat > \"$f\" && echo \"$f\"", body);
  if (!up) return base::Unexpected(up.error());
  if (up->Code != 0) return base::Fail("не удалось передать скрипт: %s", trim(up->Stderr));
  std::string path = trim(up->Stdout);
  if (!safePath(path)) return base::Fail("неожиданный путь временного файла: %q", path);
  std::string cmd, input;
  if (root) {
    cmd = base::Sprintf("bash %s; rc=$?; rm -f %s; exit $rc", path, path);
  } else {
    // sudo -S reads the password from stdin, and -p '' suppresses its prompt so it does not mix
    // into stderr.
    cmd = base::Sprintf("sudo -S -p '' bash %s; rc=$?; rm -f %s; exit $rc", path, path);
    input = opt.Password + "\n";
  }
  Result part;
  auto r = run(ctx, cmd, input, &part);
  if (!r) {
    if (partial) *partial = ShOut{part.Stdout, part.Stderr, part.Code};
    return base::Unexpected(r.error());
  }
  if (!r->Stdout.empty()) log(journal::kDebug, "stdout: " + tail(r->Stdout, 2000));
  if (!r->Stderr.empty()) log(journal::kDebug, "stderr: " + tail(r->Stderr, 2000));
  return ShOut{r->Stdout, r->Stderr, r->Code};
}

// Turns a non-zero exit code into an error summarised by explain. *out gets stdout even when the
// command failed, so the caller can still inspect it.
base::Result<std::string> state::must(const base::Context& ctx, std::string_view what, std::string_view script,
                                      std::string* out) {
  auto r = sh(ctx, script);
  if (!r) return base::Unexpected(base::Errorf("%s: %w", what, r.error()));
  if (out) *out = r->out;
  if (r->code != 0) return base::Fail("%s (код %d): %s", what, r->code, explain(r->err, r->out));
  return r->out;
}

// ---- the runner ----

namespace {

std::chrono::nanoseconds round100ms(std::chrono::nanoseconds d) {
  const int64_t unit = 100'000'000;
  int64_t n = d.count();
  int64_t q = n / unit, r = n % unit;
  if (r * 2 >= unit) q++;
  return std::chrono::nanoseconds(q * unit);
}

// Any tag other than "vless" gets the AmneziaWG title.
const char* protoTitle(const std::string& proto) {
  return proto == "vless" ? "VLESS + REALITY" : "AmneziaWG";
}

// Each attempt gets its own timeout derived from job, or 5 minutes when the step has none. There
// is at most one retry, and only for kConnErr. The connect step, a finished job and any other
// error are returned directly.
StepResult runStep(const base::Context& job, state& s, const step& st) {
  auto limit = st.timeout.count() ? st.timeout : std::chrono::nanoseconds(5min);
  for (int attempt = 1;; attempt++) {
    auto [ctx, cancel] = base::WithTimeout(job, limit);
    base::CancelGuard g(cancel);
    StepResult o = st.run(ctx, s);
    // Only the step's own deadline counts here; if the whole job ended, the result falls through.
    // A hung command may still hold the session, so the transport is redialled with job. If that
    // dial fails, s.t stays null and later commands report no connection.
    if (ctx.Done() && !job.Done()) {
      auto e = ctx.Err();
      if (e && e->Is(base::kErrDeadline)) {
        if (s.t) {
          s.closeTransport();
          if (auto t = s.dial(job)) s.t = std::move(*t);
        }
        return StepResult(o.value, base::Errorf("шаг не завершился за %s: сервер завис, перегружен или очень медленный "
                                           "канал. Повторите настройку; если ошибка повторится — перезагрузите "
                                           "сервер в панели хостера",
                                           limit));
      }
    }
    // When o.ok() is false, o.err is set. Example: attempt 1 gives kConnErr, so wait, redial and
    // run attempt 2. A kConnErr on attempt 2 is then returned.
    if (o.ok() || attempt >= 2 || st.id == "connect" || job.Done() || !o.err->Is(kConnErr)) return o;
    s.log(journal::kWarn, base::Sprintf("%v — переподключаюсь и повторяю шаг «%s»", *o.err, st.title));
    s.closeTransport();
    job.WaitFor(s.reconnectWait);
    auto t = s.dial(job);
    if (!t) return StepResult(o.value, base::Errorf("%v; восстановить связь не удалось: %v", *o.err, t.error()));
    s.t = std::move(*t);
  }
}

}  // namespace

// Clears the option flag and that part of the profile, so the returned server leaves it out. The
// reason is stored under the tag, which the runner uses to skip later steps with the same tag. Any
// tag other than "vless" is treated as awg.
void giveUp(state& s, const std::string& proto, const std::string& reason) {
  if (proto == "vless") {
    s.opt.VLESS = false;
    s.srv.VLESS.reset();
  } else {
    s.opt.AWG = false;
    s.srv.AWG.reset();
  }
  s.skipped[proto] = reason;
}

// Validates everything before any dial. A missing journal is replaced by one owned here, and a
// null callback by a no-op. Passwords are registered with AddSecret before the first log line.
base::Result<profile::Server> runSteps(const base::Context& ctx, DialFunc dial, journal::Journal* j,
                                       EventFunc onEvent, Options opt, std::vector<step> steps,
                                       std::chrono::nanoseconds reconnectWait) {
  defaults(opt);
  if (!opt.VLESS && !opt.AWG) return base::Fail("не выбран ни один протокол");
  // The same condition as domainOn: a domain only matters with VLESS.
  if (opt.VLESS && !opt.Domain.empty()) {
    if (auto r = ValidateDomain(opt.Domain); !r) return base::Unexpected(r.error());
    if (!opt.AcceptLE) return base::Fail("для своего домена нужно согласие с условиями Let's Encrypt");
  }
  std::unique_ptr<journal::Journal> own;
  if (!j) {
    own = std::make_unique<journal::Journal>(2000);
    j = own.get();
  }
  if (!onEvent) onEvent = [](const Event&) {};
  if (!opt.Password.empty()) j->AddSecret(opt.Password);
  if (!opt.NewPassword.empty()) j->AddSecret(opt.NewPassword);

  state s;
  s.opt = opt;
  s.dial = std::move(dial);
  s.j = j;
  s.reconnectWait = reconnectWait;
  std::vector<step> kept;
  for (auto& st : steps)
    if (!st.enabled || st.enabled(s)) kept.push_back(std::move(st));
  const int n = static_cast<int>(kept.size());
  // The destructor closes the transport on every return path, including the early error returns in
  // the loop.
  struct Closer {
    state& s;
    ~Closer() { s.closeTransport(); }
  } closer{s};

  s.log(journal::kInfo, base::Sprintf("Начало настройки сервера %s (%s), шагов: %d", opt.Host, protoList(opt), n));
  for (int i = 0; i < n; i++) {
    const step& st = kept[static_cast<size_t>(i)];
    const int idx = i + 1;
    Event ev;
    ev.Index = idx;
    ev.Total = n;
    ev.ID = st.id;
    ev.Title = st.title;
    if (!st.proto.empty() && s.skipped.count(st.proto)) {
      ev.Status = kSkipped;
      ev.Detail = s.skipped[st.proto];
      s.log(journal::kWarn, base::Sprintf("[%d/%d] %s: пропущен — %s", idx, n, st.title, ev.Detail));
      onEvent(ev);
      continue;
    }
    ev.Status = kRunning;
    onEvent(ev);
    s.log(journal::kInfo, base::Sprintf("[%d/%d] %s…", idx, n, st.title));
    auto started = std::chrono::steady_clock::now();
    StepResult o = runStep(ctx, s, st);
    ev.Duration = round100ms(std::chrono::steady_clock::now() - started);
    if (o.err && o.err->kind == kWarn) {
      ev.Status = kWarning;
      ev.Detail = o.value.empty() ? o.err->msg : o.value + "; " + o.err->msg;
      s.log(journal::kWarn, base::Sprintf("[%d/%d] %s: %s (%s)", idx, n, st.title, ev.Detail, ev.Duration));
      onEvent(ev);
      continue;
    }
    if (o.err) {
      base::Error err = *o.err;
      // A failing protocol step is not fatal only if the other protocol is still on and the job is
      // live. s.opt reflects earlier giveUps. Example: VLESS was dropped, then "awg-install"
      // fails; s.opt.VLESS is false, so the run stops. Steps without a tag always stop the run.
      bool other = (st.proto == "vless" && s.opt.AWG) || (st.proto == "awg" && s.opt.VLESS);
      if (!ctx.Done() && other) {
        giveUp(s, st.proto, "не настроен из-за ошибки на предыдущем шаге");
        ev.Status = kFailed;
        ev.Detail = err.msg + " — " + protoTitle(st.proto) + " пропущен, настройка продолжается";
        s.log(journal::kError, base::Sprintf("[%d/%d] %s: ОШИБКА: %v (%s); продолжаю без %s", idx, n, st.title, err,
                                            ev.Duration, protoTitle(st.proto)));
        onEvent(ev);
        continue;
      }
      // A job deadline wraps the step error; a cancellation replaces it with a plain kErrCanceled
      // error.
      if (ctx.Done()) {
        auto ce = ctx.Err();
        if (ce && ce->Is(base::kErrDeadline))
          err = base::Errorf("настройка не уложилась в отведённое время: %w", err);
        else
          err = base::Error("настройка остановлена", base::kErrCanceled);
      }
      ev.Status = kFailed;
      ev.Detail = err.msg;
      s.log(journal::kError, base::Sprintf("[%d/%d] %s: ОШИБКА: %v (%s)", idx, n, st.title, err, ev.Duration));
      onEvent(ev);
      return base::Unexpected(MakeStepError(idx, st.id, st.title, err));
    }
    ev.Status = kOK;
    ev.Detail = o.value;
    s.log(journal::kInfo, base::Sprintf("[%d/%d] %s: %s (%s)", idx, n, st.title, o.value, ev.Duration));
    onEvent(ev);
  }
  // Reached only if no fatal error occurred, but both protocols may have been dropped. That case
  // is reported against index n with id "result".
  if (!s.srv.VLESS && !s.srv.AWG)
    return base::Unexpected(MakeStepError(n, "result", "Итог", base::Error("ни один протокол не настроен")));
  // Auto is true only when both parts exist, and Preferred falls back to AmneziaWG without VLESS.
  s.srv.Auto = s.srv.VLESS && s.srv.AWG;
  s.srv.Preferred = s.srv.VLESS ? profile::kVLESSReality : profile::kAmneziaWG;
  // The partial message lists the protocols still enabled (s.opt), not the requested ones (opt).
  if (s.skipped.empty()) {
    s.log(journal::kInfo, base::Sprintf("Сервер %s настроен: %s", opt.Host, protoList(opt)));
  } else {
    std::vector<std::string> why;
    for (const auto& [proto, reason] : s.skipped) why.push_back(std::string(protoTitle(proto)) + ": " + reason);
    s.log(journal::kWarn, base::Sprintf("Сервер %s настроен частично: работает %s; не настроено — %s", opt.Host,
                                       protoList(s.opt), base::Join(why, "; ")));
  }
  return s.srv;
}

// Passes the full step table; runSteps takes the table as a parameter, so another list can be
// supplied there.
base::Result<profile::Server> Run(const base::Context& ctx, DialFunc dial, journal::Journal* j, EventFunc onEvent,
                                  Options opt) {
  return runSteps(ctx, std::move(dial), j, std::move(onEvent), std::move(opt), allSteps());
}

}  // namespace provision
