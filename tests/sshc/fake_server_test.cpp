// Protocol faults and corner cases against a scripted in-process server.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/context.hpp"
#include "sshc/client.hpp"
#include "sshc/fake_server.hpp"
#include "sshc/wire.hpp"

namespace {

using namespace std::chrono_literals;
using sshtest::FakeServer;
using sshtest::Peer;

// Dials the fake server on loopback with a five-second time-out, passing both passwords through.
base::Result<std::unique_ptr<sshc::Client>> dialFake(FakeServer& s, const std::string& password = "pw",
                                                     const std::string& newPassword = "") {
  return sshc::Dial(base::Context::Background(),
                    {.Host = "127.0.0.1", .Port = s.Port(), .Password = password, .NewPassword = newPassword, .Timeout = 5s});
}

// Whether the server received a message of that type.
bool saw(const std::vector<uint8_t>& seen, uint8_t type) {
  return std::find(seen.begin(), seen.end(), type) != seen.end();
}

// A payload from raw bytes, message type first.
std::string msg(std::initializer_list<uint8_t> head) { return std::string(head.begin(), head.end()); }

// ---- identification and key exchange --------------------------------------

struct HandshakeCase {
  std::string name;
  // Adjusts the Peer before the handshake runs.
  std::function<void(Peer&)> setup;
  std::string wantError;  // empty: the login succeeds
};

// Each case changes one thing the server offers or does, then the script runs the handshake and,
// when it succeeds, none-auth; errors are compared exactly. The pairs mark the limits: 51 banner
// lines pass and 52 fail, a 1024-byte banner line passes and 1025 fails, and version 1.99 is
// accepted.
TEST(FakeServerHandshake, IdentificationAndNegotiation) {
  // n lines of len 'b' characters each, none of them starting with "SSH-".
  auto lines = [](int n, size_t len) { return std::vector<std::string>(n, std::string(len, 'b')); };
  std::vector<HandshakeCase> cases = {
      {"51 banner lines", [&](Peer& p) { p.banner = lines(51, 20); }, ""},
      {"52 banner lines", [&](Peer& p) { p.banner = lines(52, 20); }, "это не SSH-сервер (нет строки версии)"},
      {"banner line of 1025 bytes", [&](Peer& p) { p.banner = lines(1, 1025); },
       "это не SSH-сервер (нет строки версии)"},
      {"banner line of 1024 bytes", [&](Peer& p) { p.banner = lines(1, 1024); }, ""},
      {"version 1.5", [](Peer& p) { p.version = "SSH-1.5-Old"; }, "неподдерживаемая версия протокола: \"SSH-1.5-Old\""},
      {"version 1.99", [](Peer& p) { p.version = "SSH-1.99-Compat"; }, ""},
      {"only ssh-rsa host keys", [](Peer& p) { p.hostKeyAlgs = {"ssh-rsa"}; },
       "нет общего алгоритма (ключ сервера): сервер предлагает ssh-rsa"},
      {"no common cipher", [](Peer& p) { p.ciphers = {"chacha20-poly1305@openssh.com", "aes128-cbc"}; },
       "нет общего алгоритма (шифр): сервер предлагает chacha20-poly1305@openssh.com,aes128-cbc"},
      {"no common key exchange", [](Peer& p) { p.kex = {"diffie-hellman-group14-sha1"}; },
       "нет общего алгоритма (обмен ключами): сервер предлагает diffie-hellman-group14-sha1"},
      {"CTR cipher without a common MAC", [](Peer& p) {
         // aes128-ctr needs a MAC, and the client offers only hmac-sha2-256.
         p.ciphers = {"aes128-ctr"};
         p.macs = {"hmac-sha1"};
       }, "нет общего алгоритма (MAC): сервер предлагает hmac-sha1"},
      {"zlib only", [](Peer& p) { p.compression = {"zlib@openssh.com", "zlib"}; },
       "сервер требует сжатие, оно не поддерживается"},
      {"zero shared secret", [](Peer& p) { p.forceQS = std::string(32, '\0'); }, "нулевой общий секрет"},
      {"short server key", [](Peer& p) { p.forceQS = "short"; },
       "неверный открытый ключ сервера: длина 5 вместо 32"},
      {"signature over other data", [](Peer& p) { p.badSignature = true; },
       "подпись ключа сервера не прошла проверку"},
      {"disconnect during the exchange",
       [](Peer& p) {
         // Sends DISCONNECT (1) with reason 2, a description and an empty language, before the
         // client's KEXINIT is read.
         p.afterKexinit = [](Peer& q) {
           std::string d = msg({1});
           sshc::appendU32(d, 2);
           sshc::appendString(d, "bye now");
           sshc::appendString(d, "");
           q.send(d);
         };
       },
       "сервер разорвал соединение (2): bye now"},
  };
  // A fresh server per case; it is destroyed at the end of the iteration, which joins its thread.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv([&](Peer& p) {
      c.setup(p);
      if (p.handshake()) p.acceptNoneAuth();
    });
    auto cl = dialFake(srv);
    if (c.wantError.empty()) {
      ASSERT_TRUE(cl) << cl.error().msg;
      (*cl)->Close();
    } else {
      ASSERT_FALSE(cl);
      EXPECT_EQ(cl.error().msg, c.wantError);
    }
  }
}

