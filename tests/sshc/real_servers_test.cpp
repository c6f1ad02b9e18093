// The client against real servers: OpenSSH's sshd and dropbear on loopback,
// in a sandbox with accounts of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/rand.hpp"
#include "sshc/client.hpp"
#include "sshc/crypto.hpp"
#include "sshc/servers.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using sshtest::Sandbox;
using sshtest::Server;

// Password of the suite-wide user created in SetUpTestSuite; most tests log in with it.
constexpr const char* kPassword = "Gx7#pLq2-vTz9w";

// Fixture whose static state is built once per suite: one sandbox user with this password and an
// authorized ed25519 key. Each test starts its own servers through sshd() and connects with
// dial().
class RealServers : public ::testing::Test {
 protected:
  // When no sandbox can be had, only the reason is stored; SetUp then skips every test with it, so
  // no test touches sb_ while it is null.
  static void SetUpTestSuite() {
    std::string why;
    sb_ = Sandbox::Get(&why);
    if (!sb_) {
      skip_ = why;
      return;
    }
    user_ = sb_->NewUserName("qpw");
    auto u = sb_->AddUser(user_, kPassword);
    ASSERT_TRUE(u) << u.error().msg;
    // The client key lives under the sandbox root, so it is deleted along with the sandbox.
    auto k = sshtest::MakeClientKey(sb_->Root(), "client_key");
    ASSERT_TRUE(k) << k.error().msg;
    key_ = *k;
    auto a = sb_->AuthorizeKey(user_, key_.publicLine);
    ASSERT_TRUE(a) << a.error().msg;
  }
  void SetUp() override {
    if (!sb_) GTEST_SKIP() << skip_;
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. On failure it returns nullptr, which callers catch with ASSERT_TRUE(srv).
  static std::unique_ptr<Server> sshd(const std::string& keyType, const std::vector<std::string>& cfg = {}) {
    auto s = Server::Sshd(*sb_, keyType, cfg);
    EXPECT_TRUE(s) << s.error().msg;
    return s ? std::move(*s) : nullptr;
  }
  // Always dials loopback with a 10 s timeout. The defaulted arguments let a test leave out the
  // pinned host key, the client key or the replacement password.
  static base::Result<std::unique_ptr<sshc::Client>> dial(uint16_t port, const std::string& user,
                                                          const std::string& password, const std::string& known = "",
                                                          const std::string& key = "",
                                                          const std::string& newPassword = "") {
    return sshc::Dial(base::Context::Background(), {.Host = "127.0.0.1",
                                                     .Port = port,
                                                     .User = user,
                                                     .Password = password,
                                                     .NewPassword = newPassword,
                                                     .KnownHostKey = known,
                                                     .Timeout = 10s,
                                                     .Key = key});
  }

  // Borrowed pointer to the singleton that Sandbox::Get owns; the fixture never deletes it.
  static inline Sandbox* sb_ = nullptr;
  static inline std::string skip_;
  static inline std::string user_;
  static inline sshtest::ClientKey key_;
};

// The last case reuses the same RSA key but restricts sshd to rsa-sha2-256, so the negotiated
// host-key algorithm changes from rsa-sha2-512 while the fingerprint stays the same.
TEST_F(RealServers, EachHostKeyTypeIsVerifiedAndFingerprinted) {
  struct Case {
    std::string keyType;
    std::vector<std::string> cfg;
    std::string alg;
  } cases[] = {
      {"ed25519", {}, "ssh-ed25519"},
      {"ecdsa", {}, "ecdsa-sha2-nistp256"},
      {"rsa", {}, "rsa-sha2-512"},
      {"rsa", {"HostKeyAlgorithms rsa-sha2-256"}, "rsa-sha2-256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    auto srv = sshd(c.keyType, c.cfg);
    ASSERT_TRUE(srv);
    // The server's own fingerprint is passed as the pinned key, so this connect succeeds only if
    // the client's verification accepts a matching key.
    auto cl = dial(srv->Port(), user_, kPassword, srv->Fingerprint());
    ASSERT_TRUE(cl) << cl.error().msg;
    EXPECT_EQ((*cl)->Algorithms().HostKey, c.alg);
    EXPECT_EQ((*cl)->HostKey(), srv->Fingerprint());
    EXPECT_TRUE((*cl)->Algorithms().ServerVersion.starts_with("SSH-2.0-OpenSSH"));
    auto r = (*cl)->Run(base::Context::Background(), "echo hi", "");
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->Stdout, "hi\n");
    EXPECT_TRUE((*cl)->Close());
  }
}

// The server list adds RequiredRSASize 1024 for this key type, so sshd loads and offers the
// 1024-bit key; the refusal checked below has to come from the client.
TEST_F(RealServers, ShortRsaHostKeyIsRefused) {
  auto srv = sshd("rsa1024");
  ASSERT_TRUE(srv);
  auto cl = dial(srv->Port(), user_, kPassword);
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().msg, "RSA-ключ сервера слишком короткий (1024 бит)");
}

