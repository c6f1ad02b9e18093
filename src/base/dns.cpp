#include "base/dns.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.hpp"
#include "base/rand.hpp"

namespace base::dns {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      i++;
    }
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      i++;
    }
    size_t n = i - start;
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<IP> parse6(std::string_view s) {
  IP ip;
  int ellipsis = -1;  // group index where "::" stands
  int n = 0;          // groups written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return ip;
  }
  while (i < s.size()) {
    if (n >= 8) return std::nullopt;
    // An embedded IPv4 address ends the text.
    size_t end = s.find(':', i);
    std::string_view word = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (word.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos || n > 6) return std::nullopt;
      auto v4 = parse4(word);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; k++) ip.b[2 * n + k] = (*v4)[k];
      n += 2;
      i = s.size();
      break;
    }
    if (word.empty() || word.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : word) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
    }
    ip.b[2 * n] = static_cast<uint8_t>(v >> 8);
    ip.b[2 * n + 1] = static_cast<uint8_t>(v);
    n++;
    i += word.size();
    if (i == s.size()) break;
    i++;  // the colon
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      i++;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (n < 8) {
    if (ellipsis < 0) return std::nullopt;
    int move = n - ellipsis;  // groups after the ellipsis slide to the end
    for (int k = move - 1; k >= 0; k--) {
      ip.b[2 * (8 - move + k)] = ip.b[2 * (ellipsis + k)];
      ip.b[2 * (8 - move + k) + 1] = ip.b[2 * (ellipsis + k) + 1];
    }
    for (int g = ellipsis; g < 8 - move; g++) ip.b[2 * g] = ip.b[2 * g + 1] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

bool IP::Is4() const { return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin()); }

std::string IP::String() const {
  if (Is4()) return Sprintf("%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
  // RFC 5952: the longest run of two or more zero groups becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (b[2 * g] == 0 && b[2 * g + 1] == 0) {
      int start = g;
      while (g < 8 && b[2 * g] == 0 && b[2 * g + 1] == 0) g++;
      if (g - start > bestLen && g - start >= 2) bestStart = start, bestLen = g - start;
    } else {
      g++;
    }
  }
  std::string out;
  for (int g = 0; g < 8; g++) {
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += Sprintf("%x", (b[2 * g] << 8) | b[2 * g + 1]);
  }
  return out;
}

std::optional<IP> ParseIP(std::string_view s) {
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parse4(s);
    if (!v4) return std::nullopt;
    IP ip;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.b.begin());
    std::copy(v4->begin(), v4->end(), ip.b.begin() + 12);
    return ip;
  }
  return parse6(s);
}

std::string BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::string m;
  auto put16 = [&](uint16_t v) {
    m.push_back(static_cast<char>(v >> 8));
    m.push_back(static_cast<char>(v & 0xff));
  };
  put16(id);
  put16(0x0100);  // standard query, recursion desired
  put16(1);       // one question
  put16(0);
  put16(0);
  put16(0);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t i = 0;
  while (i < name.size()) {
    size_t dot = name.find('.', i);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - i, 63);
    m.push_back(static_cast<char>(len));
    m.append(name.substr(i, len));
    i = dot + 1;
  }
  m.push_back('\0');
  put16(qtype);
  put16(1);  // class IN
  return m;
}

namespace {

struct Reader {
  std::string_view m;
  size_t pos = 0;
  bool ok = true;