// The server lists algorithms in roughly the reverse of the client's preference, and the result
// follows the client. A GCM cipher reports an empty MAC.
TEST(FakeServerHandshake, ClientPreferenceDecidesAndGcmHasNoMac) {
  std::string clientKexinit;
  FakeServer srv([&](Peer& p) {
    p.ciphers = {"aes256-ctr", "aes128-ctr", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com"};
    p.kex = {"ecdh-sha2-nistp256", "curve25519-sha256@libssh.org"};
    if (!p.handshake()) return;
    clientKexinit = p.ic;
    // Messages the client passes over while waiting for its reply.
    p.send(msg({2, 0, 0, 0, 1, 'x'}));                          // IGNORE
    // DEBUG with always_display true, message "hi" and an empty language.
    p.send(msg({4, 1, 0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0}));      // DEBUG
    p.send(msg({7, 0, 0, 0, 0}));                                // EXT_INFO
    p.send(msg({3, 0, 0, 0, 9}));                                // UNIMPLEMENTED
    // USERAUTH_BANNER (53) arrives before the authentication reply, and the client must pass over
    // it.
    std::string banner = msg({53});
    sshc::appendString(banner, "Welcome\n");
    sshc::appendString(banner, "");
    p.send(banner);
    p.acceptNoneAuth();
  });
  auto cl = dialFake(srv);
  ASSERT_TRUE(cl) << cl.error().msg;
  auto a = (*cl)->Algorithms();
  EXPECT_EQ(a.Cipher, "aes128-gcm@openssh.com");
  EXPECT_EQ(a.MAC, "");
  EXPECT_EQ(a.Kex, "curve25519-sha256@libssh.org");
  EXPECT_EQ(a.ServerVersion, "SSH-2.0-FakeServer_1.0");
  EXPECT_EQ((*cl)->HostKey().substr(0, 7), "SHA256:");
  // "none" was accepted: no password was ever sent.
  (*cl)->Close();
  auto seen = srv.Seen();
  // Exactly one userauth request (50), the "none" that succeeded.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 50), 1);

  // The client offers exactly its lists, in its order, and no guess.
  sshc::reader r(clientKexinit);
  // The client's KEXINIT is parsed in full: type, 16-byte cookie, ten lists,
  // first_kex_packet_follows and the reserved word, with nothing left over.
  EXPECT_EQ(r.byte(), 20);
  r.skip(16);
  std::vector<std::vector<std::string>> lists(10);
  for (auto& l : lists) l = r.nameList();
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.uint32(), 0u);
  EXPECT_EQ(r.remaining(), 0u);
  ASSERT_FALSE(r.failed());
  const std::vector<std::string> ciphers{"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr",
                                         "aes256-ctr"};
  EXPECT_EQ(lists[0], (std::vector<std::string>{"curve25519-sha256", "curve25519-sha256@libssh.org",
                                                "ecdh-sha2-nistp256"}));
  EXPECT_EQ(lists[1], (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512",
                                                "rsa-sha2-256"}));
  EXPECT_EQ(lists[2], ciphers);
  EXPECT_EQ(lists[3], ciphers);
  EXPECT_EQ(lists[4], std::vector<std::string>{"hmac-sha2-256"});
  EXPECT_EQ(lists[5], std::vector<std::string>{"hmac-sha2-256"});
  EXPECT_EQ(lists[6], std::vector<std::string>{"none"});
  EXPECT_EQ(lists[7], std::vector<std::string>{"none"});
  EXPECT_TRUE(lists[8].empty());
  EXPECT_TRUE(lists[9].empty());
}

// The server announces a guessed packet follows, but its first exchange is not the client's
// choice. The client must drop that packet (30) and answer the GLOBAL_REQUEST (80), which wants a
// reply, with REQUEST_FAILURE (82).
TEST(FakeServerHandshake, WrongGuessIsDiscardedAndGlobalRequestRefused) {
  FakeServer srv([](Peer& p) {
    p.kex = {"ecdh-sha2-nistp256", "curve25519-sha256"};  // first entry is not what the client picks
    p.firstKexFollows = true;
    p.afterKexinit = [](Peer& q) {
      // A message 30 holding a one-byte string, which the client must discard unparsed.
      q.send(msg({30, 0, 0, 0, 1, 9}));  // the wrongly guessed packet
      std::string g = msg({80});
      sshc::appendString(g, "keepalive@example.com");
      sshc::appendBool(g, true);
      q.send(g);
    };
    if (p.handshake()) p.acceptNoneAuth();
  });
  auto cl = dialFake(srv);
  ASSERT_TRUE(cl) << cl.error().msg;
  EXPECT_EQ((*cl)->Algorithms().Kex, "curve25519-sha256");
  (*cl)->Close();
  EXPECT_TRUE(saw(srv.Seen(), 82));  // REQUEST_FAILURE answered the global request
}

