#pragma once
// A dbus-daemon of the test's own on a socket in a temporary folder, for the
// tests that talk D-Bus (tray, resolved): killed when the object goes,
// whatever the test's outcome.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/support.hpp"

namespace testsupport {

class PrivateBus {
 public:
  explicit PrivateBus(std::string_view name = "bus") : dir_(name) {
    std::string sock = (dir_.path() / "bus").string();
    address_ = "unix:path=" + sock;
    pid_ = fork();
    if (pid_ == 0) {
      std::string arg = "--address=" + address_;
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", arg.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // The socket file appears at bind(), before the daemon listens: wait
    // until a connection is taken.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(ok_ = accepts(sock)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateBus() { Kill(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The daemon came up (its socket exists).
  bool ok() const { return ok_; }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  static bool accepts(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace testsupport
