/*
 * Sets up the real servers that the client tests connect to. Sandbox::Get builds a single
 * process-wide sandbox: a copy of /etc and an empty /home in a temp directory, removed at exit.
 * Sh, the user helpers and both server starters run their work under unshare -m, with Enter's bind
 * mounts laid over the real /etc and /home, so accounts, password changes and logs land in the
 * copy. Server::Sshd and Server::Dropbear each generate a host key, take its SHA256 fingerprint
 * from ssh-keygen, launch the daemon on a free loopback port and wait until it accepts
 * connections. MakeClientKey returns an ed25519 key file together with its raw 64-byte secret.
 */
#include "sshc/servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/format.hpp"
#include "sshc/wire.hpp"

namespace sshtest {

namespace {

// Runs argv outside the sandbox with input on stdin and returns stdout. A non-zero exit becomes an
// error that includes the program name, exit code, stdout and stderr.
base::Result<std::string> run(const std::vector<std::string>& argv, std::string_view input = {}) {
  base::ProcessOptions o;
  o.argv = argv;
  auto r = base::Run(base::Context::Background(), o, input);
  if (!r) return base::Unexpected(r.error());
  if (!r->status.Success())
    return base::Fail("%s: код %d: %s %s", argv[0], r->status.code, r->out, r->err);
  return r->out;
}

// Strips only trailing newlines, carriage returns and spaces; leading whitespace is kept.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// ssh-keygen -l prints "bits fingerprint comment (type)", and the field between the first two
// spaces is returned, e.g. "256 SHA256:xyz host (ED25519)" yields "SHA256:xyz".
base::Result<std::string> keygenFingerprint(const std::string& pubFile) {
  auto out = run({"ssh-keygen", "-l", "-E", "sha256", "-f", pubFile});
  if (!out) return out;
  auto a = out->find(' ');
  auto b = out->find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos) return base::Fail("ssh-keygen -l: %s", *out);
  return out->substr(a + 1, b - a - 1);
}

// Function-local static holding the sandbox; Get fills it and the atexit hook resets it.
std::unique_ptr<Sandbox>& instance() {
  static std::unique_ptr<Sandbox> sb;
  return sb;
}

}  // namespace

// The zeroed sin_port asks the kernel to choose a free loopback port. The socket is closed before
// returning so the server can bind that port.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Tries to connect every 20 ms until the deadline; the first successful connect means the daemon
// is listening. A new socket is used for each attempt.
bool WaitListening(uint16_t port, int millis) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Later calls return the sandbox built by the first successful call. whyNot is written only on
// failure, and every failure after mkdtemp removes the temp directory.
Sandbox* Sandbox::Get(std::string* whyNot) {
  auto& sb = instance();
  if (sb) return sb.get();
  if (::geteuid() != 0) {
    *whyNot = "нужны права root (пространства имён монтирования, useradd)";
    return nullptr;
  }
  if (::access("/usr/sbin/sshd", X_OK) != 0) {
    *whyNot = "нет /usr/sbin/sshd";
    return nullptr;
  }
  char tmpl[] = "/tmp/sshc-sandbox-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *whyNot = "mkdtemp не удался";
    return nullptr;
  }
  std::unique_ptr<Sandbox> s(new Sandbox());
  s->root_ = tmpl;
  ::chmod(tmpl, 0755);
  // $1 is the sandbox root, passed after the "sh" that fills $0. cp -a preserves /etc's modes and
  // owners. /bin/bash is added to the copy's shells file because AddUser gives new users that
  // shell.
  auto prep = run({"sh", "-c",
                   "set -e; cp -a /etc \"$1/etc\"; mkdir -p \"$1/home\"; chmod 755 \"$1/home\"; "
                   // Containers often cannot set a login uid; the copy's PAM stack must not insist on it.
                   "sed -i 's/^session\\s\\+required\\s\\+pam_loginuid.so/session optional pam_loginuid.so/' "
                   "\"$1/etc/pam.d/sshd\"; "
                   "grep -qx /bin/bash \"$1/etc/shells\" || echo /bin/bash >> \"$1/etc/shells\"",
                   "sh", s->root_});
  if (!prep) {
    *whyNot = "подготовка песочницы: " + prep.error().msg;
    run({"rm", "-rf", s->root_});
    return nullptr;
  }
  // The first real use of Enter(); if unshare or the mounts fail here, the sandbox cannot be used
  // at all.
  auto probe = s->Sh("test -d /home && id -u");
  if (!probe) {
    *whyNot = "пространство имён монтирования недоступно: " + probe.error().msg;
    run({"rm", "-rf", s->root_});
    return nullptr;
  }
  sb = std::move(s);
  // Resetting the singleton at exit runs the destructor, which deletes the temp directory.
  std::atexit([] { instance().reset(); });
  return sb.get();
}

Sandbox::~Sandbox() {
  if (!root_.empty()) run({"rm", "-rf", root_});
}

