/*
 * Turns routing-table rows into the answers the engine needs: which default route the computer
 * itself uses, whether a host route exists, whether an adapter carries the internet, and a text
 * signature of the routes that decide where internet traffic goes. The platform file supplies the
 * raw rows and interfaces through routeRows4, interfaces and globalIPv6Left. Each question has an
 * "In" form that works on rows it is given and a wrapper that reads the live tables first and
 * passes any read error on. The signatures write into fixed buffers and sort their entries, so the
 * same set of routes always gives the same string whatever order the table lists them in.
 */
#include "engine/routes.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace engine {

using namespace std::chrono_literals;

// Reads the value's bytes in memory order, which is where parseIPv4 puts the octets, so the two
// round-trip on any host byte order.
std::string dottedQuad(uint32_t v) {
  const auto* b = reinterpret_cast<const unsigned char*>(&v);
  return base::Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

bool parseIPv4(std::string_view text, uint32_t& out) {
  unsigned char b[4];
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    size_t start = pos;
    unsigned v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) v = v * 10 + (text[pos++] - '0');
    // No empty parts, no leading zeros, nothing above 255.
    if (pos == start || v > 255 || (text[start] == '0' && pos - start > 1)) return false;
    b[i] = static_cast<unsigned char>(v);
  }
  if (pos != text.size()) return false;
  // out is written only on success; a failed parse leaves it as it was.
  std::memcpy(&out, b, 4);
  return true;
}

bool hostRouteIn(const std::vector<RouteRow>& rows, uint32_t ip, int ifIndex, std::string_view nextHop) {
  for (const auto& r : rows)
    if (r.Dest == ip && r.Mask == 0xFFFFFFFFu && static_cast<int>(r.IfIndex) == ifIndex && dottedQuad(r.NextHop) == nextHop)
      return true;
  return false;
}

base::Result<bool> hostRoute4(std::string_view ip, int ifIndex, std::string_view nextHop) {
  uint32_t addr = 0;
  if (!parseIPv4(ip, addr)) return base::Fail("адрес %q", std::string(ip));
  auto rows = routeRows4();
  if (!rows) return base::Unexpected(rows.error());
  return hostRouteIn(*rows, addr, ifIndex, nextHop);
}

// A default row has both Dest and Mask zero; rows whose interface is missing from ifs or not up
// are dropped, and stable_sort keeps the table's order among rows with equal metrics.
std::vector<route4> defaultRoutesIn(const std::vector<RouteRow>& rows, const std::vector<Iface>& ifs) {
  std::vector<route4> out;
  for (const auto& r : rows) {
    if (r.Dest != 0 || r.Mask != 0) continue;
    auto it = std::find_if(ifs.begin(), ifs.end(), [&](const Iface& i) { return i.Index == r.IfIndex; });
    if (it == ifs.end() || !it->Up) continue;
    out.push_back(route4{static_cast<int>(r.IfIndex), dottedQuad(r.NextHop), r.Metric1, it->Name});
  }
  std::stable_sort(out.begin(), out.end(), [](const route4& a, const route4& b) { return a.Metric < b.Metric; });
  return out;
}

uint32_t bestIfIn(const std::vector<RouteRow>& rows, const std::vector<Iface>& ifs, uint32_t ip) {
  const RouteRow* best = nullptr;
  int bestLen = -1;
  for (const auto& r : rows) {
    if ((ip & r.Mask) != (r.Dest & r.Mask)) continue;
    auto it = std::find_if(ifs.begin(), ifs.end(), [&](const Iface& i) { return i.Index == r.IfIndex; });
    if (it == ifs.end() || !it->Up) continue;
    int len = __builtin_popcount(r.Mask);
    if (len > bestLen || (len == bestLen && r.Metric1 < best->Metric1)) {
      best = &r;
      bestLen = len;
    }
  }
  return best ? best->IfIndex : 0;
}

bool carriesInternetIn(const std::vector<RouteRow>& rows, const std::vector<Iface>& ifs, std::string_view adapter) {
  auto it = std::find_if(ifs.begin(), ifs.end(), [&](const Iface& i) { return base::EqualFold(i.Name, adapter); });
  if (it == ifs.end() || !it->Up) return false;
  for (const char* probe : {"1.1.1.1", "208.67.222.222"}) {
    uint32_t ip = 0;
    parseIPv4(probe, ip);
    if (bestIfIn(rows, ifs, ip) != it->Index) return false;
  }
  return true;
}

// Reads both tables on every call; a failed read comes back as an error, not as false.
base::Result<bool> CarriesInternet(std::string_view adapter) {
  auto rows = routeRows4();
  if (!rows) return base::Unexpected(rows.error());
  auto ifs = interfaces();
  if (!ifs) return base::Unexpected(ifs.error());
  return carriesInternetIn(*rows, *ifs, adapter);
}

