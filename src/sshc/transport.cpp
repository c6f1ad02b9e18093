#include "sshc/transport.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "base/format.hpp"
#include "base/rand.hpp"
#include "sshc/wire.hpp"

namespace sshc {

namespace {
constexpr size_t kReadBuffer = 65536;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint8_t* u8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

std::unexpected<base::Error> badLength(uint32_t l) { return base::Fail("sshc: неверная длина пакета %d", l); }
}  // namespace

const cipherSpec* findCipher(std::string_view name) {
  static const cipherSpec a128gcm{16, 12, true}, a256gcm{32, 12, true}, a128ctr{16, 16, false},
      a256ctr{32, 16, false};
  if (name == kCipherAES128GCM) return &a128gcm;
  if (name == kCipherAES256GCM) return &a256gcm;
  if (name == "aes128-ctr") return &a128ctr;
  if (name == "aes256-ctr") return &a256ctr;
  return nullptr;
}

base::Result<void> direction::setup(size_t keyLen, size_t ivLen, bool gcm, std::string_view key,
                                    std::string_view ivBytes, std::string_view macKey) {
  if (key.size() < keyLen || ivBytes.size() < ivLen) return base::Fail("sshc: короткий ключ шифра");
  key = key.substr(0, keyLen);
  ivBytes = ivBytes.substr(0, ivLen);
  if (gcm) {
    if (ivLen != 12) return base::Fail("sshc: неверная длина IV");
    auto a = std::make_unique<aesGcm>();
    if (auto r = a->init(key); !r) return r;
    std::memcpy(iv.data(), ivBytes.data(), 12);
    aead = std::move(a);
    stream.reset();
    mac.reset();
    return {};
  }
  auto c = std::make_unique<aesCtr>();
  if (auto r = c->init(key, ivBytes); !r) return r;
  auto m = std::make_unique<hmacSha256>();
  if (auto r = m->init(macKey.substr(0, std::min<size_t>(32, macKey.size()))); !r) return r;
  stream = std::move(c);
  mac = std::move(m);
  aead.reset();
  return {};
}

void direction::incIV() {
  for (int i = 11; i >= 4; --i) {
    if (++iv[i] != 0) break;
  }
}

transport::transport(stream s) : s_(std::move(s)), buf_(new char[kReadBuffer]) {}

base::Result<void> transport::readFull(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      // Large reads bypass the buffer once it is drained.
      if (n >= kReadBuffer) {
        auto r = s_.read(reinterpret_cast<char*>(dst), n);
        if (!r) return base::Unexpected(r.error());
        dst += *r;
        n -= *r;
        continue;
      }
      auto r = s_.read(buf_.get(), kReadBuffer);
      if (!r) return base::Unexpected(r.error());
      pos_ = 0;
      end_ = *r;
      continue;
    }
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.get() + pos_, k);
    pos_ += k;
    dst += k;
    n -= k;
  }
  return {};
}

base::Result<std::string> transport::readLine(size_t max, bool* tooLong) {
  std::string line;
  if (tooLong) *tooLong = false;
  for (;;) {
    if (pos_ == end_) {
      auto r = s_.read(buf_.get(), kReadBuffer);
      if (!r) return base::Unexpected(r.error());
      pos_ = 0;
      end_ = *r;
      continue;
    }
    char c = buf_[pos_++];
    if (c == '\n') return line;
    if (line.size() >= max) {
      if (tooLong) *tooLong = true;
      return base::Fail("sshc: слишком длинная строка");
    }
    line.push_back(c);
  }
}

