// The program the filter tests start, in two roles.
//
//   connect tcp|udp ADDR PORT [FROM]
//                               one connection (TCP) or one datagram with its
//                               echo (UDP); prints "ok" or "error: <text>" and
//                               exits 0 or 1. Copies of this program under
//                               other names stand for protected and free
//                               programs.
//   await tcp|udp ADDR PORT     the same, once a line arrives on standard
//                               input (a program that was running before the
//                               filters came).
//   dial tcp|udp ADDR PORT      the same once for every line on standard
//                               input (a proxy core's traffic to its server).
//   keep udp ADDR PORT          one datagram with its echo on a connected
//                               socket, then one more on the same socket for
//                               every line on standard input (a connection
//                               that predates the filters).
//   hold NETNS                  holds the filters inside the network
//                               namespace /run/netns/NETNS ("-": its own) and
//                               obeys commands on standard input, one answer
//                               line each:
//     apply [ks] [dns] [tun=NAME,...] [idx=N,...] [apps=PATH|PATH...]
//           [core=CHILD]        builds or changes the filters, CHILD (see
//                               start) as the proxy core;
//                               "ok <unfilterable|...>" or "error: <text>"
//     drop                      removes them
//     start CHILD PROGRAM ARG...  a child of this process, piped, kept under
//                               the name CHILD; "pid <N>"
//     tell CHILD                a line to the child's input, its next line back
//     read CHILD                its next line of output
//     stop CHILD                kills it and waits for it
//     run PROGRAM ARG...        a child run to its end; its output
//     connect tcp|udp ADDR PORT this process's own traffic
//     open udp ADDR PORT        a UDP socket made now, connected, kept
//     send                      a datagram on it, waiting for the echo
//     sendto ADDR PORT          the same unconnected, from a socket made at
//                               the first "open"
//   End of input ends it.
//   groups                      makes the cgroup v2 groups of a filter
//                               session, prints "groups <mount point>" or
//                               "none", and dissolves them again
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/strings.hpp"
#include "wfp/cgroup_linux.hpp"
#include "wfp/wfp.hpp"

namespace {

bool toAddr(const std::string& ip, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    len = sizeof *a4;
    return true;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
    return true;
  }
  return false;
}

std::string failure(int err) { return std::string("error: ") + std::strerror(err); }

// Waits for the echo of a datagram.
std::string echo(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1500) <= 0) return "error: no answer";
  char b[64];
  if (::recv(fd, b, sizeof b, 0) <= 0) return failure(errno);
  return "ok";
}

std::string tryConnect(const std::string& proto, const std::string& ip, int port, const std::string& from = "") {
  sockaddr_storage ss, src;
  socklen_t len, srcLen;
  if (!toAddr(ip, static_cast<uint16_t>(port), ss, len)) return "error: bad address";
  if (!from.empty() && !toAddr(from, 0, src, srcLen)) return "error: bad source address";
  bool tcp = proto == "tcp";
  int fd = ::socket(ss.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(errno);
  std::string res;
  if (!from.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&src), srcLen) != 0) {
    res = failure(errno);
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    res = failure(errno);
  } else if (tcp) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    if (::poll(&p, 1, 1500) <= 0)
      res = "error: timed out";
    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err != 0)
      res = failure(err);
    else
      res = "ok";
  } else {
    res = ::send(fd, "ping", 4, 0) == 4 ? echo(fd) : failure(errno);
  }
  ::close(fd);
  return res;
}

// A started child and what it has written that was not read yet.
struct Child {
  std::unique_ptr<base::Process> proc;
  std::string buf;

  std::string line() {
    for (;;) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      pollfd p{proc->stdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, 15000) <= 0) return "error: no line";
      char b[512];
      auto n = proc->ReadStdout(b, sizeof b);
      if (!n || *n == 0) return "error: end of output";
      buf.append(b, *n);
    }
  }
};

struct Holder {
  std::unique_ptr<wfp::Session> session;
  int kept = -1;       // "open": connected
  int unbound = -1;    // "open": unconnected
  std::map<std::string, Child> children;

  ~Holder() {
    session.reset();
    for (auto& [name, c] : children) {
      c.proc->Kill();
      (void)c.proc->Wait();
    }
  }

  std::string start(const std::vector<std::string>& words) {
    if (words.size() < 3) return "error: start CHILD PROGRAM ARG...";
    base::ProcessOptions o;
    o.argv.assign(words.begin() + 2, words.end());
    o.pipeStdin = o.pipeStdout = true;
    auto p = base::Process::Start(o);
    if (!p) return "error: " + p.error().msg;
    int pid = (*p)->Pid();
    children[words[1]] = Child{std::move(*p), ""};
    return "pid " + std::to_string(pid);
  }

  Child* child(const std::string& name) {
    auto it = children.find(name);
    return it == children.end() ? nullptr : &it->second;
  }

  std::string run(const std::vector<std::string>& words) {
    base::ProcessOptions o;
    o.argv.assign(words.begin() + 1, words.end());
    o.stderrToStdout = true;
    auto r = base::Run(base::Context::Background(), o);
    return r ? std::string(base::TrimSpace(r->out)) : "error: " + r.error().msg;
  }