TEST(FakeServerHandshake, SilentServerTimeoutAndCancellation) {
  // Reads until the client closes and never sends a version line.
  auto silent = [](Peer& p) {
    char buf[256];
    while (testsupport::Recv(p.fd, buf, sizeof buf) > 0) {
    }
  };
  {
    // No greeting: the deadline of twice the time-out ends the wait.
    FakeServer srv(silent);
    auto start = std::chrono::steady_clock::now();
    auto cl = sshc::Dial(base::Context::Background(), {.Host = "127.0.0.1", .Port = srv.Port(), .Password = "pw", .Timeout = 200ms});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(cl);
    EXPECT_TRUE(cl.error().msg.starts_with("сервер не ответил приветствием SSH: ")) << cl.error().msg;
    EXPECT_TRUE(cl.error().Is(base::kErrTimeout)) << cl.error().msg;
    // With a 200 ms time-out the deadline is 400 ms; the bounds leave room for scheduling.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
  }
  {
    // Cancelling the context during the handshake closes the socket and
    // returns the context's error, long before the time-out.
    FakeServer srv(silent);
    // Another thread cancels after 200 ms. The 20 s time-out means only cancellation can end the
    // dial within the 3 s bound.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([c = cancel] {
      std::this_thread::sleep_for(200ms);
      c();
    });
    auto start = std::chrono::steady_clock::now();
    auto cl = sshc::Dial(ctx, {.Host = "127.0.0.1", .Port = srv.Port(), .Password = "pw", .Timeout = 20s});
    ASSERT_FALSE(cl);
    EXPECT_TRUE(cl.error().Is(base::kErrCanceled)) << cl.error().msg;
    // The error is the context's own, not one from the transport.
    EXPECT_EQ(cl.error().msg, ctx.Err()->msg);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(FakeServerHandshake, NoListenerIsReportedWithTheAddress) {
  uint16_t port;
  {
    FakeServer unused([](Peer&) {});
    port = unused.Port();
    // Connect once so the script ends and the listener closes.
    auto c = sshc::Dial(base::Context::Background(), {.Host = "127.0.0.1", .Port = port, .Password = "pw", .Timeout = 1s});
    // The empty script sends nothing, so this dial fails and the server's scope then closes the
    // listener.
    ASSERT_FALSE(c);
  }
  // The port's listener is gone, so the connection itself fails and the message names the address.
  auto cl = sshc::Dial(base::Context::Background(), {.Host = "127.0.0.1", .Port = port, .Password = "pw", .Timeout = 1s});
  ASSERT_FALSE(cl);
  EXPECT_TRUE(cl.error().msg.starts_with("нет TCP-соединения с 127.0.0.1:" + std::to_string(port) + ": "))
      << cl.error().msg;
}

// ---- user authentication --------------------------------------------------

// Runs the server's side of ssh-userauth with the given handler for requests.
void serveAuth(Peer& p, const std::function<void(Peer&, sshc::reader&, const std::string& method)>& onRequest) {
  // After the handshake it accepts the service request and loops over what the client sends. An
  // INFO_RESPONSE (61) goes to the handler as "info-response" with the reader at the message
  // start. A userauth request (50) goes with the reader past user, service and method. Other types
  // are ignored. The loop ends on a read failure or after the method "stop".
  if (!p.handshake()) return;
  p.expect(5);
  std::string acc = msg({6});
  sshc::appendString(acc, "ssh-userauth");
  p.send(acc);
  for (;;) {
    std::string m = p.read();
    if (m.empty()) return;
    if (static_cast<uint8_t>(m[0]) == 61) {
      sshc::reader r(m);
      onRequest(p, r, "info-response");
      continue;
    }
    if (static_cast<uint8_t>(m[0]) != 50) continue;
    sshc::reader r(m);
    r.byte();
    r.string();
    r.string();
    std::string method = r.string();
    onRequest(p, r, method);
    if (method == "stop") return;
  }
}

// USERAUTH_FAILURE (51): the allowed methods as one comma-separated string, with partial success
// false.
std::string failure(const std::string& methods) {
  std::string f = msg({51});
  sshc::appendString(f, methods);
  sshc::appendBool(f, false);
  return f;
}

// "none" is refused with only "password" allowed. A password without the change flag gets
// PASSWD_CHANGEREQ (60). With a new password the client resends with the flag, old and new
// password, and gets success. Without one, Dial fails with kErrPasswordExpired.
TEST(FakeServerAuth, PasswordChangeRequestedAtLogin) {
  for (bool withNew : {false, true}) {
    SCOPED_TRACE(withNew);
    std::string gotOld, gotNew;
    FakeServer srv([&](Peer& p) {
      serveAuth(p, [&](Peer& q, sshc::reader& r, const std::string& method) {
        if (method == "none") return q.send(failure("password"));
        if (method != "password") return;
        bool change = r.boolean();
        std::string old = r.string();
        if (!change) {
          std::string req = msg({60});
          sshc::appendString(req, "Password expired");
          sshc::appendString(req, "");
          return q.send(req);
        }
        gotOld = old;
        gotNew = r.string();
        q.send(msg({52}));
      });
    });
    auto cl = dialFake(srv, "old-pw", withNew ? "new-pw" : "");
    if (!withNew) {
      ASSERT_FALSE(cl);
      EXPECT_TRUE(cl.error().Is(sshc::kErrPasswordExpired));
      EXPECT_EQ(cl.error().msg, "срок пароля истёк: сервер требует задать новый пароль");
      continue;
    }
    ASSERT_TRUE(cl) << cl.error().msg;
    EXPECT_TRUE((*cl)->PasswordChanged);
    (*cl)->Close();
    // Joined before reading gotOld and gotNew, which the server thread writes.
    srv.Join();
    EXPECT_EQ(gotOld, "old-pw");
    EXPECT_EQ(gotNew, "new-pw");
  }
}