std::string Sandbox::Enter() const {
  const std::string& r = root_;
  // Returns a prefix ending in "&& ", so the appended script runs only if every mount succeeded.
  // The tmpfs on /run provides an empty /run/sshd, and /var/mail is mounted only where it exists.
  return "mount --bind '" + r + "/etc' /etc && mount --bind '" + r +
         "/home' /home && mount -t tmpfs tmpfs /run && mkdir -p -m 755 /run/sshd && "
         "mount -t tmpfs tmpfs /var/log && { [ ! -d /var/mail ] || mount -t tmpfs tmpfs /var/mail; } && ";
}

base::Result<std::string> Sandbox::Sh(const std::string& script, std::string_view input) {
  // unshare -m with private propagation keeps the bind mounts inside this one process tree, so the
  // host's /etc and /home stay untouched.
  return run({"unshare", "-m", "--propagation", "private", "sh", "-c", Enter() + script}, input);
}

std::string Sandbox::NewUserName(const std::string& prefix) {
  // The name is the prefix, pid mod 10000 and a per-sandbox counter, e.g. "qpw" with pid 123456 on
  // the first call gives "qpw34561".
  return base::Sprintf("%s%d%d", prefix, static_cast<int>(::getpid() % 10000), ++users_);
}

base::Result<void> Sandbox::AddUser(const std::string& name, const std::string& password) {
  // Both commands act on the copied /etc and /home. chpasswd reads "name:password" from stdin.
  auto r = Sh("useradd -m -s /bin/bash '" + name + "' && chpasswd", name + ":" + password + "\n");
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<void> Sandbox::ExpirePassword(const std::string& name) {
  // -d 0 sets the last password change to day zero, so the next login has to change it.
  auto r = Sh("chage -d 0 '" + name + "'");
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<void> Sandbox::AuthorizeKey(const std::string& name, const std::string& publicLine) {
  std::string h = "/home/" + name;
  // cat writes stdin into authorized_keys, replacing any previous key. The directory is then
  // handed to the user with modes 700 and 600.
  auto r = Sh("mkdir -p " + h + "/.ssh && cat > " + h + "/.ssh/authorized_keys && chown -R '" + name + "' " + h +
                  "/.ssh && chmod 700 " + h + "/.ssh && chmod 600 " + h + "/.ssh/authorized_keys",
              publicLine + "\n");
  if (!r) return base::Unexpected(r.error());
  return {};
}

Server::~Server() {
  if (proc_) {
    // Kill is followed by Wait so the daemon is reaped before the Server disappears.
    proc_->Kill();
    (void)proc_->Wait();
  }
}

base::Result<std::unique_ptr<Server>> Server::Sshd(Sandbox& sb, const std::string& keyType,
                                                   const std::vector<std::string>& extraConfig) {
  // The counter gives every server its own directory, so host keys, configs and logs never
  // collide.
  static int counter = 0;
  std::string dir = base::Sprintf("%s/sshd%d", sb.Root(), ++counter);
  if (auto r = run({"mkdir", "-p", dir}); !r) return base::Unexpected(r.error());
  std::unique_ptr<Server> s(new Server());
  s->hostKey_ = dir + "/host_key";
  std::vector<std::string> gen{"ssh-keygen", "-q", "-N", "", "-C", "host", "-f", s->hostKey_, "-t"};
  // "rsa1024" and "rsa" map to RSA keys of 1024 and 2048 bits, and "ecdsa" to a 256-bit key. Any
  // other type, such as "ed25519", is passed to -t unchanged.
  if (keyType == "rsa1024") {
    gen.insert(gen.end(), {"rsa", "-b", "1024"});
  } else if (keyType == "rsa") {
    gen.insert(gen.end(), {"rsa", "-b", "2048"});
  } else if (keyType == "ecdsa") {
    gen.insert(gen.end(), {"ecdsa", "-b", "256"});
  } else {
    gen.push_back(keyType);
  }
  if (auto r = run(gen); !r) return base::Unexpected(r.error());
  auto fp = keygenFingerprint(s->hostKey_ + ".pub");
  if (!fp) return base::Unexpected(fp.error());
  s->fingerprint_ = *fp;
  s->port_ = FreePort();

  // Base configuration; extraConfig lines are appended after it. LogLevel VERBOSE output goes to
  // the per-server log that is read when startup fails.
  std::string cfg = base::Sprintf(
      "Port %d\nListenAddress 127.0.0.1\nHostKey %s\nPidFile none\nUsePAM yes\n"
      "KbdInteractiveAuthentication yes\nStrictModes no\nPrintMotd no\nPrintLastLog no\n"
      "AuthorizedKeysFile .ssh/authorized_keys\nLogLevel VERBOSE\nMaxStartups 100\nMaxAuthTries 20\n",
      s->port_, s->hostKey_);
  // Added only for the 1024-bit key, so that sshd accepts that key as its host key.
  if (keyType == "rsa1024") cfg += "RequiredRSASize 1024\n";
  for (const auto& l : extraConfig) cfg += l + "\n";
  std::string cfgFile = dir + "/sshd_config";
  if (auto w = base::WriteFileAtomic(cfgFile, cfg); !w) return base::Unexpected(w.error());

  base::ProcessOptions o;
  // -D keeps sshd in the foreground, so the started process is the daemon Kill stops. -e sends its
  // log to stderr, which is appended to dir/log.
  o.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
            sb.Enter() + "exec /usr/sbin/sshd -D -e -f '" + cfgFile + "' 2>>'" + dir + "/log'"};
  auto p = base::Process::Start(o);
  if (!p) return base::Unexpected(p.error());
  s->proc_ = std::move(*p);
  if (!WaitListening(s->port_, 10000)) {
    auto log = base::ReadFile(dir + "/log");
    return base::Fail("sshd не запустился: %s", log ? *log : std::string());
  }
  return s;
}

base::Result<std::unique_ptr<Server>> Server::Dropbear(Sandbox& sb) {
  static int counter = 0;
  std::string dir = base::Sprintf("%s/dropbear%d", sb.Root(), ++counter);
  if (auto r = run({"mkdir", "-p", dir}); !r) return base::Unexpected(r.error());
  std::unique_ptr<Server> s(new Server());
  s->hostKey_ = dir + "/host_key";
  if (auto r = run({"dropbearkey", "-t", "ed25519", "-f", s->hostKey_}); !r) return base::Unexpected(r.error());
  auto pub = run({"dropbearkey", "-y", "-f", s->hostKey_});
  if (!pub) return base::Unexpected(pub.error());
  // dropbearkey -y prints more than the key line. The line starting with "ssh-ed25519 " is cut
  // out; if it has no newline, npos − at makes substr take the rest. It is saved as a .pub file so
  // ssh-keygen can fingerprint it.
  auto at = pub->find("ssh-ed25519 ");
  if (at == std::string::npos) return base::Fail("dropbearkey -y: %s", *pub);
  std::string line = trim(pub->substr(at, pub->find('\n', at) - at));
  if (auto w = base::WriteFileAtomic(dir + "/host_key.pub", line + "\n"); !w) return base::Unexpected(w.error());
  auto fp = keygenFingerprint(dir + "/host_key.pub");
  if (!fp) return base::Unexpected(fp.error());
  s->fingerprint_ = *fp;
  s->port_ = FreePort();
  base::ProcessOptions o;
  o.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
            sb.Enter() + base::Sprintf("exec dropbear -F -E -p 127.0.0.1:%d -r '%s' -P '%s/pid' 2>>'%s/log'",
                                       s->port_, s->hostKey_, dir, dir)};
  auto p = base::Process::Start(o);
  if (!p) return base::Unexpected(p.error());
  s->proc_ = std::move(*p);
  if (!WaitListening(s->port_, 10000)) {
    auto log = base::ReadFile(dir + "/log");
    return base::Fail("dropbear не запустился: %s", log ? *log : std::string());
  }
  return s;
}

