// The password dialogue on a terminal, for servers that demand the change of
// an expired password only once the session has started.
#include <initializer_list>
#include <vector>

#include "base/format.hpp"
#include "sshc/channel.hpp"
#include "sshc/client.hpp"
#include "sshc/messages.hpp"
#include "sshc/wire.hpp"

namespace sshc {

namespace {

// Sent to the shell when a server changed the password itself (OpenSSH runs
// PAM's password change for root before the shell and prints nothing on
// success): the shell's answer shows that the change went through. The
// command line as echoed by the terminal differs from its output.
constexpr const char* kShellCheckCommand = "echo quarn-password-set-$((6*7))\n";
constexpr const char* kShellCheckOutput = "quarn-password-set-42";
// Answers to password prompts before the dialogue is given up.
constexpr int kMaxAnswers = 7;

// Lower-cases ASCII and Cyrillic letters of UTF-8 text.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if ((c == 0xD0) && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      ++i;
      if (d >= 0x90 && d <= 0x9F) {  // А..П -> а..п
        out.push_back(static_cast<char>(0xD0));
        out.push_back(static_cast<char>(d + 0x20));
      } else if (d >= 0xA0 && d <= 0xAF) {  // Р..Я -> р..я
        out.push_back(static_cast<char>(0xD1));
        out.push_back(static_cast<char>(d - 0x20));
      } else if (d == 0x81) {  // Ё -> ё
        out.push_back(static_cast<char>(0xD1));
        out.push_back(static_cast<char>(0x91));
      } else {
        out.push_back(static_cast<char>(c));
        out.push_back(static_cast<char>(d));
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool hasAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

int passwdPrompt(std::string_view pending) {
  size_t end = pending.size();
  while (end > 0 && (pending[end - 1] == ' ' || pending[end - 1] == '\t' || pending[end - 1] == '\r' ||
                     pending[end - 1] == '\n'))
    --end;
  std::string s = lower(pending.substr(0, end));
  if (s.empty() || s.back() != ':') return 0;
  size_t nl = s.find_last_of("\r\n");
  std::string_view line = nl == std::string::npos ? std::string_view(s) : std::string_view(s).substr(nl + 1);
  if (hasAny(line, {"retype", "again", "repeat", "повтор", "new", "нов"})) return 2;
  if (hasAny(line, {"password", "пароль"})) return 1;
  return 0;
}

std::string passwdAnswer(std::string_view pending, const std::string& oldPassword, const std::string& newPassword,
                         bool* found) {
  int kind = passwdPrompt(pending);
  *found = kind != 0;
  if (kind == 2) return newPassword;
  if (kind == 1) return oldPassword;
  return {};
}

bool shellPrompt(std::string_view pending) {
  // Terminal control sequences (bracketed paste, window titles) around the
  // prompt are not part of it.
  std::string s;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] != '\x1b') {
      s.push_back(pending[i]);
      continue;
    }
    if (i + 1 < pending.size() && pending[i + 1] == '[') {
      i += 2;
      while (i < pending.size() && !(pending[i] >= '@' && pending[i] <= '~')) ++i;
    } else if (i + 1 < pending.size() && pending[i + 1] == ']') {
      i += 2;
      while (i < pending.size() && pending[i] != '\a' &&
             !(pending[i] == '\x1b' && i + 1 < pending.size() && pending[i + 1] == '\\'))
        ++i;
      if (i < pending.size() && pending[i] == '\x1b') ++i;
    } else {
      ++i;
    }
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  if (s.empty()) return false;
  char c = s.back();
  return c == '#' || c == '$' || c == '%' || c == '>';
}

int passwdResult(std::string_view transcript, std::string* failureText) {
  std::string s = lower(transcript);
  if (hasAny(s, {"updated successfully", "успешно обновлен", kShellCheckOutput})) return 1;
  if (hasAny(s, {"do not match", "don't match", "manipulation error", "password unchanged", "have exhausted",
                 "you must choose a longer", "не совпадают"})) {
    if (failureText) *failureText = lastLines(transcript, 3);
    return -1;
  }
  return 0;
}

std::string lastLines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  std::string cur;
  auto flush = [&] {
    size_t b = cur.find_first_not_of(" \t");
    if (b != std::string::npos) {
      size_t e = cur.find_last_not_of(" \t");
      lines.push_back(cur.substr(b, e - b + 1));
    }
    cur.clear();
  };
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      flush();
      continue;
    }
    cur.push_back(c);
  }
  flush();
  size_t start = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = start; i < lines.size(); ++i) {
    if (i > start) out += " / ";
    out += lines[i];
  }
  return out;
}

