/*
 * Base64 in four variants and hex. The alphabet is chosen by isURL and padding by padded,
 * independently, so the four B64 values are their combinations. Encoding packs three bytes into 24
 * bits and emits four 6-bit digits; decoding builds a reverse table and gathers 6 bits per
 * character, emitting a byte whenever 8 are ready. Decoding is strict: a bad length, a character
 * outside the alphabet (including '=' within the text) or non-zero left-over bits fail.
 */
#include "base/encoding.hpp"

#include "base/format.hpp"

namespace base {

namespace {
const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isURL(B64 e) { return e == B64::URL || e == B64::RawURL; }
bool padded(B64 e) { return e == B64::Std || e == B64::URL; }
}  // namespace

std::string Base64Encode(std::string_view data, B64 enc) {
  const char* a = isURL(enc) ? kURL : kStd;
  std::string out;
  // Room for the padded length: 4 bytes take (4+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D 0x61 0x6E, v = 0x4D616E, digits 19, 22, 5, 46, giving "TWFu".
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte left gives two digits (its last 4 bits zero) plus "==" when padded: "M" becomes
  // "TQ==".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (padded(enc)) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    if (padded(enc)) out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, B64 enc) {
  const char* a = isURL(enc) ? kURL : kStd;
  int rev[256];
  // -1 marks every character outside the alphabet, including '=' and the other alphabet's two
  // symbols.
  for (int& r : rev) r = -1;
  for (int k = 0; k < 64; k++) rev[static_cast<unsigned char>(a[k])] = k;
  size_t n = text.size();
  // Padded text must have a length divisible by 4; at most two trailing '=' are dropped before
  // decoding, and any other '=' fails as a foreign character.
  if (padded(enc)) {
    if (n % 4 != 0) return Fail("неверный base64: длина %d", n);
    if (n >= 1 && text[n - 1] == '=') n--;
    if (n >= 1 && text[n - 1] == '=') n--;
  } else if (n % 4 == 1) {
    return Fail("неверный base64: длина %d", n);
  }
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail("неверный base64: символ %d", i);
    // acc only ever needs its low bits: after a byte is emitted at most 6 unread bits remain, and
    // bits shifted past 32 are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero (canonical encoding, as Go's strict decoders).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("неверный base64: лишние биты");
  return out;
}

std::string HexEncode(std::string_view data, bool upper) {
  const char* h = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // High nibble first: 0xA5 gives "a5".
    out.push_back(h[c >> 4]);
    out.push_back(h[c & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // An odd length fails before any character is checked.
  if (text.size() % 2) return Fail("неверный hex: нечётная длина");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("неверный hex: символ %d", i);
    // Two digits make one byte: "4f" gives 0x4F; either case is accepted.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace base