base::Result<std::vector<route4>> defaultRoutes4() {
  auto rows = routeRows4();
  if (!rows) return base::Unexpected(rows.error());
  auto ifs = interfaces();
  if (!ifs) return base::Unexpected(ifs.error());
  return defaultRoutesIn(*rows, *ifs);
}

// Expects routes sorted by metric, as defaultRoutesIn gives them, so the first entry not in skip
// is the lowest-metric one; an empty list, or a list that skip covers entirely, gives the error.
base::Result<std::pair<int, std::string>> pickDefaultRoute(const std::vector<route4>& routes,
                                                           const std::vector<std::string>& skip) {
  for (const auto& r : routes) {
    bool skipped = std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return base::EqualFold(s, r.Alias); });
    if (!skipped) return std::pair{r.IfIndex, r.NextHop};
  }
  return base::Fail("не найден основной маршрут в интернет (0.0.0.0/0)");
}

base::Result<std::pair<int, std::string>> defaultRoute4(const std::vector<std::string>& skip) {
  auto routes = defaultRoutes4();
  if (!routes) return base::Unexpected(routes.error());
  return pickDefaultRoute(*routes, skip);
}

namespace {

// "a.b.c.d" into out; gives the length written.
size_t putQuad(char* out, uint32_t v) {
  // Writes at most 15 bytes with no terminator, digits without leading zeros, the same text that
  // dottedQuad gives.
  const auto* b = reinterpret_cast<const unsigned char*>(&v);
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i) out[n++] = '.';
    unsigned x = b[i];
    if (x >= 100) out[n++] = static_cast<char>('0' + x / 100);
    if (x >= 10) out[n++] = static_cast<char>('0' + x / 10 % 10);
    out[n++] = static_cast<char>('0' + x % 10);
  }
  return n;
}

// Digits are collected backwards and then reversed; the do-while makes 0 print as "0", and a
// uint32 never needs more than the 10 bytes of tmp.
size_t putUint(char* out, uint32_t v) {
  char tmp[10];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// One entry of the signature: at most 15 + 1 + 15 + 1 + 10 + 1 + 15 bytes.
struct SigPart {
  // The longest entry takes 58 bytes, so 64 leave room.
  char text[64];
  size_t len = 0;
  std::string_view view() const { return {text, len}; }
};

}  // namespace

std::string signatureOf(const RouteRow* rows, size_t n) {
  constexpr uint32_t kHalf = 0x00000080u;  // 128.0.0.0 in network order
  // Formatted on the stack: the guard polls this several times a second.
  constexpr size_t kOnStack = 16;
  SigPart stack[kOnStack];
  std::vector<SigPart> heap;
  SigPart* parts = stack;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    const RouteRow& r = rows[i];
    if (r.Mask != 0 && r.Mask != kHalf) continue;
    // On the seventeenth kept row, the sixteen stack entries are copied to the vector, and parts
    // becomes null so that the switch happens once; from then on every entry is appended to the
    // vector.
    if (count == kOnStack && parts == stack) {
      heap.assign(stack, stack + kOnStack);
      parts = nullptr;
    }
    SigPart* p;
    if (parts == stack) {
      p = &stack[count];
    } else {
      heap.emplace_back();
      p = &heap.back();
    }
    char* t = p->text;
    size_t k = putQuad(t, r.Dest);
    t[k++] = '/';
    k += putQuad(t + k, r.Mask);
    t[k++] = '@';
    k += putUint(t + k, r.IfIndex);
    t[k++] = '>';
    k += putQuad(t + k, r.NextHop);
    p->len = k;
    ++count;
  }
  // The entries sit either all on the stack or all in the vector, never split between the two.
  SigPart* all = parts == stack ? stack : heap.data();
  std::sort(all, all + count, [](const SigPart& a, const SigPart& b) { return a.view() < b.view(); });
  std::string out;
  size_t total = 0;
  // Adds one byte per entry for the ';' separators, one more than is needed.
  for (size_t i = 0; i < count; ++i) total += all[i].len + 1;
  out.reserve(total);
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ';';
    out += all[i].view();
  }
  return out;
}

std::string signatureOf(const std::vector<RouteRow>& rows) { return signatureOf(rows.data(), rows.size()); }