// In the GCM rows the expected MAC is empty because AES-GCM authenticates the data itself; the CTR
// rows must negotiate hmac-sha2-256.
TEST_F(RealServers, EachCipherAndKeyExchangeCarriesDataBothWays) {
  struct Case {
    std::string cipher, kex, mac;
  } cases[] = {
      {"aes128-gcm@openssh.com", "curve25519-sha256", ""},
      {"aes256-gcm@openssh.com", "curve25519-sha256@libssh.org", ""},
      {"aes128-ctr", "ecdh-sha2-nistp256", "hmac-sha2-256"},
      {"aes256-ctr", "curve25519-sha256", "hmac-sha2-256"},
  };
  // One random buffer reused for every case and every run; cat must echo it back byte for byte.
  std::string input = base::RandBytes(300000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    auto srv = sshd("ed25519", {"Ciphers " + c.cipher, "KexAlgorithms " + c.kex});
    ASSERT_TRUE(srv);
    auto cl = dial(srv->Port(), user_, kPassword);
    ASSERT_TRUE(cl) << cl.error().msg;
    auto algos = (*cl)->Algorithms();
    EXPECT_EQ(algos.Cipher, c.cipher);
    EXPECT_EQ(algos.Kex, c.kex);
    EXPECT_EQ(algos.MAC, c.mac);
    // Several commands on one connection, each on its own channel.
    for (int i = 0; i < 3; ++i) {
      auto r = (*cl)->Run(base::Context::Background(), "cat", input);
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->Code, 0);
      // EXPECT_TRUE on == is used so a mismatch does not make gtest print 300000 bytes of binary
      // data.
      EXPECT_TRUE(r->Stdout == input);
    }
    EXPECT_TRUE((*cl)->Close());
    // A second Close must also report success. After that, Run has to fail with the
    // closed-connection message instead of using the dead session.
    EXPECT_TRUE((*cl)->Close());
    auto after = (*cl)->Run(base::Context::Background(), "true", "");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().msg, "соединение закрыто");
  }
}

TEST_F(RealServers, LoginMethods) {
  auto pwOnly = sshd("ed25519", {"KbdInteractiveAuthentication no", "PubkeyAuthentication no"});
  auto kbdOnly = sshd("ed25519", {"PasswordAuthentication no", "PubkeyAuthentication no"});
  auto all = sshd("ed25519");
  ASSERT_TRUE(pwOnly && kbdOnly && all);
  // A freshly generated key that is never authorized, so the server refuses it.
  auto otherKey = sshtest::MakeClientKey(sb_->Root(), "unknown_key");
  ASSERT_TRUE(otherKey);

  struct Case {
    std::string name;
    uint16_t port;
    std::string password, key;
    bool ok, keyAuth;
    std::string errKind;
  } cases[] = {
      {"password", pwOnly->Port(), kPassword, "", true, false, ""},
      {"keyboard-interactive", kbdOnly->Port(), kPassword, "", true, false, ""},
      {"public key", all->Port(), "", key_.privateKey, true, true, ""},
      {"unknown key falls back to password", all->Port(), kPassword, otherKey->privateKey, true, false, ""},
      {"wrong password", pwOnly->Port(), "wrong-Password1", "", false, false, sshc::kErrAuth},
      {"wrong keyboard-interactive answer", kbdOnly->Port(), "wrong-Password1", "", false, false, sshc::kErrAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = dial(c.port, user_, c.password, "", c.key);
    // Prints the dial error only when the call failed, so mismatches are easy to diagnose.
    ASSERT_EQ(cl.has_value(), c.ok) << (cl ? "" : cl.error().msg);
    if (!c.ok) {
      EXPECT_TRUE(cl.error().Is(c.errKind)) << cl.error().msg;
      continue;
    }
    // KeyAuth shows which method got in. In the fallback row it must be false, proving the
    // password succeeded after the unknown key was refused.
    EXPECT_EQ((*cl)->KeyAuth, c.keyAuth);
    auto r = (*cl)->Run(base::Context::Background(), "id -un", "");
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->Stdout, user_ + "\n");
  }

  // Only the unauthorized key is offered, with no password to fall back on, so the login must end
  // with the key-refused message.
  auto refused = dial(all->Port(), user_, "", "", otherKey->privateKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "сервер не принял SSH-ключ");
}