base::Result<ClientKey> MakeClientKey(const std::string& dir, const std::string& name) {
  ClientKey k;
  k.file = dir + "/" + name;
  if (auto r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", k.file}); !r)
    return base::Unexpected(r.error());
  auto pem = base::ReadFile(k.file);
  auto pub = base::ReadFile(k.file + ".pub");
  if (!pem || !pub) return base::Fail("ключ %s не прочитан", k.file);
  k.publicLine = trim(*pub);
  std::string b64;
  size_t pos = 0;
  // Drops the "-----" armour lines and joins the base64 body; a last line without a newline is
  // handled by treating the end of the file as its newline.
  while (pos < pem->size()) {
    size_t nl = pem->find('\n', pos);
    if (nl == std::string::npos) nl = pem->size();
    std::string line = trim(pem->substr(pos, nl - pos));
    if (!line.starts_with("-----")) b64 += line;
    pos = nl + 1;
  }
  auto raw = base::Base64Decode(b64);
  if (!raw) return base::Unexpected(raw.error());
  // The magic is "openssh-key-v1" plus its terminating NUL, 15 bytes in total.
  std::string_view magic("openssh-key-v1\0", 15);
  if (!raw->starts_with(magic)) return base::Fail("неизвестный формат ключа");
  // Reads past the cipher, KDF name, KDF options, key count and public blob to reach the private
  // section. That section holds two check integers, the key type, the public key and then the
  // secret.
  sshc::reader r(std::string_view(*raw).substr(magic.size()));
  r.string();  // cipher
  r.string();  // kdf
  r.string();  // kdf options
  r.uint32();
  r.string();
  std::string priv = r.string();
  sshc::reader p(priv);
  p.uint32();
  p.uint32();
  std::string type = p.string();
  p.string();
  std::string secret = p.string();
  // The failed flags are checked once after all reads. An ed25519 secret in this format is 64
  // bytes long, and that is the length required here.
  if (r.failed() || p.failed() || type != "ssh-ed25519" || secret.size() != 64)
    return base::Fail("ключ %s не разобран", k.file);
  k.privateKey = secret;
  return k;
}

}  // namespace sshtest
