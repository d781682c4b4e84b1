/*
 * Plays the panel's side of the tray, menu and notification protocols over two bus connections. A
 * background thread dispatches serving_; its handlers get the TestPanel as their userdata pointer
 * and record registrations, Notify calls and signals in it. The test's thread makes blocking calls
 * on calling_, so waiting for an item never stops the panel from answering that same item.
 * Recorded lists and the followed menu cross between the threads under mu_, flags and counters as
 * atomics. LayoutUpdated signals count only after followMenu has stored whom to listen to.
 */
#include "support/test_panel.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <chrono>

namespace testsupport {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";
// In microseconds, so five seconds. It bounds the calls made with sd_bus_call; those through
// sd_bus_call_method use the bus's default timeout.
constexpr uint64_t kTimeout = 5'000'000;

// Returns a started connection that the caller must release, or null. The bus-client flag makes
// sd-bus say Hello at the start, which gives the connection its unique name; without it the bus
// daemon would not accept name requests or matches.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// Answers IsStatusNotifierHostRegistered, so an item that asks before it registers finds a host
// although none has to register here.
int getTrue(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}
int getZero(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

// Serves both Register methods of the watcher. The member name tells them apart: a host's
// registration is answered but not recorded, and an item's string is recorded just as sent.
int onRegister(sd_bus_message* m, void* self, sd_bus_error*) {
  const char* service = nullptr;
  if (sd_bus_message_read(m, "s", &service) >= 0 && service &&
      std::string(sd_bus_message_get_member(m)) == "RegisterStatusNotifierItem")
    static_cast<TestPanel*>(self)->recordRegistration(service);
  return sd_bus_reply_method_return(m, "");
}

// Reads the arguments in the order of the Notify signature and leaves the trailing timeout unread.
// The replaces value is read only to get past it, so a replacing notification becomes a further
// entry with a new id.
int onNotify(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* me = static_cast<TestPanel*>(self);
  TestPanel::Notification n;
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  uint32_t replaces = 0;
  if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
  // The pointers lead into the message, which may be freed after the handler returns, so the texts
  // are copied.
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
      // Each hint's value must be consumed, by the read or by the skip, because exit_container
      // refuses to leave an entry with unread content. Without an urgency hint the field keeps its
      // -1.
      if (key && std::string(key) == "urgency" && sd_bus_message_read(m, "v", "y", &urgency) >= 0) n.urgency = urgency;
      else sd_bus_message_skip(m, "v");
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
  }
  // A zero id means the call is held. Returning 1 without a reply then tells sd-bus that the call
  // was handled; with 0 it would go on and send an error itself.
  const size_t id = me->recordNotification(n, m);
  return id ? sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(id)) : 1;
}

int onToolTip(sd_bus_message*, void* self, sd_bus_error*) {
  static_cast<TestPanel*>(self)->countToolTip();
  return 0;
}

int onLayoutUpdatedSignal(sd_bus_message* m, void* self, sd_bus_error*) {
  static_cast<TestPanel*>(self)->onLayoutUpdated(m);
  return 0;
}

// The entries under the root of a GetLayout reply.
std::vector<TestPanel::MenuEntry> readLayout(sd_bus_message* reply) {
  std::vector<TestPanel::MenuEntry> out;
  uint32_t revision = 0;
  // The reply is u(ia{sv}av): a revision, then the root node with its id, its properties and its
  // children. Reads must follow that order, so even unused values are read or skipped.
  sd_bus_message_read(reply, "u", &revision);
  sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
  int rootId = 0;
  sd_bus_message_read(reply, "i", &rootId);
  sd_bus_message_skip(reply, "a{sv}");
  sd_bus_message_enter_container(reply, 'a', "v");
  // Each child is a node wrapped in a variant, hence two containers to enter here and two to leave
  // at the end, innermost first. The loop stops when the array has no further element.
  while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
    TestPanel::MenuEntry e;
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
        // sd-bus stores a boolean as an int, so reading into a C++ bool would write past it.
        int b = 1;
        sd_bus_message_read(reply, "v", "b", &b);
        e.enabled = b != 0;
      } else {
        sd_bus_message_skip(reply, "v");
      }
      sd_bus_message_exit_container(reply);
    }
    sd_bus_message_exit_container(reply);
    // An entry's own children are passed over: only the first level of the menu is listed.
    sd_bus_message_skip(reply, "av");
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
    out.push_back(e);
  }
  return out;
}

