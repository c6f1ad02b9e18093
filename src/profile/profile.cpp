/*
 * Defines the server record, its JSON form and completeness rules, and a store keeping all records
 * and the selection in one sealed file. Store::Open reads the file, unseals it through the Sealer
 * and parses it. Each mutating method takes mu_, changes data_ in place and calls saveLocked,
 * which marshals, seals and atomically rewrites the whole file, so a failed save leaves the change
 * in memory. Readers return copies taken under the lock.
 */
#include "profile/profile.hpp"

#include <algorithm>
#include <filesystem>

#include "base/files.hpp"
#include "base/format.hpp"
#include "keys/awglimits.hpp"

namespace profile {

// An unknown protocol id is its own title.
std::string Title(std::string_view p) {
  if (p == kVLESSReality) return "VLESS + REALITY";
  if (p == kAmneziaWG) return "AmneziaWG";
  return std::string(p);
}

void jsonFields(base::json::IO& io, VLESS& v) {
  io.field("port", v.Port);
  io.field("uuid", v.UUID);
  io.field("flow", v.Flow);
  io.field("publicKey", v.PublicKey);
  io.field("shortId", v.ShortID);
  io.field("sni", v.SNI);
  io.field("fingerprint", v.Fingerprint);
}

void jsonFields(base::json::IO& io, AWG& a) {
  io.field("port", a.Port);
  io.field("serverPublicKey", a.ServerPublicKey);
  io.field("clientPrivateKey", a.ClientPrivateKey);
  io.field("presharedKey", a.PresharedKey, base::json::kOmitEmpty);
  io.field("clientAddress", a.ClientAddress);
  io.field("dns", a.DNS);
  io.field("mtu", a.MTU);
  io.field("obfuscation", a.Obf);
}

void jsonFields(base::json::IO& io, Server& s) {
  io.field("id", s.ID);
  io.field("name", s.Name);
  io.field("host", s.Host);
  io.field("createdAt", s.CreatedAt);
  io.field("hostKey", s.HostKey, base::json::kOmitEmpty);
  io.field("vless", s.VLESS, base::json::kOmitEmpty);
  io.field("awg", s.AWG, base::json::kOmitEmpty);
  io.field("preferred", s.Preferred);
  io.field("auto", s.Auto);
}

void jsonFields(base::json::IO& io, Settings& s) {
  io.field("selectedId", s.SelectedID);
  io.field("pinSelected", s.PinSelected);
}

void jsonFields(base::json::IO& io, Store::FileData& d) {
  io.field("version", d.Version);
  io.field("servers", d.Servers);
  io.field("settings", d.Settings);
}

// Preferred moves to the front and the fixed order holds otherwise: with both present and
// Preferred = kAmneziaWG the result is AmneziaWG then VLESS; an empty or unknown Preferred leaves
// VLESS first.
std::vector<Protocol> Server::Protocols() const {
  std::vector<Protocol> out;
  if (VLESS) out.emplace_back(kVLESSReality);
  if (AWG) out.emplace_back(kAmneziaWG);
  std::stable_partition(out.begin(), out.end(), [&](const Protocol& p) { return p == Preferred; });
  return out;
}

// Empty values are skipped, so a record without a preshared key adds no empty string.
std::vector<std::string> Server::Secrets() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& v) {
    if (!v.empty()) out.push_back(v);
  };
  if (VLESS) {
    add(VLESS->UUID);
    add(VLESS->PublicKey);
    add(VLESS->ShortID);
  }
  if (AWG) {
    add(AWG->ClientPrivateKey);
    add(AWG->PresharedKey);
    add(AWG->ServerPublicKey);
  }
  return out;
}

// Only presence and ports (1..65535) are checked here; field shapes belong to CheckFields.
base::Result<void> Server::Validate() const {
  if (Host.empty()) return base::Fail("не указан адрес сервера");
  if (!VLESS && !AWG) return base::Fail("на сервере не настроен ни один протокол");
  auto badPort = [](int p) { return p < 1 || p > 65535; };
  if (VLESS && (badPort(VLESS->Port) || VLESS->UUID.empty() || VLESS->PublicKey.empty() || VLESS->SNI.empty()))
    return base::Fail("неполные параметры VLESS + REALITY");
  if (AWG && (badPort(AWG->Port) || AWG->ServerPublicKey.empty() || AWG->ClientPrivateKey.empty() ||
              AWG->ClientAddress.empty()))
    return base::Fail("неполные параметры AmneziaWG");
  if (AWG) {
    using namespace keys::awglimits;
    // An MTU of 0 skips the range check.
    if (AWG->MTU != 0 && (AWG->MTU < kMTUMin || AWG->MTU > kMTUMax))
      return base::Fail("AmneziaWG: MTU %d вне %d..%d", AWG->MTU, kMTUMin, kMTUMax);
    if (auto r = AWG->Obf.Validate(); !r) return base::Fail("AmneziaWG: %w", r.error());
  }
  return {};
}