base::Result<void> transport::writePacket(std::string_view payload) {
  std::string& b = wbuf_;
  b.clear();
  if (out.aead) {
    size_t n = 1 + payload.size();
    size_t p = (n % 16) <= 12 ? 16 - (n % 16) : 32 - (n % 16);
    uint32_t len = static_cast<uint32_t>(n + p);
    b.resize(4 + len + 16);
    uint8_t* d = u8(b);
    putBe32(d, len);
    d[4] = static_cast<uint8_t>(p);
    std::memcpy(d + 5, payload.data(), payload.size());
    base::RandFill(d + 5 + payload.size(), p);
    if (!out.aead->seal(out.iv.data(), std::string_view(b.data(), 4), d + 4, len, d + 4))
      return base::Fail("sshc: ошибка шифрования пакета");
    out.incIV();
  } else {
    size_t block = out.stream ? 16 : 8;
    size_t n = 4 + 1 + payload.size();
    size_t p = block - (n % block);
    if (p < 4) p += block;
    uint32_t len = static_cast<uint32_t>(1 + payload.size() + p);
    size_t macLen = out.mac ? 32 : 0;
    b.resize(4 + len + macLen);
    uint8_t* d = u8(b);
    putBe32(d, len);
    d[4] = static_cast<uint8_t>(p);
    std::memcpy(d + 5, payload.data(), payload.size());
    if (out.stream) {
      base::RandFill(d + 5 + payload.size(), p);
      uint8_t seqb[4];
      putBe32(seqb, out.seq);
      out.mac->tag2(std::string_view(reinterpret_cast<char*>(seqb), 4), std::string_view(b.data(), 4 + len),
                    d + 4 + len);
      out.stream->apply(d, 4 + len, d);
    } else {
      std::memset(d + 5 + payload.size(), 0, p);
    }
  }
  ++out.seq;
  return s_.write(b.data(), b.size());
}

base::Result<std::string> transport::readPacket() {
  std::string& b = rbuf_;
  uint32_t len = 0;
  if (in.aead) {
    uint8_t lb[4];
    if (auto r = readFull(lb, 4); !r) return base::Unexpected(r.error());
    len = be32(lb);
    if (len < 16 || len > kMaxPacket || len % 16 != 0) return badLength(len);
    b.resize(4 + len + 16);
    std::memcpy(b.data(), lb, 4);
    if (auto r = readFull(u8(b) + 4, len + 16); !r) return base::Unexpected(r.error());
    if (!in.aead->open(in.iv.data(), std::string_view(b.data(), 4), u8(b) + 4, len + 16, u8(b) + 4))
      return base::Fail("sshc: ошибка проверки целостности пакета");
    in.incIV();
  } else if (in.stream) {
    b.resize(16);
    if (auto r = readFull(u8(b), 16); !r) return base::Unexpected(r.error());
    in.stream->apply(u8(b), 16, u8(b));
    len = be32(u8(b));
    if (len < 12 || len > kMaxPacket || (len + 4) % 16 != 0) return badLength(len);
    b.resize(4 + len + 32);
    if (auto r = readFull(u8(b) + 16, len - 12 + 32); !r) return base::Unexpected(r.error());
    in.stream->apply(u8(b) + 16, len - 12, u8(b) + 16);
    uint8_t seqb[4], tag[32];
    putBe32(seqb, in.seq);
    in.mac->tag2(std::string_view(reinterpret_cast<char*>(seqb), 4), std::string_view(b.data(), 4 + len), tag);
    if (CRYPTO_memcmp(tag, b.data() + 4 + len, 32) != 0) return base::Fail("sshc: неверный MAC пакета");
  } else {
    uint8_t lb[4];
    if (auto r = readFull(lb, 4); !r) return base::Unexpected(r.error());
    len = be32(lb);
    if (len < 5 || len > kMaxPacket) return badLength(len);
    b.resize(4 + len);
    std::memcpy(b.data(), lb, 4);
    if (auto r = readFull(u8(b) + 4, len); !r) return base::Unexpected(r.error());
  }
  ++in.seq;
  uint8_t p = static_cast<uint8_t>(b[4]);
  if (p < 4 || size_t(p) + 1 > len) return base::Fail("sshc: неверное выравнивание пакета");
  if (size_t(p) + 1 == len) return base::Fail("sshc: пустой пакет");
  return std::string(b.data() + 5, len - 1 - p);
}

}  // namespace sshc
