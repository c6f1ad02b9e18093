// The packet layer and wire encodings over in-memory byte streams.
#include <gtest/gtest.h>

#include <cstring>

#include "base/encoding.hpp"
#include "base/rand.hpp"
#include "sshc/client.hpp"
#include "sshc/transport.hpp"
#include "sshc/wire.hpp"

namespace {

// Bytes written by one side are read by the other; reading past the end is
// the end of the stream.
struct pipe {
  // The shared buffer that the writer appends to; pos is how far the reader has consumed, so one
  // pipe can carry bytes from one transport to another.
  std::string data;
  size_t pos = 0;
  // Hands out up to n bytes per call. Once pos reaches the end it fails with kind "io.EOF", which
  // tests use to tell "ran out of input" apart from a rejected packet. The stream has no write
  // side.
  sshc::stream reader() {
    return {[this](char* b, size_t n) -> base::Result<size_t> {
              if (pos == data.size()) return base::Unexpected(base::Error("EOF", "io.EOF"));
              size_t k = std::min(n, data.size() - pos);
              std::memcpy(b, data.data() + pos, k);
              pos += k;
              return k;
            },
            nullptr};
  }
  // The reader and writer lambdas capture this, so the pipe must outlive any transport built on
  // them.
  sshc::stream writer() {
    return {nullptr, [this](const char* b, size_t n) -> base::Result<void> {
              data.append(b, n);
              return {};
            }};
  }
};

std::string hex(const std::string& s) { return base::HexEncode(s); }
std::string unhex(const std::string& s) { return *base::HexDecode(s); }

// Each case is a big-endian magnitude and its expected wire form. Leading zero bytes are dropped,
// and a 00 is prefixed when the top bit is set: "000080" becomes 80, then 00 80, length 2. Both ""
// and "00" encode as a zero-length value.
TEST(Wire, Mpint) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", "00000000"},       {"00", "00000000"},         {"000080", "000000020080"},
      {"7f", "000000017f"},   {"0001ff", "0000000201ff"}, {"ff00", "0000000300ff00"},
  };
  for (const auto& c : cases) {
    std::string b;
    sshc::appendMpint(b, unhex(c.in));
    EXPECT_EQ(hex(b), c.out) << c.in;
    sshc::reader r(b);
    std::string back = r.mpint();
    std::string want = unhex(c.in);
    // Strips leading zero bytes, since mpint() returns the magnitude without them. An empty or
    // all-zero input has no non-zero byte, so it is erased entirely.
    want.erase(0, want.find_first_not_of('\0') == std::string::npos ? want.size() : want.find_first_not_of('\0'));
    EXPECT_EQ(hex(back), hex(want));
  }
}

TEST(Wire, ReaderErrorIsStickyAndNameLists) {
  std::string b;
  sshc::appendNameList(b, {"a", "bc", ""});
  sshc::appendString(b, "");
  sshc::appendU32(b, 7);
  sshc::reader r(b);
  EXPECT_EQ(r.nameList(), (std::vector<std::string>{"a", "bc", ""}));
  // The empty string appended above decodes as a name list with no entries.
  EXPECT_TRUE(r.nameList().empty());
  EXPECT_EQ(r.uint32(), 7u);
  EXPECT_FALSE(r.err());
  // Every byte has been consumed, so this read fails. It returns 0 and sets the error, which then
  // stays set.
  EXPECT_EQ(r.byte(), 0);
  ASSERT_TRUE(r.err());
  EXPECT_EQ(r.err()->msg, "sshc: обрезанное сообщение");
  EXPECT_TRUE(r.err()->Is(sshc::kErrTruncated));

  // A string longer than the message fails, and so does everything after.
  std::string c;
  sshc::appendU32(c, 100);
  c += "abc";
  sshc::appendU32(c, 5);
  sshc::reader q(c);
  // The declared length of 100 exceeds the 7 bytes left, so string() yields "". The following
  // uint32 also fails and returns 0, even though four bytes remain.
  EXPECT_EQ(q.string(), "");
  EXPECT_EQ(q.uint32(), 0u);
  EXPECT_TRUE(q.failed());
}

TEST(Packet, PlainFraming) {
  pipe p;
  sshc::transport t(p.writer());
  ASSERT_TRUE(t.writePacket("\x0a"));
  // The length is 12: one padding-length byte, the one-byte payload, then 10 zero padding bytes,
  // 16 bytes on the wire in all.
  EXPECT_EQ(hex(p.data), "0000000c0a0a" + std::string(20, '0'));
  EXPECT_EQ(t.out.seq, 1u);
}

