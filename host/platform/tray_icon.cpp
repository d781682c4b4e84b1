/*
 * Keeps the tray icon as a record in memory, behind one mutex, and passes balloons on to the
 * desktop through notify-send. TrayIcon::add starts the record afresh, and tips, balloons and
 * menus are refused or ignored until it has succeeded. The functions for testing read that record
 * and play the user, posting to the owner window the messages a click or a menu choice would
 * bring. Starting a process and posting a message both happen with the mutex released.
 */
#include "host/platform/tray_icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "host/platform/message_loop.h"
#include "host/string_util.h"

namespace tavora::platform {

namespace {

std::mutex gMutex;
TrayState gState;
bool gAvailable = true;

// Empty and relative PATH entries are skipped, so nothing is picked up from the current directory.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    const std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

// notify-send in a session of its own, its streams on /dev/null, never
// waited for: the intermediate child ends at once and is reaped here.
bool startNotifySend(const std::string& title, const std::string& text) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  const std::string exe = findOnPath("notify-send");
  if (exe.empty()) return false;
  // The "--" ends the options, so a title such as "-5 degrees" is taken as text. argv points into
  // these strings, and both are built before the fork so that the child need not allocate.
  std::vector<std::string> args = {exe, "--app-name=Tavora Vedoze", "--", title, text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      const int nul = ::open("/dev/null", O_RDWR);
      if (nul >= 0) {
        ::dup2(nul, 0);
        ::dup2(nul, 1);
        ::dup2(nul, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // True says only that the intermediate child ended normally. A failed exec in the grandchild is
  // not seen here.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Adding again drops the earlier menu and balloons along with the old owner.
bool TrayIcon::add(win::HWND owner, win::UINT callbackMessage, const std::wstring& tip) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gAvailable) return false;
  gState = TrayState{};
  gState.present = true;
  gState.owner = owner;
  gState.callbackMessage = callbackMessage;
  gState.tip = tip.substr(0, 127);
  return true;
}

bool TrayIcon::setTip(const std::wstring& tip) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gState.present) return false;
  gState.tip = tip.substr(0, 127);
  return true;
}

// True means the balloon was recorded, while its shown field tells whether notify-send was
// started. Title and text are cut to 63 and 255 characters first.
bool TrayIcon::showBalloon(const std::wstring& title, const std::wstring& text, BalloonKind kind) {
  TrayBalloon b{title.substr(0, 63), text.substr(0, 255), kind, false};
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gState.present) return false;
  }
  b.shown = startNotifySend(wideToUtf8(b.title), wideToUtf8(b.text));
  std::lock_guard<std::mutex> lock(gMutex);
  gState.balloons.push_back(b);
  return true;
}

void TrayIcon::showMenu(const std::vector<TrayMenuItem>& items) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gState.present) return;
  gState.menu = items;
  gState.menuOpen = true;
}

// The tip, menu items and balloons stay readable until the next add.
void TrayIcon::remove() {
  std::lock_guard<std::mutex> lock(gMutex);
  gState.present = false;
  gState.menuOpen = false;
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

// Only an enabled entry of an open menu can be chosen. The choice closes the menu, so a second one
// fails until showMenu is called again.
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
  return win::PostMessage(owner, win::WM_COMMAND, id, 0) != 0;
}

// Only later calls to add are affected, an icon already present stays.
void setTrayAvailableForTesting(bool available) {
  std::lock_guard<std::mutex> lock(gMutex);
  gAvailable = available;
}

void clearTrayBalloonsForTesting() {
  std::lock_guard<std::mutex> lock(gMutex);
  gState.balloons.clear();
}

}  // namespace tavora::platform
