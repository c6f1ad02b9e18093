/*
 * Go-style printf formatting over a list of type-tagged Arg values, plus Go-style duration text
 * and string quoting. format walks the format string and, for each directive, parses flags, width,
 * precision and a one-rune verb, then passes the next argument to formatOne. formatOne builds the
 * value's text and pads it to the width with pad. Mismatches never fail the call; they are written
 * inline as "%!" markers, covering a missing argument, a bad verb, a format ending after '%' or
 * its flags, and leftover arguments. VErrorf also keeps the first error argument consumed by %w as
 * the cause of the new error.
 */
#include "base/format.hpp"

#include "base/strings.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace base {
namespace {

// Fraction of v / 10^prec without trailing zeros; returns the integer part.
uint64_t fmtFrac(std::string& out, uint64_t v, int prec) {
  // Works from the lowest digit up: trailing zeros are dropped until the first nonzero digit, and
  // every digit after that is kept. Example: v=1500000 with prec=6 prepends ".5" and returns 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

// Prepends rather than appends, because duration text is built from the unit leftward.
void fmtInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so widths are measured in
// runes rather than bytes.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

// Decodes one UTF-8 sequence; returns the rune and its length, or -1 and 1
// for an invalid byte.
std::pair<int32_t, int> decodeRune(std::string_view s, size_t i) {
  auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {c0, 1};
  int len = 0;
  int32_t r = 0;
  int32_t min = 0;
  // The lead byte sets the sequence length, its payload bits and the smallest code point that
  // length may encode. An overlong form such as C0 80 decodes to 0, falls below min and is
  // rejected below.
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, r = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, r = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (int k = 1; k < len; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (c & 0x3F);
  }
  // Also rejects surrogate halves and values above U+10FFFF. Every error consumes exactly one
  // byte, so callers resume at the next byte.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Returns false for control codes, DEL and the listed space, format and private-use code points,
// and true for every other rune, including all runes above U+FFFF.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

const char* kHexLower = "0123456789abcdef";
const char* kHexUpper = "0123456789ABCDEF";

void appendHexByte(std::string& out, unsigned char c, bool upper) {
  const char* h = upper ? kHexUpper : kHexLower;
  out.push_back(h[c >> 4]);
  out.push_back(h[c & 15]);
}

void appendEscapedRune(std::string& out, int32_t r, char quote) {
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (isPrint(r)) {
    AppendRune(out, static_cast<char32_t>(r));
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHexByte(out, static_cast<unsigned char>(r), false);
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    out += buf;
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    out += buf;
  }
}

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // width and prec stay -1 when absent, so 0 is a real value, as in %.0f.
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Supplies the type part of the "%!verb(type=value)" markers.
std::string typeName(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Str: return "string";
    case Arg::Kind::Int: return "int";
    case Arg::Kind::Uint: return "uint";
    case Arg::Kind::Float: return "float64";
    case Arg::Kind::Bool: return "bool";
    case Arg::Kind::Err: return "*errors.errorString";
    case Arg::Kind::Dur: return "time.Duration";
    case Arg::Kind::StrList: return "[]string";
    case Arg::Kind::Nil: return "<nil>";
  }
  return "?";
}

// Widths count runes. A minus flag pads on the right. A zero flag on a numeric body puts the zeros
// after its sign, so "-42" at width 6 becomes "-00042".
void pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  size_t n = runeCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero) {
    // Zeros go after a sign.
    size_t signLen = (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Precision adds leading zeros before the 0x prefix and the sign are added: %#.4x of 255 goes
// "ff", then "00ff", then "0x00ff". A negative value's minus sign wins over the plus and space
// flags.
std::string intBody(bool neg, uint64_t mag, const Spec& sp) {
  std::string digits;
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16, upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  const char* h = upper ? kHexUpper : kHexLower;
  if (mag == 0) digits = "0";
  while (mag > 0) {
    digits.insert(digits.begin(), h[mag % base]);
    mag /= base;
  }
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  if (sp.sharp) {
    if (base == 16) digits.insert(0, upper ? "0X" : "0x");
    if (base == 8) digits.insert(0, "0");
  }
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

// Go's %v / %g with the shortest representation.
std::string shortestFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision, to_chars in scientific form gives the shortest digits that read back to the
  // same double; the code below only moves the decimal point.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci looks like "-1.2345e+06"
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digs;
  for (char c : mant)
    if (c != '.') digs.push_back(c);
  int nd = static_cast<int>(digs.size());
  // Shortest form: exponent notation below 1e-4 and from 1e+06 on.
  if (exp < -4 || exp >= 6) {
    // The exponent has at least two digits, so 1e6 prints as "1e+06".
    std::string m = digs.substr(0, 1);
    if (nd > 1) m += "." + digs.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return (neg ? "-" : "") + m + eb;
  }
  std::string s;
  if (exp < 0) {
    // Example 1.5e-3: digs is "15" and exp is -3, giving "0.0015".
    s = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digs;
  } else if (exp + 1 >= nd) {
    // Example 12000: digs is "12" and exp is 4, so three zeros are appended, giving "12000".
    s = digs + std::string(static_cast<size_t>(exp + 1 - nd), '0');
  } else {
    // Example 123.45: digs is "12345" and exp is 2, so the point goes after three digits.
    s = digs.substr(0, static_cast<size_t>(exp + 1)) + "." + digs.substr(static_cast<size_t>(exp + 1));
  }
  return (neg ? "-" : "") + s;
}

void badVerb(std::string& out, const Spec& sp, const Arg& a);

void formatOne(std::string& out, const Spec& sp, const Arg& a) {
  const char v = sp.verb;
  switch (a.kind) {
    case Arg::Kind::Str:
    case Arg::Kind::Err:
    case Arg::Kind::Dur: {
      // Under %d, %x or %X a duration prints its count of nanoseconds as a plain integer.
      if (a.kind == Arg::Kind::Dur && (v == 'd' || v == 'x' || v == 'X')) {
        Arg n(static_cast<int64_t>(a.i));
        formatOne(out, sp, n);
        return;
      }
      std::string s = a.kind == Arg::Kind::Str ? a.s
                      : a.kind == Arg::Kind::Err ? a.err.msg
                                                 : FormatDuration(Duration(a.i));
      if (v == 's' || v == 'v' || v == 'w') {
        // Precision truncates to that many runes, not bytes, stepping with decodeRune so multibyte
        // characters stay whole.
        if (sp.prec >= 0) {
          size_t i = 0;
          int n = 0;
          while (i < s.size() && n < sp.prec) {
            i += decodeRune(s, i).second;
            n++;
          }
          s.resize(i);
        }
        pad(out, s, sp, false);
      } else if (v == 'q') {
        pad(out, Quote(s), sp, false);
      } else if (v == 'x' || v == 'X') {
        std::string h;
        for (size_t i = 0; i < s.size(); i++) {
          // The space flag separates the bytes, so "ab" under % x gives "61 62".
          if (sp.space && i > 0) h.push_back(' ');
          appendHexByte(h, static_cast<unsigned char>(s[i]), v == 'X');
        }
        pad(out, h, sp, false);
      } else {
        badVerb(out, sp, a);
      }
      return;
    }
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      bool neg = a.kind == Arg::Kind::Int && a.i < 0;
      // Negating a.i + 1 and then adding 1 avoids overflow for INT64_MIN: -(min + 1) is INT64_MAX,
      // and adding 1 gives 2^63 as an unsigned value.
      uint64_t mag = a.kind == Arg::Kind::Uint ? a.u
                     : neg                     ? static_cast<uint64_t>(-(a.i + 1)) + 1
                                               : static_cast<uint64_t>(a.i);
      if (v == 'd' || v == 'v' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
        Spec s2 = sp;
        // An explicit precision turns off zero fill, so the width pads with spaces: %08.3d of 5
        // gives "     005".
        if (s2.prec >= 0) s2.zero = false;
        pad(out, intBody(neg, mag, s2), s2, true);
      } else if (v == 'c' || v == 'q') {
        std::string r;
        if (v == 'q') r.push_back('\'');
        // %c and %q treat the low 32 bits of the magnitude as a code point.
        int32_t rune = static_cast<int32_t>(mag);
        if (v == 'q')
          appendEscapedRune(r, rune, '\'');
        else
          AppendRune(r, static_cast<char32_t>(rune));
        if (v == 'q') r.push_back('\'');
        pad(out, r, sp, false);
      } else {
        badVerb(out, sp, a);
      }
      return;
    }
    case Arg::Kind::Float: {
      std::string body;
      if (v == 'v' || (v == 'g' && sp.prec < 0)) {
        body = shortestFloat(a.f);
        // The plus flag marks values that are not negative; %v never takes a precision.
        if (sp.plus && a.f >= 0) body.insert(0, "+");
      } else if (v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G') {
        char fmt[16];
        // Builds a C format such as "%+.2f" with a default precision of 6. The width is left out
        // here and applied afterwards by pad, which keeps the sign first when zero-filling.
        std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.plus ? "+" : "", sp.prec < 0 ? 6 : sp.prec, v);
        char buf[512];
        std::snprintf(buf, sizeof buf, fmt, a.f);
        body = buf;
      } else {
        badVerb(out, sp, a);
        return;
      }
      pad(out, body, sp, true);
      return;
    }
    case Arg::Kind::Bool:
      if (v == 'v' || v == 't') {
        pad(out, a.b ? "true" : "false", sp, false);
      } else {
        badVerb(out, sp, a);
      }
      return;
    case Arg::Kind::StrList: {
      if (v != 'v' && v != 's' && v != 'q') {
        badVerb(out, sp, a);
        return;
      }
      std::string body = "[";
      for (size_t i = 0; i < a.list.size(); i++) {
        if (i) body.push_back(' ');
        // %q quotes each element, while %v and %s print elements raw; elements are separated by
        // spaces with no commas, so {"a","b"} gives "[a b]".
        body += v == 'q' ? Quote(a.list[i]) : a.list[i];
      }
      body.push_back(']');
      pad(out, body, sp, false);
      return;
    }
    case Arg::Kind::Nil:
      if (v == 'v') {
        pad(out, "<nil>", sp, false);
      } else {
        // Nil under any verb other than %v gets a marker that shows no value.
        out += "%!";
        out.push_back(v);
        out += "(<nil>)";
      }
      return;
  }
}

// The value exactly as %v would print it, used inside the error markers.
std::string plainValue(const Arg& a) {
  std::string s;
  Spec sp;
  sp.verb = 'v';
  formatOne(s, sp, a);
  return s;
}

void badVerb(std::string& out, const Spec& sp, const Arg& a) {
  out += "%!";
  out.push_back(sp.verb);
  out += "(" + typeName(a) + "=" + plainValue(a) + ")";
}

// wrapped may be null; when it is not, it is set at most once, to the first error consumed by %w.
std::string format(std::string_view f, std::span<const Arg> args, const Error** wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); i++) {
      char c = f[i];
      // Flags may come in any order. Minus clears zero, and a later zero is ignored once minus is
      // set, so %-05d and %0-5d both pad on the right with spaces.
      if (c == '-') {
        sp.minus = true, sp.zero = false;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (f[i] - '0');
      i++;
    }
    // A '.' with no digits after it means precision 0, so "%.f" prints no fraction.
    if (i < f.size() && f[i] == '.') {
      i++;
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        i++;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one rune.
    auto [rune, len] = decodeRune(f, i);
    std::string_view verbText = f.substr(i, static_cast<size_t>(len));
    i += static_cast<size_t>(len);
    // %% consumes no argument, and any flags or width before it are dropped.
    if (rune == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.append(verbText);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    // A verb outside ASCII, or an invalid byte, still consumes its argument and is reported with
    // the verb's raw bytes.
    if (rune < 0 || rune > 0x7F) {
      out += "%!";
      out.append(verbText);
      out += "(" + typeName(a) + "=" + plainValue(a) + ")";
      continue;
    }
    sp.verb = static_cast<char>(rune);
    if (sp.verb == 'w' && a.kind == Arg::Kind::Err && wrapped && !*wrapped) *wrapped = &a.err;
    formatOne(out, sp, a);
  }
  // Each unused argument is listed in the EXTRA marker as type=value.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += typeName(args[k]) + "=" + plainValue(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace

// Units: below 1e3 ns the text is in ns, below 1e6 in µs, below 1e9 in ms, and from one second up
// in h/m/s. Example: 3723500000000 ns takes ".5" from fmtFrac, leaving 3723 seconds. That gives 3
// seconds, then 62 minutes, which is 2 minutes and 1 hour, so the result is "1h2m3.5s".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude is taken without overflowing at INT64_MIN, using the same trick as for integers.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = fmtFrac(out, u, prec);
    fmtInt(out, u);
  } else {
    out = "s";
    u = fmtFrac(out, u, 9);
    // When whole minutes remain, the seconds field still prints, so 5 minutes gives "5m0s".
    fmtInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      fmtInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        fmtInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, len] = decodeRune(s, i);
    // Each byte that is not valid UTF-8 becomes its own lowercase \xNN escape.
    if (r < 0) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(s[i]), false);
    } else {
      appendEscapedRune(out, r, '"');
    }
    i += static_cast<size_t>(len);
  }
  out.push_back('"');
  return out;
}

std::string VFormat(std::string_view f, std::span<const Arg> args) { return format(f, args, nullptr); }

Error VErrorf(std::string kind, std::string_view f, std::span<const Arg> args) {
  const Error* wrapped = nullptr;
  Error e(format(f, args, &wrapped), std::move(kind));
  // The wrapped error is copied into a shared cause, because the Arg array it points into dies
  // when the caller returns.
  if (wrapped) e.cause = std::make_shared<const Error>(*wrapped);
  return e;
}

}  // namespace base
