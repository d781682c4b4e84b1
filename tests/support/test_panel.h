#pragma once
// A desktop panel on a session bus, played by the test (sd-bus): it owns
// org.kde.StatusNotifierWatcher and records each item that registers, owns
// org.freedesktop.Notifications and records each notification (answering
// it at once, or only when told), counts the items' NewToolTip signals, and
// reads and drives an item as a panel does: its properties, Activate, and
// its dbusmenu, with the single calls (AboutToShow, Event) or the group
// ones libdbusmenu panels use (AboutToShowGroup, EventGroup), and as a
// panel that reads the layout once and again only on LayoutUpdated.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace testsupport {

class TestPanel {
 public:
  struct Notification {
    std::string appName, icon, summary, body;
    int urgency = -1;
  };
  struct MenuEntry {
    int id = 0;
    std::string label;  // as sent, mnemonic marks included
    bool enabled = true;
    bool separator = false;
  };
  // How a panel calls the menu: AboutToShow then Event per entry, or
  // AboutToShowGroup then one EventGroup.
  enum class MenuCalls { Single, Group };
  struct MenuChoice {
    bool aboutToShowOk = false;
    std::vector<int> reported;  // the ids the item said it has no entry for
  };

  // Without `watcherToo`, only the notification service (a desktop with no tray).
  explicit TestPanel(const std::string& busAddress, bool watcherToo = true);
  ~TestPanel();
  TestPanel(const TestPanel&) = delete;
  TestPanel& operator=(const TestPanel&) = delete;
  bool ok() const { return ok_; }

  std::vector<std::string> registrations();
  std::vector<Notification> notifications();
  int toolTipSignals() const { return toolTipSignals_; }
  // While held, each Notify is recorded and left unanswered.
  void holdNotifications(bool hold) { hold_ = hold; }
  // Answers the held ones (on the panel's thread, soon after).
  void answerHeldNotifications() { ++answerRequests_; }
  size_t heldNotifications();

  // From the test's thread, on a connection of its own.
  std::string stringProperty(const std::string& service, const std::string& name);
  std::string toolTipTitle(const std::string& service);
  std::vector<int> iconSizes(const std::string& service);  // the IconPixmap's widths, when square
  bool activate(const std::string& service);
  std::vector<MenuEntry> menu(const std::string& service);
  bool clickMenuItem(const std::string& service, int id);
  // "clicked" on each id, after telling the item the menu opens.
  MenuChoice chooseMenuItems(const std::string& service, const std::vector<int>& ids, MenuCalls calls);
  // Reads the menu once now, and again each time the item says LayoutUpdated.
  bool followMenu(const std::string& service);
  std::vector<MenuEntry> followedMenu();
  int layoutUpdatedSignals() const { return layoutUpdated_; }

 // For the bus handlers.
  void recordRegistration(const std::string& service);
  size_t recordNotification(const Notification& n, sd_bus_message* call);
  void countToolTip() { ++toolTipSignals_; }
  void onLayoutUpdated(sd_bus_message* signal);
  void setFollowed(std::vector<MenuEntry> entries);

 private:
  void run();
  void answerHeld();

  sd_bus* serving_ = nullptr;  // the panel's thread only
  sd_bus* calling_ = nullptr;  // the test's thread only
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> toolTipSignals_{0};
  std::atomic<bool> hold_{false};
  std::atomic<int> answerRequests_{0};
  int answered_ = 0;  // the panel's thread only
  std::atomic<int> layoutUpdated_{0};
  std::mutex mu_;
  std::vector<std::string> registrations_;
  std::vector<Notification> notifications_;
  std::vector<std::pair<sd_bus_message*, uint32_t>> held_;  // Notify calls and their ids
  std::string followedOwner_, followedService_, followedPath_;
  std::vector<MenuEntry> followed_;
  std::thread thread_;
};

}  // namespace testsupport
