#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdio>
#include <mutex>

#include "base/win_windows.hpp"
#include "support/support.hpp"

namespace testsupport {

namespace {
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}
SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }
bool addr4(const std::string& ip, uint16_t port, sockaddr_in& a) {
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  return ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1;
}
}  // namespace

bool ProcessAlive(int pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::string> Args(int, char**) {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(base::Narrow(w[i]));
  LocalFree(w);
  return out;
}

bool GetEnv(const std::string& name, std::string& value) {
  std::wstring wname = base::Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return false;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  value = base::Narrow(buf);
  return true;
}

std::string CurrentDir() {
  wchar_t buf[32768];
  DWORD n = GetCurrentDirectoryW(32768, buf);
  return base::Narrow(std::wstring_view(buf, n));
}

void SetEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(base::Widen(name).c_str(), base::Widen(value).c_str());
  _wputenv_s(base::Widen(name).c_str(), base::Widen(value).c_str());
}

void UnsetEnv(const std::string& name) {
  SetEnvironmentVariableW(base::Widen(name).c_str(), nullptr);
  _wputenv_s(base::Widen(name).c_str(), L"");
}

void BinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

Listener::Listener(const std::string& ip, int backlog) {
  startWinsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in a{};
  int len = sizeof a;
  if (s == INVALID_SOCKET || !addr4(ip, 0, a) || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return;
  }
  fd_ = static_cast<Socket>(s);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { Close(); }

Socket Listener::Accept() {
  if (fd_ < 0) return -1;
  SOCKET c = ::accept(sock(fd_), nullptr, nullptr);
  return c == INVALID_SOCKET ? -1 : static_cast<Socket>(c);
}

void Listener::Close() {
  if (fd_ >= 0) closesocket(sock(fd_));
  fd_ = -1;
}

bool SendAll(Socket s, std::string_view data) {
  while (!data.empty()) {
    int n = ::send(sock(s), data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RecvN(Socket s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    int got = ::recv(sock(s), buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

long Recv(Socket s, char* buf, size_t n) {
  int got = ::recv(sock(s), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  return got < 0 ? -1 : got;
}

int WaitReadable(Socket s, int ms) {
  WSAPOLLFD p{sock(s), POLLRDNORM, 0};
  int r = WSAPoll(&p, 1, ms);
  return r > 0 ? 1 : (r == 0 ? 0 : -1);
}

Socket ConnectTCP(const std::string& ip, uint16_t port, int rcvbuf) {
  startWinsock();
  sockaddr_in a{};
  if (!addr4(ip, port, a)) return -1;
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  if (rcvbuf > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<Socket>(s);
}

void ShutdownWrite(Socket s) { ::shutdown(sock(s), SD_SEND); }

UdpSocket::UdpSocket(const std::string& ip) {
  startWinsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in a{};
  int len = sizeof a;
  if (s == INVALID_SOCKET || !addr4(ip, 0, a) || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return;
  }
  fd_ = static_cast<Socket>(s);
  port_ = ntohs(a.sin_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) closesocket(sock(fd_));
}

bool UdpSocket::RecvFrom(std::string& data, std::string& from, int ms) {
  if (fd_ < 0 || WaitReadable(fd_, ms) <= 0) return false;
  char buf[65536];
  sockaddr_storage sa{};
  int sl = sizeof sa;
  int n = ::recvfrom(sock(fd_), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &sl);
  // A datagram refused by its receiver shows up here as an error; skip it.
  if (n < 0) return false;
  data.assign(buf, static_cast<size_t>(n));
  from.assign(reinterpret_cast<const char*>(&sa), static_cast<size_t>(sl));
  return true;
}

void UdpSocket::SendTo(std::string_view data, const std::string& to) {
  ::sendto(sock(fd_), data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<const sockaddr*>(to.data()),
           static_cast<int>(to.size()));
}

void CloseSocket(Socket s) {
  if (s >= 0) closesocket(sock(s));
}

}  // namespace testsupport
