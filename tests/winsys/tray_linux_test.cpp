// The Linux tray against a private session bus: a dbus-daemon of the test and
// a stand-in for the desktop that owns the StatusNotifierWatcher and the
// notification server names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/support.hpp"
#include "support/dbus_linux.hpp"
#include "winsys/tray.hpp"

namespace {

using namespace std::chrono_literals;

template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using BusDaemon = testsupport::PrivateBus;

sd_bus* connect(const std::string& address) {
  sd_bus* b = nullptr;
  if (sd_bus_new(&b) < 0) return nullptr;
  if (sd_bus_set_address(b, address.c_str()) < 0 || sd_bus_set_bus_client(b, 1) < 0 || sd_bus_start(b) < 0) {
    sd_bus_unref(b);
    return nullptr;
  }
  return b;
}

struct Note {
  std::string app, title, text;
  uint8_t urgency = 0;
};

// The desktop's side: watcher and notification server on a thread of their
// own.
class Desktop {
 public:
  explicit Desktop(const std::string& address) : bus_(connect(address)) {
    if (!bus_) return;
    static const sd_bus_vtable watcher[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable notifications[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};
    ok_ = sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   watcher, this) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                   notifications, this) >= 0 &&
          sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) >= 0 &&
          sd_bus_match_signal(bus_, nullptr, nullptr, "/StatusNotifierItem", "org.kde.StatusNotifierItem", nullptr,
                              itemSignal, this) >= 0;
    th_ = std::thread([this] {
      while (!stop_) {
        int r;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) break;
        sd_bus_wait(bus_, 50000);
      }
    });
  }
  ~Desktop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

  std::string item() {
    std::lock_guard lk(mu_);
    return item_;
  }
  std::vector<Note> notes() {
    std::lock_guard lk(mu_);
    return notes_;
  }
  // How often the item sent each signal.
  std::map<std::string, int> signals() {
    std::lock_guard lk(mu_);
    return signals_;
  }

 private:
  static int registerItem(sd_bus_message* m, void* ud, sd_bus_error*) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    auto* d = static_cast<Desktop*>(ud);
    std::lock_guard lk(d->mu_);
    d->item_ = name ? name : "";
    return sd_bus_reply_method_return(m, nullptr);
  }
  static int itemSignal(sd_bus_message* m, void* ud, sd_bus_error*) {
    auto* d = static_cast<Desktop*>(ud);
    std::lock_guard lk(d->mu_);
    ++d->signals_[sd_bus_message_get_member(m)];
    return 0;
  }
  static int notify(sd_bus_message* m, void* ud, sd_bus_error*) {
    const char *app = nullptr, *icon = nullptr, *title = nullptr, *text = nullptr;
    uint32_t replaces = 0;
    Note n;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &title, &text) < 0) return -EINVAL;
    n.app = app;
    n.title = title;
    n.text = text;
    sd_bus_message_skip(m, "as");
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (std::string_view(key) == "urgency")
        sd_bus_message_read(m, "v", "y", &n.urgency);
      else
        sd_bus_message_skip(m, "v");
      sd_bus_message_exit_container(m);
    }
    auto* d = static_cast<Desktop*>(ud);
    {
      std::lock_guard lk(d->mu_);
      d->notes_.push_back(n);
    }
    return sd_bus_reply_method_return(m, "u", 7u);
  }

  sd_bus* bus_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::string item_;
  std::vector<Note> notes_;
  std::map<std::string, int> signals_;
};

// Small distinct pictures for green (16 and 32 pixels) and red (16 pixels);
// yellow has none.
std::map<std::string, std::string> shieldFiles() {
  auto fill = [](int size, std::string bgra) {
    std::string s;
    for (int i = 0; i < size * size; ++i) s += bgra;
    return s;
  };
  return {{"shields/shield_green_16.bgra", fill(16, {'\x10', '\x80', '\x20', '\xff'})},
          {"shields/shield_green_32.bgra", fill(32, {'\x11', '\x81', '\x21', '\xfe'})},
          {"shields/shield_red_16.bgra", fill(16, {'\x00', '\x00', '\xe0', '\xff'})}};
}

