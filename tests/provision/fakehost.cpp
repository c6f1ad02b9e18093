/*
 * Builds a throwaway host for provisioning tests from a temp directory tree and an sshd on a
 * private loopback address. Start copies /etc and the folder's commands into the tree, makes a
 * host key, sets the root password, then launches sshd. sshd runs inside a mount namespace where
 * enter() bind-mounts the tree over /etc, /usr/local, /var, /root and /tmp, and Sh runs shell
 * commands the same way. Tests seed failures, busy sockets and DNS answers by writing files under
 * /var/lib/fakehost, and read the call log back. The destructor stops sshd, kills the recorded
 * service pids and removes the tree.
 */
#include "provision/fakehost.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <signal.h>
#include <thread>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/format.hpp"

#ifndef QUARN_STANDINS
#error "QUARN_STANDINS must name the folder of the stand-in commands"
#endif
#ifndef QUARN_REAL_XRAY
#error "QUARN_REAL_XRAY must name the real proxy core"
#endif

namespace provtest {

namespace {

// Returns the child's stdout only when it exits with success; a nonzero exit becomes an error
// carrying argv[0], the exit code, stdout and stderr.
base::Result<std::string> run(const std::vector<std::string>& argv, std::string_view input = {}) {
  base::ProcessOptions o;
  o.argv = argv;
  auto r = base::Run(base::Context::Background(), o, input);
  if (!r) return base::Unexpected(r.error());
  if (!r->status.Success()) return base::Fail("%s: код %d: %s %s", argv[0], r->status.code, r->out, r->err);
  return r->out;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname reads back. The socket
// is then closed so that sshd can bind the same port on this address.
uint16_t freePort(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Opens a fresh socket for each attempt and retries every 20 ms until a connect succeeds or the
// deadline passes.
bool waitListening(const std::string& ip, uint16_t port, int millis) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    a.sin_port = htons(port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Run with $1 the new root, $2 the command folder and $3 the proxy core. /var/run links to /run so
// that it lands in the tmpfs mounted per namespace. _lib.sh and the installer are copied as
// libraries, and every other file is installed executable into /usr/local/sbin.
constexpr const char* kPrepare = R"SH(set -e
R=$1; S=$2; X=$3
cp -a /etc "$R/etc"
# Containers often cannot set a login uid; the copy's PAM stack must not insist on it.
sed -i 's/^session\s\+required\s\+pam_loginuid.so/session optional pam_loginuid.so/' "$R/etc/pam.d/sshd"
grep -qx /bin/bash "$R/etc/shells" || echo /bin/bash >> "$R/etc/shells"
rm -f "$R/etc/os-release"
printf 'NAME="Ubuntu"\nVERSION_ID="22.04"\nID=ubuntu\nPRETTY_NAME="Ubuntu 22.04.4 LTS"\n' > "$R/etc/os-release"
printf 'PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"\n' > "$R/etc/environment"
rm -rf "$R/etc/apt/sources.list.d"; mkdir -p "$R/etc/apt/sources.list.d"
mkdir -p "$R/usr/local/sbin" "$R/usr/local/bin" "$R/usr/local/lib" "$R/var/log" "$R/var/tmp" "$R/var/www" \
  "$R/var/mail" "$R/root" "$R/tmp" "$R/etc/quarn-sshd"
mkdir -p "$R/var/lib/fakehost/fail" "$R/var/lib/fakehost/slow" "$R/var/lib/fakehost/units" \
  "$R/var/lib/fakehost/pids" "$R/var/lib/fakehost/dns" "$R/var/lib/fakehost/drop"
touch "$R/var/lib/fakehost/sockets" "$R/var/lib/fakehost/calls.log" "$R/var/lib/fakehost/awg-peers"
ln -s /run "$R/var/run"
chmod 1777 "$R/tmp" "$R/var/tmp"; chmod 700 "$R/root"; chmod 755 "$R"
for f in "$S"/*; do
  case "$(basename "$f")" in
    _lib.sh) cp "$f" "$R/usr/local/lib/fakehost.sh" ;;
    fakehost-xray-installer.sh) cp "$f" "$R/usr/local/lib/" ;;
    *) install -m 755 "$f" "$R/usr/local/sbin/" ;;
  esac
done
# The real proxy core, for the commands of the stand-in xray that only check.
install -m 755 "$X" "$R/usr/local/lib/xray-real"
)SH";

}  // namespace

// An empty result means the core exists and is executable; otherwise the text says why it cannot
// be used.
std::string FakeHost::RealCoreMissing() {
  if (::access(QUARN_REAL_XRAY, X_OK) == 0) return {};
  return std::string("нет настоящего ядра Xray ") + QUARN_REAL_XRAY +
         " (каталог shared/ должен лежать рядом с репозиторием)";
}

// whyNot must point to a string. It receives the reason whenever nullptr is returned. The password
// is set before sshd starts, so the first login already works.
std::unique_ptr<FakeHost> FakeHost::Start(const std::string& rootPassword, std::string* whyNot) {
  if (auto missing = RealCoreMissing(); !missing.empty()) {
    *whyNot = missing;
    return nullptr;
  }
  if (::geteuid() != 0) {
    *whyNot = "нужны права root (пространства имён монтирования)";
    return nullptr;
  }
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/python3", "/usr/bin/jq", "/usr/bin/unshare"}) {
    if (::access(tool, X_OK) != 0) {
      *whyNot = std::string("нет ") + tool;
      return nullptr;
    }
  }
  char tmpl[] = "/tmp/quarn-fakehost-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *whyNot = "mkdtemp не удался";
    return nullptr;
  }
  std::unique_ptr<FakeHost> h(new FakeHost());
  h->root_ = tmpl;
  if (auto r = run({"bash", "-c", kPrepare, "bash", h->root_, QUARN_STANDINS, QUARN_REAL_XRAY}); !r) {
    *whyNot = "подготовка: " + r.error().msg;
    return nullptr;
  }
  auto key = h->root_ + "/etc/quarn-sshd/host_key";
  if (auto r = run({"ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "fakehost", "-f", key}); !r) {
    *whyNot = r.error().msg;
    return nullptr;
  }
  if (auto r = h->SetPassword(rootPassword); !r) {
    *whyNot = "пароль root: " + r.error().msg;
    return nullptr;
  }
  // Each host has a loopback address of its own, so that hosts of tests that
  // run at the same time can all have their services on port 443.
  static int counter = 0;
  h->ip_ = base::Sprintf("127.%d.%d.%d", 1 + ::getpid() % 250, 1 + (++counter) % 250, 2 + ::getpid() / 250 % 250);
  h->Write("/var/lib/fakehost/ip", h->ip_ + "\n");
  h->port_ = freePort(h->ip_);
  if (auto r = h->startSshd(); !r) {
    *whyNot = r.error().msg;
    return nullptr;
  }
  return h;
}

// sshd is stopped first so that no new sessions start services while the recorded pids are being
// killed.
FakeHost::~FakeHost() {
  stopSshd();
  // Services the stand-ins started.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(Path("/var/lib/fakehost/pids"), ec)) {
    auto pid = base::ReadFile(e.path().string());
    if (pid) {
      // atoi returns 0 for text that is not a number. The p > 1 check then skips it, so kill never
      // targets pid 0, pid 1 or a process group.
      int p = std::atoi(pid->c_str());
      if (p > 1) ::kill(p, SIGKILL);
    }
  }
  if (!root_.empty()) (void)run({"rm", "-rf", root_});
}

// The mounts are valid only inside the unshare -m --propagation private namespace, so they never
// show on the real host. /run becomes a fresh tmpfs before /run/sshd is created, the directory
// sshd requires. The trailing "&& " lets the caller append its command.
std::string FakeHost::enter() const {
  const std::string& r = root_;
  return "mount --bind '" + r + "/etc' /etc && mount --bind '" + r + "/usr/local' /usr/local && mount --bind '" + r +
         "/var' /var && mount --bind '" + r + "/root' /root && mount -t tmpfs tmpfs /run && " +
         "mkdir -p -m 755 /run/sshd && mount --bind '" + r + "/tmp' /tmp && ";
}

base::Result<void> FakeHost::startSshd() {
  std::string cfg = base::Sprintf(
      "Port %d\nListenAddress %s\nHostKey /etc/quarn-sshd/host_key\nPidFile none\nUsePAM yes\n"
      "PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\nStrictModes no\n"
      "PrintMotd no\nPrintLastLog no\nLogLevel VERBOSE\nMaxStartups 100\nMaxAuthTries 20\n",
      port_, ip_);
  // Prepending puts the extra lines ahead of the defaults, so they can override Port,
  // PermitRootLogin and the rest.
  for (const auto& l : extra_) cfg = l + "\n" + cfg;  // the first value of a keyword wins
  if (auto w = base::WriteFileAtomic(root_ + "/etc/quarn-sshd/sshd_config", cfg); !w) return w;
  auto fp = run({"ssh-keygen", "-l", "-E", "sha256", "-f", root_ + "/etc/quarn-sshd/host_key.pub"});
  if (!fp) return base::Unexpected(fp.error());
  auto a = fp->find(' ');
  // ssh-keygen -l prints "bits fingerprint comment (type)". The text between the first and second
  // spaces is kept, e.g. "256 SHA256:abc fakehost (ED25519)" gives "SHA256:abc".
  fingerprint_ = fp->substr(a + 1, fp->find(' ', a + 1) - a - 1);
  base::ProcessOptions o;
  // The leading sh is replaced by sshd via exec, so sshd_ tracks sshd itself. -D keeps it in the
  // foreground and -e sends its log to stderr, which is appended to the log inside the tree.
  o.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
            enter() + "exec /usr/sbin/sshd -D -e -f /etc/quarn-sshd/sshd_config 2>>/var/log/quarn-sshd.log"};
  auto p = base::Process::Start(o);
  if (!p) return base::Unexpected(p.error());
  sshd_ = std::move(*p);
  // The log is read through the tree path, since the test process sees the tree directly and not
  // through the namespace.
  if (!waitListening(ip_, port_, 10000)) {
    auto log = base::ReadFile(Path("/var/log/quarn-sshd.log"));
    return base::Fail("sshd не запустился: %s", log ? *log : std::string());
  }
  return {};
}

void FakeHost::stopSshd() {
  if (sshd_) {
    sshd_->Kill();
    (void)sshd_->Wait();
    sshd_.reset();
  }
}

// The old key files are removed before ssh-keygen so it does not stop to ask about overwriting
// them. startSshd then recomputes fingerprint_ from the new public key.
base::Result<void> FakeHost::NewHostKey() {
  stopSshd();
  auto key = root_ + "/etc/quarn-sshd/host_key";
  std::filesystem::remove(key);
  std::filesystem::remove(key + ".pub");
  if (auto r = run({"ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "fakehost", "-f", key}); !r)
    return base::Unexpected(r.error());
  return startSshd();
}

// extra_ is kept, so a later NewHostKey restart also uses these lines.
base::Result<void> FakeHost::Reconfigure(const std::vector<std::string>& extra) {
  stopSshd();
  extra_ = extra;
  return startSshd();
}

std::string FakeHost::Address() const { return base::Sprintf("%s:%d", ip_, port_); }

std::string FakeHost::Path(const std::string& inside) const { return root_ + inside; }

std::string FakeHost::Read(const std::string& inside) const {
  auto r = base::ReadFile(Path(inside));
  return r ? *r : std::string();
}

// lstat reports a symlink as existing even when its target does not exist.
bool FakeHost::Exists(const std::string& inside) const {
  struct stat st{};
  return ::lstat(Path(inside).c_str(), &st) == 0;
}

void FakeHost::Write(const std::string& inside, const std::string& data) const {
  std::filesystem::create_directories(std::filesystem::path(Path(inside)).parent_path());
  (void)base::WriteFileAtomic(Path(inside), data);
}

// Only the permission bits are returned, so a regular file with mode 0100644 gives 0644. A missing
// path gives -1.
int FakeHost::Mode(const std::string& inside) const {
  struct stat st{};
  if (::stat(Path(inside).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

std::string FakeHost::Group(const std::string& inside) const {
  // Runs inside the namespace, so the group name is looked up in the tree's /etc/group and not the
  // real host's.
  auto r = Sh("stat -c %G " + inside);
  if (!r) return "";
  std::string s = *r;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string FakeHost::Calls() const { return Read("/var/lib/fakehost/calls.log"); }

// Appends a "glob|msg" line to a file named after the command, so repeated calls add rules instead
// of replacing them.
void FakeHost::Fail(const std::string& command, const std::string& glob, const std::string& msg) const {
  std::string p = "/var/lib/fakehost/fail/" + command;
  Write(p, Read(p) + glob + "|" + msg + "\n");
}

// Appends a "proto port process" line; earlier entries are kept.
void FakeHost::Busy(const std::string& proto, int port, const std::string& process) const {
  std::string p = "/var/lib/fakehost/sockets";
  Write(p, Read(p) + base::Sprintf("%s %d %s\n", proto, port, process));
}

void FakeHost::SetDNS(const std::string& name, const std::string& ip) const {
  Write("/var/lib/fakehost/dns/" + name, ip + "\n");
}

base::Result<std::string> FakeHost::Sh(const std::string& script, const std::string& input) const {
  return run({"unshare", "-m", "--propagation", "private", "sh", "-c", enter() + script}, input);
}

base::Result<void> FakeHost::SetPassword(const std::string& password) const {
  // chpasswd reads "root:password" from stdin. chage then sets the last change to today and the
  // maximum age to 99999 days, so the new password is not treated as expired.
  auto r = Sh("chpasswd && chage -M 99999 -d \"$(date +%F)\" root", "root:" + password + "\n");
  if (!r) return base::Unexpected(r.error());
  return {};
}

base::Result<void> FakeHost::ExpirePassword() const {
  // A last-change date of 0 makes the next login demand a new password.
  auto r = Sh("chage -d 0 root");
  if (!r) return base::Unexpected(r.error());
  return {};
}

}  // namespace provtest