// "none" and "password" get FAILURE with the case's list. keyboard-interactive gets one
// INFO_REQUEST with the given number of prompts, and the INFO_RESPONSE is refused. 16 prompts or
// fewer are answered with the password; 17 are rejected as an invalid request.
TEST(FakeServerAuth, KeyboardInteractiveAndMethodLists) {
  struct Case {
    std::string name, methods;
    int prompts;  // prompts in the one INFO_REQUEST; the server then answers FAILURE
    std::string wantError;
  } cases[] = {
      {"every prompt gets the password, then refusal", "publickey,keyboard-interactive", 3,
       "неверный логин или пароль"},
      {"17 prompts", "keyboard-interactive", 17, "неверный запрос keyboard-interactive"},
      {"publickey only, no key", "publickey", 0, "сервер не принимает вход по паролю (разрешено: publickey)"},
      {"password refused, nothing else", "password", 0, "неверный логин или пароль"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> answers;
    FakeServer srv([&](Peer& p) {
      serveAuth(p, [&](Peer& q, sshc::reader& r, const std::string& method) {
        if (method == "none" || method == "password") return q.send(failure(c.methods));
        if (method == "keyboard-interactive") {
          // INFO_REQUEST: empty name, instruction and language, then the count and each prompt
          // with echo off.
          std::string req = msg({60});
          sshc::appendString(req, "");
          sshc::appendString(req, "");
          sshc::appendString(req, "");
          sshc::appendU32(req, static_cast<uint32_t>(c.prompts));
          for (int i = 0; i < c.prompts; ++i) {
            sshc::appendString(req, "Prompt: ");
            sshc::appendBool(req, false);
          }
          return q.send(req);
        }
        if (method == "info-response") {
          r.byte();
          uint32_t n = r.uint32();
          for (uint32_t i = 0; i < n; ++i) answers.push_back(r.string());
          q.send(failure(c.methods));
        }
      });
    });
    auto cl = dialFake(srv, "secret");
    ASSERT_FALSE(cl);
    EXPECT_EQ(cl.error().msg, c.wantError);
    srv.Join();
    // Answers exist only where the client replies: one to sixteen prompts.
    if (c.prompts > 0 && c.prompts <= 16) {
      EXPECT_EQ(answers, std::vector<std::string>(c.prompts, "secret"));
      EXPECT_TRUE(cl.error().Is(sshc::kErrAuth));
    }
  }
}

// ---- packets after the keys are in place ---------------------------------

TEST(FakeServerPackets, DamagedPacketsEndTheConnection) {
  // After login the server waits for the channel open and then sends a damaged packet. Run must
  // fail with the case's error, and any later Run must report the connection closed.
  struct Case {
    std::string name;
    std::vector<std::string> ciphers;
    std::function<void(Peer&)> fault;
    std::string wantError;
  } cases[] = {
      {"GCM length not a multiple of 16", {"aes128-gcm@openssh.com"},
       [](Peer& p) { p.sendRaw(std::string("\x00\x00\x00\x14", 4) + std::string(36, 'x')); },
       "sshc: неверная длина пакета 20"},
      {"GCM length above the cap", {"aes128-gcm@openssh.com"},
       [](Peer& p) { p.sendRaw(std::string("\x00\x04\x00\x10", 4)); }, "sshc: неверная длина пакета 262160"},
      {"GCM tag damaged", {"aes128-gcm@openssh.com"},
       [](Peer& p) {
         // Length 16 followed by 16 bytes of body and 16 of tag, all 'x', so the tag check fails.
         p.sendRaw(std::string("\x00\x00\x00\x10", 4) + std::string(32, 'x'));
       },
       "sshc: ошибка проверки целостности пакета"},
      {"padding below 4", {"aes128-gcm@openssh.com"},
       [](Peer& p) {
         // Padding length 3 is below the minimum of 4; the remaining 12 bytes would be a payload
         // starting with type 2.
         std::string pt(16, '\0');
         pt[0] = 3;
         pt[1] = 2;
         p.sendSealed(pt);
       },
       "sshc: неверное выравнивание пакета"},
      {"padding longer than the packet", {"aes256-gcm@openssh.com"},
       [](Peer& p) {
         std::string pt(16, '\0');
         // 16 bytes of padding cannot fit in the 15 bytes after the padding-length byte.
         pt[0] = 16;
         p.sendSealed(pt);
       },
       "sshc: неверное выравнивание пакета"},
      {"packet without payload", {"aes128-gcm@openssh.com"},
       [](Peer& p) {
         std::string pt(16, '\0');
         // Padding of 15 uses every byte after the padding-length byte and leaves no payload.
         pt[0] = 15;
         p.sendSealed(pt);
       },
       "sshc: пустой пакет"},
      {"CTR packet with a damaged MAC", {"aes128-ctr"},
       [](Peer& p) {
         // Encrypt a proper packet, then flip a bit of its MAC on the way out.
         std::string payload = msg({2, 0, 0, 0, 0});
         // The clear packet is the length field, the padding-length byte, payload and padding. It
         // is padded to a multiple of 16 with at least 4 padding bytes: here n = 10, pad = 6, the
         // length field holds 12 and the packet is 16 bytes.
         size_t n = 4 + 1 + payload.size();
         size_t pad = 16 - n % 16;
         if (pad < 4) pad += 16;
         std::string pkt;
         sshc::appendU32(pkt, static_cast<uint32_t>(1 + payload.size() + pad));
         pkt.push_back(static_cast<char>(pad));
         pkt += payload + std::string(pad, '\0');
         uint8_t mac[32];
         std::string seq;
         sshc::appendU32(seq, p.t.out.seq);
         // The MAC covers the sequence number and the clear packet; one bit is flipped before the
         // packet is encrypted in place and the MAC is appended in clear.
         p.t.out.mac->tag2(seq, pkt, mac);
         mac[5] ^= 1;
         auto* d = reinterpret_cast<uint8_t*>(pkt.data());
         p.t.out.stream->apply(d, pkt.size(), d);
         // The sequence number advances as the transport's own write would.
         ++p.t.out.seq;
         p.sendRaw(pkt + std::string(reinterpret_cast<char*>(mac), 32));
       },
       "sshc: неверный MAC пакета"},
      {"re-key request", {"aes128-gcm@openssh.com"},
       [](Peer& p) {
         // A server KEXINIT after the keys are in place: a 16-byte cookie and ten lists of "none".
         std::string k = msg({20});
         k += std::string(16, 'c');
         for (int i = 0; i < 10; ++i) sshc::appendString(k, "none");
         sshc::appendBool(k, false);
         sshc::appendU32(k, 0);
         p.send(k);
       },
       "сервер запросил повторный обмен ключами (не поддерживается)"},
      {"truncated channel message", {"aes128-gcm@openssh.com"},
       [](Peer& p) { p.send(msg({93, 0, 0})); }, "sshc: обрезанное сообщение"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv([&](Peer& p) {
      p.ciphers = c.ciphers;
      if (!p.handshake() || !p.acceptNoneAuth()) return;
      // The fault is sent after the client opens its channel, so it arrives while Run is waiting.
      p.expect(90);
      c.fault(p);
    });
    auto cl = dialFake(srv);
    ASSERT_TRUE(cl) << cl.error().msg;
    auto r = (*cl)->Run(base::Context::Background(), "true", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.wantError);
    // A failed packet leaves the connection closed for every later call.
    auto again = (*cl)->Run(base::Context::Background(), "true", "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().msg, "соединение закрыто");
  }
}

// ---- channels ---------------------------------------------------------------

std::string channelMsg(uint8_t type, uint32_t to) {
  // Message type followed by the recipient channel.
  std::string m = msg({type});
  sshc::appendU32(m, to);
  return m;
}

// ext below zero sends CHANNEL_DATA (94); otherwise it sends EXTENDED_DATA (95) with ext as the
// data type, where 1 is stderr.
void sendData(Peer& p, uint32_t to, const std::string& data, int ext = -1) {
  std::string m = channelMsg(ext < 0 ? 94 : 95, to);
  if (ext >= 0) sshc::appendU32(m, static_cast<uint32_t>(ext));
  sshc::appendString(m, data);
  p.send(m);
}

// An exit-status channel request with want-reply false.
void sendExit(Peer& p, uint32_t to, uint32_t code) {
  std::string m = channelMsg(98, to);
  sshc::appendString(m, "exit-status");
  sshc::appendBool(m, false);
  sshc::appendU32(m, code);
  p.send(m);
}

// The server grants a window of 10000 bytes with packets of at most 4000, and tops up by 10000
// each time the received total reaches a multiple of 10000. The client may not pass the window, so
// the total lands on each multiple before it stalls, e.g. 4000, 4000, 2000. EOF (96) must follow
// the last input byte.
TEST(FakeServerChannel, InputFollowsTheServerWindow) {
  const std::string input(25000, 'i');
  std::vector<size_t> chunks;
  bool eofAfterAll = false;
  FakeServer srv([&](Peer& p) {
    if (!p.handshake() || !p.acceptNoneAuth()) return;
    uint32_t to = p.acceptExec(10000, 4000);
    size_t got = 0;
    while (got < input.size()) {
      std::string m = p.read();
      if (m.empty()) return;
      if (static_cast<uint8_t>(m[0]) != 94) continue;
      sshc::reader r(m);
      r.byte();
      r.uint32();
      size_t n = r.string().size();
      chunks.push_back(n);
      got += n;
      if (got % 10000 == 0) {  // window used up: grant another 10000 bytes
        std::string adj = channelMsg(93, to);
        sshc::appendU32(adj, 10000);
        p.send(adj);
      }
    }
    // expect skips any other types; an empty result means no EOF arrived before the connection
    // ended.
    eofAfterAll = !p.expect(96).empty();
    sendData(p, to, "fine");
    sendExit(p, to, 0);
    p.send(channelMsg(97, to));
    // Waits for the client's CLOSE (97) before the script ends.
    p.expect(97);
  });
  auto cl = dialFake(srv);
  ASSERT_TRUE(cl) << cl.error().msg;
  auto r = (*cl)->Run(base::Context::Background(), "cat", input);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Stdout, "fine");
  EXPECT_EQ(r->Code, 0);
  (*cl)->Close();
  srv.Join();
  EXPECT_TRUE(eofAfterAll);
  size_t total = 0;
  for (size_t n : chunks) {
    EXPECT_LE(n, 4000u);
    total += n;
  }
  EXPECT_EQ(total, input.size());
}

// Cases: stderr (type 1) is kept apart while other extended types go to stdout, and data for
// another channel is ignored. An exit signal gives Signal with code -1. A close without exit
// status fails but still fills partial. CHANNEL_FAILURE (100) for exec is a refusal.
TEST(FakeServerChannel, OutputStreamsWindowRefillAndEndings) {
  struct Case {
    std::string name;
    std::function<void(Peer&, uint32_t)> serve;
    std::string wantError, wantOut, wantErr, wantSignal;
    int wantCode;
  } cases[] = {
      {"stderr apart, other extended data to stdout",
       [](Peer& p, uint32_t to) {
         sendData(p, to, "a");
         sendData(p, to, "E", 1);
         sendData(p, to, "b", 2);
         // Addressed to channel 99, which is not the client's, so it must not appear in the
         // output.
         sendData(p, 99, "not ours");
         sendExit(p, to, 4);
         p.send(channelMsg(97, to));
       },
       "", "ab", "E", "", 4},
      {"exit by signal",
       [](Peer& p, uint32_t to) {
         // exit-signal: signal name, core dumped true, an error message and an empty language.
         std::string m = channelMsg(98, to);
         sshc::appendString(m, "exit-signal");
         sshc::appendBool(m, false);
         sshc::appendString(m, "SEGV");
         sshc::appendBool(m, true);
         sshc::appendString(m, "core");
         sshc::appendString(m, "");
         p.send(m);
         p.send(channelMsg(97, to));
       },
       "", "", "", "SEGV", -1},
      {"close without exit status",
       [](Peer& p, uint32_t to) {
         sendData(p, to, "partial");
         p.send(channelMsg(97, to));
       },
       "команда завершилась без кода возврата", "partial", "", "", -1},
      {"exec refused", nullptr, "сервер отказался выполнить команду", "", "", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv([&](Peer& p) {
      if (!p.handshake() || !p.acceptNoneAuth()) return;
      // With no serve function the server confirms with a window of 1000 and packet size 0, then
      // answers the request with CHANNEL_FAILURE (100).
      if (!c.serve) {
        std::string open = p.expect(90);
        sshc::reader r(open);
        r.byte();
        r.string();
        uint32_t id = r.uint32();
        std::string conf = channelMsg(91, id);
        sshc::appendU32(conf, Peer::kServerChannel);
        sshc::appendU32(conf, 1000);
        sshc::appendU32(conf, 0);
        p.send(conf);
        p.expect(98);
        p.send(channelMsg(100, id));
        return;
      }
      uint32_t to = p.acceptExec();
      c.serve(p, to);
      p.expect(97);
    });
    auto cl = dialFake(srv);
    ASSERT_TRUE(cl) << cl.error().msg;
    sshc::Result partial;
    // partial receives what arrived even when Run fails.
    auto r = (*cl)->Run(base::Context::Background(), "cmd", "", &partial);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.wantError);
      EXPECT_EQ(partial.Stdout, c.wantOut);
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->Stdout, c.wantOut);
    EXPECT_EQ(r->Stderr, c.wantErr);
    EXPECT_EQ(r->Signal, c.wantSignal);
    EXPECT_EQ(r->Code, c.wantCode);
    (*cl)->Close();
  }
}

// Each round sends three 32768-byte blocks and one byte, so 98305 bytes; stdout totals 7 blocks
// plus round 0's byte, and stderr gets round 1's byte.
TEST(FakeServerChannel, WindowIsToppedUpOnceThreePacketsAreUsed) {
  // Three full packets' worth (98304 bytes) of the window used: no top-up yet;
  // one byte more returns all of it, and the count starts again from there.
  std::vector<uint32_t> adjustments;
  FakeServer srv([&](Peer& p) {
    if (!p.handshake() || !p.acceptNoneAuth()) return;
    uint32_t to = p.acceptExec();
    std::string block(32768, 'x');
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 3; ++i) sendData(p, to, block);
      sendData(p, to, "y", round == 0 ? -1 : 1);  // stderr uses the same window
    }
    sendData(p, to, block);
    sendExit(p, to, 0);
    p.send(channelMsg(97, to));
    // Collects the amounts of each WINDOW_ADJUST (93) until the client's CLOSE.
    for (;;) {
      std::string m = p.read();
      if (m.empty() || static_cast<uint8_t>(m[0]) == 97) break;
      if (static_cast<uint8_t>(m[0]) == 93) {
        sshc::reader r(m);
        r.byte();
        r.uint32();
        adjustments.push_back(r.uint32());
      }
    }
  });
  auto cl = dialFake(srv);
  ASSERT_TRUE(cl) << cl.error().msg;
  auto r = (*cl)->Run(base::Context::Background(), "cmd", "");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Stdout.size(), 7u * 32768 + 1);
  EXPECT_EQ(r->Stderr, "y");
  (*cl)->Close();
  srv.Join();
  EXPECT_EQ(adjustments, (std::vector<uint32_t>{98305, 98305}));
}

