#pragma once
// Inside the tray layer only: the two ways the icon reaches the screen and
// what they call back. The StatusNotifierItem and the notifications run on
// a session-bus thread of their own; the XEmbed icon lives on the window
// layer's X event thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/platform/tray/tray_icon.h"
#include "host/platform/windowing/win_types.h"

namespace tavora::platform::traydesktop {

// Back into the tray layer (any thread).
struct Hooks {
  std::function<void(win::UINT mouseMessage, win::POINT at, bool atKnown)> click;
  // The menu as the owner would open it now (asks the owner and waits a
  // little); `opening` when the desktop is about to show it, not only read it.
  std::function<std::vector<TrayMenuItem>(bool opening)> menu;
  std::function<void(win::UINT id)> choose;
  std::function<std::wstring()> tip;
  // A way to the screen came or went.
  std::function<void(TrayShownAs via, bool on)> shown;
};

// The item on the session bus, registered with each watcher that appears.
class StatusNotifierItem {
 public:
  // Null when there is no session bus.
  static std::unique_ptr<StatusNotifierItem> start(Hooks hooks);
  virtual ~StatusNotifierItem() = default;
  // Also reads the owner's menu again: its state is what the tip tells.
  virtual void tipChanged() = 0;
  // Handed to org.freedesktop.Notifications without waiting for it;
  // `answered` runs once on the bus thread: true when the service took it,
  // false when it refused, never answered or the item went first.
  virtual void notify(const std::wstring& title, const std::wstring& text, BalloonKind kind,
                      std::function<void(bool shown)> answered) = 0;
  // A watcher was there when the item was made, or the item is registered now.
  virtual bool watcherPresent() const = 0;
};

// The icon docked in the X system tray while a tray owns the selection and
// the item is not registered with a watcher.
class XEmbedIcon {
 public:
  // Null without an X display. Docks at once unless told to stand aside.
  static std::unique_ptr<XEmbedIcon> start(Hooks hooks, bool standAside);
  virtual ~XEmbedIcon() = default;
  virtual void tipChanged() = 0;
  // Stands aside while the StatusNotifierItem shows the icon.
  virtual void setStandAside(bool standAside) = 0;
  // An X tray owned the selection when the icon was made.
  virtual bool trayPresent() const = 0;
};

// A pop-up menu window of the window layer at a screen point (TrackPopupMenu):
// the choice is posted to `owner` as WM_COMMAND; a click elsewhere closes it.
// `closed` runs on the owner's thread when the menu goes, chosen or not.
// One menu is open at a time: a new one replaces it. It holds the pointer
// and keyboard while open (SetCapture) and closes on Escape, a press outside
// it and the loss of the focus; drawn at the screen's DPI.
void openPopupMenu(win::HWND owner, win::POINT at, const std::vector<TrayMenuItem>& items, std::function<void()> closed);
// Closes the open pop-up menu, if any (at once on its own thread).
void closePopupMenu();

}  // namespace tavora::platform::traydesktop