// Two transports keyed alike: what a writes, b reads.
struct keyedPair {
  // Declared before a and b, so it is constructed before their streams capture it.
  pipe wire;
  sshc::transport a{wire.writer()};
  sshc::transport b{wire.reader()};
  keyedPair(const std::string& cipher) {
    const sshc::cipherSpec* c = sshc::findCipher(cipher);
    std::string key = base::RandBytes(c->keyLen), iv = base::RandBytes(c->ivLen), mac = base::RandBytes(32);
    EXPECT_TRUE(a.out.setup(c->keyLen, c->ivLen, c->gcm, key, iv, mac));
    EXPECT_TRUE(b.in.setup(c->keyLen, c->ivLen, c->gcm, key, iv, mac));
  }
};

// For GCM, 1 + payload + padding is a multiple of 16 with at least 4 bytes of padding. For
// example, 12 gives 13, and 3 bytes would align it but is too few, so 19 is used. 1000 gives 1001
// + 7 = 1008.
TEST(Packet, GcmPaddingLengths) {
  // (1 + payload) mod 16 == 0 gets 16 bytes of padding, == 13 gets 19.
  struct {
    size_t payload, padding;
  } cases[] = {{15, 16}, {12, 19}, {11, 4}, {0, 15}, {1000, 7}};
  for (const auto& c : cases) {
    keyedPair k("aes128-gcm@openssh.com");
    std::string payload = base::RandBytes(c.payload);
    ASSERT_TRUE(k.a.writePacket(payload));
    sshc::reader r(k.wire.data);
    uint32_t len = r.uint32();
    EXPECT_EQ(len, 1 + c.payload + c.padding) << c.payload;
    // The packet is the 4-byte clear length, then len bytes, then the 16-byte tag.
    EXPECT_EQ(k.wire.data.size(), 4 + len + 16);
  }
}

TEST(Packet, RoundTripsAndSequenceNumbers) {
  for (const char* cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr", "aes256-ctr"}) {
    SCOPED_TRACE(cipher);
    keyedPair k(cipher);
    // Seven packets starting at 0xfffffffe pass 2^32 and end at 5 on both sides.
    k.a.out.seq = k.b.in.seq = 0xfffffffe;  // wraps on the way
    std::vector<std::string> sent;
    for (size_t n : {1, 15, 16, 17, 255, 32768, 200000}) {
      sent.push_back(base::RandBytes(n));
      sent.back()[0] = 94;
      ASSERT_TRUE(k.a.writePacket(sent.back()));
    }
    for (const auto& s : sent) {
      auto got = k.b.readPacket();
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_TRUE(*got == s);
    }
    EXPECT_EQ(k.b.in.seq, 5u);
    EXPECT_EQ(k.a.out.seq, 5u);
  }
}

// A 12-byte payload under GCM has len 32 (13 + 19 padding). That is 52 bytes with the tag, so
// offset 50 falls in the tag and offset 10 falls in the encrypted body.
TEST(Packet, TamperingIsDetected) {
  struct {
    const char* cipher;
    size_t offset;  // byte to flip
    std::string want;
  } cases[] = {
      {"aes128-gcm@openssh.com", 10, "sshc: ошибка проверки целостности пакета"},
      {"aes128-gcm@openssh.com", 50, "sshc: ошибка проверки целостности пакета"},  // inside the tag
      {"aes128-ctr", 9, "sshc: неверный MAC пакета"},
      {"aes256-ctr", 40, "sshc: неверный MAC пакета"},  // inside the MAC itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    keyedPair k(c.cipher);
    ASSERT_TRUE(k.a.writePacket(std::string(12, '\x5e')));
    k.wire.data[c.offset] ^= 0x01;
    auto got = k.b.readPacket();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, c.want);
  }
}

