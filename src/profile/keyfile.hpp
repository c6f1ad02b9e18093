#pragma once
// The Linux sealer of the profile store: a random 256-bit key per user, kept
// outside the data folder, and AES-256-GCM.
#include <mutex>
#include <string>
#include <string_view>

#include "profile/profile.hpp"

namespace profile {

// Sealer that keeps a random 256-bit key per user in a folder outside the
// data folder (file "servers.key") and seals with AES-256-GCM, the fixed entropy text as
// associated data. The key is created, owner-only, by the first Seal.
class KeyFileSealer : public Sealer {
 public:
  explicit KeyFileSealer(std::string keyDir) : dir_(std::move(keyDir)) {}
  base::Result<std::string> Seal(std::string_view plain) override;
  base::Result<std::string> Open(std::string_view sealed) override;
  std::string KeyPath() const;

 private:
  base::Result<std::string> loadKey(bool create);
  std::mutex mu_;
  std::string dir_;
};

// Folder of the user's sealing key: $XDG_DATA_HOME/quarn-vpn, else
// ~/.local/share/quarn-vpn.
std::string DefaultKeyDir();

}  // namespace profile