TEST_F(RealServers, ChangedHostKeyIsReported) {
  auto srv = sshd("ed25519");
  ASSERT_TRUE(srv);
  std::string fp = srv->Fingerprint();
  std::string other = fp;
  // Same text in other letter case: still a different fingerprint.
  for (auto& ch : other) ch = static_cast<char>(std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch));
  other.replace(0, 7, "SHA256:");
  // Guards the case where the hash text has no letters: the flip would then leave it unchanged and
  // the test would prove nothing.
  ASSERT_NE(other, fp);
  auto cl = dial(srv->Port(), user_, kPassword, other);
  ASSERT_FALSE(cl);
  ASSERT_TRUE(cl.error().Is(sshc::kHostKeyError)) << cl.error().msg;
  // The typed error detail carries both sides: Want is the pinned fingerprint and Got is the one
  // the server presented.
  auto* d = cl.error().Detail<sshc::HostKeyError>(sshc::kHostKeyError);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Want, other);
  EXPECT_EQ(d->Got, fp);
  EXPECT_EQ(cl.error().msg, "ключ сервера изменился: ожидался " + other + ", получен " + fp);
}

// Sends 5 MiB on stdin while 20 MiB comes back on stdout. The stdin digest goes to stderr; cut
// keeps the 64 hex digits and drops sha256sum's "  -" suffix.
TEST_F(RealServers, BulkStdinAndStdout) {
  auto srv = sshd("ed25519");
  ASSERT_TRUE(srv);
  auto cl = dial(srv->Port(), user_, kPassword);
  ASSERT_TRUE(cl) << cl.error().msg;
  std::string input = base::RandBytes(5 << 20);
  auto r = (*cl)->Run(base::Context::Background(),
                      "sha256sum | cut -c1-64 >&2; yes 0123456789abcdef | head -c 20971520", input);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Code, 0);
  EXPECT_EQ(r->Stderr, base::HexEncode(sshc::sha256(input)) + "\n");
  ASSERT_EQ(r->Stdout.size(), 20971520u);
  std::string line = "0123456789abcdef\n";
  bool pattern = true;
  // Compares the output in 17-byte steps against the line. 20971520 = 17 × 1233618 + 14, so the
  // final slot at offset 20971506 checks only 14 bytes against the line's first 14. The loop stops
  // at the first mismatch.
  for (size_t i = 0; i < r->Stdout.size() && pattern; i += line.size())
    pattern = r->Stdout.compare(i, std::min(line.size(), r->Stdout.size() - i), line, 0,
                                std::min(line.size(), r->Stdout.size() - i)) == 0;
  EXPECT_TRUE(pattern);
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 where there is none.
size_t procStatus(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return size_t(std::stoull(line.substr(key.size() + 1))) << 10;
  return 0;
}

