// The StatusNotifierItem, its dbusmenu and the notifications, on a thread
// that alone touches the session-bus connection.

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "host/platform/thread_tuning.h"
#include "host/platform/windowing/app_icon.h"
#include "host/platform/tray/tray_desktop.h"
#include "host/platform/utf8.h"

namespace tavora::platform::traydesktop {
namespace {

// registerWithWatcher sends only the bus name, so the item has to sit at the path that hosts look
// for by convention.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kMenuError = "com.canonical.dbusmenu.Error";
// The ids or events one group call may name: the menu has a handful.
constexpr size_t kMaxGroup = 256;
// Nobody waits for a notification's answer; this only ends the wait for a
// service that never gives one.
constexpr uint64_t kNotifyTimeoutUsec = 25'000'000;

// dbusmenu reads '_' as the mnemonic mark; a plain one is written twice.
std::string menuLabel(const std::wstring& text) {
  std::string out;
  // Going byte by byte is fine in UTF-8: '_' is ASCII and the bytes of a longer character are all
  // 0x80 or above. "a_b" goes out as "a__b".
  for (char c : wideToUtf8(text)) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// One property of a menu entry, as dbusmenu sends it: a string or a boolean.
struct MenuProperty {
  const char* key;
  std::string text;
  // Chooses the member appendValue sends: text when true, flag when false. flag is an int because
  // sd-bus takes a 'b' as an int.
  bool isText = true;
  int flag = 0;
};

// Entry `id` of the menu: 0 is the root, 1..n the owner's entries in order.
bool menuHas(const std::vector<TrayMenuItem>& items, int id) {
  // With three entries 0 to 3 pass, and -1 and 4 do not. propertiesOf indexes with id - 1 and
  // checks nothing itself, so ids from the bus must pass this range first.
  return id >= 0 && id <= static_cast<int>(items.size());
}

// The properties of an entry (menuHas), default values left out.
std::vector<MenuProperty> propertiesOf(const std::vector<TrayMenuItem>& items, int id) {
  if (id == 0) return {{"children-display", "submenu"}};
  const TrayMenuItem& item = items[static_cast<size_t>(id) - 1];
  if (item.separator) return {{"type", "separator"}};
  // The empty text only fills its place, so that false and the number land in isText and flag.
  return {{"label", menuLabel(item.text)}, {"enabled", "", false, item.grayed ? 0 : 1}};
}

// A notification on its way: its answer, or the bus's end, calls `answered`
// once.
struct PendingNotify {
  std::function<void(bool)> answered;
  // Set by onNotifyAnswer and read by onNotifyGone, which runs after it too, so that the balloon
  // is not told twice.
  bool done = false;
};

// begin() sets up the bus on the caller's thread and then starts the bus thread, which alone uses
// bus_ until the destructor has joined it. Other threads reach the bus through post(); calls from
// the desktop arrive as the static handlers, which run on the bus thread and go to the tray layer
// through hooks_.
class BusItem final : public StatusNotifierItem {
 public:
  // Takes over the caller's reference to the bus; the destructor closes it, also when begin()
  // failed.
  BusItem(sd_bus* bus, Hooks hooks) : bus_(bus), hooks_(std::move(hooks)) {}

  ~BusItem() override {
    // Set before the wake: a loop woken first could find stop_ still false and go back to sleep.
    // The join then waits for a hook that is still running, so the item must not be destroyed
    // while holding a lock the hooks take, nor on the bus thread itself.
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    // The bus is this thread's now. Notifications asked for just before the
    // end are still sent (their answers are not waited for); the rest goes.
    std::deque<Task> left;
    {
      std::lock_guard lk(mu_);
      left.swap(tasks_);
    }
    // Of what is left only notify() posts with atExit. sendNotify queues the call on the bus, and
    // the flush below sends it out.
    for (auto& t : left)
      if (t.atExit) t.run();
    // These slots are not floating, so each holds a reference to the bus and must go before the
    // bus can be freed. They are null when begin() stopped early, which unref accepts.
    sd_bus_slot_unref(itemSlot_);
    sd_bus_slot_unref(menuSlot_);
    sd_bus_slot_unref(ownerSlot_);
    // Frees the calls still unanswered, each telling its balloon.
    sd_bus_flush_close_unref(bus_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  // Runs before the bus thread exists, so blocking calls are fine here. False means that start()
  // drops the item, and the destructor copes with whatever part was set up. A failed question
  // about the watcher is no failure: it counts as no watcher.
  bool begin() {
    // Must not block: run() empties it by reading until a read fails.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return false;
    // Process 4242 asks for org.kde.StatusNotifierItem-4242-1. With flags 0 a name held by another
    // connection is an error, so a second item in this process needs the first one gone;
    // TrayIcon::add stops the old one before it starts the new.
    serviceName_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    if (sd_bus_request_name(bus_, serviceName_.c_str(), 0) < 0) return false;
    // The vtables and the match below keep this as their user data, so the item must stay at one
    // address for as long as the slots live.
    if (sd_bus_add_object_vtable(bus_, &itemSlot_, kItemPath, kItemInterface, kItemVtable, this) < 0) return false;
    if (sd_bus_add_object_vtable(bus_, &menuSlot_, kMenuPath, kMenuInterface, kMenuVtable, this) < 0) return false;
    // A watcher that starts (or restarts) later gets the item then.
    const std::string match = std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                              kWatcherName + "'";
    // Subscribed before asking whether a watcher is there: in the other order, one that appeared
    // between the two steps would be missed. Signals that arrive meanwhile wait in the bus's queue
    // for the thread.
    if (sd_bus_add_match(bus_, &ownerSlot_, match.c_str(), &BusItem::onOwnerChanged, this) < 0) return false;
    int has = 0;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &err, &reply, "s", kWatcherName) >= 0)
      sd_bus_message_read(reply, "b", &has);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    // The registration's answer comes only once the thread runs, so this is what startDesktop has
    // to go by when it decides whether the X icon stands aside from the start.
    watcherAtStart_ = has != 0;
    // Sent without looking at the answer above. If the call fails, onRegistered sees false where
    // registered_ is already false and tells nobody.
    registerWithWatcher();
    // Last, because the steps above use bus_ from this thread and a connection must not be used by
    // two threads at once.
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void tipChanged() override {
    // The title goes with the tip because getString answers Title from the same text. The signals
    // carry no value; a host reads the properties again. The task is dropped if the item ends
    // first.
    post([this] {
      sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
      sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewTitle", "");
      // A panel keeps the layout it read: tell it when the menu changed
      // with the state. None has read it yet: nothing to tell.
      if (layoutRead_) refreshMenu(false);
    });
  }

  void notify(const std::wstring& title, const std::wstring& text, BalloonKind kind,
              std::function<void(bool)> answered) override {
    // Converted here, so the task owns its strings and the caller's may go at once. The true below
    // keeps the task for the destructor, so that answered is called even when the item ends before
    // the loop gets to it.
    const std::string t = wideToUtf8(title), b = wideToUtf8(text);
    post([this, t, b, kind, answered = std::move(answered)] { sendNotify(t, b, kind, answered); }, true);
  }

  // Callable from any thread: the first is set before the bus thread starts and never changes
  // again, the second is atomic.
  bool watcherPresent() const override { return watcherAtStart_ || registered_; }

 private:
  struct Task {
    std::function<void()> run;
    bool atExit = false;  // still done when the item ends first
  };

  // For any thread. The task is queued before the wake, so a loop that wakes finds it, and the
  // wake is outside the lock, so the loop does not wake up only to wait for mu_.
  void post(std::function<void()> fn, bool atExit = false) {
    {
      std::lock_guard lk(mu_);
      tasks_.push_back(Task{std::move(fn), atExit});
    }
    wake();
  }

  void sendNotify(const std::string& title, const std::string& body, BalloonKind kind,
                  const std::function<void(bool)>& answered) {
    sd_bus_message* m = nullptr;
    sd_bus_slot* slot = nullptr;
    // From here on ok carries the first failure past all later steps, so that there is a single
    // place to clean up.
    bool ok = sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "Notify") >= 0;
    const bool warning = kind == BalloonKind::Warning;
    // The 0 is the id of a notification to replace: none, so each balloon is a new one.
    ok = ok && sd_bus_message_append(m, "susss", "Tavora Vedoze", 0u, warning ? "dialog-warning" : "dialog-information",
                                     title.c_str(), body.c_str()) >= 0;
    ok = ok && sd_bus_message_append(m, "as", 0) >= 0;
    // urgency: 1 normal, 2 critical
    ok = ok && sd_bus_message_append(m, "a{sv}", 1, "urgency", "y", static_cast<uint8_t>(warning ? 2 : 1)) >= 0;
    // -1 leaves it to the service how long the notification stays.
    ok = ok && sd_bus_message_append(m, "i", -1) >= 0;
    // Owned here until the asynchronous call is accepted; after that onNotifyGone frees it.
    auto* pending = new PendingNotify{answered};
    ok = ok && sd_bus_call_async(bus_, &slot, m, &BusItem::onNotifyAnswer, pending, kNotifyTimeoutUsec) >= 0;
    sd_bus_message_unref(m);
    if (!ok) {
      delete pending;
      // No call is under way, so no callback will come: the balloon gets its answer here.
      if (answered) answered(false);
      return;
    }
    // The bus keeps the call; its end (answer, time-out or the bus's close)
    // frees what it carries.
    sd_bus_slot_set_destroy_callback(slot, &BusItem::onNotifyGone);
    // A floating slot belongs to the bus. Without this the unref below would drop the last
    // reference and cancel the call before its answer.
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  }

  // A time-out arrives here as well, as an error message made by sd-bus, and counts as refused.
  // pending is not freed here, since onNotifyGone still runs when the slot goes.
  static int onNotifyAnswer(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* pending = static_cast<PendingNotify*>(data);
    pending->done = true;
    if (pending->answered) pending->answered(!sd_bus_message_is_method_error(m, nullptr));
    return 0;
  }

  static void onNotifyGone(void* data) {
    auto* pending = static_cast<PendingNotify*>(data);
    // Not done means that the bus was closed before an answer or a time-out came.
    if (!pending->done && pending->answered) pending->answered(false);
    delete pending;
  }
  void wake() {
    const uint64_t one = 1;
    // The eventfd adds the writes up, so several wakes before the next read count as one. The
    // result can be ignored: a counter too full to take more is readable anyway.
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }

  // Each round runs the queued tasks, lets sd-bus handle what has arrived, then sleeps until the
  // socket, a wake or the bus's next time-out.
  void run() {
    platform::nameCurrentThread("tray-sni");
    while (!stop_) {
      std::deque<Task> tasks;
      {
        std::lock_guard lk(mu_);
        // Taken out under the lock but run without it: refreshMenu can wait seconds for the owner,
        // and post() must not block meanwhile.
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t.run();
      // One call handles at most one message. All must be done before the poll, since messages
      // sd-bus has already read from the socket would not make it readable again.
      while (!stop_ && sd_bus_process(bus_, nullptr) > 0) {
      }
      if (stop_) break;
      // The events asked for include writing when sd-bus has output waiting. What poll reports is
      // not looked at; sd_bus_process finds out for itself.
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wakeFd_, POLLIN, 0}};
      uint64_t until = 0;
      int timeout = -1;
      // An absolute CLOCK_MONOTONIC time in microseconds, while poll wants milliseconds from now.
      // Without one the timeout stays -1 and poll waits without end.
      if (sd_bus_get_timeout(bus_, &until) > 0 && until != UINT64_MAX) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        // Rounded up: 1500 us left gives (1500 + 999) / 1000 = 2 ms. Rounded down, poll would
        // return before the time-out is due and the loop would spin until then. A time already
        // past gives 0.
        timeout = until > nowUsec ? static_cast<int>((until - nowUsec + 999) / 1000) : 0;
      }
      ::poll(fds, 2, timeout);
      uint64_t v;
      // The first read resets the counter and the next one fails, which ends the loop. Emptied
      // before the tasks are swapped out at the top, so a task posted at any moment is either
      // taken there or wakes the next poll.
      while (::read(wakeFd_, &v, sizeof v) > 0) {
      }
    }
  }