// Runs on the panel's thread when the GetLayout reply arrives. An error reply keeps the entries of
// the last successful read.
int onFollowedLayout(sd_bus_message* reply, void* self, sd_bus_error*) {
  if (!sd_bus_message_is_method_error(reply, nullptr)) static_cast<TestPanel*>(self)->setFollowed(readLayout(reply));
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
  // The path points into the reply, so the reply is released only after the copy. A failed query
  // gives an empty string, which the callers take as an item without a menu.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

}  // namespace

// When a connection or any later step fails, ok_ stays false and no thread starts; the destructor
// still releases what was opened.
TestPanel::TestPanel(const std::string& busAddress, bool watcherToo) {
  serving_ = connect(busAddress);
  calling_ = connect(busAddress);
  if (!serving_ || !calling_) return;
  // sd-bus keeps a pointer to the table instead of copying it, so the tables are static and
  // outlive every connection.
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
  // The names are requested last, so a client that sees one appear finds its objects and methods
  // in place. With flags 0 a name that already has another owner makes the request fail, and ok_
  // with it. Without watcherToo the watcher object exists but its name is not taken.
  ok_ = sd_bus_add_object_vtable(serving_, nullptr, "/StatusNotifierWatcher", kWatcher, watcher, this) >= 0 &&
        sd_bus_add_object_vtable(serving_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 notifications, this) >= 0 &&
        sd_bus_add_match(serving_, nullptr, "type='signal',interface='org.kde.StatusNotifierItem',member='NewToolTip'",
                         onToolTip, this) >= 0 &&
        sd_bus_add_match(serving_, nullptr, "type='signal',interface='com.canonical.dbusmenu',member='LayoutUpdated'",
                         onLayoutUpdatedSignal, this) >= 0 &&
        (!watcherToo || sd_bus_request_name(serving_, kWatcher, 0) >= 0) &&
        sd_bus_request_name(serving_, "org.freedesktop.Notifications", 0) >= 0;
  // From here until the join only this thread touches serving_, since an sd-bus connection must
  // not be used by two threads at once.
  if (ok_) thread_ = std::thread([this] { run(); });
}

TestPanel::~TestPanel() {
  // The thread is joined before the held calls and connections are released, because it may still
  // be using both.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Held calls go unanswered: the caller hears that the service went.
  for (auto& [call, id] : held_) sd_bus_message_unref(call);
  if (serving_) sd_bus_flush_close_unref(serving_);
  if (calling_) sd_bus_flush_close_unref(calling_);
}

void TestPanel::run() {
  while (!stop_) {
    while (sd_bus_process(serving_, nullptr) > 0) {
    }
    // The replies go out on serving_, so the test's thread only raises a counter and this loop
    // does the sending, at the latest after the 20 ms wait below.
    answerHeld();
    // Short waits, so that the destructor is heard.
    pollfd p{sd_bus_get_fd(serving_), static_cast<short>(sd_bus_get_events(serving_)), 0};
    poll(&p, 1, 20);
  }
}

void TestPanel::recordRegistration(const std::string& service) {
  std::lock_guard lk(mu_);
  registrations_.push_back(service);
}