TEST_F(RealServers, OutputBeyondTheCapEndsTheCommandWithBoundedMemory) {
  auto srv = sshd("ed25519");
  ASSERT_TRUE(srv);
  auto cl = dial(srv->Port(), user_, kPassword);
  ASSERT_TRUE(cl) << cl.error().msg;
  auto ctx = base::Context::Background();
  // Exactly the cap is taken whole.
  auto full = (*cl)->Run(ctx, "head -c 67108864 /dev/zero", "");
  ASSERT_TRUE(full) << full.error().msg;
  EXPECT_EQ(full->Stdout.size(), sshc::kMaxOutput);
  // Frees the 64 MiB result before the baseline RSS is read, so it is not counted in the
  // measurement.
  full = sshc::Result{};

  // 2 GB of output: the command ends at the cap, and the process never holds
  // much more than the cap (the peak is measured from here on).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  size_t before = procStatus("VmRSS");
  sshc::Result part;
  // part receives whatever output arrived before the command was cut off.
  auto big = (*cl)->Run(ctx, "head -c 2147483648 /dev/zero; echo done >&2", "", &part);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().msg, "команда вывела больше 64 МиБ — вывод не принят, соединение закрыто");
  EXPECT_LE(part.Stdout.size(), sshc::kMaxOutput);
  size_t peak = procStatus("VmHWM");
  ASSERT_GT(peak, 0u);
  // min() keeps the unsigned subtraction from wrapping if the peak is below the baseline. The 192
  // MiB limit is three times the 64 MiB cap.
  EXPECT_LT(peak - std::min(peak, before), size_t(192) << 20) << "peak " << (peak >> 20) << " MiB, before "
                                                              << (before >> 20) << " MiB";
  // The connection is gone with the command.
  auto next = (*cl)->Run(ctx, "true", "");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().msg, "соединение закрыто");
}

TEST_F(RealServers, HostKeyProbeGivesTheFingerprint) {
  auto srv = sshd("ecdsa");
  ASSERT_TRUE(srv);
  // Probing needs only host, port and timeout; no user or credentials are given.
  auto fp = sshc::ProbeHostKey(base::Context::Background(), {.Host = "127.0.0.1", .Port = srv->Port(), .Timeout = 10s});
  ASSERT_TRUE(fp) << fp.error().msg;
  EXPECT_EQ(*fp, srv->Fingerprint());
}

// A command killed by a signal has Code -1 and the signal's name without "SIG". $$ is the remote
// shell running the command, so kill ends the command itself.
TEST_F(RealServers, ExitCodesSignalsAndStreams) {
  auto srv = sshd("ed25519");
  ASSERT_TRUE(srv);
  auto cl = dial(srv->Port(), user_, kPassword);
  ASSERT_TRUE(cl) << cl.error().msg;
  struct Case {
    std::string cmd;
    int code;
    std::string signal, out, err;
  } cases[] = {
      {"true", 0, "", "", ""},
      {"exit 3", 3, "", "", ""},
      {"exit 255", 255, "", "", ""},
      {"echo out; echo err >&2; exit 1", 1, "", "out\n", "err\n"},
      {"echo before; kill -TERM $$", -1, "TERM", "before\n", ""},
      {"kill -KILL $$", -1, "KILL", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = (*cl)->Run(base::Context::Background(), c.cmd, "");
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Signal, c.signal);
    EXPECT_EQ(r->Stdout, c.out);
    EXPECT_EQ(r->Stderr, c.err);
  }
}

TEST_F(RealServers, CancellationDuringLongCommandClosesTheConnection) {
  auto srv = sshd("ed25519");
  ASSERT_TRUE(srv);
  auto cl = dial(srv->Port(), user_, kPassword);
  ASSERT_TRUE(cl) << cl.error().msg;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The jthread joins when it goes out of scope. It calls its own copy of cancel after 300 ms,
  // scaled by kTimeScale.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(300ms * testsupport::kTimeScale);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  sshc::Result partial;
  auto r = (*cl)->Run(ctx, "echo started; sleep 30", "", &partial);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrCanceled)) << r.error().msg;
  // "sleep 30" would run for 30 s, so finishing under 5 s shows that cancellation cut the command
  // short instead of waiting for it.
  EXPECT_LT(took, 5s);
  // Output that arrived before cancellation still reaches the partial result.
  EXPECT_EQ(partial.Stdout, "started\n");
  auto again = (*cl)->Run(base::Context::Background(), "true", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "соединение закрыто");

  // A context that ends during the login makes Dial return the context's error.
  auto [short_ctx, c2] = base::WithTimeout(base::Context::Background(), 1ms);
  // The sleep makes sure the 1 ms deadline has already passed before Dial starts, so Dial must
  // report the context's deadline error rather than its own timeout.
  std::this_thread::sleep_for(5ms);
  auto d = sshc::Dial(short_ctx, {.Host = "127.0.0.1", .Port = srv->Port(), .User = user_, .Password = kPassword, .Timeout = 10s});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::kErrDeadline)) << d.error().msg;
}

