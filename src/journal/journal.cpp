/*
 * Keeps a bounded in-memory log whose text is redacted before it is stored, and mirrors each entry
 * to an optional append file and to subscriber queues. Redaction has two stages: first the literal
 * secrets registered through AddSecret, longest first, then RedactPatterns. RedactPatterns masks
 * secret-like assignments, then UUIDs, then 43-character key-shaped tokens, in that order. One
 * mutex guards the entries, secrets, file and subscribers, so an entry is redacted, stored,
 * written and sent as one step. Close closes every subscriber queue and the file; the destructor
 * calls it and drops its error.
 */
#include "journal/journal.hpp"

#include <re2/re2.h>

#include <algorithm>

namespace journal {

namespace {

// Compiled once for the whole program.
const RE2& secretAssignment() {
  // Group 1 keeps the name, optional quotes and separator. Group 2 is replaced: a value of at
  // least six characters, running up to a quote, space, comma or brace. Example: "token: abcdef12"
  // becomes "token: ***", while "token=abc" is too short and stays.
  static const RE2 re(
      R"re((?i)((?:^|[^A-Za-z_])"?(?:private_?key|presharedkey|password|passwd|secret|token|uuid)"?\s*[:=]\s*"?)([^"\s,}]{6,}))re");
  return re;
}
const RE2& uuidPattern() {
  static const RE2 re(R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)");
  return re;
}
const RE2& keyPattern() {
  // The match includes the one non-key character after the key, or ends at the end of text;
  // RedactPatterns puts that trailing character back.
  static const RE2 re(R"(\b[A-Za-z0-9+/_-]{43}=?(?:[^A-Za-z0-9+/=_-]|$))");
  return re;
}

constexpr std::string_view kKeyAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=_-";

// Replaces every match of re in text; repl gets the match and its groups.
template <class F>
std::string replaceAll(std::string_view text, const RE2& re, int groups, F repl) {
  // A text with no match is returned as a plain copy, without building the output piece by piece.
  if (!RE2::PartialMatch(text, re)) return std::string(text);
  std::string out;
  std::vector<re2::StringPiece> m(static_cast<size_t>(groups) + 1);
  size_t pos = 0;
  while (pos <= text.size()) {
    // Matching resumes at pos within the whole text rather than a substring, so \b and ^ still see
    // the character before pos.
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, m.data(), groups + 1)) break;
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    out.append(text.substr(pos, start - pos));
    out += repl(m);
    // Stepping past an empty match is what keeps the loop from finding it again forever.
    if (end == start) {
      // An empty match: copy one character and go on.
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The last UTF-8 character of a match (a key ends before one character,
// which may be a letter of another script).
std::string_view lastChar(std::string_view s) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a multi-byte
  // character after a key is returned whole.
  if (s.empty()) return s;
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  return s.substr(i);
}

}  // namespace

std::string RedactPatterns(std::string_view text) {
  std::string s = replaceAll(text, secretAssignment(), 2,
                             [](const std::vector<re2::StringPiece>& m) { return std::string(m[1]) + "***"; });
  s = replaceAll(s, uuidPattern(), 0, [](const std::vector<re2::StringPiece>&) { return std::string("***"); });
  s = replaceAll(s, keyPattern(), 0, [](const std::vector<re2::StringPiece>& m) {
    std::string_view last = lastChar(std::string_view(m[0].data(), m[0].size()));
    // A last character from the key alphabet means the match ended at the end of text, so all of
    // it is masked. Otherwise the trailing character is kept, e.g. "<key>," becomes "***,".
    if (last.size() == 1 && kKeyAlphabet.find(last[0]) != std::string_view::npos) return std::string("***");
    return "***" + std::string(last);
  });
  return s;
}

std::string Entry::String() const {
  return base::Sprintf("%s [%-5s] [%s] %s", Time.DateTimeMillis(), Level, Source, Text);
}

void jsonFields(base::json::IO& io, Entry& e) {
  io.field("time", e.Time);
  io.field("level", e.Level);
  io.field("source", e.Source);
  io.field("text", e.Text);
}

Journal::Journal(int max, Clock now) : max_(static_cast<size_t>(max)), now_(std::move(now)) {}

Journal::~Journal() { (void)Close(); }

// Caller holds mu_. After each replacement the search resumes past the inserted "***". Because
// secrets are sorted longest first, a longer secret is masked whole before a shorter one inside it
// could split it.
std::string Journal::redactLocked(std::string_view text) const {
  std::string s(text);
  for (const auto& secret : secrets_) {
    size_t pos = 0;
    while ((pos = s.find(secret, pos)) != std::string::npos) {
      s.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return RedactPatterns(s);
}

std::string Journal::Redact(std::string_view text) const {
  std::lock_guard lk(mu_);
  return redactLocked(text);
}

void Journal::addText(std::string_view level, std::string_view source, std::string text) {
  std::lock_guard lk(mu_);
  // Redacted once here, so the stored entry, the file line and every subscriber see the same
  // masked text.
  Entry e{now_(), std::string(level), std::string(source), redactLocked(text)};
  entries_.push_back(e);
  // Keep only the newest max entries; the dropped ones are released.
  while (entries_.size() > max_) entries_.pop_front();
  // A failed file write is ignored; the entry stays in memory.
  if (file_) (void)file_->Write(e.String() + "\n");
  for (auto& [id, q] : subs_) q->TrySend(e);
}

// Trims ASCII white space, ignores values shorter than 4 characters after trimming and drops
// duplicates.
void Journal::AddSecret(std::string_view value) {
  size_t b = 0, end = value.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < end && space(value[b])) b++;
  while (end > b && space(value[end - 1])) end--;
  std::string v(value.substr(b, end - b));
  if (v.size() < 4) return;
  std::lock_guard lk(mu_);
  if (std::find(secrets_.begin(), secrets_.end(), v) != secrets_.end()) return;
  secrets_.push_back(std::move(v));
  // The stable sort gives redactLocked its longest-first order, while secrets of equal length keep
  // the order they were added in.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// Cancel finds the queue by id, so calling it twice, or after Close, does nothing. It captures
// this, so it must not run after the journal is destroyed.
std::pair<std::shared_ptr<EntryQueue>, std::function<void()>> Journal::Subscribe(size_t capacity) {
  std::lock_guard lk(mu_);
  auto q = std::make_shared<EntryQueue>(capacity);
  uint64_t id = nextSub_++;
  subs_[id] = q;
  auto cancel = [this, id, weak = std::weak_ptr<EntryQueue>(q)] {
    std::lock_guard lk2(mu_);
    auto it = subs_.find(id);
    if (it != subs_.end()) {
      it->second->Close();
      subs_.erase(it);
    }
  };
  return {q, cancel};
}

std::vector<Entry> Journal::Entries() const {
  std::lock_guard lk(mu_);
  return std::vector<Entry>(entries_.begin(), entries_.end());
}

std::string Journal::Text() const {
  std::string out;
  // Entries copies under the lock, so formatting runs without holding mu_; lines end in CRLF.
  for (const auto& e : Entries()) {
    out += e.String();
    out += "\r\n";
  }
  return out;
}

base::Result<void> Journal::OpenFile(const std::string& path) {
  // The new file is opened before the lock is taken. Only once open does it replace the previous
  // file, which is then closed with its error dropped; a failed open leaves the old file in place.
  auto f = base::AppendFile::Open(path);
  if (!f) return base::Unexpected(f.error());
  std::lock_guard lk(mu_);
  if (file_) (void)file_->Close();
  file_ = std::move(*f);
  return {};
}

base::Result<void> Journal::Close() {
  std::lock_guard lk(mu_);
  for (auto& [id, q] : subs_) q->Close();
  subs_.clear();
  // After the first Close, file_ is empty, so a second call returns success.
  if (!file_) return {};
  auto r = file_->Close();
  file_.reset();
  return r;
}

}  // namespace journal