  // Asynchronous, so that a watcher which calls back into the item while
  // it registers it (to read its properties) finds the loop free.
  void registerWithWatcher() {
    // No slot is kept, so the call lives with the bus. The item can be its user data because the
    // destructor closes the bus before the members go.
    sd_bus_call_method_async(bus_, nullptr, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                             "RegisterStatusNotifierItem", &BusItem::onRegistered, this, "s", serviceName_.c_str());
  }

  static int onRegistered(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<BusItem*>(self);
    const bool ok = !sd_bus_message_is_method_error(m, nullptr);
    // Only a change is reported. A watcher that restarts leads to a new registration, and a second
    // success in a row must not run the hook again.
    if (ok != me->registered_.load()) {
      me->registered_ = ok;
      if (me->hooks_.shown) me->hooks_.shown(TrayShownAs::StatusNotifierItem, ok);
    }
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<BusItem*>(self);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // The signal gives the name, its old owner and its new one. An empty new owner means that the
    // name is free now; a new owner, also one that directly replaces another, needs the item
    // registered with it.
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (after && *after) {
      me->registerWithWatcher();
    } else if (me->registered_) {
      // The watcher went: the item waits for the next one.
      me->registered_ = false;
      if (me->hooks_.shown) me->hooks_.shown(TrayShownAs::StatusNotifierItem, false);
    }
    return 0;
  }

