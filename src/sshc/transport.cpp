#include "sshc/transport.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "base/format.hpp"
#include "base/rand.hpp"
#include "sshc/wire.hpp"

namespace sshc {

namespace {
// Room for the largest packet with its length, tag or MAC, and as much again,
// so that packets are opened where they were received and a partial packet
// moves to the front rarely.
constexpr size_t kReadBuffer = 2 * (kMaxPacket + 64);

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

transport::transport(stream s) : s_(std::move(s)), buf_(new uint8_t[kReadBuffer]) {}

base::Result<void> transport::fill(size_t n) {
  if (pos_ == end_) pos_ = end_ = 0;
  if (end_ - pos_ >= n) return {};
  if (kReadBuffer - pos_ < n) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < n) {
    auto r = s_.read(reinterpret_cast<char*>(buf_.get() + end_), kReadBuffer - end_);
    if (!r) return base::Unexpected(r.error());
    end_ += *r;
  }
  return {};
}

base::Result<std::string> transport::readLine(size_t max, bool* tooLong) {
  std::string line;
  if (tooLong) *tooLong = false;
  for (;;) {
    if (auto r = fill(1); !r) return base::Unexpected(r.error());
    char c = static_cast<char>(buf_[pos_++]);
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

base::Result<std::string_view> transport::readPacketView() {
  uint32_t len = 0;
  size_t total = 0;  // bytes of the packet on the wire
  if (in.aead) {
    if (auto r = fill(4); !r) return base::Unexpected(r.error());
    len = be32(buf_.get() + pos_);
    if (len < 16 || len > kMaxPacket || len % 16 != 0) return badLength(len);
    total = 4 + len + 16;
    if (auto r = fill(total); !r) return base::Unexpected(r.error());
    uint8_t* d = buf_.get() + pos_;
    if (!in.aead->open(in.iv.data(), std::string_view(reinterpret_cast<char*>(d), 4), d + 4, len + 16, d + 4))
      return base::Fail("sshc: ошибка проверки целостности пакета");
    in.incIV();
  } else if (in.stream) {
    if (auto r = fill(16); !r) return base::Unexpected(r.error());
    in.stream->apply(buf_.get() + pos_, 16, buf_.get() + pos_);
    len = be32(buf_.get() + pos_);
    if (len < 12 || len > kMaxPacket || (len + 4) % 16 != 0) return badLength(len);
    total = 4 + len + 32;
    if (auto r = fill(total); !r) return base::Unexpected(r.error());
    uint8_t* d = buf_.get() + pos_;
    in.stream->apply(d + 16, len - 12, d + 16);
    uint8_t seqb[4], tag[32];
    putBe32(seqb, in.seq);
    in.mac->tag2(std::string_view(reinterpret_cast<char*>(seqb), 4),
                 std::string_view(reinterpret_cast<char*>(d), 4 + len), tag);
    if (CRYPTO_memcmp(tag, d + 4 + len, 32) != 0) return base::Fail("sshc: неверный MAC пакета");
  } else {
    if (auto r = fill(4); !r) return base::Unexpected(r.error());
    len = be32(buf_.get() + pos_);
    if (len < 5 || len > kMaxPacket) return badLength(len);
    total = 4 + len;
    if (auto r = fill(total); !r) return base::Unexpected(r.error());
  }
  const char* d = reinterpret_cast<const char*>(buf_.get() + pos_);
  pos_ += total;
  ++in.seq;
  uint8_t p = static_cast<uint8_t>(d[4]);
  if (p < 4 || size_t(p) + 1 > len) return base::Fail("sshc: неверное выравнивание пакета");
  if (size_t(p) + 1 == len) return base::Fail("sshc: пустой пакет");
  return std::string_view(d + 5, len - 1 - p);
}

}  // namespace sshc