base::Result<std::string> Client::ChangeExpiredPassword(const base::Context& ctx, const std::string& oldPassword,
                                                        const std::string& newPassword, std::string* transcript) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail("соединение закрыто");
  std::string tr;
  base::Result<void> r;
  {
    base::OnDoneGuard watch(ctx, [this] { closeSocket(); });
    r = passwd(oldPassword, newPassword, tr);
  }
  if (r) return tr;
  if (transcript) *transcript = tr;
  if (auto e = ctx.Err()) return base::Unexpected(base::Errorf("смена пароля не завершилась вовремя: %w", *e));
  return base::Unexpected(r.error());
}

namespace {

// The dialogue on its channel: a terminal and a shell are requested, every
// password prompt gets its answer, and the text is watched for the verdict.
class dialogue {
 public:
  dialogue(channel& ch, const std::string& oldPassword, const std::string& newPassword, std::string& transcript)
      : ch_(ch), old_(oldPassword), new_(newPassword), transcript_(transcript) {}

  base::Result<void> run() {
    if (auto w = ch_.open(); !w) return w;
    for (;;) {
      auto ev = ch_.next();
      if (!ev) {
        if (passwdResult(transcript_, nullptr) == 1) return {};
        return base::Unexpected(ev.error());
      }
      auto done = step(*ev);
      if (!done) return base::Unexpected(done.error());
      if (*done) return {};
    }
  }

 private:
  // True when the password is known to be changed.
  base::Result<bool> step(const channel::event& ev);
  base::Result<bool> text(std::string_view data);
  base::Result<void> requestTerminal();

  channel& ch_;
  const std::string& old_;
  const std::string& new_;
  std::string& transcript_;
  std::string pending_;  // text since the last answer
  int successes_ = 0, answers_ = 0, newAnswers_ = 0;
  bool shellRunning_ = false, shellChecked_ = false;
};

base::Result<void> dialogue::requestTerminal() {
  std::string pty;
  appendString(pty, "xterm");
  appendU32(pty, 80);
  appendU32(pty, 24);
  appendU32(pty, 0);
  appendU32(pty, 0);
  appendString(pty, std::string(1, '\0'));
  return ch_.request("pty-req", true, pty);
}

base::Result<bool> dialogue::step(const channel::event& ev) {
  switch (ev.type) {
    case channel::event::kind::opened:
      if (auto w = requestTerminal(); !w) return base::Unexpected(w.error());
      return false;
    case channel::event::kind::openFailed:
      return base::Fail("сервер не открыл сессию: %s", ev.text);
    case channel::event::kind::success:
      // The terminal, then the shell.
      if (++successes_ == 1) {
        if (auto w = ch_.request("shell", true); !w) return base::Unexpected(w.error());
      } else if (successes_ == 2) {
        shellRunning_ = true;
      }
      return false;
    case channel::event::kind::failure:
      if (!shellRunning_) return base::Fail("сервер не дал терминал для смены пароля");
      return false;
    case channel::event::kind::data:
      return text(ev.data);
    case channel::event::kind::closed:
      // Acknowledge the close so the server frees the channel; the
      // connection stays in use.
      (void)ch_.close();
      if (passwdResult(transcript_, nullptr) == 1) return true;
      return base::Fail("сервер закрыл терминал, не подтвердив смену пароля");
  }
  return false;
}

base::Result<bool> dialogue::text(std::string_view data) {
  transcript_.append(data);
  pending_.append(data);
  std::string failure;
  int verdict = passwdResult(transcript_, &failure);
  if (verdict == 1) {
    (void)ch_.close();
    return true;
  }
  if (verdict < 0) return base::Fail("сервер не принял новый пароль: %s", failure);
  int kind = passwdPrompt(pending_);
  if (kind == 0) {
    // With the new password given twice and no complaint, a shell prompt
    // means the server changed the password without saying so and started
    // the shell; one command run by that shell confirms it.
    if (newAnswers_ >= 2 && !shellChecked_ && shellPrompt(pending_)) {
      shellChecked_ = true;
      if (auto w = ch_.write(kShellCheckCommand); !w) return base::Unexpected(w.error());
      pending_.clear();
    }
    return false;
  }
  if (++answers_ >= kMaxAnswers) return base::Fail("сервер повторяет запрос пароля — смена не удалась");
  if (kind == 2) ++newAnswers_;
  std::string answer = (kind == 2 ? new_ : old_) + "\n";
  auto w = ch_.write(answer);
  cleanse(answer);
  if (!w) return base::Unexpected(w.error());
  pending_.clear();
  return false;
}

}  // namespace

base::Result<void> Client::passwd(const std::string& oldPassword, const std::string& newPassword,
                                  std::string& transcript) {
  channel ch(t_, nextID_++, kMaxTranscript,
             base::Errorf("сервер прислал в диалоге смены пароля больше %d КиБ текста", kMaxTranscript >> 10));
  return dialogue(ch, oldPassword, newPassword, transcript).run();
}
}  // namespace sshc