struct Pixmap {
  int w = 0, h = 0;
  std::string argb;
};

class TrayBus : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::UnsetEnv("SUDO_UID");
    testsupport::UnsetEnv("PKEXEC_UID");
    testsupport::SetEnv("DBUS_SESSION_BUS_ADDRESS", daemon.address());
    client = connect(daemon.address());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(desktop.ok());
  }
  void TearDown() override {
    tray.reset();
    sd_bus_flush_close_unref(client);
  }

  void start() {
    winsys::TrayOptions o;
    o.tip = "QUARN VPN";
    o.onOpen = [this] { ++opened; };
    o.onQuit = [this] { ++quits; };
    o.asset = [this](std::string_view name) -> std::optional<std::string_view> {
      auto it = files.find(std::string(name));
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    o.log = [this](const std::string& s) {
      std::lock_guard lk(logMu);
      logged.push_back(s);
    };
    tray = winsys::StartTray(std::move(o));
    ASSERT_TRUE(waitFor([&] { return !desktop.item().empty(); })) << "the item never registered";
  }

  std::string prop(const char* name) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    char* v = nullptr;
    int r = sd_bus_get_property_string(client, desktop.item().c_str(), "/StatusNotifierItem",
                                       "org.kde.StatusNotifierItem", name, &e, &v);
    sd_bus_error_free(&e);
    std::string out = r >= 0 && v ? v : "<error>";
    free(v);
    return out;
  }

  std::vector<Pixmap> readPixmaps(sd_bus_message* m) {
    std::vector<Pixmap> out;
    if (sd_bus_message_enter_container(m, 'a', "(iiay)") < 0) return out;
    while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
      Pixmap p;
      const void* data = nullptr;
      size_t n = 0;
      sd_bus_message_read(m, "ii", &p.w, &p.h);
      sd_bus_message_read_array(m, 'y', &data, &n);
      p.argb.assign(static_cast<const char*>(data), n);
      sd_bus_message_exit_container(m);
      out.push_back(p);
    }
    sd_bus_message_exit_container(m);
    return out;
  }

  std::vector<Pixmap> pixmaps() {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<Pixmap> out;
    if (sd_bus_get_property(client, desktop.item().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                            "IconPixmap", &e, &reply, "a(iiay)") >= 0)
      out = readPixmaps(reply);
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    return out;
  }

  // Title and description of the tooltip.
  std::pair<std::string, std::string> toolTip() {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::pair<std::string, std::string> out{"<error>", ""};
    if (sd_bus_get_property(client, desktop.item().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                            "ToolTip", &e, &reply, "(sa(iiay)ss)") >= 0 &&
        sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0) {
      const char *icon = nullptr, *title = nullptr, *text = nullptr;
      sd_bus_message_read(reply, "s", &icon);
      readPixmaps(reply);
      sd_bus_message_read(reply, "ss", &title, &text);
      out = {title ? title : "", text ? text : ""};
    }
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    return out;
  }

  int call(const char* path, const char* iface, const char* method, const char* types, auto... args) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(client, desktop.item().c_str(), path, iface, method, &e, nullptr, types, args...);
    sd_bus_error_free(&e);
    return r;
  }

  std::vector<std::string> logs() {
    std::lock_guard lk(logMu);
    return logged;
  }

  BusDaemon daemon;
  Desktop desktop{daemon.address()};
  sd_bus* client = nullptr;
  std::map<std::string, std::string> files = shieldFiles();
  std::atomic<int> opened{0}, quits{0};
  std::mutex logMu;
  std::vector<std::string> logged;
  std::unique_ptr<winsys::Tray> tray;
};

