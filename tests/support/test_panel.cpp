#include "support/test_panel.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <chrono>

namespace testsupport {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr uint64_t kTimeout = 5'000'000;

sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

int getTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}
int getZero(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int onRegister(sd_bus_message* m, void* self, sd_bus_error*) {
  const char* service = nullptr;
  if (sd_bus_message_read(m, "s", &service) >= 0 && service &&
      std::string(sd_bus_message_get_member(m)) == "RegisterStatusNotifierItem")
    static_cast<TestPanel*>(self)->recordRegistration(service);
  return sd_bus_reply_method_return(m, "");
}

int onNotify(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* me = static_cast<TestPanel*>(self);
  TestPanel::Notification n;
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  uint32_t replaces = 0;
  if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
  n.appName = app;
  n.icon = icon;
  n.summary = summary;
  n.body = body;
  sd_bus_message_skip(m, "as");
  if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      uint8_t urgency = 0;
      if (key && std::string(key) == "urgency" && sd_bus_message_read(m, "v", "y", &urgency) >= 0) n.urgency = urgency;
      else sd_bus_message_skip(m, "v");
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
  }
  const size_t id = me->recordNotification(n);
  return sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(id));
}

int onToolTip(sd_bus_message*, void* self, sd_bus_error*) {
  static_cast<TestPanel*>(self)->countToolTip();
  return 0;
}

// The item's Menu property (an object path).
std::string menuPathOf(sd_bus* bus, const std::string& service) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::string out;
  const char* path = nullptr;
  if (sd_bus_get_property(bus, service.c_str(), "/StatusNotifierItem", kItem, "Menu", &err, &reply, "o") >= 0 &&
      sd_bus_message_read(reply, "o", &path) >= 0 && path)
    out = path;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

}  // namespace