  // ---- org.kde.StatusNotifierItem ----

  static int getString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                       sd_bus_error*) {
    // One getter for the string properties, told apart by name. Title asks the hook at each read,
    // so no copy of the tip is kept here that could grow old.
    auto* me = static_cast<BusItem*>(self);
    const std::string p = property;
    std::string v;
    if (p == "Category") v = "ApplicationStatus";
    else if (p == "Id") v = "tavora-vedoze";
    else if (p == "Title") v = wideToUtf8(me->hooks_.tip());
    else if (p == "Status") v = "Active";
    else if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "IconThemePath") v = "";
    return sd_bus_message_append(reply, "s", v.c_str());
  }

  // a(iiay): each size, its pixels as ARGB32 in network byte order.
  static int appendPixmaps(sd_bus_message* reply) {
    // In this and the other builders r holds the first error: the later steps are skipped and the
    // negative value goes back to sd-bus, with the containers left as they are.
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    for (int size : kAppIconSizes) {
      if (r < 0) break;
      std::vector<uint8_t> bytes;
      bytes.reserve(static_cast<size_t>(size) * size * 4);
      for (uint32_t px : appIconPixels(size)) {
        // Shifted out from the top byte, so the order does not depend on the host: 0x80FF0000
        // becomes 80 FF 00 00. A 32 pixel icon takes 32 * 32 * 4 = 4096 bytes.
        bytes.push_back(static_cast<uint8_t>(px >> 24));
        bytes.push_back(static_cast<uint8_t>(px >> 16));
        bytes.push_back(static_cast<uint8_t>(px >> 8));
        bytes.push_back(static_cast<uint8_t>(px));
      }
      r = sd_bus_message_open_container(reply, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(reply, "ii", size, size);
      if (r >= 0) r = sd_bus_message_append_array(reply, 'y', bytes.data(), bytes.size());
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  static int getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return appendPixmaps(reply);
  }

  static int getEmptyPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // The 0 is the number of elements, so no further arguments follow.
    return sd_bus_message_append(reply, "a(iiay)", 0);
  }

  // (sa(iiay)ss): icon name, icon pixmaps, title, text.
  static int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self, sd_bus_error*) {
    auto* me = static_cast<BusItem*>(self);
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = appendPixmaps(reply);
    // The tip goes into the title field and the longer text stays empty.
    if (r >= 0) r = sd_bus_message_append(reply, "ss", wideToUtf8(me->hooks_.tip()).c_str(), "");
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  static int getItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // False, so that a host sends the left click to Activate instead of opening the menu for it.
    return sd_bus_message_append(reply, "b", 0);
  }

  static int getMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }

  static int getWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }

  // Activate is the left click; ContextMenu the right one; the others are
  // answered and ignored, as the Windows icon ignores them.
  static int onActivate(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<BusItem*>(self);
    int x = 0, y = 0;
    sd_bus_message_read(m, "ii", &x, &y);
    // The hook only posts the message to the owner, so the reply goes out at once. atKnown is
    // false as no pop-up is to open at this point.
    if (me->hooks_.click) me->hooks_.click(win::WM_LBUTTONUP, win::POINT{x, y}, false);
    return sd_bus_reply_method_return(m, "");
  }

  static int onContextMenu(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<BusItem*>(self);
    int x = 0, y = 0;
    sd_bus_message_read(m, "ii", &x, &y);
    // With atKnown the hook remembers the point, and the owner's next showMenu opens our own
    // pop-up there. This serves a desktop that does not draw the dbusmenu itself.
    if (me->hooks_.click) me->hooks_.click(win::WM_RBUTTONUP, win::POINT{x, y}, true);
    return sd_bus_reply_method_return(m, "");
  }

  static int onIgnored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // ---- com.canonical.dbusmenu: the root (0) and one item per entry (1..n) ----

  static int appendValue(sd_bus_message* reply, const MenuProperty& p) {
    // A variant takes its content's signature first, then the value.
    return p.isText ? sd_bus_message_append(reply, "v", "s", p.text.c_str())
                    : sd_bus_message_append(reply, "v", "b", p.flag);
  }

  static int appendProperties(sd_bus_message* reply, const std::vector<TrayMenuItem>& items, int id) {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    for (const MenuProperty& p : propertiesOf(items, id)) {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(reply, "s", p.key);
      if (r >= 0) r = appendValue(reply, p);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  // (ia{sv}av) of one entry, with no children.
  static int appendItem(sd_bus_message* reply, const std::vector<TrayMenuItem>& items, int id) {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(reply, "i", id);
    if (r >= 0) r = appendProperties(reply, items, id);
    // No children: the menu has one level, and only the root has entries below it.
    if (r >= 0) r = sd_bus_message_append(reply, "av", 0);
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }

  // Reads the owner's menu again (the bus thread only). A menu other than
  // the last one read is a new revision, which LayoutUpdated tells the
  // panels that keep the layout they read. True when it changed.
  bool refreshMenu(bool opening) {
    // The hook posts a right click to the owner and waits up to two seconds for its showMenu, and
    // the bus thread handles nothing else meanwhile. If the owner does not answer, the hook
    // returns the menu held before, which normally counts as unchanged.
    std::vector<TrayMenuItem> items = hooks_.menu ? hooks_.menu(opening) : std::vector<TrayMenuItem>{};
    if (items == menu_) return false;
    menu_ = std::move(items);
    ++revision_;
    // The 0 names the root: the whole layout is to be read again. Before a panel's first GetLayout
    // nobody holds a layout that could be old.
    if (layoutRead_) sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision_, 0);
    return true;
  }

  // sd_bus_error_set returns a negative number, so a handler that returns this makes sd-bus send
  // the error as its reply.
  static int noSuchItem(sd_bus_error* err) { return sd_bus_error_set(err, kMenuError, "No such menu item"); }

  // The effect of one event on an entry: "clicked" on an enabled one chooses it.
  void onMenuEvent(int id, const char* event) {
    if (id < 1 || id > static_cast<int>(menu_.size()) || !event || std::string(event) != "clicked") return;
    // The id on the bus is a position: 2 is menu_[1]. The owner gets that entry's own command id
    // instead. Separators and grayed entries are checked here too, whatever the panel let the user
    // click.
    const TrayMenuItem& item = menu_[static_cast<size_t>(id) - 1];
    if (!item.separator && !item.grayed && hooks_.choose) hooks_.choose(item.id);
  }

  static int readIds(sd_bus_message* m, std::vector<int>& ids) {
    int r = sd_bus_message_enter_container(m, 'a', "i");
    int id = 0;
    // The read gives 0 at the end of the array, which ends the loop without an error.
    while (r >= 0 && (r = sd_bus_message_read(m, "i", &id)) > 0) {
      ids.push_back(id);
      // 256 ids pass; the 257th refuses the whole call, before the caller has acted on any of
      // them.
      if (ids.size() > kMaxGroup) return -EINVAL;
    }
    return r < 0 ? r : sd_bus_message_exit_container(m);
  }

  static int onGetLayout(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* me = static_cast<BusItem*>(self);
    int parent = 0, depth = -1;
    if (sd_bus_message_read(m, "ii", &parent, &depth) < 0) return -EINVAL;
    // Read, not yet opened: AboutToShow says when it opens.
    me->refreshMenu(false);
    // Set after the refresh, so the first read does not also send LayoutUpdated for the menu this
    // reply carries.
    me->layoutRead_ = true;
    const auto& items = me->menu_;
    if (parent < 0 || parent > static_cast<int>(items.size())) return noSuchItem(err);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", me->revision_);
    // An entry has no children, so depth plays no part; the root is written by hand below because
    // appendItem always writes an empty child list.
    if (parent > 0) {
      if (r >= 0) r = appendItem(reply, items, parent);
    } else {
      if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
      if (r >= 0) r = sd_bus_message_append(reply, "i", 0);
      if (r >= 0) r = appendProperties(reply, items, 0);
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "v");
      // Depth 0 leaves the child array empty; any other value gives all entries, as there is no
      // deeper level. Entry i goes out as id i + 1, since 0 is the root.
      for (size_t i = 0; r >= 0 && depth != 0 && i < items.size(); ++i) {
        r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
        if (r >= 0) r = appendItem(reply, items, static_cast<int>(i) + 1);
        if (r >= 0) r = sd_bus_message_close_container(reply);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    // A reply knows its own bus, hence the null. The unref below runs on failure too and accepts a
    // reply that was never made.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // The entries last read; no ids means all of them (the root only when named).
  static int onGetGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<BusItem*>(self);
    std::vector<int> ids;
    if (readIds(m, ids) < 0) return -EINVAL;
    // Not read again from the owner, so that the ids keep the meaning they had in the last layout.
    const auto& items = me->menu_;
    if (ids.empty())
      for (int id = 1; id <= static_cast<int>(items.size()); ++id) ids.push_back(id);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int id : ids) {
      if (r < 0) break;
      // Unknown ids are left out without an error: of 2 and 9 in a menu of three entries, only 2
      // is answered.
      if (!menuHas(items, id)) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = appendProperties(reply, items, id);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int onGetProperty(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* me = static_cast<BusItem*>(self);
    int id = 0;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "is", &id, &name) < 0) return -EINVAL;
    if (!menuHas(me->menu_, id)) return noSuchItem(err);
    // Only what propertiesOf lists can be found, so "label" asked of a separator ends in the error
    // below.
    for (const MenuProperty& p : propertiesOf(me->menu_, id)) {
      if (std::string(p.key) != name) continue;
      sd_bus_message* reply = nullptr;
      int r = sd_bus_message_new_method_return(m, &reply);
      if (r >= 0) r = appendValue(reply, p);
      if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return r;
    }
    return sd_bus_error_set(err, kMenuError, "No such property");
  }

  static int onEvent(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* me = static_cast<BusItem*>(self);
    int id = 0;
    const char* event = nullptr;
    if (sd_bus_message_read(m, "is", &id, &event) < 0) return -EINVAL;
    if (!menuHas(me->menu_, id)) return noSuchItem(err);
    // Events other than "clicked" get the same empty reply but have no effect.
    me->onMenuEvent(id, event);
    return sd_bus_reply_method_return(m, "");
  }

  // Each event as Event would take it; the ids of no entry come back, and
  // a call naming none that exists is an error, as the interface asks.
  static int onEventGroup(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* me = static_cast<BusItem*>(self);
    struct Ev {
      int id;
      std::string event;
    };
    std::vector<Ev> events;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int id = 0;
      const char* event = nullptr;
      r = sd_bus_message_read(m, "is", &id, &event);
      // The event's data and time are not used but must be passed over: a container with unread
      // content cannot be left.
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) events.push_back(Ev{id, event ? event : ""});
      // Makes r negative, which ends the loop. No event has taken effect yet, as they are only
      // collected here.
      if (events.size() > kMaxGroup) r = -EINVAL;
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return -EINVAL;
    std::vector<int> unknown;
    for (const Ev& e : events)
      if (!menuHas(me->menu_, e.id)) unknown.push_back(e.id);
    // Checked before any event takes effect. With three entries, events for 1 and 9 act on 1 and
    // return 9; events for 8 and 9 are an error; an empty call gets an empty list.
    if (!events.empty() && unknown.size() == events.size()) return noSuchItem(err);
    for (const Ev& e : events)
      if (menuHas(me->menu_, e.id)) me->onMenuEvent(e.id, e.event.c_str());
    return replyIds(m, {&unknown});
  }

  // The menu is read again before it opens; a change means an update.
  static int onAboutToShow(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* me = static_cast<BusItem*>(self);
    int id = 0;
    if (sd_bus_message_read(m, "i", &id) < 0) return -EINVAL;
    // True marks the menu as open in the tray's state, where GetLayout's read does not. It comes
    // before the id check, so the id is judged by the menu about to be shown.
    const bool changed = me->refreshMenu(true);
    if (!menuHas(me->menu_, id)) return noSuchItem(err);
    return sd_bus_reply_method_return(m, "b", changed ? 1 : 0);
  }

  static int onAboutToShowGroup(sd_bus_message* m, void* self, sd_bus_error* err) {
    auto* me = static_cast<BusItem*>(self);
    std::vector<int> ids;
    if (readIds(m, ids) < 0) return -EINVAL;
    // One read serves the whole group, as all ids belong to the same menu.
    const bool changed = me->refreshMenu(true);
    std::vector<int> updates, unknown;
    for (int id : ids) (menuHas(me->menu_, id) ? updates : unknown).push_back(id);
    if (!ids.empty() && unknown.size() == ids.size()) return noSuchItem(err);
    // In a menu of three, ids 0 and 7 give updates 0 and unknown 7 when the menu changed, and no
    // updates but still unknown 7 when it did not.
    if (!changed) updates.clear();
    return replyIds(m, {&updates, &unknown});
  }

  // A reply of one ai per list.
  static int replyIds(sd_bus_message* m, std::initializer_list<const std::vector<int>*> lists) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    for (const auto* ids : lists)
      if (r >= 0) r = sd_bus_message_append_array(reply, 'i', ids->data(), ids->size() * sizeof(int));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int getMenuVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
  }
  static int getMenuString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    return sd_bus_message_append(reply, "s", std::string(property) == "TextDirection" ? "ltr" : "normal");
  }
  static int getMenuThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  sd_bus* bus_;
  Hooks hooks_;
  std::string serviceName_;
  sd_bus_slot* itemSlot_ = nullptr;
  sd_bus_slot* menuSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  // Written by the bus thread and read through watcherPresent from others, hence atomic.
  std::atomic<bool> registered_{false};
  bool watcherAtStart_ = false;
  // The menu as last read from the owner and its revision: the bus thread's.
  std::vector<TrayMenuItem> menu_;
  uint32_t revision_ = 0;
  bool layoutRead_ = false;  // a panel has the layout
  // Guards tasks_ only.
  std::mutex mu_;
  std::deque<Task> tasks_;
  std::thread thread_;
};