TEST_F(TrayBus, ShieldFollowsColourAndTip) {
  start();
  EXPECT_EQ(prop("Title"), "QUARN VPN");
  auto red = pixmaps();
  ASSERT_EQ(red.size(), 1u) << "red has only the 16-pixel picture";
  EXPECT_EQ(red[0].w, 16);
  EXPECT_EQ(red[0].h, 16);
  EXPECT_EQ(red[0].argb, winsys::argbBigEndian(files["shields/shield_red_16.bgra"]));

  tray->SetShield("green", "QUARN VPN — защита включена");
  ASSERT_TRUE(waitFor([&] { return prop("Title") == "QUARN VPN — защита включена"; }));
  auto green = pixmaps();
  ASSERT_EQ(green.size(), 2u);
  EXPECT_EQ(green[0].w, 16);
  EXPECT_EQ(green[1].w, 32);
  EXPECT_EQ(green[0].argb.substr(0, 4), (std::string{'\xff', '\x20', '\x80', '\x10'}));
  EXPECT_EQ(green[1].argb, winsys::argbBigEndian(files["shields/shield_green_32.bgra"]));
  EXPECT_EQ(toolTip().first, "QUARN VPN — защита включена");
  EXPECT_EQ(prop("IconName"), "");
  ASSERT_TRUE(waitFor([&] { return desktop.signals()["NewIcon"] == 1; }));
  EXPECT_GE(desktop.signals()["NewToolTip"], 1);

  // The same shield again sends nothing; a new tip alone keeps the icon.
  tray->SetShield("green", "QUARN VPN — защита включена");
  tray->SetShield("green", "QUARN VPN — другой текст");
  ASSERT_TRUE(waitFor([&] { return prop("Title") == "QUARN VPN — другой текст"; }));
  ASSERT_TRUE(waitFor([&] { return desktop.signals()["NewTitle"] == 2; }));
  EXPECT_EQ(desktop.signals()["NewIcon"], 1);

  // Yellow has no pictures: a themed icon stands in.
  tray->SetShield("yellow", "QUARN VPN — проверка");
  ASSERT_TRUE(waitFor([&] { return prop("Title") == "QUARN VPN — проверка"; }));
  EXPECT_TRUE(pixmaps().empty());
  EXPECT_EQ(prop("IconName"), "network-vpn");
}

