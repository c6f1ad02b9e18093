#pragma once
// Helpers for the tests of every package, on Linux and on Windows alike: the
// test child program, a loopback TCP listener and process checks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The sanitizer build runs several times slower and its child programs take a
// tenth of a second to start: time limits that a test asserts are stretched
// by this factor there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 6;
#else
inline constexpr int kTimeScale = 1;
#endif

// Path of quarn_testchild, the program that process tests start (see
// testchild.cpp for what it can do).
std::string ChildPath();

// True while a process with this identifier runs (an ended child that was not
// yet reaped counts as ended).
bool ProcessAlive(int pid);

// True when the program runs under Wine, which lacks some Windows facilities
// (tests of those are skipped there, never passed).
bool UnderWine();

// The program's arguments as UTF-8 texts.
std::vector<std::string> Args(int argc, char** argv);
// An environment variable as UTF-8; false when it is not set.
bool GetEnv(const std::string& name, std::string& value);
// The current folder as UTF-8.
std::string CurrentDir();
// Standard input and output without any newline translation.
void BinaryStdio();

// Sets or removes an environment variable of this process (seen both by the
// C library and by the system's own look-ups).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// A new empty folder under the system's temporary folder, removed with its
// contents when the object goes. The name part keeps folders recognisable.
class TempDir {
 public:
  explicit TempDir(std::string_view name = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A socket, as a platform handle; -1 is none.
using Socket = intptr_t;

// A TCP listener on a loopback address (127.0.0.1 unless given) with a port
// chosen by the system.
class Listener {
 public:
  explicit Listener(const std::string& ip = "127.0.0.1", int backlog = 8);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
  bool Ok() const { return fd_ >= 0; }
  Socket Handle() const { return fd_; }
  // Waits for one connection; -1 on failure.
  Socket Accept();
  void Close();

 private:
  Socket fd_ = -1;
  uint16_t port_ = 0;
};

bool SendAll(Socket s, std::string_view data);
// Reads until n bytes arrived or the stream ended.
std::string RecvN(Socket s, size_t n);
// One read: the byte count, 0 at the end of the stream, -1 on error.
long Recv(Socket s, char* buf, size_t n);
// 1 when the socket has something to read (or a connection to accept, or
// its stream ended), 0 after ms milliseconds, -1 on error.
int WaitReadable(Socket s, int ms);
// A TCP connection to ip:port, with a receive buffer of rcvbuf bytes when
// it is positive; -1 on failure.
Socket ConnectTCP(const std::string& ip, uint16_t port, int rcvbuf = 0);
void ShutdownWrite(Socket s);
void CloseSocket(Socket s);

// A UDP socket bound to ip with a port chosen by the system.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& ip = "127.0.0.1");
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool Ok() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }
  // One datagram and its sender (kept as opaque address bytes); false when
  // none arrived within ms milliseconds.
  bool RecvFrom(std::string& data, std::string& from, int ms);
  void SendTo(std::string_view data, const std::string& to);

 private:
  Socket fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testsupport