// Each signature must match what its getter writes, or the read fails. The constant flag is for
// values that stay the same for the item's life; Title and ToolTip follow the tip and are
// announced by the signals tipChanged sends.
const sd_bus_vtable BusItem::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", BusItem::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", BusItem::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", BusItem::getString, 0, 0),
    SD_BUS_PROPERTY("Status", "s", BusItem::getString, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", BusItem::getWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", BusItem::getString, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", BusItem::getString, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", BusItem::getIconPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", BusItem::getString, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", BusItem::getEmptyPixmap, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", BusItem::getString, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", BusItem::getEmptyPixmap, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", BusItem::getToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", BusItem::getItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", BusItem::getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", BusItem::onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", BusItem::onIgnored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", BusItem::onContextMenu, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", BusItem::onIgnored, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// The signatures tell sd-bus what a call must carry, so the handlers can stop reading after the
// arguments they use.
const sd_bus_vtable BusItem::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", BusItem::getMenuVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", BusItem::getMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", BusItem::getMenuString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", BusItem::getMenuThemePath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", BusItem::onGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", BusItem::onGetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", BusItem::onGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", BusItem::onEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", BusItem::onEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", BusItem::onAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", BusItem::onAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_VTABLE_END};

}  // namespace

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::start(Hooks hooks) {
  sd_bus* bus = nullptr;
  // The session bus of DBUS_SESSION_BUS_ADDRESS, else the user's own.
  if (sd_bus_open_user(&bus) < 0 || !bus) return nullptr;
  auto item = std::make_unique<BusItem>(bus, std::move(hooks));
  // Dropping the item here also closes the bus. The caller sees null, just as without a session
  // bus, and goes on with the X icon alone.
  if (!item->begin()) return nullptr;
  return item;
}

}  // namespace tavora::platform::traydesktop
