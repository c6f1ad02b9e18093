#pragma once
// The user's settings outside the server profiles, kept in "prefs.json".
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/partial.hpp"
#include "base/json.hpp"
#include "base/timeutil.hpp"

namespace prefs {

// A protected program.
struct App {
  std::string Path;
  std::string Name;
  base::Time Added;
};
void jsonFields(base::json::IO& io, App& a);

struct ServerGeo {
  std::string Code;
  std::string Country;
  std::string City;
};
void jsonFields(base::json::IO& io, ServerGeo& g);

struct Prefs {
  bool Protect = false;
  std::string ApprovedIP;
  std::string Protocol = "auto";
  bool Autostart = false;
  bool AutoProtect = false;
  bool Sound = true;
  bool KillSwitch = false;
  std::vector<App> Apps;
  bool DefaultsApplied = false;
  std::map<std::string, prefs::ServerGeo> ServerGeo;
};
void jsonFields(base::json::IO& io, Prefs& p);

// The name of a program from its path: the file name without its last extension.
std::string AppName(std::string_view path);

class Store {
 public:
  // The store is usable even when an error is returned: it then holds the
  // defaults overlaid with what could be read.
  static base::Partial<std::unique_ptr<Store>> Open(const std::string& dataDir);

  Prefs Get() const;
  // Applies the change under the lock and saves; the change stays in memory
  // even when the save fails.
  base::Partial<Prefs> Update(const std::function<void(Prefs&)>& change);
  base::Partial<bool> AddApp(const std::string& path);
  base::Result<void> RemoveApp(const std::string& path);

  const std::string& path() const { return path_; }
  // Clock for the Added time of new programs (tests replace it).
  void setClock(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  base::Result<void> saveLocked();

  mutable std::mutex mu_;
  std::string path_;
  Prefs p_;
  std::function<base::Time()> now_ = &base::Time::Now;
};

}  // namespace prefs
