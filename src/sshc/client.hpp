#pragma once
// A compact SSH-2 client: one key exchange, host key check, login by key,
// password or keyboard-interactive (with the expired-password change), and
// commands on session channels, one at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "sshc/transport.hpp"

namespace sshc {

// Error kinds callers test with base::Error::Is.
inline constexpr const char* kErrAuth = "sshc.ErrAuth";
inline constexpr const char* kErrPasswordExpired = "sshc.ErrPasswordExpired";
inline constexpr const char* kHostKeyError = "sshc.HostKeyError";

// "неверный логин или пароль"
base::Error ErrAuth();
// "срок пароля истёк: сервер требует задать новый пароль"
base::Error ErrPasswordExpired();

// Detail of a kHostKeyError: the remembered and the presented fingerprint.
struct HostKeyError {
  std::string Want;
  std::string Got;
};
base::Error MakeHostKeyError(const std::string& want, const std::string& got);

struct Algorithms {
  std::string Kex;
  std::string HostKey;
  std::string Cipher;
  std::string MAC;
  std::string ServerVersion;
};

// Outcome of one command.
struct Result {
  std::string Stdout;
  std::string Stderr;
  int Code = -1;
  std::string Signal;
};

inline constexpr const char* kClientVersion = "SSH-2.0-RIZURIRI_1.0";
inline constexpr uint32_t kChannelWindow = 2097152;
inline constexpr uint32_t kChannelMaxPacket = 32768;
// At most this much output (standard output and error together) is taken from
// one command; a server that sends more ends the command with an error.
inline constexpr size_t kMaxOutput = size_t(64) << 20;
// At most this much text is taken from the terminal of the password dialogue.
inline constexpr size_t kMaxTranscript = size_t(1) << 20;

// Where and how to connect and log in.
struct DialOptions {
  std::string Host;
  uint16_t Port = 22;  // 0 means 22
  std::string User = "root";
  std::string Password;
  // Given to a server that demands a new password during the login; empty
  // makes such a login fail with kErrPasswordExpired.
  std::string NewPassword;
  // The fingerprint the host key must have; empty accepts any host key.
  std::string KnownHostKey;
  // Limit of the TCP connect; the whole set-up may take twice as long. Zero
  // means 20 s.
  std::chrono::nanoseconds Timeout{};
  // 64 bytes of Ed25519 private key for a public-key login; empty tries none.
  std::string Key;

  // Overwrites the passwords and the key.
  ~DialOptions();
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string HostKey() const { return hostKey_; }
  sshc::Algorithms Algorithms() const { return algos_; }

  // Runs one command with data on its standard input. On error, partial (when
  // given) receives whatever output had arrived.
  base::Result<sshc::Result> Run(const base::Context& ctx, std::string_view command, std::string_view input,
                                 sshc::Result* partial = nullptr);
  // Runs the passwd dialogue on a terminal. The transcript is returned; on
  // error it goes to transcript (when given).
  base::Result<std::string> ChangeExpiredPassword(const base::Context& ctx, const std::string& oldPassword,
                                                  const std::string& newPassword, std::string* transcript = nullptr);
  base::Result<void> Close();

  bool KeyAuth = false;
  bool PasswordChanged = false;

  // Reads messages until one is for the caller (see the skip table).
  base::Result<std::string> readMsg();
  // The same without a copy: valid until the next read on the connection.
  base::Result<std::string_view> readMsgView();

 private:
  friend base::Result<std::unique_ptr<Client>> Dial(const base::Context&, const DialOptions&);
  friend base::Result<std::unique_ptr<Client>> DialStream(stream, const DialOptions&);
  friend base::Result<std::string> ProbeHostKey(const base::Context&, const DialOptions&);
  friend struct fuzzAccess;  // drives the message handlers from a fuzzer
  explicit Client(stream s) : t_(std::move(s)) {}

  // A client on a new TCP connection, with the key exchange and (when login)
  // the authentication done under the dial deadline and ctx.
  static base::Result<std::unique_ptr<Client>> connect(const base::Context& ctx, const DialOptions& o, bool login);
  // The key exchange (kex.cpp) and the login (auth.cpp).
  base::Result<void> handshake(const std::string& knownHostKey);
  base::Result<void> auth(const std::string& user, const std::string& password);
  // One command on its own channel (exec.cpp), the terminal dialogue (passwd.cpp).
  base::Result<void> exchange(std::string_view command, std::string_view input, sshc::Result& res);
  base::Result<void> passwd(const std::string& oldPassword, const std::string& newPassword, std::string& transcript);
  void closeSocket();
  // Forgets the session keys, the login key and the new password.
  void wipeSecrets();

  std::mutex mu_;
  transport t_;
  std::unique_ptr<base::Conn> conn_;
  std::string hostKey_;
  sshc::Algorithms algos_;
  uint32_t nextID_ = 0;
  bool closed_ = false;
  std::string newPassword_;
  std::string sessionID_;
  std::string key_;
};

// Opens an authenticated connection.
base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, const DialOptions& o);

// Only the key exchange with o.Host and o.Port: the fingerprint of the
// server's host key, with nothing of the login sent (the login fields of o
// are not used). The connection is closed at once.
base::Result<std::string> ProbeHostKey(const base::Context& ctx, const DialOptions& o);

// The handshake and login over any byte stream, without a socket, deadline or
// context (for tests and fuzzing of the message handling); Host, Port and
// Timeout are not used.
base::Result<std::unique_ptr<Client>> DialStream(stream s, const DialOptions& o);

// Pieces of the terminal password dialogue.
// The answer to the pending output (old or new password), or found = false.
std::string passwdAnswer(std::string_view pending, const std::string& oldPassword, const std::string& newPassword,
                         bool* found);
// What a password prompt asks for: 1 the current password, 2 a new one (or
// its repetition), 0 no password prompt at the end of the text.
int passwdPrompt(std::string_view pending);
// Whether the text ends in what looks like a shell prompt ("# ", "$ ").
bool shellPrompt(std::string_view pending);
// 1: success, -1: failure with failureText set, 0: undecided.
int passwdResult(std::string_view transcript, std::string* failureText);
std::string lastLines(std::string_view text, size_t n);

// Client preference lists offered in KEXINIT.
const std::vector<std::string>& kexAlgorithms();
const std::vector<std::string>& hostKeyAlgorithms();
const std::vector<std::string>& cipherAlgorithms();

}  // namespace sshc
