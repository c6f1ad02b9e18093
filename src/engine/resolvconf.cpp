#include "engine/resolvconf.hpp"

#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace engine {

namespace {

// The resolver file as it was before the program changed it.
struct resolvBackup {
  std::string Path;
  bool Existed = false;
  std::string Text;
};
void jsonFields(base::json::IO& io, resolvBackup& b) {
  io.field("path", b.Path);
  io.field("existed", b.Existed);
  io.field("text", b.Text);
}

base::Result<std::string> readText(const std::string& path, bool& existed) {
  std::ifstream in(path, std::ios::binary);
  existed = static_cast<bool>(in);
  if (!in) return std::string();
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return base::Fail("чтение %s", path);
  return s.str();
}

// In place: the file keeps its inode, so a symbolic link to it or a mount over
// it stays as it is.
base::Result<void> writeInPlace(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail("не удалось открыть %s для записи", path);
  out << text;
  out.flush();
  if (!out) return base::Fail("не удалось записать %s", path);
  return {};
}

}  // namespace

std::vector<std::string> AWGDefaultDNS() { return {"1.1.1.1", "1.0.0.1"}; }

std::vector<std::string> TunnelDNS(const profile::Server& srv, const std::string& protocol) {
  if (protocol == profile::kAmneziaWG) {
    if (srv.AWG && !srv.AWG->DNS.empty()) return srv.AWG->DNS;
    return AWGDefaultDNS();
  }
  return {kXrayDNS};
}

std::string& ResolvConfPath() {
  static std::string path = "/etc/resolv.conf";
  return path;
}

std::string ResolvConfText(const std::vector<std::string>& servers) {
  std::string t = "# QUARN VPN: DNS через туннель, пока VPN включён; прежний файл вернётся при отключении\n";
  for (const auto& s : servers) t += "nameserver " + s + "\n";
  return t;
}

base::Result<void> WriteResolvConf(const std::string& backup, const std::vector<std::string>& servers) {
  if (servers.empty()) return base::Fail("нет DNS-серверов туннеля");
  const std::string& path = ResolvConfPath();
  if (!base::FileExists(backup)) {
    resolvBackup b{path};
    auto text = readText(path, b.Existed);
    if (!text) return base::Unexpected(text.error());
    b.Text = *text;
    if (auto w = base::WriteFileAtomic(backup, base::json::Dump(base::json::Encode(b), 2)); !w)
      return base::Fail("копия %s: %w", path, w.error());
  }
  return writeInPlace(path, ResolvConfText(servers));
}

base::Result<bool> RestoreResolvConf(const std::string& backup) {
  auto data = base::ReadFile(backup);
  if (!data) {
    if (data.error().Is(base::kErrNotExist)) return false;
    return base::Unexpected(data.error());
  }
  resolvBackup b;
  auto parsed = base::json::Parse(*data);
  if (!parsed) return base::Fail("копия файла DNS %s повреждена", backup);
  if (auto r = base::json::Decode(*parsed, b); !r || b.Path.empty())
    return base::Fail("копия файла DNS %s повреждена", backup);
  if (b.Existed) {
    if (auto w = writeInPlace(b.Path, b.Text); !w) return base::Unexpected(w.error());
  } else if (auto r = base::RemoveFile(b.Path); !r) {
    return base::Unexpected(r.error());
  }
  if (auto r = base::RemoveFile(backup); !r) return base::Unexpected(r.error());
  return true;
}

base::Result<std::string> RestoreSystemDNS(const std::string& backup) {
  auto r = RestoreResolvConf(backup);
  if (!r) return base::Unexpected(r.error());
  if (!*r) return std::string();
  return std::string("DNS: прежний файл resolv.conf возвращён");
}

}  // namespace engine
