#pragma once
// The Linux filters as data: the nftables batch that realises a Spec and the
// names of the cgroup v2 groups that tell the program's own processes and the
// protected programs apart. Pure text work, so it runs and is checked on every
// platform; wfp_linux.cpp only executes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wfp::nft {

// The table that holds every filter of the program. It is created with the
// owner flag: the kernel deletes it when the netlink socket that made it
// closes, that is when the session goes or the process dies.
inline constexpr std::string_view kFamily = "inet";
inline constexpr std::string_view kTable = "quarn_vpn";

// A cgroup v2 group as an nftables rule names it: nft resolves the path
// relative to /sys/fs/cgroup (whatever is mounted there) and compares the
// socket's group's ancestor at `level` of the v2 hierarchy (the root is 0).
struct Group {
  std::string path;
  int level = 0;
  bool operator==(const Group&) const = default;
};

// A socket that the program's own processes opened before they were moved
// into their group: its group is fixed at creation, so it is permitted by its
// addresses instead. remote empty: an unconnected socket, told by its local
// port alone.
struct Flow {
  bool tcp = false;
  bool v6 = false;
  std::string local;  // address as text ("::" / "0.0.0.0" when unbound)
  uint16_t localPort = 0;
  std::string remote;
  uint16_t remotePort = 0;
  bool operator==(const Flow&) const = default;
};

struct Plan {
  std::vector<uint64_t> tunnels;  // interface indexes
  bool blockDNS = false;
  bool killSwitch = false;
  std::optional<Group> self;  // the program's own processes
  std::optional<Group> apps;  // the protected programs; none: no program filter
  std::vector<Flow> ownFlows;
  // Connections that the protected programs opened before they were moved
  // into their group: blocked by their addresses.
  std::vector<Flow> appFlows;
};

// The local networks that the kill switch leaves reachable.
extern const std::vector<std::string_view> kLocalNetworks4;
extern const std::vector<std::string_view> kLocalNetworks6;

// One batch (nft syntax, one command a line) that makes the table if needed,
// empties it and fills it with the plan's chains: run as one transaction it
// either replaces the whole filter set or changes nothing. With the kill
// switch a forward chain covers the traffic routed through this machine for
// others (containers, virtual machines): it passes through a tunnel, between
// local networks, or as a reply, and nothing else.
std::string Batch(const Plan& plan);

// libnftables' error text in one line: "<message>: <command>" for each error
// (its listing repeats the command and marks the place below it).
std::string OneLineError(std::string_view text);

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo.
struct Cgroup2Mount {
  std::string point;  // "/sys/fs/cgroup" (pure v2) or "/sys/fs/cgroup/unified" (hybrid)
  std::string root;   // the hierarchy's folder mounted there, normally "/"
  bool operator==(const Cgroup2Mount&) const = default;
};
// Every cgroup v2 mount of mountinfo that may be used, in the order to try
// them: the usual places first, then the others, each in the order listed.
// Left out: a mount that is hidden (another mount sits on the same place or on
// a folder above it without being beneath it in the mount tree, so the path
// reaches that one instead) and a read-only mount. Whether a mount is really
// reachable and writable is for the caller to check on the system
// (cg::Usable): the first that is wins.
std::vector<Cgroup2Mount> Cgroup2Mounts(std::string_view mountinfo);
// The first of them.
std::optional<Cgroup2Mount> FindCgroup2(std::string_view mountinfo);

// The v2 group of a process, from /proc/<pid>/cgroup (the "0::" line), as a
// path inside the hierarchy ("/user.slice/x.scope"); empty when it has none.
std::string V2Group(std::string_view procCgroup);

// How nftables names a group that lives in `dir` (an absolute folder under
// the mount): its path relative to /sys/fs/cgroup and its level, counted in
// the hierarchy from its root.
Group NameGroup(const Cgroup2Mount& m, std::string_view dir);

// The sockets of /proc/<pid>/net/{tcp,tcp6,udp,udp6} (`table` is the file's
// text) whose inode is among `inodes`. Listening TCP sockets and unconnected
// UDP sockets come with an empty remote.
std::vector<Flow> ParseSockets(std::string_view table, bool tcp, bool v6, const std::vector<uint64_t>& inodes);

}  // namespace wfp::nft