// The id is the list's length after the append, so the first notification gets 1 and 0 is free to
// mean held. If the third call is held, it is stored with id 3 and 0 is returned. The extra
// reference keeps the message alive after its handler returns.
size_t TestPanel::recordNotification(const Notification& n, sd_bus_message* call) {
  std::lock_guard lk(mu_);
  notifications_.push_back(n);
  if (!hold_) return notifications_.size();
  held_.emplace_back(sd_bus_message_ref(call), static_cast<uint32_t>(notifications_.size()));
  return 0;
}

void TestPanel::answerHeld() {
  if (answered_ == answerRequests_) return;
  // The count is taken before the calls are collected, so a request that comes in later makes the
  // two differ again and gets a pass of its own. Two requests between passes are met by one, which
  // answers everything held.
  answered_ = answerRequests_;
  std::vector<std::pair<sd_bus_message*, uint32_t>> calls;
  {
    std::lock_guard lk(mu_);
    // Emptying the list under the lock lets the replies be sent without holding mu_.
    calls.swap(held_);
  }
  for (auto& [call, id] : calls) {
    sd_bus_reply_method_return(call, "u", id);
    sd_bus_message_unref(call);
  }
}

size_t TestPanel::heldNotifications() {
  std::lock_guard lk(mu_);
  return held_.size();
}

// A signal carries its sender's unique name, such as :1.7, never the well-known one, so it is
// compared with the owner that followMenu looked up. Signals from other senders or paths are
// neither counted nor answered with a read.
void TestPanel::onLayoutUpdated(sd_bus_message* signal) {
  std::string service, path;
  {
    std::lock_guard lk(mu_);
    const char* sender = sd_bus_message_get_sender(signal);
    const char* path0 = sd_bus_message_get_path(signal);
    if (followedOwner_.empty() || !sender || !path0 || followedOwner_ != sender || followedPath_ != path0) return;
    service = followedService_;
    path = followedPath_;
  }
  ++layoutUpdated_;
  // Asynchronous because this runs inside dispatch, where a blocking call would hold up everything
  // else on the connection. The arguments ask for the tree below node 0 to full depth (-1); the
  // last 0 is the length of the property list, and an empty list asks for all properties.
  sd_bus_call_method_async(serving_, nullptr, service.c_str(), path.c_str(), kMenu, "GetLayout", onFollowedLayout, this,
                           "iias", 0, -1, 0);
}

void TestPanel::setFollowed(std::vector<MenuEntry> entries) {
  std::lock_guard lk(mu_);
  followed_ = std::move(entries);
}

std::vector<TestPanel::MenuEntry> TestPanel::followedMenu() {
  std::lock_guard lk(mu_);
  return followed_;
}