TEST_F(TrayBus, ActivateAndMenuRunTheCallbacks) {
  start();
  EXPECT_GE(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 10, 20), 0);
  EXPECT_TRUE(waitFor([&] { return opened == 1; }));

  // The layout of the menu the item names: open, a separator, quit.
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_get_property(client, desktop.item().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                "Menu", &e, &reply, "o"),
            0);
  const char* menu = nullptr;
  ASSERT_GE(sd_bus_message_read(reply, "o", &menu), 0);
  EXPECT_STREQ(menu, "/MenuBar");
  reply = sd_bus_message_unref(reply);
  ASSERT_GE(sd_bus_call_method(client, desktop.item().c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &e,
                               &reply, "iias", 0, -1, 0),
            0)
      << e.message;
  uint32_t rev = 0;
  int32_t root = -1;
  std::vector<std::pair<int, std::string>> items;
  ASSERT_GE(sd_bus_message_read(reply, "u", &rev), 0);
  ASSERT_GE(sd_bus_message_enter_container(reply, 'r', "ia{sv}av"), 0);
  sd_bus_message_read(reply, "i", &root);
  sd_bus_message_skip(reply, "a{sv}");
  ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "v"), 0);
  while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
    int32_t id = 0;
    std::string label;
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    sd_bus_message_read(reply, "i", &id);
    sd_bus_message_enter_container(reply, 'a', "{sv}");
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* key = nullptr;
      const char* value = nullptr;
      sd_bus_message_read(reply, "s", &key);
      sd_bus_message_read(reply, "v", "s", &value);
      label += std::string(key) + "=" + value;
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_exit_container(reply);
    sd_bus_message_skip(reply, "av");
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
    items.emplace_back(id, label);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&e);
  EXPECT_EQ(root, 0);
  EXPECT_EQ(items, (std::vector<std::pair<int, std::string>>{
                       {1, "label=Открыть QUARN VPN"}, {3, "type=separator"}, {2, "label=Выход"}}));

  // A hovered item does nothing; clicks run open and quit.
  EXPECT_GE(call("/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", 2, "hovered", "i", 0, 0u), 0);
  EXPECT_GE(call("/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", 2, "clicked", "i", 0, 0u), 0);
  EXPECT_TRUE(waitFor([&] { return quits == 1; }));
  EXPECT_GE(call("/MenuBar", "com.canonical.dbusmenu", "EventGroup", "a(isvu)", 1, 1, "clicked", "i", 0, 0u), 0);
  EXPECT_TRUE(waitFor([&] { return opened == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(opened, 2);
}

TEST_F(TrayBus, NotifyBecomesADesktopNotification) {
  start();
  tray->Notify("QUARN VPN: внимание", "IP сменился", true);
  ASSERT_TRUE(waitFor([&] { return desktop.notes().size() == 1; }));
  tray->Notify("QUARN VPN", "Программа запущена", false);
  ASSERT_TRUE(waitFor([&] { return desktop.notes().size() == 2; }));
  auto n = desktop.notes();
  EXPECT_EQ(n[0].app, "QUARN VPN");
  EXPECT_EQ(n[0].title, "QUARN VPN: внимание");
  EXPECT_EQ(n[0].text, "IP сменился");
  EXPECT_EQ(n[0].urgency, 2);
  EXPECT_EQ(n[1].text, "Программа запущена");
  EXPECT_EQ(n[1].urgency, 1);
}

TEST_F(TrayBus, LostBusEndsTheTrayQuietly) {
  start();
  daemon.Kill();
  ASSERT_TRUE(waitFor([&] {
    for (const auto& l : logs())
      if (l.find("потеряна") != std::string::npos) return true;
    return false;
  })) << "the loss of the bus is journalled";
  tray->SetShield("green", "after");
  tray->RefreshWindowIcon();
  tray->Notify("title", "text after", false);
  auto l = logs();
  EXPECT_NE(l.back().find("text after"), std::string::npos) << "the balloon goes to the journal";
  tray->Close();
  tray->Close();
}

// A watcher that appears after the tray (a desktop started later, or a
// restarted one) gets the item.
TEST(TrayLateWatcher, RegistersWhenTheWatcherAppears) {
  BusDaemon daemon;
  testsupport::UnsetEnv("SUDO_UID");
  testsupport::UnsetEnv("PKEXEC_UID");
  testsupport::SetEnv("DBUS_SESSION_BUS_ADDRESS", daemon.address());
  winsys::TrayOptions o;
  o.tip = "QUARN VPN";
  auto tray = winsys::StartTray(std::move(o));
  Desktop desktop(daemon.address());
  ASSERT_TRUE(desktop.ok());
  EXPECT_TRUE(waitFor([&] { return desktop.item().starts_with("org.kde.StatusNotifierItem-"); }));
  tray->Close();
}

TEST(TrayNoBus, NoTrayAndBalloonsToTheJournal) {
  testsupport::TempDir dir("tray-nobus");
  testsupport::UnsetEnv("SUDO_UID");
  testsupport::UnsetEnv("PKEXEC_UID");
  testsupport::SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string());
  std::vector<std::string> logged;
  std::mutex mu;
  winsys::TrayOptions o;
  o.tip = "QUARN VPN";
  o.log = [&](const std::string& s) {
    std::lock_guard lk(mu);
    logged.push_back(s);
  };
  auto tray = winsys::StartTray(std::move(o));
  ASSERT_NE(tray, nullptr);
  tray->SetShield("green", "x");
  tray->Notify("QUARN VPN", "Программа запущена", false);
  tray->Close();
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("Значка у часов нет"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("Программа запущена"), std::string::npos) << logged[1];
}

}  // namespace