TEST_F(RealServers, ExpiredPasswordIsChangedThroughTheTerminalDialogue) {
  std::string user = sb_->NewUserName("qexp");
  const std::string oldPw = "Old-Pw-3571-kq";
  const std::string newPw = "Zr8!new_Vm42-tb";
  ASSERT_TRUE(sb_->AddUser(user, oldPw));
  ASSERT_TRUE(sb_->ExpirePassword(user));
  // With keyboard-interactive turned off, the old password gets in through password
  // authentication. The expiry is then handled after login by ChangeExpiredPassword.
  auto srv = sshd("ed25519", {"KbdInteractiveAuthentication no"});
  ASSERT_TRUE(srv);

  auto cl = dial(srv->Port(), user, oldPw);
  ASSERT_TRUE(cl) << cl.error().msg;
  std::string failed;
  // If the change fails, failed receives the dialogue transcript, which is printed with the error.
  auto tr = (*cl)->ChangeExpiredPassword(base::Context::Background(), oldPw, newPw, &failed);
  ASSERT_TRUE(tr) << tr.error().msg << "\n" << failed;
  EXPECT_NE(tr->find("updated successfully"), std::string::npos) << *tr;
  (*cl)->Close();

  auto next = dial(srv->Port(), user, newPw);
  ASSERT_TRUE(next) << next.error().msg;
  auto r = (*next)->Run(base::Context::Background(), "id -un", "");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Code, 0);
  EXPECT_EQ(r->Stdout, user + "\n");
  auto old = dial(srv->Port(), user, oldPw);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(sshc::kErrAuth)) << old.error().msg;
}

// Root's expired password: OpenSSH runs PAM's password change itself before
// the shell (asking for the current password too) and prints nothing when it
// succeeds; only the shell's prompt follows.
TEST_F(RealServers, ExpiredRootPasswordChangedByTheServerItself) {
  const std::string oldPw = "Root-Old-8315-px";
  const std::string newPw = "Root-New!4729-qd";
  // chpasswd sets root's password from stdin, and chage -d 0 forces it to be changed at the next
  // login.
  auto expire = [&] { return sb_->Sh("chpasswd && chage -d 0 root", "root:" + oldPw + "\n"); };
  ASSERT_TRUE(expire());
  auto srv = sshd("ed25519", {"PermitRootLogin yes", "PasswordAuthentication yes"});
  ASSERT_TRUE(srv);

  struct Case {
    std::string name, dialogueOld, dialogueNew, wantError;
  } failures[] = {
      {"wrong current password", "Wrong-Current-1", newPw,
       "сервер не принял новый пароль: Changing password for root. / Current password: / PAM: pam_chauthtok(): "
       "Authentication token manipulation error"},
      {"new password equal to the old one", oldPw, oldPw, "сервер повторяет запрос пароля — смена не удалась"},
  };
  // Each failed attempt uses a fresh connection. Because the password is not changed, the next
  // case and the final run can still log in with oldPw.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto cl = dial(srv->Port(), "root", oldPw);
    ASSERT_TRUE(cl) << cl.error().msg;
    std::string transcript;
    auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto tr = (*cl)->ChangeExpiredPassword(ctx, c.dialogueOld, c.dialogueNew, &transcript);
    ASSERT_FALSE(tr);
    EXPECT_EQ(tr.error().msg, c.wantError) << transcript;
    // The 30 s context bounds a hung dialogue; the 20 s check requires that a failure be detected
    // well before that limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    (*cl)->Close();
  }

  auto cl = dial(srv->Port(), "root", oldPw);
  ASSERT_TRUE(cl) << cl.error().msg;
  // Commands cannot run until the password is changed.
  auto blocked = (*cl)->Run(base::Context::Background(), "id -u", "");
  ASSERT_TRUE(blocked) << blocked.error().msg;
  EXPECT_EQ(blocked->Code, 1);
  EXPECT_NE((blocked->Stdout + blocked->Stderr).find("WARNING: Your password has expired."), std::string::npos)
      << blocked->Stdout << blocked->Stderr;
  std::string failed;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto tr = (*cl)->ChangeExpiredPassword(ctx, oldPw, newPw, &failed);
  ASSERT_TRUE(tr) << tr.error().msg << "\n" << failed;
  EXPECT_NE(tr->find("Current password:"), std::string::npos) << *tr;
  EXPECT_NE(tr->find("Retype new password:"), std::string::npos) << *tr;
  EXPECT_EQ(tr->find("updated successfully"), std::string::npos) << *tr;
  (*cl)->Close();

  auto next = dial(srv->Port(), "root", newPw);
  ASSERT_TRUE(next) << next.error().msg;
  auto r = (*next)->Run(base::Context::Background(), "id -u", "");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Code, 0);
  EXPECT_EQ(r->Stdout, "0\n");
  auto old = dial(srv->Port(), "root", oldPw);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(sshc::kErrAuth)) << old.error().msg;
}

