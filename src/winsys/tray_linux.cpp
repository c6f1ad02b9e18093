// The tray on Linux: a StatusNotifierItem with a dbusmenu on the desktop
// user's session bus (sd-bus), balloons as desktop notifications. One thread
// owns the bus connection; other threads change the wanted state and wake it
// through an eventfd. Without a session bus there is no tray and balloons go
// to the journal.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <tuple>

#include "base/tasks.hpp"
#include "winsys/tray.hpp"

namespace winsys {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// Id of the separator in the menu; the root is 0 and the two commands are kCmdOpen and kCmdQuit.
constexpr int kSeparator = 3;
// Layout revision sent by GetLayout; the menu's items are fixed.
constexpr uint32_t kMenuRevision = 1;


// The desktop user a root process was started for (sudo, pkexec), or 0.
uid_t desktopUser() {
  // Only a root process looks for an invoking user. PKEXEC_UID is tried before SUDO_UID, and a
  // value must parse to its end and be non-zero: "1000" gives 1000, while "1000x" and "0" are
  // skipped.
  if (geteuid() != 0) return 0;
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    char* end = nullptr;
    unsigned long uid = std::strtoul(v, &end, 10);
    if (end && *end == '\0' && uid != 0) return static_cast<uid_t>(uid);
  }
  return 0;
}

// Switches the effective user of the calling thread only (the raw system
// call, not glibc's process-wide one): the session bus admits its owner.
struct ThreadUser {
  bool switched = false;
  explicit ThreadUser(uid_t uid) {
    // Only the effective uid changes, since -1 leaves the real and saved uids alone. The saved uid
    // stays root, which is what lets the destructor switch back to 0.
    if (uid != 0) switched = syscall(SYS_setresuid, -1, uid, -1) == 0;
  }
  ~ThreadUser() {
    if (switched) (void)syscall(SYS_setresuid, -1, 0, -1);
  }
};

// The D-Bus error's message comes first; otherwise r is a negative errno, e.g. -EIO gives
// strerror(EIO).
std::string errText(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e) && e->message) return e->message;
  return std::strerror(-r);
}

}  // namespace

// TrayState, wake and the flags are used from any thread. bus, name, tip and colour are used only
// on the tray thread, where every sd-bus callback also runs inside sd_bus_process.
struct Tray::Impl {
  TrayOptions o;
  TrayState state;
  // The eventfd that poke() writes and run() polls; it stays -1 if creation failed, and then poke
  // does nothing.
  int wake = -1;
  std::thread th;
  std::mutex closeMu;
  // Set only between a successful start() and the end of the loop; while it is false, Notify sends
  // balloons straight to the journal.
  std::atomic<bool> live{false};
  std::atomic<bool> closing{false};
  // The menu's and the icon's actions run here, off the tray's own thread;
  // Close waits for the ones under way.
  mutable base::TaskGroup tasks;
  void runTask(const std::function<void()>& f) const {
    // The lambda holds its own copy of f, and each call becomes a task of the group that Close()
    // stops.
    if (f) tasks.Go([f](const base::Context&) { f(); });
  }

  // Owned by the tray thread.
  sd_bus* bus = nullptr;
  std::string name;
  std::string tip, colour;

  // state and tip both start from the options' tip; tip is the copy published on the bus.
  explicit Impl(TrayOptions opts) : o(std::move(opts)), state(o.tip), tip(o.tip) {}

  void log(const std::string& s) const {
    if (o.log) o.log(s);
  }