namespace {

// The eight groups of an IPv6 address in hex, no leading zeros, no "::".
size_t putHex6(char* out, const std::array<uint8_t, 16>& a) {
  // Each 16-bit group is built big-endian from two bytes, with leading zero digits skipped; shift
  // 0 always writes a digit, so a zero group prints "0". Bytes 20 01 0d b8 give "2001:db8", and a
  // full address takes at most 39 bytes.
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t n = 0;
  for (int g = 0; g < 8; ++g) {
    if (g) out[n++] = ':';
    unsigned v = static_cast<unsigned>(a[2 * g]) << 8 | a[2 * g + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      if (d || started || shift == 0) {
        out[n++] = kDigits[d];
        started = true;
      }
    }
  }
  return n;
}

// ::/0, ::/1 and 8000::/1: the routes that carry the IPv6 internet.
bool default6(const Route6Row& r) {
  // Length 0 with all bytes zero is ::/0; length 1 allows only 0x00 or 0x80 in the first byte,
  // giving ::/1 or 8000::/1. A row with length 0 and first byte 0x80 is rejected, because at
  // length 0 the first byte must be zero.
  if (r.Len > 1) return false;
  for (size_t i = 1; i < r.Dest.size(); ++i)
    if (r.Dest[i]) return false;
  return r.Len == 1 ? (r.Dest[0] & 0x7F) == 0 : r.Dest[0] == 0;
}

// One IPv6 entry: "v6 " + 39 + "/" + 3 + "@" + 10 + ">" + 39 bytes at most.
struct Sig6Part {
  // The longest entry is 3 + 39 + 1 + 3 + 1 + 10 + 1 + 39 = 97 bytes.
  char text[100];
  size_t len = 0;
  std::string_view view() const { return {text, len}; }
};

}  // namespace

std::string signature6Of(const Route6Row* rows, size_t n) {
  constexpr size_t kOnStack = 8;
  Sig6Part stack[kOnStack];
  std::vector<Sig6Part> heap;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    const Route6Row& r = rows[i];
    if (!default6(r)) continue;
    // Here a non-empty vector is the sign of the switch: the ninth entry copies the eight stack
    // entries over, and every later entry goes to the vector.
    if (count == kOnStack && heap.empty()) heap.assign(stack, stack + kOnStack);
    Sig6Part* p;
    if (heap.empty()) {
      p = &stack[count];
    } else {
      heap.emplace_back();
      p = &heap.back();
    }
    char* t = p->text;
    size_t k = 0;
    for (char c : {'v', '6', ' '}) t[k++] = c;
    k += putHex6(t + k, r.Dest);
    t[k++] = '/';
    k += putUint(t + k, r.Len);
    t[k++] = '@';
    k += putUint(t + k, r.IfIndex);
    t[k++] = '>';
    k += putHex6(t + k, r.NextHop);
    p->len = k;
    ++count;
  }
  Sig6Part* all = heap.empty() ? stack : heap.data();
  std::sort(all, all + count, [](const Sig6Part& a, const Sig6Part& b) { return a.view() < b.view(); });
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ';';
    out += all[i].view();
  }
  return out;
}

std::string signature6Of(const std::vector<Route6Row>& rows) { return signature6Of(rows.data(), rows.size()); }

// A ';' joins the parts only when both are non-empty; an empty IPv4 part with an IPv6 part gives
// the IPv6 text alone.
std::string joinSignatures(std::string v4, std::string_view v6) {
  if (v6.empty()) return v4;
  if (!v4.empty()) v4 += ';';
  v4 += v6;
  return v4;
}

base::Result<std::vector<std::string>> sysGlobalIPv6Left() {
  // Blocks the calling thread for the whole pause before the addresses are read.
  std::this_thread::sleep_for(1500ms);
  return globalIPv6Left();
}

namespace {
// The remaining addresses; when they cannot be read, one unknown address, so
// that the caller errs on the side of the firewall rule.
std::vector<std::string> leftOrUnknown() {
  // Any read error becomes the single entry "?", so the list is never empty on failure.
  auto left = globalIPv6Left();
  return left ? *left : std::vector<std::string>{"?"};
}
}  // namespace

// The deadline starts after the 800 ms pause. With limit 0 the route is checked once, and each
// retry comes 300 ms after the last. Success returns the list alone; a time-out returns the list
// together with the error. A route only counts when it runs through an adapter that is up and is
// neither of the two tunnel adapters.
base::Partial<std::vector<std::string>> sysWaitNetwork(std::chrono::milliseconds limit) {
  std::this_thread::sleep_for(800ms);
  auto deadline = std::chrono::steady_clock::now() + limit;
  const std::vector<std::string> tunnels{kXrayAdapter, kAWGAdapter};
  for (;;) {
    if (defaultRoute4(tunnels)) return leftOrUnknown();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(300ms);
  }
  return {leftOrUnknown(), base::Error("нет маршрута в интернет через подключённый адаптер")};
}

}  // namespace engine
