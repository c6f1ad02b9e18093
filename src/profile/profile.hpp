#pragma once
// The user's VPN servers: one Server record per server with its VLESS + REALITY
// and AmneziaWG connection data, plus which server is selected. Everything is
// kept in one file, servers.dat, whose JSON text is sealed for the current
// user so that the keys in it cannot be read by another account or on
// another computer.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/timeutil.hpp"
#include "keys/keys.hpp"

namespace profile {

// A protocol identifier.
using Protocol = std::string;
inline constexpr const char* kVLESSReality = "vless-reality";
inline constexpr const char* kAmneziaWG = "amneziawg";

// Display name of a protocol; unknown values are returned unchanged.
std::string Title(std::string_view p);

struct VLESS {
  int Port = 0;             // TCP port of the proxy server
  std::string UUID;         // client identifier
  std::string Flow;         // flow control, "xtls-rprx-vision"
  std::string PublicKey;    // REALITY public key, URL-safe base64 without padding
  std::string ShortID;      // REALITY short identifier, 16 hex digits
  std::string SNI;          // server name of the camouflage site or own domain
  std::string Fingerprint;  // TLS client fingerprint, "chrome"
};
void jsonFields(base::json::IO& io, VLESS& v);

struct AWG {
  int Port = 0;                  // UDP port of the server
  std::string ServerPublicKey;   // standard base64 with padding
  std::string ClientPrivateKey;  // same form
  std::string PresharedKey;      // same form; may be empty
  std::string ClientAddress;     // tunnel address with prefix, "10.8.0.2/32"
  std::vector<std::string> DNS;  // DNS servers for the tunnel
  int MTU = 0;
  keys::AWGObfuscation Obf;
};
void jsonFields(base::json::IO& io, AWG& a);

struct Server {
  std::string ID;
  std::string Name;
  std::string Host;  // IP address or host name; also the SSH host
  base::Time CreatedAt;
  std::string HostKey;  // SSH host key text recorded at set-up
  std::optional<profile::VLESS> VLESS;
  std::optional<profile::AWG> AWG;
  Protocol Preferred;  // protocol to try first
  bool Auto = false;   // both protocols may be tried

  // The configured protocols, the preferred one first.
  std::vector<Protocol> Protocols() const;
  // Values that must never reach the journal (empty ones left out).
  std::vector<std::string> Secrets() const;
  // Checks that the record can be stored; the first broken rule gives the error.
  base::Result<void> Validate() const;
};
void jsonFields(base::json::IO& io, Server& s);

// Whether a server address is an IPv4 or IPv6 address or a host name (and
// nothing else: no port, blanks or control characters).
base::Result<void> CheckHost(std::string_view host);
// Checks every text field of a record that comes from outside (an imported
// file) for the form that set-up and device addition give it: the address,
// a name without control characters, keys, identifiers, addresses and names
// of the protocols. The first bad field gives the error.
base::Result<void> CheckFields(const Server& s);

struct Settings {
  std::string SelectedID;    // empty: nothing selected
  bool PinSelected = false;  // the user wants this server always
};
void jsonFields(base::json::IO& io, Settings& s);

// Seals the store's file for the current user. Implementations must fail to
// open data sealed by another user or on another computer.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual base::Result<std::string> Seal(std::string_view plain) = 0;
  virtual base::Result<std::string> Open(std::string_view sealed) = 0;
};

// Fixed extra input of sealing and opening, the same for both.
inline constexpr std::string_view kEntropy = "QUARN-VPN servers 1";
static_assert(kEntropy.size() == 19);

// The platform's sealer for the current user.
std::shared_ptr<Sealer> DefaultSealer();

class Store {
 public:
  // Opens the store at path; a missing file gives an empty store. With no
  // sealer the platform's default is used.
  static base::Result<std::unique_ptr<Store>> Open(std::string path, std::shared_ptr<Sealer> sealer = nullptr);

  // Copies of all records, in stored order.
  std::vector<Server> Servers() const;
  // Copy of the record with the id.
  std::optional<Server> Get(std::string_view id) const;
  // Validates and stores the record. A stored record with the same id or,
  // failing that, the same host is replaced in place and its id is kept.
  // The first server added while none is selected becomes the selected one.
  base::Result<void> Add(Server s);
  // Removes the record; removing the selected server clears the selection
  // and the pin.
  base::Result<void> Remove(std::string_view id);
  // Selects the server and sets the pin flag.
  base::Result<void> Select(std::string_view id, bool pin);
  profile::Settings Settings() const;
  // Applies change to a copy of the stored record, validates the result and
  // only then stores it. change runs under the store's lock and must not call
  // the store.
  base::Result<void> UpdateServer(std::string_view id, const std::function<void(Server&)>& change);

  const std::string& Path() const { return path_; }

  struct FileData {
    int Version = 1;
    std::vector<Server> Servers;
    profile::Settings Settings;
  };

 private:
  Store(std::string path, std::shared_ptr<Sealer> sealer) : path_(std::move(path)), sealer_(std::move(sealer)) {}
  base::Result<void> saveLocked();
  Server* findLocked(std::string_view id);

  mutable std::mutex mu_;
  std::string path_;
  std::shared_ptr<Sealer> sealer_;
  FileData data_;
};
void jsonFields(base::json::IO& io, Store::FileData& d);

}  // namespace profile