  // Adds 1 to the eventfd counter, so several pokes made before the thread reads wake it only
  // once.
  void poke() const {
    if (wake < 0) return;
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  // Connects to the session bus, publishes the item and asks the watcher to
  // show it. An error text when there is no bus.
  std::string start() {
    uid_t user = desktopUser();
    // The switch to the desktop user lasts until start() returns, which covers connecting and
    // requesting the name.
    ThreadUser as(user);
    int r;
    if (user != 0) {
      std::string addr = "unix:path=/run/user/" + std::to_string(user) + "/bus";
      // A connection built by hand lets the address point at the desktop user's own bus socket
      // instead of root's environment.
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, addr.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    } else {
      // No invoking user was found: this opens the caller's own session bus as located by sd-bus.
      r = sd_bus_open_user(&bus);
    }
    if (r < 0) return std::strerror(-r);
    // Takes the wanted tip and colour and marks that colour shown, so the first apply() only
    // signals what changes later.
    std::tie(tip, colour) = state.shown();
    // The vtables are function-local statics because sd-bus keeps pointers to them for as long as
    // the objects are registered; this is the userdata passed to every callback.
    static const sd_bus_vtable item[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", getItem, 0, 0),
        SD_BUS_PROPERTY("Status", "s", getItem, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconName", "s", getItem, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getItem, 0, 0),
        SD_BUS_PROPERTY("OverlayIconName", "s", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconName", "s", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionMovieName", "s", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", getItem, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", getItem, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ContextMenu", "ii", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", ignore, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable menu[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetProperty", "is", "v", getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END};
    // With a null slot, both objects stay registered for the life of the connection.
    r = sd_bus_add_object_vtable(bus, nullptr, kItemPath, kItemIface, item, this);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kMenuPath, kMenuIface, menu, this);
    if (r < 0) return std::strerror(-r);
    // The pid in the name keeps two running instances from asking for the same bus name.
    name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    // The first call also completes the connection (as the desktop user).
    r = sd_bus_request_name(bus, name.c_str(), 0);
    if (r < 0) return std::strerror(-r);
    // A watcher that starts later (or restarts) gets the item again.
    r = sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", watcherChanged, this);
    if (r < 0) return std::strerror(-r);
    // Registration is asynchronous: a refusal is only logged by registered(), and the tray still
    // counts as live.
    registerItem();
    return {};
  }

  void registerItem() {
    // The item's bus name goes to the watcher's RegisterStatusNotifierItem; the reply or error
    // arrives in registered().
    int r = sd_bus_call_method_async(bus, nullptr, kWatcher, "/StatusNotifierWatcher", kWatcher,
                                     "RegisterStatusNotifierItem", registered, this, "s", name.c_str());
    if (r < 0) log("Значок у часов не показан: " + std::string(std::strerror(-r)));
  }

  void run(std::promise<bool>& ready) {
    // start() runs on this thread, so the connection is created and used only here.
    std::string err = start();
    if (!err.empty()) {
      // The half-open connection is closed, and false lets StartTray return a tray without an icon
      // after the single log line.
      bus = sd_bus_flush_close_unref(bus);
      log("Значка у часов нет: шина сеанса недоступна (" + err + "), уведомления пишутся только в журнал");
      ready.set_value(false);
      return;
    }
    // live is set before ready is signalled, so a Notify right after StartTray already sees it.
    live = true;
    ready.set_value(true);
    bool gone = false;
    while (!closing) {
      int r;
      // Everything queued is handled first: sd_bus_process returns >0 while it did work, 0 when
      // idle and <0 when the connection broke.
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        gone = true;
        break;
      }
      // The thread waits on the bus socket, for the events sd-bus asks for, and on the eventfd.
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake, POLLIN, 0}};
      uint64_t until = 0;
      int ms = -1;
      // A bus deadline becomes a poll timeout in milliseconds, rounded up and capped at 60 s: 2500
      // µs ahead gives (2500+999)/1000 = 3 ms, and a passed deadline gives 0. Without a deadline,
      // -1 waits indefinitely.
      if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        ms = until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
      }
      // EINTR only restarts the loop; any other poll error ends the tray.
      if (poll(fds, 2, ms) < 0 && errno != EINTR) {
        gone = true;
        break;
      }
      // Reading resets the eventfd counter. Once Close() has set closing, apply() is skipped and
      // the loop condition ends the thread.
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake, &n, sizeof n);
        if (!closing) apply();
      }
    }
    live = false;
    if (gone) log("Связь с шиной сеанса потеряна, значка у часов больше нет");
    // Flushing first sends out anything still queued before the connection is released.
    bus = sd_bus_flush_close_unref(bus);
  }

  void apply() {
    // One take() collects everything that changed since the last wake-up.
    auto c = state.take();
    // These signals carry no values; tray hosts react by reading Title and ToolTip again through
    // getItem.
    if (c.tip != tip) {
      tip = c.tip;
      (void)sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewTitle", nullptr);
      (void)sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewToolTip", nullptr);
    }
    // The tooltip carries the shield pixmaps too, so a new colour also announces NewToolTip.
    if (c.iconChanged) {
      colour = c.colour;
      (void)sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewIcon", nullptr);
      (void)sd_bus_emit_signal(bus, kItemPath, kItemIface, "NewToolTip", nullptr);
    }
    if (c.balloon) notify(*c.balloon);
  }

  void notify(const Balloon& b) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "Notify");
    // The arguments are app name, replaces_id 0, no icon, summary, body, no actions and one hint,
    // then expire timeout -1 (the server decides). The urgency hint is 2 (critical) for warnings
    // and 1 (normal) otherwise.
    if (r >= 0)
      r = sd_bus_message_append(m, "susssasa{sv}i", "QUARN VPN", 0u, "", b.title.c_str(), b.text.c_str(), 0, 1,
                                "urgency", "y", static_cast<uint8_t>(b.warn ? 2 : 1), -1);
    // Pending carries a copy of the balloon so that the reply callback can journal it; notified()
    // takes ownership once the call is under way.
    auto* pending = new Pending{this, b};
    if (r >= 0) r = sd_bus_call_async(bus, nullptr, m, notified, pending, 0);
    sd_bus_message_unref(m);
    // The call could not even be sent: the Pending is freed here and the balloon is journalled
    // with the cause.
    if (r < 0) {
      delete pending;
      journalBalloon(b, std::strerror(-r));
    }
  }

  void journalBalloon(const Balloon& b, const std::string& why) const {
    log("Уведомление не показано (" + why + "): " + b.title + ": " + b.text);
  }

  // Shield pictures of the shown colour, all sizes.
  int appendPixmaps(sd_bus_message* m) const {
    // Sizes without a picture are skipped, so a colour with no files yields a valid empty array.
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    for (int size : kShieldSizes) {
      if (r < 0) break;
      auto px = shieldPixels(o.asset, colour, size);
      if (!px) continue;
      // StatusNotifierItem pixmaps are ARGB32 in network byte order, which is why the stored BGRA
      // is converted.
      std::string argb = argbBigEndian(*px);
      r = sd_bus_message_open_container(m, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(m, "ii", size, size);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', argb.data(), argb.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // IconName uses this: a themed icon name is given only when no pixmap exists for the colour.
  bool hasPixmap() const {
    for (int size : kShieldSizes)
      if (shieldPixels(o.asset, colour, size)) return true;
    return false;
  }

  static int getItem(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void* ud,
                     sd_bus_error*) {
    // One getter serves every item property; it runs on the tray thread, so reading tip and colour
    // needs no lock.
    auto* t = static_cast<Impl*>(ud);
    std::string_view p = prop;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", "quarn-vpn");
    if (p == "Title") return sd_bus_message_append(reply, "s", t->tip.c_str());
    if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    // A colour without pictures falls back to a themed icon.
    if (p == "IconName") return sd_bus_message_append(reply, "s", t->hasPixmap() ? "" : "network-vpn");
    if (p == "IconPixmap") return t->appendPixmaps(reply);
    // Overlay and attention icons are empty pixmap arrays.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return sd_bus_message_append(reply, "a(iiay)", 0);
    if (p == "ToolTip") {
      // ToolTip is (icon name, pixmaps, title, description): an empty name, the shield pixmaps,
      // the tip as title and an empty description.
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "");
      if (r >= 0) r = t->appendPixmaps(reply);
      if (r >= 0) r = sd_bus_message_append(reply, "ss", t->tip.c_str(), "");
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    return sd_bus_message_append(reply, "s", "");  // the other icon and movie names
  }

  static int activate(sd_bus_message* m, void* ud, sd_bus_error*) {
    // A left click queues onOpen on the task group and replies at once, so a slow callback cannot
    // hold up the bus thread.
    static_cast<Impl*>(ud)->runTask(static_cast<Impl*>(ud)->o.onOpen);
    return sd_bus_reply_method_return(m, nullptr);
  }

  // Secondary click, context menu and scroll are acknowledged and nothing else happens; the menu
  // is published through the Menu property.
  static int ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, nullptr); }

  static int registered(sd_bus_message* m, void* ud, sd_bus_error*) {
    // Only an error reply is logged, with EIO's text standing in when the error carries no
    // message.
    if (sd_bus_message_is_method_error(m, nullptr)) {
      const sd_bus_error* e = sd_bus_message_get_error(m);
      static_cast<Impl*>(ud)->log("Значок у часов не показан: нет области значков (" + errText(-EIO, e) + ")");
    }
    return 0;
  }

  // A balloon on its way to the notification server.
  struct Pending {
    Impl* t;
    Balloon b;
  };

  // The reply to a notification; without a notification server the balloon
  // goes to the journal.
  static int notified(sd_bus_message* m, void* ud, sd_bus_error*) {
    // The unique_ptr frees the Pending on every path, whether the reply is an error or not.
    std::unique_ptr<Pending> p(static_cast<Pending*>(ud));
    if (sd_bus_message_is_method_error(m, nullptr))
      p->t->journalBalloon(p->b, errText(-EIO, sd_bus_message_get_error(m)));
    return 0;
  }

  static int watcherChanged(sd_bus_message* m, void* ud, sd_bus_error*) {
    const char *who = nullptr, *before = nullptr, *now = nullptr;
    if (sd_bus_message_read(m, "sss", &who, &before, &now) < 0) return 0;
    // A new owner of the watcher's name (non-empty new owner) gets the item registered again; when
    // the watcher disappears the new owner is empty and nothing is done.
    if (who && std::string_view(who) == kWatcher && now && *now) static_cast<Impl*>(ud)->registerItem();
    return 0;
  }

  // Menu: the root (0) holds "open" (1), a separator (3) and "quit" (2).
  static int appendItemProps(sd_bus_message* m, int id) {
    switch (id) {
      case 0:
        // Each item's properties form a one-entry dictionary; "submenu" on the root says it has
        // children.
        return sd_bus_message_append(m, "a{sv}", 1, "children-display", "s", "submenu");
      case kCmdOpen:
        return sd_bus_message_append(m, "a{sv}", 1, "label", "s", kMenuOpen);
      case kCmdQuit:
        return sd_bus_message_append(m, "a{sv}", 1, "label", "s", kMenuQuit);
      case kSeparator:
        return sd_bus_message_append(m, "a{sv}", 1, "type", "s", "separator");
      default:
        // Unknown ids give -ENOENT; callers filter ids through knownItem or pass only fixed ones.
        return -ENOENT;
    }
  }

  // Builds one layout node: id, properties and children wrapped in variants. Only the root lists
  // children, and only when depth is not 0: -1 or any positive depth gives the three items, each
  // built with depth 0 so they list none.
  static int appendItem(sd_bus_message* m, int id, int depth) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = appendItemProps(m, id);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (id == 0 && depth != 0) {
      for (int child : {kCmdOpen, kSeparator, kCmdQuit}) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = appendItem(m, child, 0);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  static bool knownItem(int id) { return id == 0 || id == kCmdOpen || id == kCmdQuit || id == kSeparator; }

  static int getLayout(sd_bus_message* m, void*, sd_bus_error* err) {
    // Only parent and depth are read from the request, and every node is sent with all its
    // properties.
    int32_t parent = 0, depth = -1;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    if (!knownItem(parent)) return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", kMenuRevision);
    if (r >= 0) r = appendItem(reply, parent, depth);
    // A null bus sends the reply on the connection the call came from.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int getGroupProperties(sd_bus_message* m, void*, sd_bus_error*) {
    const void* ids = nullptr;
    size_t n = 0;
    // The ids arrive as raw bytes and n counts bytes, so there are n/4 ids; each is copied out
    // with memcpy, and unknown ids are left out of the reply.
    int r = sd_bus_message_read_array(m, 'i', &ids, &n);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (size_t i = 0; i < n / sizeof(int32_t) && r >= 0; ++i) {
      int32_t id;
      std::memcpy(&id, static_cast<const char*>(ids) + i * sizeof id, sizeof id);
      if (!knownItem(id)) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = appendItemProps(reply, id);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int getProperty(sd_bus_message* m, void*, sd_bus_error* err) {
    int32_t id = 0;
    const char* prop = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &prop);
    if (r < 0) return r;
    std::string_view p = prop;
    // Only the properties that appendItemProps publishes can be read one at a time; anything else
    // is answered with InvalidArgs.
    if ((id == kCmdOpen || id == kCmdQuit) && p == "label")
      return sd_bus_reply_method_return(m, "v", "s", id == kCmdOpen ? kMenuOpen : kMenuQuit);
    if (id == kSeparator && p == "type") return sd_bus_reply_method_return(m, "v", "s", "separator");
    if (id == 0 && p == "children-display") return sd_bus_reply_method_return(m, "v", "s", "submenu");
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "no such menu property");
  }

  void clicked(int id, std::string_view what) const {
    // Any event type other than "clicked" is ignored, and ids other than the two commands do
    // nothing.
    if (what != "clicked") return;
    if (id == kCmdOpen) runTask(o.onOpen);
    if (id == kCmdQuit) runTask(o.onQuit);
  }

  static int event(sd_bus_message* m, void* ud, sd_bus_error*) {
    int32_t id = 0;
    const char* what = nullptr;
    // Only the id and the event type are read; the data and timestamp arguments are left unread.
    int r = sd_bus_message_read(m, "is", &id, &what);
    if (r < 0) return r;
    static_cast<Impl*>(ud)->clicked(id, what);
    return sd_bus_reply_method_return(m, nullptr);
  }

  static int eventGroup(sd_bus_message* m, void* ud, sd_bus_error*) {
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    // Each (id, type, data, timestamp) struct is read, its last two fields skipped and the struct
    // left; entering returns 0 at the end of the array, which ends the loop.
    while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* what = nullptr;
      r = sd_bus_message_read(m, "is", &id, &what);
      if (r < 0) return r;
      static_cast<Impl*>(ud)->clicked(id, what);
      if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    // An empty array of failed ids means every event was accepted.
    return sd_bus_reply_method_return(m, "ai", 0);
  }

  // No menu ever needs updating before it is shown, so this answers false; the group form answers
  // with two empty arrays.
  static int aboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

  static int aboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  static int getMenu(sd_bus*, const char*, const char*, const char* prop, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    std::string_view p = prop;
    // Reports dbusmenu version 3; IconThemePath, the only property left, is an empty string array.
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    return sd_bus_message_append(reply, "as", 0);
  }

  ~Impl() {
    // The eventfd is closed only here, after Close() has joined the thread that polls it.
    if (wake >= 0) close(wake);
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destruction stops the thread and waits for running menu tasks before Impl and its eventfd go
// away.
Tray::~Tray() { Close(); }

void Tray::SetShield(const std::string& colour, const std::string& tip) {
  // Only a real change wakes the thread.
  if (impl_ && impl_->state.setShield(colour, tip)) impl_->poke();
}

void Tray::Notify(const std::string& title, const std::string& text, bool warn) {
  if (!impl_) return;
  // With no live tray thread the balloon goes straight to the journal, since nothing would ever
  // take it from the state.
  if (!impl_->live) {
    impl_->journalBalloon({title, text, warn}, "значка у часов нет");
    return;
  }
  impl_->state.notify({title, text, warn});
  impl_->poke();
}

// The icon is only marked as not shown; the thread sets it again at its next wake-up.
void Tray::RefreshWindowIcon() {
  // The browser window of the program takes its icon from the desktop.
  if (impl_) impl_->state.refresh();
}

void Tray::Close() {
  if (!impl_) return;
  // closeMu serialises concurrent Close calls and the destructor's; a later caller finds the
  // thread already joined.
  std::lock_guard lk(impl_->closeMu);
  if (impl_->th.joinable()) {
    impl_->closing = true;
    // The poke wakes poll so the loop sees closing.
    impl_->poke();
    impl_->th.join();
  }
  // The task group is stopped after the join, waiting for open and quit callbacks still running.
  impl_->tasks.Stop();
}

std::unique_ptr<Tray> StartTray(TrayOptions o) {
  auto impl = std::make_unique<Tray::Impl>(std::move(o));
  // If creation fails, wake stays -1: poll ignores a negative descriptor and poke does nothing.
  // The descriptor is non-blocking, so a read of an empty counter returns at once.
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::promise<bool> ready;
  auto done = ready.get_future();
  Tray::Impl* t = impl.get();
  // run() sets ready before it touches the connection's loop, and done.wait() keeps this frame,
  // and with it ready, alive until then.
  impl->th = std::thread([t, &ready] { t->run(ready); });
  done.wait();
  // A Tray is returned even when the bus failed; Notify then journals balloons, and Close only
  // joins the finished thread and stops the tasks.
  return std::make_unique<Tray>(std::move(impl));
}

}  // namespace winsys