// With keyboard-interactive only, PAM asks for the new password inside the
// login: "Current password:", "New password:", "Retype new password:".
TEST_F(RealServers, ExpiredRootPasswordChangedInsideKeyboardInteractiveLogin) {
  const std::string oldPw = "Kbd-Old-5531-zu";
  const std::string newPw = "Kbd-New!8842-ro";
  ASSERT_TRUE(sb_->Sh("chpasswd && chage -d 0 root", "root:" + oldPw + "\n"));
  auto srv = sshd("ed25519", {"PermitRootLogin yes", "PasswordAuthentication no"});
  ASSERT_TRUE(srv);

  // Without a replacement password, Dial cannot finish the PAM change during keyboard-interactive
  // login and returns kErrPasswordExpired.
  auto expired = dial(srv->Port(), "root", oldPw);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(sshc::kErrPasswordExpired)) << expired.error().msg;

  // Given newPw, Dial answers the change prompts inside the login itself, and PasswordChanged
  // reports that this happened.
  auto cl = dial(srv->Port(), "root", oldPw, "", "", newPw);
  ASSERT_TRUE(cl) << cl.error().msg;
  EXPECT_TRUE((*cl)->PasswordChanged);
  auto r = (*cl)->Run(base::Context::Background(), "id -u", "");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Code, 0);
  EXPECT_EQ(r->Stdout, "0\n");
  (*cl)->Close();

  auto next = dial(srv->Port(), "root", newPw);
  ASSERT_TRUE(next) << next.error().msg;
  EXPECT_FALSE((*next)->PasswordChanged);
  auto old = dial(srv->Port(), "root", oldPw);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(sshc::kErrAuth)) << old.error().msg;
}

// Dropbear() always creates an ed25519 host key, hence the fixed HostKey. The key exchange is not
// configured, so it is only required to be non-empty.
TEST_F(RealServers, DropbearKeyExchangeLoginAndCommand) {
  auto srv = Server::Dropbear(*sb_);
  ASSERT_TRUE(srv) << srv.error().msg;
  auto cl = dial((*srv)->Port(), user_, kPassword, (*srv)->Fingerprint());
  ASSERT_TRUE(cl) << cl.error().msg;
  auto a = (*cl)->Algorithms();
  EXPECT_TRUE(a.ServerVersion.starts_with("SSH-2.0-dropbear")) << a.ServerVersion;
  EXPECT_EQ(a.HostKey, "ssh-ed25519");
  EXPECT_FALSE(a.Kex.empty());
  std::string input = base::RandBytes(3 << 20);
  // Checks 3 MiB echoed through cat, a separate stderr line and a non-zero exit code in a single
  // command.
  auto r = (*cl)->Run(base::Context::Background(), "cat; echo done >&2; exit 7", input);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Code, 7);
  EXPECT_TRUE(r->Stdout == input);
  EXPECT_EQ(r->Stderr, "done\n");
  EXPECT_TRUE((*cl)->Close());

  auto bad = dial((*srv)->Port(), user_, "wrong-Password1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(sshc::kErrAuth)) << bad.error().msg;
}

}  // namespace
