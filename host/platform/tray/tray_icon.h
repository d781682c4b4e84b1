#pragma once
// The notification-area icon of this process: its tip, its menu and its
// balloons. On screen through the desktop's own protocols: a
// StatusNotifierItem on the session bus (its menu over dbusmenu) when a
// StatusNotifierWatcher is there, else an XEmbed icon docked in the X
// system tray, else only held here (logged once). Balloons go to the
// desktop's notification service on the session bus. The layer also holds
// the state and lets tests click the icon and choose menu items; clicks and
// choices reach the owner window as the desktop's own messages would (the
// callback message, WM_COMMAND).

#include <string>
#include <vector>

#include "host/platform/windowing/win_types.h"

namespace tavora::platform {

struct TrayMenuItem {
  std::wstring text;
  win::UINT id = 0;
  bool separator = false;
  bool grayed = false;
  bool operator==(const TrayMenuItem&) const = default;
};

enum class BalloonKind { Info, Warning };

struct TrayBalloon {
  std::wstring title;
  std::wstring text;
  BalloonKind kind = BalloonKind::Info;
  bool shown = false;    // the desktop's notification service took it
  bool pending = false;  // sent to the service, which has not answered yet
};

class TrayIcon {
 public:
  // One icon per process; false when the icon cannot be added.
  static bool add(win::HWND owner, win::UINT callbackMessage, const std::wstring& tip);
  static bool setTip(const std::wstring& tip);
  // False when there is no icon. Held in every case; sent, without waiting
  // for an answer, to the desktop's notification service when there is a
  // session bus (a warning with the warning icon and a higher urgency).
  static bool showBalloon(const std::wstring& title, const std::wstring& text, BalloonKind kind = BalloonKind::Info);
  // Opens the menu (the desktop's own for a StatusNotifierItem, else a
  // pop-up window at the pointer); the choice arrives as WM_COMMAND.
  static void showMenu(const std::vector<TrayMenuItem>& items);
  static void remove();
};

// --- Test view ---
enum class TrayShownAs { Held, StatusNotifierItem, XEmbed };

struct TrayState {
  bool present = false;
  TrayShownAs shownAs = TrayShownAs::Held;  // where the icon is on screen now
  win::HWND owner = nullptr;
  win::UINT callbackMessage = 0;
  std::wstring tip;
  bool menuOpen = false;
  std::vector<TrayMenuItem> menu;  // the menu last opened
  std::vector<TrayBalloon> balloons;
};
TrayState trayStateForTesting();
// A mouse message on the icon (WM_RBUTTONUP, WM_LBUTTONUP, ...), posted as
// the callback message with the mouse message in lParam. False without icon.
bool clickTrayForTesting(win::UINT mouseMessage);
// Chooses an enabled item of the open menu: posts WM_COMMAND with its id to
// the owner and closes the menu. False when there is no such item.
bool chooseTrayMenuItemForTesting(win::UINT id);
// Forgets every balloon held so far.
void clearTrayBalloonsForTesting();

}  // namespace tavora::platform