  std::string apply(const std::vector<std::string>& words) {
    wfp::Spec s;
    s.Active = true;
    for (size_t i = 1; i < words.size(); ++i) {
      const auto& w = words[i];
      if (w == "ks") s.KillSwitch = true;
      if (w == "dns") s.BlockDNS = true;
      if (base::HasPrefix(w, "tun=")) {
        auto idx = wfp::TunnelLUIDs(base::Split(w.substr(4), ","));
        s.Tunnels.insert(s.Tunnels.end(), idx.begin(), idx.end());
      }
      if (base::HasPrefix(w, "idx="))
        for (const auto& n : base::Split(w.substr(4), ",")) s.Tunnels.push_back(std::stoull(n));
      if (base::HasPrefix(w, "apps="))
        for (const auto& p : base::Split(w.substr(5), "|")) s.Apps.push_back(p);
      if (base::HasPrefix(w, "core=")) {
        Child* c = child(w.substr(5));
        if (!c) return "error: no child " + w.substr(5);
        s.CorePID = c->proc->Pid();
      }
    }
    auto r = wfp::build(s.Normalize(), session.get());
    if (r.err) return "error: " + r.err->msg;
    if (r.value.session) session = std::move(r.value.session);
    return "ok " + base::Join(r.value.unfilterable, "|");
  }

  std::string open(const std::string& ip, int port) {
    sockaddr_storage ss;
    socklen_t len;
    if (!toAddr(ip, static_cast<uint16_t>(port), ss, len)) return "error: bad address";
    kept = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unbound = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage any{};
    any.ss_family = ss.ss_family;
    if (::connect(kept, reinterpret_cast<sockaddr*>(&ss), len) != 0) return failure(errno);
    // Bound now, so that it exists with its port before the filters.
    if (::bind(unbound, reinterpret_cast<sockaddr*>(&any), len) != 0) return failure(errno);
    return "ok";
  }

  std::string send() {
    if (kept < 0) return "error: nothing open";
    return ::send(kept, "ping", 4, 0) == 4 ? echo(kept) : failure(errno);
  }

  std::string sendTo(const std::string& ip, int port) {
    sockaddr_storage ss;
    socklen_t len;
    if (unbound < 0 || !toAddr(ip, static_cast<uint16_t>(port), ss, len)) return "error: nothing open";
    if (::sendto(unbound, "ping", 4, 0, reinterpret_cast<sockaddr*>(&ss), len) != 4) return failure(errno);
    return echo(unbound);
  }
};

int hold(const std::string& ns) {
  if (ns != "-") {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::perror("setns");
      return 2;
    }
    ::close(fd);
  }
  Holder h;
  std::string line;
  std::cout << "ready" << std::endl;
  while (std::getline(std::cin, line)) {
    auto w = base::Split(std::string(base::TrimSpace(line)), " ");
    std::string out;
    if (w.empty() || w[0].empty()) continue;
    if (w[0] == "apply")
      out = h.apply(w);
    else if (w[0] == "drop") {
      h.session.reset();
      out = "ok";
    } else if (w[0] == "connect" && w.size() == 4)
      out = tryConnect(w[1], w[2], std::stoi(w[3]));
    else if (w[0] == "open" && w.size() == 4)
      out = h.open(w[2], std::stoi(w[3]));
    else if (w[0] == "send")
      out = h.send();
    else if (w[0] == "sendto" && w.size() == 3)
      out = h.sendTo(w[1], std::stoi(w[2]));
    else if (w[0] == "start")
      out = h.start(w);
    else if (w[0] == "run" && w.size() >= 2)
      out = h.run(w);
    else if ((w[0] == "tell" || w[0] == "read" || w[0] == "stop") && w.size() == 2) {
      Child* c = h.child(w[1]);
      if (!c)
        out = "error: no child " + w[1];
      else if (w[0] == "stop") {
        c->proc->Kill();
        (void)c->proc->Wait();
        h.children.erase(w[1]);
        out = "ok";
      } else if (w[0] == "tell" && !c->proc->WriteStdin("go\n"))
        out = "error: child input closed";
      else
        out = c->line();
    }
    else
      out = "error: unknown command";
    std::cout << out << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "hold") return hold(a[1]);
  if (a.size() == 1 && a[0] == "groups") {
    auto g = wfp::cg::Groups::Make();
    std::string dir = g ? g->Dir(wfp::cg::Kind::Self) : "";
    std::cout << (g ? "groups " + dir.substr(0, dir.find("/quarn-vpn-")) : "none") << std::endl;
    if (g) g->Dissolve();
    return 0;
  }
  if (a.size() == 4 && a[0] == "dial") {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << tryConnect(a[1], a[2], std::stoi(a[3])) << std::endl;
    return 0;
  }
  if ((a.size() == 4 || a.size() == 5) && (a[0] == "connect" || a[0] == "await")) {
    if (a[0] == "await") {
      std::string line;
      std::getline(std::cin, line);
    }
    std::string r = tryConnect(a[1], a[2], std::stoi(a[3]), a.size() == 5 ? a[4] : "");
    std::cout << r << std::endl;
    return r == "ok" ? 0 : 1;
  }
  if (a.size() == 4 && a[0] == "keep") {
    Holder h;
    std::string r = h.open(a[2], std::stoi(a[3]));
    std::cout << (r == "ok" ? h.send() : r) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) std::cout << h.send() << std::endl;
    return 0;
  }
  std::cerr << "usage: wfp_probe connect|await|dial tcp|udp ADDR PORT | hold NETNS\n";
  return 2;
}