// 0x40001 = 262145 is refused while 0x40000 passes and then hits EOF. Under GCM, 20 is refused for
// not being a multiple of 16, and 0 is refused too.
TEST(Packet, ReceivedLengthAndPaddingChecks) {
  struct {
    std::string cipher;  // "" plain
    std::string bytes;
    std::string want;  // "" means the length passed and the read hit the end of stream
  } cases[] = {
      {"", "00000004" "04000000", "sshc: неверная длина пакета 4"},
      {"", "00000005" "0400000000", "sshc: пустой пакет"},
      {"", "00000006" "030000000000", "sshc: неверное выравнивание пакета"},
      {"", "00040001", "sshc: неверная длина пакета 262145"},
      {"", "00040000", ""},
      {"aes128-gcm@openssh.com", "00040010", "sshc: неверная длина пакета 262160"},
      {"aes128-gcm@openssh.com", "00000014", "sshc: неверная длина пакета 20"},
      {"aes128-gcm@openssh.com", "00000000", "sshc: неверная длина пакета 0"},
      {"aes128-gcm@openssh.com", "00040000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    pipe p;
    p.data = unhex(c.bytes);
    sshc::transport t(p.reader());
    if (!c.cipher.empty()) {
      const sshc::cipherSpec* s = sshc::findCipher(c.cipher);
      ASSERT_TRUE(t.in.setup(s->keyLen, s->ivLen, s->gcm, std::string(s->keyLen, 'k'), std::string(s->ivLen, 'i'),
                             std::string(32, 'm')));
    }
    auto got = t.readPacket();
    ASSERT_FALSE(got);
    if (c.want.empty()) {
      EXPECT_EQ(got.error().kind, "io.EOF") << got.error().msg;
    } else {
      EXPECT_EQ(got.error().msg, c.want);
    }
    // A refused length is not counted; a bad padding comes after the count.
    EXPECT_EQ(t.in.seq, c.want.find("длина") != std::string::npos || c.want.empty() ? 0u : 1u);
  }
}

// The IV is a 4-byte fixed prefix and an 8-byte big-endian counter. 00…ff carries to 00…0100, and
// all-ff wraps to zero without touching a1a2a3a4.
TEST(Packet, GcmCounterCarries) {
  sshc::direction d;
  ASSERT_TRUE(d.setup(16, 12, true, std::string(16, 'k'), unhex("a1a2a3a4" "00000000000000ff"), ""));
  d.incIV();
  EXPECT_EQ(hex(std::string(d.iv.begin(), d.iv.end())), "a1a2a3a4" "0000000000000100");
  ASSERT_TRUE(d.setup(16, 12, true, std::string(16, 'k'), unhex("a1a2a3a4" "ffffffffffffffff"), ""));
  d.incIV();
  EXPECT_EQ(hex(std::string(d.iv.begin(), d.iv.end())), "a1a2a3a4" "0000000000000000");
}

TEST(PasswdDialogue, Answers) {
  struct {
    std::string pending, want;
    bool found;
  } cases[] = {
      {"Changing password for root.\r\nCurrent password: ", "OLD", true},
      {"\r\nNew password: ", "NEW", true},
      {"\r\nRetype new password:\r\n", "NEW", true},
      {"(current) UNIX password:", "OLD", true},
      {"Enter password again:", "NEW", true},
      {"Текущий пароль: ", "OLD", true},
      {"Новый пароль: ", "NEW", true},
      {"Повторите ввод нового пароля: ", "NEW", true},
      {"New password", "", false},
      {"Password: ok\r\nall done", "", false},
      {"Login:", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // Preset to true so that a case expecting false proves passwdAnswer clears it.
    bool found = true;
    // Current-password prompts get OLD and new or repeat prompts get NEW. "New password" without a
    // colon, or a prompt followed by more text, counts as not found.
    EXPECT_EQ(sshc::passwdAnswer(c.pending, "OLD", "NEW", &found), c.want) << c.pending;
    EXPECT_EQ(found, c.found) << c.pending;
  }
}

TEST(PasswdDialogue, VerdictAndLastLines) {
  std::string text;
  // 1 means success, 0 means no verdict yet, and -1 means failure.
  EXPECT_EQ(sshc::passwdResult("passwd: password updated successfully", &text), 1);
  EXPECT_EQ(sshc::passwdResult("passwd: пароль успешно обновлен", &text), 1);
  EXPECT_EQ(sshc::passwdResult("New password: ", &text), 0);
  EXPECT_EQ(sshc::passwdResult("a\r\n\r\n  b  \r\nSorry, passwords do not match.\r\n  \r\nretry\r\n", &text), -1);
  // Only the last three lines that are not blank survive, trimmed and joined with " / ". Here "a"
  // is dropped.
  EXPECT_EQ(text, "b / Sorry, passwords do not match. / retry");
  EXPECT_EQ(sshc::passwdResult("BAD PASSWORD: You must choose a longer password", &text), -1);
  EXPECT_EQ(sshc::lastLines("one\ntwo", 5), "one / two");
  // Lines holding only whitespace are dropped, so nothing is left.
  EXPECT_EQ(sshc::lastLines("\r\n \n", 3), "");
}

}  // namespace