// Needs an item that has a Menu path and a name with an owner. An empty menu also returns false,
// but the item stays followed and later signals still refresh the list.
bool TestPanel::followMenu(const std::string& service) {
  const std::string path = menuPathOf(calling_, service);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* owner = nullptr;
  bool ok = !path.empty() && sd_bus_call_method(calling_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", &err, &reply, "s",
                                                service.c_str()) >= 0 &&
            sd_bus_message_read(reply, "s", &owner) >= 0 && owner;
  if (ok) {
    std::lock_guard lk(mu_);
    followedOwner_ = owner;
    followedService_ = service;
    followedPath_ = path;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  if (!ok) return false;
  // Read once, after the signals are heard: a change from now on is told.
  const auto entries = menu(service);
  setFollowed(entries);
  return !entries.empty();
}

// Single sends one Event per id and reports the ids whose call failed: with ids 3 and 99 and an
// error for 99, reported is {99}. Group sends all ids in one call and takes the list from the
// reply. Without a menu path nothing is sent, and the result is false with no ids.
TestPanel::MenuChoice TestPanel::chooseMenuItems(const std::string& service, const std::vector<int>& ids,
                                                 MenuCalls calls) {
  MenuChoice out;
  const std::string path = menuPathOf(calling_, service);
  if (path.empty()) return out;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  if (calls == MenuCalls::Single) {
    out.aboutToShowOk = sd_bus_call_method(calling_, service.c_str(), path.c_str(), kMenu, "AboutToShow", &err, nullptr,
                                           "i", 0) >= 0;
    // Freeing also resets the error to empty, so the next call can use it again.
    sd_bus_error_free(&err);
    for (int id : ids) {
      if (sd_bus_call_method(calling_, service.c_str(), path.c_str(), kMenu, "Event", &err, nullptr, "isvu", id,
                             "clicked", "i", 0, 0u) < 0)
        out.reported.push_back(id);
      sd_bus_error_free(&err);
    }
    return out;
  }
  const int root = 0;
  // Success needs more than a reply: its content must also have the shape of two integer arrays.
  if (sd_bus_message_new_method_call(calling_, &m, service.c_str(), path.c_str(), kMenu, "AboutToShowGroup") >= 0 &&
      sd_bus_message_append_array(m, 'i', &root, sizeof root) >= 0 && sd_bus_call(calling_, m, kTimeout, &err, &reply) >= 0)
    out.aboutToShowOk = sd_bus_message_skip(reply, "aiai") >= 0;
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  // Both variables are used again for the second call. If that message cannot be created they must
  // be null, or the first pair would be released twice.
  m = reply = nullptr;
  bool sent = sd_bus_message_new_method_call(calling_, &m, service.c_str(), path.c_str(), kMenu, "EventGroup") >= 0 &&
              sd_bus_message_open_container(m, 'a', "(isvu)") >= 0;
  for (int id : ids) sent = sent && sd_bus_message_append(m, "(isvu)", id, "clicked", "i", 0, 0u) >= 0;
  sent = sent && sd_bus_message_close_container(m) >= 0;
  if (sent && sd_bus_call(calling_, m, kTimeout, &err, &reply) >= 0) {
    const void* data = nullptr;
    size_t size = 0;
    // The size is in bytes, so 8 bytes are two ids. An empty array means that every id was
    // accepted.
    if (sd_bus_message_read_array(reply, 'i', &data, &size) >= 0 && size)
      out.reported.assign(static_cast<const int*>(data), static_cast<const int*>(data) + size / sizeof(int));
  } else {
    // An error answers for every id: none of them exists.
    out.reported = ids;
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return out;
}

// The lists are handed out as copies made under the lock, so the test can walk them while the
// panel's thread appends.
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
  // The library allocates this string for the caller, who must free it; after a failure it is
  // still null, which free accepts.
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
    // The title is the third member of the struct, so the icon name and the pixmaps are stepped
    // over first.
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
      // A pixmap counts only if it is square and holds four bytes per pixel: 22 x 22 needs 1936
      // bytes. Others are left out without an error.
      if (w == h && size == static_cast<size_t>(w) * h * 4) out.push_back(w);
      sd_bus_message_exit_container(reply);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

// True means that the item answered without an error. The two arguments are the screen position of
// the click.
bool TestPanel::activate(const std::string& service) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  const bool ok = sd_bus_call_method(calling_, service.c_str(), "/StatusNotifierItem", kItem, "Activate", &err, nullptr,
                                     "ii", 10, 10) >= 0;
  sd_bus_error_free(&err);
  return ok;
}

// A failure at any step gives an empty list, the same as a menu without entries.
std::vector<TestPanel::MenuEntry> TestPanel::menu(const std::string& service) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  std::vector<MenuEntry> out;
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  const std::string menuPath = menuPathOf(calling_, service);
  if (menuPath.empty()) return out;
  if (sd_bus_message_new_method_call(calling_, &m, service.c_str(), menuPath.c_str(), kMenu, "GetLayout") >= 0 &&
      sd_bus_message_append(m, "iias", 0, -1, 0) >= 0 && sd_bus_call(calling_, m, kTimeout, &err, &reply) >= 0)
    out = readLayout(reply);
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return out;
}

// Sends the click alone, without the AboutToShow that chooseMenuItems sends first. An error from
// the item or a missing menu path gives false.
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
