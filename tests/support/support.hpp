#pragma once
// Helpers for the tests of every package, on Linux and on Windows alike: the
// test child program, a loopback TCP listener and process checks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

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

// A socket of the listener's side, as a platform handle.
using Socket = intptr_t;

// A TCP listener on 127.0.0.1 with a port chosen by the system.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t Port() const { return port_; }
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
void CloseSocket(Socket s);

}  // namespace testsupport