// The channel open is refused with OPEN_FAILURE (92), reason 1 and a description.
TEST(FakeServerChannel, OpenFailureAndCloseTwice) {
  FakeServer srv([&](Peer& p) {
    if (!p.handshake() || !p.acceptNoneAuth()) return;
    std::string open = p.expect(90);
    sshc::reader r(open);
    r.byte();
    r.string();
    std::string f = channelMsg(92, r.uint32());
    sshc::appendU32(f, 1);
    sshc::appendString(f, "administratively prohibited");
    sshc::appendString(f, "");
    p.send(f);
    // Waits for a DISCONNECT (1). The read ends when the client closes, and the check below
    // requires that none arrived.
    p.expect(1);
  });
  auto cl = dialFake(srv);
  ASSERT_TRUE(cl) << cl.error().msg;
  auto r = (*cl)->Run(base::Context::Background(), "true", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "сервер не открыл сессию (1): administratively prohibited");
  EXPECT_TRUE((*cl)->Close());
  EXPECT_TRUE((*cl)->Close());
  // The failed command closed the connection, so Close sends no DISCONNECT.
  EXPECT_FALSE(saw(srv.Seen(), 1));
}

// Two Close calls must send exactly one DISCONNECT, with reason 11 and description "bye".
TEST(FakeServerChannel, CloseSaysGoodbyeOnce) {
  FakeServer srv([&](Peer& p) {
    if (!p.handshake() || !p.acceptNoneAuth()) return;
    std::string d = p.expect(1);
    if (d.empty()) return;
    sshc::reader r(d);
    r.byte();
    EXPECT_EQ(r.uint32(), 11u);
    EXPECT_EQ(r.string(), "bye");
    p.read();  // nothing more: end of stream
  });
  auto cl = dialFake(srv);
  ASSERT_TRUE(cl) << cl.error().msg;
  EXPECT_TRUE((*cl)->Close());
  EXPECT_TRUE((*cl)->Close());
  auto seen = srv.Seen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1);
}

