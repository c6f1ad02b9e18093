#pragma once
// The tray icon: a shield whose colour tells the protection state, a click
// that opens the program's window, a small menu (open, quit) and balloon
// notifications. Windows shows it in the notification area; Linux publishes a
// StatusNotifierItem on the desktop user's session bus and sends balloons as
// desktop notifications.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsys {

inline constexpr std::array<std::string_view, 3> kShieldColours = {"green", "red", "yellow"};
inline constexpr std::array<int, 5> kShieldSizes = {16, 20, 24, 32, 48};
inline constexpr const char* kMenuOpen = "Открыть QUARN VPN";
inline constexpr const char* kMenuQuit = "Выход";
// Menu commands.
inline constexpr int kCmdOpen = 1;
inline constexpr int kCmdQuit = 2;

// The shield size among kShieldSizes nearest to want; a tie goes to the
// smaller one.
int nearestShieldSize(int want);
// Name of the pixel file of a shield: "shields/shield_<colour>_<size>.bgra".
std::string shieldFile(std::string_view colour, int size);
// The pixel file when it exists and has exactly size x size x 4 bytes (blue,
// green, red, alpha, rows from the top).
std::optional<std::string_view> shieldPixels(
    const std::function<std::optional<std::string_view>(std::string_view)>& asset, std::string_view colour,
    int size);
// The monochrome mask of an icon: one bit per pixel, most significant first,
// rows padded to 4 bytes; a set bit (transparent) where alpha is below 8.
std::vector<uint8_t> iconMask(std::string_view bgra, int size);
// BGRA pixels as ARGB32 in network byte order (the desktop's icon pixmaps).
std::string argbBigEndian(std::string_view bgra);

struct Balloon {
  std::string title, text;
  bool warn = false;
};

// What the tray shows and what it still has to show. Other threads change it
// and wake the tray's thread; that thread takes the changes with take().
class TrayState {
 public:
  explicit TrayState(std::string tip) : tip_(std::move(tip)) {}
  // False when colour and tip are those already wanted (nothing to do).
  bool setShield(const std::string& colour, const std::string& tip);
  // A newer balloon replaces one not shown yet.
  void notify(Balloon b);
  // Forces the icons to be set again at the next take().
  void refresh();

  struct Change {
    std::string tip, colour;
    bool iconChanged = false;  // colour differs from the one shown
    std::optional<Balloon> balloon;
  };
  // The wanted state; the colour counts as shown from now on.
  Change take();
  // Tip and colour as wanted now, marking the colour shown (the icon is
  // being added anew).
  std::pair<std::string, std::string> shown();

 private:
  std::mutex mu_;
  std::string tip_;
  std::string colour_ = "red";
  std::string shown_;
  std::optional<Balloon> balloon_;
};

struct TrayOptions {
  std::string tip;
  std::function<void()> onOpen;
  std::function<void()> onQuit;
  // The shield pixel files by name (the program's embedded files).
  std::function<std::optional<std::string_view>(std::string_view)> asset;
  // Lines for the journal: a missing tray, balloons that could not be shown.
  std::function<void(const std::string&)> log;
};

class Tray {
 public:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void SetShield(const std::string& colour, const std::string& tip);
  void Notify(const std::string& title, const std::string& text, bool warn);
  // Sets the shield on tray and program window again (a new window gets it).
  void RefreshWindowIcon();
  // Removes the icon; later calls do nothing harmful.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the tray and returns once the icon is in place or known to be
// impossible (then the options' log has been told once why).
std::unique_ptr<Tray> StartTray(TrayOptions o);

}  // namespace winsys