// A null sealer means DefaultSealer. A missing file gives an empty store; any other read, unseal
// or parse failure returns only the error, with no store.
base::Result<std::unique_ptr<Store>> Store::Open(std::string path, std::shared_ptr<Sealer> sealer) {
  if (!sealer) sealer = DefaultSealer();
  std::unique_ptr<Store> st(new Store(std::move(path), std::move(sealer)));
  auto raw = base::ReadFile(st->path_);
  if (!raw) {
    if (raw.error().Is(base::kErrNotExist)) return st;
    return base::Unexpected(raw.error());
  }
  auto plain = st->sealer_->Open(*raw);
  if (!plain) return base::Fail("расшифровка %s: %w", st->path_, plain.error());
  FileData d;
  if (auto r = base::json::Unmarshal(*plain, d); !r) return base::Fail("разбор %s: %w", st->path_, r.error());
  st->data_ = std::move(d);
  return st;
}

base::Result<void> Store::saveLocked() {
  std::string text = base::json::MarshalIndent(data_);
  auto sealed = sealer_->Seal(text);
  if (!sealed) return base::Unexpected(sealed.error());
  // The folder by hand: std::filesystem::path reads a narrow name in the ANSI
  // code page on Windows, which would make a folder of mangled letters.
  auto slash = path_.find_last_of("/\\");
  // "servers.dat" gives ".", "/servers.dat" gives "/", and C:\data\servers.dat gives C:\data.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? path_.substr(0, 1) : path_.substr(0, slash);
  if (auto r = base::MkdirAll(dir); !r) return r;
  return base::WriteFileAtomic(path_, *sealed);
}

// Needs mu_ held; the pointer is valid only while the lock is held and Servers is not resized.
Server* Store::findLocked(std::string_view id) {
  for (auto& s : data_.Servers) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

std::vector<Server> Store::Servers() const {
  std::lock_guard lk(mu_);
  return data_.Servers;
}

std::optional<Server> Store::Get(std::string_view id) const {
  std::lock_guard lk(mu_);
  for (const auto& s : data_.Servers) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

profile::Settings Store::Settings() const {
  std::lock_guard lk(mu_);
  return data_.Settings;
}

// Validation runs before the lock. The first record with the same ID or Host is replaced and keeps
// its old ID: adding {ID b, Host h} over {ID a, Host h} leaves one record with ID a. Only a new
// record can become the selection, and only when none is selected.
base::Result<void> Store::Add(Server s) {
  if (auto r = s.Validate(); !r) return r;
  std::lock_guard lk(mu_);
  for (auto& old : data_.Servers) {
    if (old.ID == s.ID || old.Host == s.Host) {
      s.ID = old.ID;
      old = std::move(s);
      return saveLocked();
    }
  }
  if (data_.Settings.SelectedID.empty()) data_.Settings.SelectedID = s.ID;
  data_.Servers.push_back(std::move(s));
  return saveLocked();
}

base::Result<void> Store::Remove(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(data_.Servers.begin(), data_.Servers.end(), [&](const Server& s) { return s.ID == id; });
  if (it == data_.Servers.end()) return base::Fail("сервер %s не найден", id);
  data_.Servers.erase(it);
  // Removing the selected server clears both the selection and its pin.
  if (data_.Settings.SelectedID == id) {
    data_.Settings.SelectedID.clear();
    data_.Settings.PinSelected = false;
  }
  return saveLocked();
}

base::Result<void> Store::Select(std::string_view id, bool pin) {
  std::lock_guard lk(mu_);
  // An unknown id is refused before anything changes.
  if (!findLocked(id)) return base::Fail("сервер %s не найден", id);
  data_.Settings.SelectedID = std::string(id);
  data_.Settings.PinSelected = pin;
  return saveLocked();
}

base::Result<void> Store::UpdateServer(std::string_view id, const std::function<void(Server&)>& change) {
  std::lock_guard lk(mu_);
  Server* s = findLocked(id);
  if (!s) return base::Fail("сервер %s не найден", id);
  // The change is tried on a copy so that a rejected change leaves nothing
  // behind that a later save could write.
  Server changed = *s;
  // change runs under mu_, a plain std::mutex, so it must not call back into this Store.
  change(changed);
  if (auto r = changed.Validate(); !r) return r;
  *s = std::move(changed);
  return saveLocked();
}

}  // namespace profile
