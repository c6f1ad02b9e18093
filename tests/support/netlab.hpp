#pragma once
// The network-namespace lab of the tests that need the real kernel: routes,
// links, IPv6 sysctls, nftables and tunnels. Each lab is a namespace of its
// own ("quarnlab-<pid>-<n>") with loopback up, plus a peer namespace that
// stands for the network outside; the links between them are veth pairs, so
// traffic never leaves the namespaces the test made. Both are deleted when
// the lab goes, also when the test failed; labs left by a killed test process
// are deleted by the next lab.
#include <string>
#include <vector>

namespace testsupport {

// True when this process may make labs (root, iproute2, namespaces); why not
// otherwise.
bool NetLabAvailable(std::string* why = nullptr);

struct LabRun {
  int code = -1;
  std::string out;  // standard output and error together
};

class NetLab {
 public:
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  const std::string& Peer() const { return peer_; }

  // A hardware-like uplink `ifname` (veth) whose other end "<ifname>p" lives
  // in the peer namespace, number k (1..250): IPv4 10.<base>.k.2/24 with the
  // peer at .1, IPv6 2001:db8:k::2/64 and fd00:k::2/64 (peer ::1), without
  // duplicate address detection. With a metric the lab gets a default route
  // through the peer with that metric.
  bool AddUplink(const std::string& ifname, int k, int defaultMetric = -1);
  // The IPv4 and IPv6 addresses of the peer end of uplink k.
  std::string PeerIPv4(int k) const;
  std::string PeerIPv6(int k) const;

  // A network behind the lab that the lab routes for, as for containers or
  // virtual machines: a namespace "<lab>-fwd" joined to the lab by the veth
  // "fw0" (lab 192.168.<k>.1/24 and fd<k>::1/64; the other end 192.168.<k>.2
  // and fd<k>::2 with default routes through the lab), and forwarding on in
  // the lab for IPv4 and IPv6.
  bool AddForwarded(int k);
  const std::string& Forwarded() const { return fwd_; }

  // A shell command inside the lab (or the peer namespace, or the network
  // behind it).
  LabRun Exec(const std::string& cmd) const;
  LabRun ExecPeer(const std::string& cmd) const;
  LabRun ExecForwarded(const std::string& cmd) const;
  // Runs the command and fails the current test when it does not succeed.
  void Must(const std::string& cmd) const;
  // A program's argv made to run inside the lab.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;
  // The interface index of a link inside the lab, -1 when it is missing.
  int IfIndex(const std::string& ifname) const;

  // Moves the calling thread into the lab's network namespace for as long as
  // the object lives (sockets made meanwhile belong to the lab).
  class Inside {
   public:
    explicit Inside(const NetLab& lab) : Inside(lab.name_) {}
    explicit Inside(const std::string& ns);
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    bool Ok() const { return ok_; }

   private:
    int saved_ = -1;
    bool ok_ = false;
  };

 private:
  std::string name_, peer_, fwd_;
  int base_ = 0;  // second octet of the lab's IPv4 addresses
  bool ok_ = false;
};

}  // namespace testsupport
