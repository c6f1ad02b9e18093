#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "support/support.hpp"

namespace testsupport {

bool ProcessAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the parenthesised command name; Z is a zombie.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool UnderWine() { return false; }

std::vector<std::string> Args(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool GetEnv(const std::string& name, std::string& value) {
  const char* v = std::getenv(name.c_str());
  if (!v) return false;
  value = v;
  return true;
}

std::string CurrentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

void BinaryStdio() {}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

namespace {
bool addr4(const std::string& ip, uint16_t port, sockaddr_in& a) {
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  return ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1;
}
}  // namespace

Listener::Listener(const std::string& ip, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd < 0 || !addr4(ip, 0, a) || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { Close(); }

Socket Listener::Accept() { return fd_ < 0 ? -1 : ::accept4(static_cast<int>(fd_), nullptr, nullptr, SOCK_CLOEXEC); }

void Listener::Close() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  fd_ = -1;
}

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RecvN(Socket s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::recv(static_cast<int>(s), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

long Recv(Socket s, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(static_cast<int>(s), buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

int WaitReadable(Socket s, int ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  int r = ::poll(&p, 1, ms);
  return r > 0 ? 1 : r;
}

Socket ConnectTCP(const std::string& ip, uint16_t port, int rcvbuf) {
  sockaddr_in a{};
  if (!addr4(ip, port, a)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ShutdownWrite(Socket s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

UdpSocket::UdpSocket(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd < 0 || !addr4(ip, 0, a) || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

bool UdpSocket::RecvFrom(std::string& data, std::string& from, int ms) {
  if (fd_ < 0 || WaitReadable(fd_, ms) <= 0) return false;
  char buf[65536];
  sockaddr_storage sa{};
  socklen_t sl = sizeof sa;
  ssize_t n = ::recvfrom(static_cast<int>(fd_), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &sl);
  if (n < 0) return false;
  data.assign(buf, static_cast<size_t>(n));
  from.assign(reinterpret_cast<const char*>(&sa), sl);
  return true;
}

void UdpSocket::SendTo(std::string_view data, const std::string& to) {
  ::sendto(static_cast<int>(fd_), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(to.data()),
           static_cast<socklen_t>(to.size()));
}

void CloseSocket(Socket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

}  // namespace testsupport