TestPanel::TestPanel(const std::string& busAddress) {
  serving_ = connect(busAddress);
  calling_ = connect(busAddress);
  if (!serving_ || !calling_) return;
  static const sd_bus_vtable watcher[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", onRegister, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", getTrue, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ProtocolVersion", "i", getZero, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END};
  static const sd_bus_vtable notifications[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  ok_ = sd_bus_add_object_vtable(serving_, nullptr, "/StatusNotifierWatcher", kWatcher, watcher, this) >= 0 &&
        sd_bus_add_object_vtable(serving_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 notifications, this) >= 0 &&
        sd_bus_add_match(serving_, nullptr, "type='signal',interface='org.kde.StatusNotifierItem',member='NewToolTip'",
                         onToolTip, this) >= 0 &&
        sd_bus_request_name(serving_, kWatcher, 0) >= 0 &&
        sd_bus_request_name(serving_, "org.freedesktop.Notifications", 0) >= 0;
  if (ok_) thread_ = std::thread([this] { run(); });
}

TestPanel::~TestPanel() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (serving_) sd_bus_flush_close_unref(serving_);
  if (calling_) sd_bus_flush_close_unref(calling_);
}

void TestPanel::run() {
  while (!stop_) {
    while (sd_bus_process(serving_, nullptr) > 0) {
    }
    // Short waits, so that the destructor is heard.
    pollfd p{sd_bus_get_fd(serving_), static_cast<short>(sd_bus_get_events(serving_)), 0};
    poll(&p, 1, 20);
  }
}

void TestPanel::recordRegistration(const std::string& service) {
  std::lock_guard lk(mu_);
  registrations_.push_back(service);
}

size_t TestPanel::recordNotification(const Notification& n) {
  std::lock_guard lk(mu_);
  notifications_.push_back(n);
  return notifications_.size();
}

std::vector<std::string> TestPanel::registrations() {
  std::lock_guard lk(mu_);
  return registrations_;
}

std::vector<TestPanel::Notification> TestPanel::notifications() {
  std::lock_guard lk(mu_);
  return notifications_;
}

std::string TestPanel::stringProperty(const std::string& service, const std::string& name) {
  char* v = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::string out;
  if (sd_bus_get_property_string(calling_, service.c_str(), "/StatusNotifierItem", kItem, name.c_str(), &err, &v) >= 0 && v)
    out = v;
  free(v);
  sd_bus_error_free(&err);
  return out;
}

std::string TestPanel::toolTipTitle(const std::string& service) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::string out;
  if (sd_bus_get_property(calling_, service.c_str(), "/StatusNotifierItem", kItem, "ToolTip", &err, &reply,
                          "(sa(iiay)ss)") >= 0 &&
      sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0) {
    const char* title = nullptr;
    sd_bus_message_skip(reply, "sa(iiay)");
    if (sd_bus_message_read(reply, "s", &title) >= 0 && title) out = title;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

std::vector<int> TestPanel::iconSizes(const std::string& service) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::vector<int> out;
  if (sd_bus_get_property(calling_, service.c_str(), "/StatusNotifierItem", kItem, "IconPixmap", &err, &reply,
                          "a(iiay)") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0) {
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      int w = 0, h = 0;
      const void* data = nullptr;
      size_t size = 0;
      sd_bus_message_read(reply, "ii", &w, &h);
      sd_bus_message_read_array(reply, 'y', &data, &size);
      if (w == h && size == static_cast<size_t>(w) * h * 4) out.push_back(w);
      sd_bus_message_exit_container(reply);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

bool TestPanel::activate(const std::string& service) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const bool ok = sd_bus_call_method(calling_, service.c_str(), "/StatusNotifierItem", kItem, "Activate", &err, nullptr,
                                     "ii", 10, 10) >= 0;
  sd_bus_error_free(&err);
  return ok;
}

std::vector<TestPanel::MenuEntry> TestPanel::menu(const std::string& service) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::vector<MenuEntry> out;
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  const std::string menuPath = menuPathOf(calling_, service);
  if (menuPath.empty()) return out;
  if (sd_bus_message_new_method_call(calling_, &m, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "GetLayout") >= 0 &&
      sd_bus_message_append(m, "iias", 0, -1, 0) >= 0 && sd_bus_call(calling_, m, kTimeout, &err, &reply) >= 0) {
    uint32_t revision = 0;
    sd_bus_message_read(reply, "u", &revision);
    sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    int rootId = 0;
    sd_bus_message_read(reply, "i", &rootId);
    sd_bus_message_skip(reply, "a{sv}");
    sd_bus_message_enter_container(reply, 'a', "v");
    while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
      MenuEntry e;
      sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      sd_bus_message_read(reply, "i", &e.id);
      sd_bus_message_enter_container(reply, 'a', "{sv}");
      while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(reply, "s", &key);
        const std::string k = key ? key : "";
        if (k == "label" || k == "type") {
          const char* v = nullptr;
          sd_bus_message_read(reply, "v", "s", &v);
          if (k == "label") e.label = v ? v : "";
          else e.separator = v && std::string(v) == "separator";
        } else if (k == "enabled") {
          int b = 1;
          sd_bus_message_read(reply, "v", "b", &b);
          e.enabled = b != 0;
        } else {
          sd_bus_message_skip(reply, "v");
        }
        sd_bus_message_exit_container(reply);
      }
      sd_bus_message_exit_container(reply);
      sd_bus_message_skip(reply, "av");
      sd_bus_message_exit_container(reply);
      sd_bus_message_exit_container(reply);
      out.push_back(e);
    }
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return out;
}

bool TestPanel::clickMenuItem(const std::string& service, int id) {
  const std::string menuPath = menuPathOf(calling_, service);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const bool ok = !menuPath.empty() &&
                  sd_bus_call_method(calling_, service.c_str(), menuPath.c_str(), "com.canonical.dbusmenu", "Event", &err,
                                     nullptr, "isvu", id, "clicked", "i", 0, 0u) >= 0;
  sd_bus_error_free(&err);
  return ok;
}

}  // namespace testsupport