// ---- terminal password dialogue -------------------------------------------

// Confirms the client's session channel with the window given, then grants
// the terminal and the shell. Returns the client's channel number.
uint32_t acceptTerminal(Peer& p, uint32_t window) {
  std::string open = p.expect(90);
  sshc::reader r(open);
  r.byte();
  r.string();
  uint32_t to = r.uint32();
  std::string conf = channelMsg(91, to);
  sshc::appendU32(conf, Peer::kServerChannel);
  sshc::appendU32(conf, window);
  sshc::appendU32(conf, 32768);
  p.send(conf);
  p.expect(98);  // pty-req
  p.send(channelMsg(99, to));
  p.expect(98);  // shell
  p.send(channelMsg(99, to));
  return to;
}

// Each output is sent as channel data, and after it the server reads one client answer unless the
// matching wanted answer is empty. The "repeated" case has seven prompts and six answers. After
// the seventh prompt the server keeps waiting, and that wait ends only when the client gives up.
TEST(FakeServerPasswd, DialogueAnswersPromptsAndReadsTheVerdict) {
  struct Case {
    std::string name;
    std::vector<std::string> outputs;  // one server output per client answer
    std::vector<std::string> wantAnswers;
    std::string wantError;
    std::string wantInTranscript = "updated successfully";
  } cases[] = {
      {"success",
       {"Changing password.\r\nCurrent password: ", "\r\nNew password: ", "\r\nRetype new password: ",
        "\r\npasswd: password updated successfully\r\n"},
       {"old\n", "new\n", "new\n"},
       ""},
      // OpenSSH changes root's expired password through PAM itself, says
      // nothing on success and starts the shell: one command confirms it.
      {"changed silently, then the shell",
       {"Changing password for root.\r\nCurrent password: ", "\r\n", "New password: ", "\r\nRetype new password: ",
        "\r\n\x1b[?2004hroot@vps:~# ", "echo quarn-password-set-$((6*7))\r\n\x1b[?2004l\rquarn-password-set-42\r\n"},
       {"old\n", "", "new\n", "new\n", "echo quarn-password-set-$((6*7))\n"},
       "",
       "quarn-password-set-42"},
      {"mismatch",
       {"Current password: ", "\r\nNew password: ", "\r\nRetype new password: ",
        "\r\nSorry, passwords do not match.\r\npasswd: Authentication token manipulation error\r\npasswd: password "
        "unchanged\r\n"},
       {"old\n", "new\n", "new\n"},
       "сервер не принял новый пароль: Sorry, passwords do not match. / passwd: Authentication token manipulation "
       "error / passwd: password unchanged"},
      {"prompt repeated forever",
       {"New password: ", "New password: ", "New password: ", "New password: ", "New password: ",
        "New password: ", "New password: "},
       {"new\n", "new\n", "new\n", "new\n", "new\n", "new\n"},
       "сервер повторяет запрос пароля — смена не удалась"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> answers;
    FakeServer srv([&](Peer& p) {
      if (!p.handshake() || !p.acceptNoneAuth()) return;
      uint32_t to = acceptTerminal(p, 1 << 20);
      for (size_t i = 0; i < c.outputs.size(); ++i) {
        sendData(p, to, c.outputs[i]);
        // Other cases end after their last output without reading an answer.
        if (i + 1 == c.outputs.size() && c.wantError.find("повторяет") == std::string::npos) break;
        if (i < c.wantAnswers.size() && c.wantAnswers[i].empty()) continue;  // output the client must not answer
        std::string m = p.expect(94);
        if (m.empty()) return;
        sshc::reader d(m);
        d.byte();
        d.uint32();
        answers.push_back(d.string());
      }
      p.read();
    });
    auto cl = dialFake(srv);
    ASSERT_TRUE(cl) << cl.error().msg;
    std::string transcript;
    auto tr = (*cl)->ChangeExpiredPassword(base::Context::Background(), "old", "new", &transcript);
    if (c.wantError.empty()) {
      ASSERT_TRUE(tr) << tr.error().msg;
      EXPECT_NE(tr->find(c.wantInTranscript), std::string::npos) << *tr;
    } else {
      ASSERT_FALSE(tr);
      EXPECT_EQ(tr.error().msg, c.wantError);
      EXPECT_FALSE(transcript.empty());
    }
    (*cl)->Close();
    srv.Join();
    // Only the non-empty wanted answers are compared.
    std::vector<std::string> sent;
    for (const auto& a : c.wantAnswers)
      if (!a.empty()) sent.push_back(a);
    EXPECT_EQ(answers, sent);
  }
}

TEST(FakeServerPasswd, DialogueKeepsToTheWindowAndCapsTheText) {
  {
    // A window of 2 bytes: the answer "old\n" goes out in two parts, the
    // second only after the server has granted more.
    std::vector<std::string> parts;
    FakeServer srv([&](Peer& p) {
      if (!p.handshake() || !p.acceptNoneAuth()) return;
      uint32_t to = acceptTerminal(p, 2);
      sendData(p, to, "Current password: ");
      // Each part is answered with a grant of two more bytes; a part that takes the total past the
      // granted window stops the loop.
      for (size_t got = 0, granted = 2; got < 4;) {
        std::string m = p.expect(94);
        if (m.empty()) return;
        sshc::reader d(m);
        d.byte();
        d.uint32();
        parts.push_back(d.string());
        got += parts.back().size();
        if (got > granted) break;  // past the window: the check below fails
        std::string adj = channelMsg(93, to);
        sshc::appendU32(adj, 2);
        p.send(adj);
        granted += 2;
      }
      // After the whole "old\n" the server reports success at once, so no new password is
      // requested.
      sendData(p, to, "\r\npasswd: password updated successfully\r\n");
      p.read();
    });
    auto cl = dialFake(srv);
    ASSERT_TRUE(cl) << cl.error().msg;
    auto tr = (*cl)->ChangeExpiredPassword(base::Context::Background(), "old", "new");
    ASSERT_TRUE(tr) << tr.error().msg;
    (*cl)->Close();
    srv.Join();
    EXPECT_EQ(parts, (std::vector<std::string>{"ol", "d\n"}));
  }
  {
    // More than 1 MiB of text (output and error together) ends the dialogue.
    FakeServer srv([&](Peer& p) {
      if (!p.handshake() || !p.acceptNoneAuth()) return;
      uint32_t to = acceptTerminal(p, 1 << 20);
      std::string block(32768, 'x');
      // 16 blocks to stdout and 16 to stderr make exactly 1 MiB; the single byte that follows puts
      // the text one byte over the cap.
      for (int i = 0; i < 16; ++i) sendData(p, to, block);
      for (int i = 0; i < 16; ++i) sendData(p, to, block, 1);
      sendData(p, to, "x", 1);
      p.read();
    });
    auto cl = dialFake(srv);
    ASSERT_TRUE(cl) << cl.error().msg;
    std::string transcript;
    auto tr = (*cl)->ChangeExpiredPassword(base::Context::Background(), "old", "new", &transcript);
    ASSERT_FALSE(tr);
    EXPECT_EQ(tr.error().msg, "сервер прислал в диалоге смены пароля больше 1024 КиБ текста");
    EXPECT_EQ(transcript.size(), sshc::kMaxTranscript);
    (*cl)->Close();
    srv.Join();
  }
}

}  // namespace
