#pragma once
// The system resolver pointed into a tunnel while the VPN is on, and back.
// While the VPN is wanted the filters keep DNS from leaving outside the
// tunnel, so the system's resolver must ask a server that the tunnel carries:
// the built-in AmneziaWG's servers, or any address inside the proxy core's
// adapter (the core answers every DNS question that enters it). Where
// systemd-resolved looks after the links, the adapter gets the servers there;
// otherwise the resolver file itself is rewritten, its text before kept in the
// data folder until it is put back (on disconnect, at quit, or at the next
// start after a crash).
#include <string>
#include <vector>

#include "base/error.hpp"
#include "profile/profile.hpp"

namespace engine {

// The backup of the resolver file, in the data folder.
inline constexpr const char* kResolvBackupName = "resolv-backup.json";

// The address inside the proxy core's adapter that the system resolver asks
// (the adapter is 172.19.0.1/30: its other end).
inline constexpr const char* kXrayDNS = "172.19.0.2";

// The servers of the built-in AmneziaWG when the profile names none.
std::vector<std::string> AWGDefaultDNS();

// Whether the proxy core keeps the system's names from leaking by itself
// (on Windows it blocks DNS outside its adapter through WFP). Where it does
// not, the filters block DNS outside the tunnel while the core runs.
bool CoreGuardsDNS();

// The servers the system resolver asks while a tunnel of this protocol to
// this server runs.
std::vector<std::string> TunnelDNS(const profile::Server& srv, const std::string& protocol);

// The file the system resolver reads ("/etc/resolv.conf"); tests point it at
// a file of their own before anything uses it.
std::string& ResolvConfPath();

// A resolver file that names these servers.
std::string ResolvConfText(const std::vector<std::string>& servers);

// Rewrites the resolver file in place (a link or a mount over it stays
// where it is) to name the servers. Its text before is kept in backup first,
// once: a backup already there holds the text before an earlier change that
// was not undone yet, and stays.
base::Result<void> WriteResolvConf(const std::string& backup, const std::vector<std::string>& servers);
// Puts the resolver file back as the backup recorded it and removes the
// backup: true when there was one.
base::Result<bool> RestoreResolvConf(const std::string& backup);

// Points the system resolver at the servers through the adapter: systemd-
// resolved gets them for the adapter where it looks after this network
// namespace's links, otherwise the resolver file is rewritten (Linux). On
// Windows the adapter's own DNS already does it. The text says what was done
// (empty: nothing to do).
base::Result<std::string> PointSystemDNS(const std::string& adapter, const std::vector<std::string>& servers,
                                         const std::string& backup);

// Undoes PointSystemDNS where it left a change behind (resolved forgets a
// link with the link): the resolver file from backup, also after an earlier
// run. A sentence for the journal; empty when there was nothing to put back.
base::Result<std::string> RestoreSystemDNS(const std::string& backup);

}  // namespace engine