  uint8_t u8() {
    if (pos + 1 > m.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(m[pos++]);
  }
  uint16_t u16() {
    uint16_t hi = u8();
    return static_cast<uint16_t>((hi << 8) | u8());
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  // Skips a possibly compressed name.
  void skipName() {
    for (int guard = 0; ok && guard < 128; guard++) {
      uint8_t len = u8();
      if (len == 0) return;
      if ((len & 0xc0) == 0xc0) {
        u8();
        return;
      }
      if ((len & 0xc0) != 0) {
        ok = false;
        return;
      }
      pos += len;
      if (pos > m.size()) ok = false;
    }
    ok = false;
  }
};

}  // namespace

Result<std::vector<std::string>> ParseReply(std::string_view msg, uint16_t id, uint16_t qtype) {
  Reader r{msg};
  uint16_t gotID = r.u16();
  uint16_t flags = r.u16();
  uint16_t qd = r.u16(), an = r.u16();
  r.u16();
  r.u16();
  if (!r.ok) return Fail("DNS: ответ слишком короткий");
  if (gotID != id || !(flags & 0x8000)) return Fail("DNS: ответ не на наш запрос");
  int rcode = flags & 0x0f;
  if (rcode == 3) return Unexpected(Error("DNS: такого имени нет", kErrNotFound));
  if (rcode != 0) return Fail("DNS: сервер ответил с кодом %d", rcode);
  if (flags & 0x0200) return Fail("DNS: ответ усечён");
  for (int i = 0; i < qd && r.ok; i++) {
    r.skipName();
    r.u16();
    r.u16();
  }
  std::vector<std::string> out;
  for (int i = 0; i < an && r.ok; i++) {
    r.skipName();
    uint16_t type = r.u16();
    r.u16();  // class
    r.u32();  // TTL
    uint16_t len = r.u16();
    if (!r.ok || r.pos + len > msg.size()) {
      r.ok = false;
      break;
    }
    std::string_view data = msg.substr(r.pos, len);
    r.pos += len;
    if (type != qtype) continue;
    if (type == kTypeA && len == 4) {
      out.push_back(Sprintf("%d.%d.%d.%d", static_cast<uint8_t>(data[0]), static_cast<uint8_t>(data[1]),
                            static_cast<uint8_t>(data[2]), static_cast<uint8_t>(data[3])));
    } else if (type == kTypeAAAA && len == 16) {
      IP ip;
      std::copy(data.begin(), data.end(), ip.b.begin());
      out.push_back(ip.String());
    } else if (type == kTypeTXT) {
      std::string text;
      size_t p = 0;
      while (p < data.size()) {
        size_t n = static_cast<uint8_t>(data[p]);
        if (p + 1 + n > data.size()) break;
        if (p > 0) text += ' ';
        text.append(data.substr(p + 1, n));
        p += 1 + n;
      }
      out.push_back(std::move(text));
    }
  }
  if (!r.ok) return Fail("DNS: повреждённый ответ");
  if (out.empty()) return Unexpected(Error("DNS: нет записей нужного типа", kErrNoData));
  return out;
}

Result<std::vector<std::string>> QueryIPv4(const Context& ctx, const std::vector<std::string>& servers,
                                           std::string_view host) {
  uint16_t id = static_cast<uint16_t>(RandUint64());
  std::string query = BuildQuery(id, host, kTypeA);
  auto reply = exchangeUDP(ctx, servers, query, id);
  if (!reply) return Unexpected(reply.error());
  return ParseReply(*reply, id, kTypeA);
}

Result<std::string> exchangeUDP(const Context& ctx, const std::vector<std::string>& servers, const std::string& query,
                                uint16_t id) {
  using namespace std::chrono;
  std::vector<std::string> notes;
  for (const auto& server : servers) {
    if (auto e = ctx.Err()) return Unexpected(*e);
    auto s = dialUDP(server);
    if (!s) {
      notes.push_back(s.error().msg);
      continue;
    }
    struct Closer {
      intptr_t s;
      ~Closer() { closeUDP(s); }
    } closer{*s};
    auto lastSend = steady_clock::time_point{};
    for (;;) {
      if (auto e = ctx.Err()) {
        if (e->Is(kErrDeadline))
          return Unexpected(KindErrorf(kErrTimeout, "DNS-сервер %s не ответил вовремя", server));
        return Unexpected(*e);
      }
      auto now = steady_clock::now();
      if (now - lastSend >= seconds(1)) {
        if (auto sent = sendUDP(*s, query); !sent) return Fail("DNS-сервер %s: %w", server, sent.error());
        lastSend = now;
      }
      auto got = recvUDP(*s, milliseconds(100));
      if (!got) return Fail("DNS-сервер %s: %w", server, got.error());
      if (!*got || (*got)->size() < 2) continue;
      const std::string& msg = **got;
      uint16_t replyID = static_cast<uint16_t>((static_cast<uint8_t>(msg[0]) << 8) | static_cast<uint8_t>(msg[1]));
      if (replyID != id) continue;  // a late answer to an earlier query
      return std::move(**got);
    }
  }
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  return Fail("нет доступного DNS-сервера: %s", joined);
}

Result<std::vector<std::string>> queryAddrs(int family,
                                            const std::function<Result<std::vector<std::string>>(uint16_t)>& query) {
  std::vector<std::string> out;
  std::optional<Error> first;
  for (uint16_t t : {kTypeA, kTypeAAAA}) {
    if ((t == kTypeA && family == 6) || (t == kTypeAAAA && family == 4)) continue;
    auto r = query(t);
    if (r)
      out.insert(out.end(), r->begin(), r->end());
    else if (!first)
      first = r.error();
  }
  if (out.empty()) return Unexpected(first ? *first : Error("нет адресов", kErrNoData));
  return out;
}

Result<std::vector<std::string>> RunBounded(const Context& ctx, std::chrono::nanoseconds limit,
                                            std::function<Result<std::vector<std::string>>()> fn) {
  using namespace std::chrono;
  using Addrs = Result<std::vector<std::string>>;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Addrs result = Unexpected(Error());
  };
  auto st = std::make_shared<State>();
  std::thread([st, fn = std::move(fn)] {
    Addrs r = fn();
    {
      std::lock_guard lk(st->mu);
      st->result = std::move(r);
      st->done = true;
    }
    st->cv.notify_all();
  }).detach();

  std::optional<steady_clock::time_point> deadline;
  if (limit.count() > 0) deadline = steady_clock::now() + limit;
  OnDoneGuard wake(ctx, [st] { st->cv.notify_all(); });
  std::unique_lock lk(st->mu);
  while (!st->done) {
    if (auto e = ctx.Err()) return Unexpected(*e);
    auto now = steady_clock::now();
    if (deadline && now >= *deadline)
      return Unexpected(KindErrorf(kErrTimeout, "время ожидания истекло (%s)", limit));
    auto until = now + milliseconds(100);
    if (deadline && *deadline < until) until = *deadline;
    st->cv.wait_until(lk, until);
  }
  return std::move(st->result);
}

}  // namespace base::dns
