#include "host/platform/tray/tray_icon.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "host/hostlog.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/tray/tray_desktop.h"

namespace tavora::platform {

namespace {

using traydesktop::StatusNotifierItem;
using traydesktop::XEmbedIcon;

constexpr const char* kLogCategory = "Bandeja";
// How long the desktop waits for the owner to say what the menu holds.
constexpr auto kMenuWait = std::chrono::seconds(2);

std::mutex gMutex;
std::condition_variable gMenuChanged;
TrayState gState;
uint64_t gMenuSerial = 0;      // counts the menus the owner opened
bool gMenuForDesktop = false;  // the next menu answers the desktop's request
bool gMenuOpening = false;     // ... which is about to show it
bool gPopupWanted = false;     // the next menu opens as our own pop-up
win::POINT gPopupAt{};
bool gSniOn = false, gXEmbedOn = false;
bool gHeldLogged = false;
// One per held balloon, beside gState.balloons: the answer finds its balloon by it.
std::vector<uint64_t> gBalloonSerials;
uint64_t gBalloonSerial = 0;

// The ways to the screen; swapped only by add() and remove() (the owner's thread).
std::mutex gDesktopMutex;
std::shared_ptr<StatusNotifierItem> gSni;
std::shared_ptr<XEmbedIcon> gXEmbed;

std::shared_ptr<StatusNotifierItem> sniNow() {
  std::lock_guard dl(gDesktopMutex);
  return gSni;
}
std::shared_ptr<XEmbedIcon> xembedNow() {
  std::lock_guard dl(gDesktopMutex);
  return gXEmbed;
}

void updateShownAsLocked() {
  gState.shownAs = gSniOn ? TrayShownAs::StatusNotifierItem
                          : gXEmbedOn ? TrayShownAs::XEmbed : TrayShownAs::Held;
}

traydesktop::Hooks makeHooks() {
  traydesktop::Hooks h;
  h.click = [](win::UINT mouseMessage, win::POINT at, bool atKnown) {
    std::lock_guard lk(gMutex);
    if (!gState.present) return;
    if (mouseMessage == win::WM_RBUTTONUP && atKnown) {
      gPopupWanted = true;
      gPopupAt = at;
    }
    win::PostMessage(gState.owner, gState.callbackMessage, 1, static_cast<win::LPARAM>(mouseMessage));
  };
  h.menu = [](bool opening) {
    std::unique_lock lk(gMutex);
    if (!gState.present) return std::vector<TrayMenuItem>{};
    // The owner builds its menu when the icon is right-clicked: ask it so.
    const uint64_t before = gMenuSerial;
    gMenuForDesktop = true;
    gMenuOpening = opening;
    win::PostMessage(gState.owner, gState.callbackMessage, 1, static_cast<win::LPARAM>(win::WM_RBUTTONUP));
    gMenuChanged.wait_for(lk, kMenuWait, [&] { return gMenuSerial != before || !gState.present; });
    gMenuForDesktop = false;
    return gState.menu;
  };
  h.choose = [](win::UINT id) {
    std::lock_guard lk(gMutex);
    if (!gState.present) return;
    gState.menuOpen = false;
    win::PostMessage(gState.owner, win::WM_COMMAND, id, 0);
  };
  h.tip = [] {
    std::lock_guard lk(gMutex);
    return gState.tip;
  };
  h.shown = [](TrayShownAs via, bool on) {
    {
      std::lock_guard lk(gMutex);
      if (via == TrayShownAs::StatusNotifierItem) gSniOn = on;
      if (via == TrayShownAs::XEmbed) gXEmbedOn = on;
      updateShownAsLocked();
    }
    // The X icon stands aside while the item shows the icon.
    if (via == TrayShownAs::StatusNotifierItem)
      if (auto x = xembedNow()) x->setStandAside(on);
  };
  return h;
}

void stopDesktop() {
  std::shared_ptr<StatusNotifierItem> sni;
  std::shared_ptr<XEmbedIcon> xembed;
  {
    std::lock_guard dl(gDesktopMutex);
    sni = std::move(gSni);
    xembed = std::move(gXEmbed);
  }
  // Outside the locks: their threads may be calling the hooks. A caller
  // still holding one lets it go when done.
  sni.reset();
  xembed.reset();
  std::lock_guard lk(gMutex);
  gSniOn = gXEmbedOn = false;
  updateShownAsLocked();
}

void startDesktop() {
  auto sni = StatusNotifierItem::start(makeHooks());
  const bool watcher = sni && sni->watcherPresent();
  auto xembed = XEmbedIcon::start(makeHooks(), watcher);
  const bool xtray = xembed && xembed->trayPresent();
  {
    std::lock_guard dl(gDesktopMutex);
    gSni = std::move(sni);
    gXEmbed = std::move(xembed);
  }
  std::lock_guard lk(gMutex);
  if (!watcher && !xtray && !gHeldLogged) {
    gHeldLogged = true;
    hostlog::write("INFO", kLogCategory,
                   "Sin bandeja del escritorio (StatusNotifierWatcher ni bandeja X); el icono se a\xc3\xb1"
                   "adir\xc3\xa1 cuando aparezca una");
  }
}

}  // namespace

bool TrayIcon::add(win::HWND owner, win::UINT callbackMessage, const std::wstring& tip) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    // A bus thread waiting for the old owner's menu stops waiting.
    gState.present = false;
    gMenuChanged.notify_all();
  }
  stopDesktop();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gState = TrayState{};
    gBalloonSerials.clear();
    gState.present = true;
    gState.owner = owner;
    gState.callbackMessage = callbackMessage;
    gState.tip = tip.substr(0, 127);
  }
  // Held in every case; on screen where the desktop has a way.
  startDesktop();
  return true;
}

