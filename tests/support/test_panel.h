#pragma once
// A desktop panel on a session bus, played by the test (sd-bus): it owns
// org.kde.StatusNotifierWatcher and records each item that registers, owns
// org.freedesktop.Notifications and records each notification, counts the
// items' NewToolTip signals, and reads and drives an item as a panel does:
// its properties, Activate, and its dbusmenu (GetLayout, Event "clicked").

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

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

  explicit TestPanel(const std::string& busAddress);
  ~TestPanel();
  TestPanel(const TestPanel&) = delete;
  TestPanel& operator=(const TestPanel&) = delete;
  bool ok() const { return ok_; }

  std::vector<std::string> registrations();
  std::vector<Notification> notifications();
  int toolTipSignals() const { return toolTipSignals_; }

  // From the test's thread, on a connection of its own.
  std::string stringProperty(const std::string& service, const std::string& name);
  std::string toolTipTitle(const std::string& service);
  std::vector<int> iconSizes(const std::string& service);  // the IconPixmap's widths, when square
  bool activate(const std::string& service);
  std::vector<MenuEntry> menu(const std::string& service);
  bool clickMenuItem(const std::string& service, int id);

 // For the bus handlers.
  void recordRegistration(const std::string& service);
  size_t recordNotification(const Notification& n);
  void countToolTip() { ++toolTipSignals_; }

 private:
  void run();

  sd_bus* serving_ = nullptr;  // the panel's thread only
  sd_bus* calling_ = nullptr;  // the test's thread only
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> toolTipSignals_{0};
  std::mutex mu_;
  std::vector<std::string> registrations_;
  std::vector<Notification> notifications_;
  std::thread thread_;
};

}  // namespace testsupport