bool TrayIcon::setTip(const std::wstring& tip) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gState.present) return false;
    gState.tip = tip.substr(0, 127);
  }
  if (auto sni = sniNow()) sni->tipChanged();
  if (auto x = xembedNow()) x->tipChanged();
  return true;
}

bool TrayIcon::showBalloon(const std::wstring& title, const std::wstring& text, BalloonKind kind) {
  TrayBalloon b;
  b.title = title.substr(0, 63);
  b.text = text.substr(0, 255);
  b.kind = kind;
  // Taken before the lock: the last reference may end here, and the item's
  // end answers its pending balloons.
  const std::shared_ptr<StatusNotifierItem> sni = sniNow();
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gState.present) return false;
    b.pending = sni != nullptr;
    serial = ++gBalloonSerial;
    gState.balloons.push_back(b);
    gBalloonSerials.push_back(serial);
  }
  // Only informs, as Shell_NotifyIcon does: the owner's thread never waits
  // for the service, which may be slow or never answer.
  if (sni) {
    sni->notify(b.title, b.text, kind, [serial](bool shown) {
      std::lock_guard<std::mutex> lock(gMutex);
      for (size_t i = 0; i < gBalloonSerials.size(); ++i) {
        if (gBalloonSerials[i] != serial) continue;
        gState.balloons[i].shown = shown;
        gState.balloons[i].pending = false;
      }
    });
  }
  return true;
}

void TrayIcon::showMenu(const std::vector<TrayMenuItem>& items) {
  win::HWND owner = nullptr;
  win::POINT at{};
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gState.present) return;
    gState.menu = items;
    ++gMenuSerial;
    if (gMenuForDesktop) {
      // The desktop draws this one itself (dbusmenu), or only reads it.
      if (gMenuOpening) gState.menuOpen = true;
      gMenuForDesktop = false;
      gPopupWanted = false;
      gMenuChanged.notify_all();
      return;
    }
    gState.menuOpen = true;
    if (!gPopupWanted) return;
    gPopupWanted = false;
    owner = gState.owner;
    at = gPopupAt;
  }
  traydesktop::openPopupMenu(owner, at, items, [] {
    std::lock_guard<std::mutex> lock(gMutex);
    gState.menuOpen = false;
  });
}

void TrayIcon::remove() {
  traydesktop::closePopupMenu();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gState.present = false;
    gState.menuOpen = false;
    gMenuChanged.notify_all();
  }
  stopDesktop();
}

TrayState trayStateForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gState;
}

bool clickTrayForTesting(win::UINT mouseMessage) {
  win::HWND owner;
  win::UINT msg;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gState.present) return false;
    owner = gState.owner;
    msg = gState.callbackMessage;
  }
  return win::PostMessage(owner, msg, 1, static_cast<win::LPARAM>(mouseMessage)) != 0;
}

bool chooseTrayMenuItemForTesting(win::UINT id) {
  win::HWND owner;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gState.present || !gState.menuOpen) return false;
    bool found = false;
    for (const auto& item : gState.menu) {
      if (!item.separator && !item.grayed && item.id == id) found = true;
    }
    if (!found) return false;
    gState.menuOpen = false;
    owner = gState.owner;
  }
  traydesktop::closePopupMenu();
  return win::PostMessage(owner, win::WM_COMMAND, id, 0) != 0;
}

void clearTrayBalloonsForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  gState.balloons.clear();
  gBalloonSerials.clear();
}

}  // namespace tavora::platform
