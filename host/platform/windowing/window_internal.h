#pragma once
// Inside the window layer only: the window records, the registry lock and
// the hooks between the message loop, drawing, controls and presentation.

#include <cairo.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/platform/windowing/win_types.h"
#include "host/platform/windowing/window.h"

namespace tavora::win::detail {

struct WindowClass {
  std::wstring name;
  WNDPROC proc = nullptr;
  HBRUSH background = nullptr;
  UINT style = 0;
};

struct ScrollBarState {
  int min = 0;
  int max = 0;
  UINT page = 0;
  int pos = 0;
  int trackPos = 0;
  bool tracking = false;
  int dragOffset = 0;  // pointer offset inside the thumb while dragging
};

struct Window {
  uintptr_t id = 0;
  std::shared_ptr<WindowClass> cls;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect;  // parent client coordinates for children, screen for top-level
  uintptr_t parent = 0;
  std::vector<uintptr_t> children;  // drawn in this order, last on top
  std::wstring title;
  LONG_PTR userData = 0;
  int ctrlId = 0;
  DWORD thread = 0;
  UINT dpi = 96;
  bool messageOnly = false;
  bool iconic = false;
  uint64_t iconicSerial = 0;  // counts the program's own changes of `iconic`
  bool destroying = false;
  uint64_t showSerial = 0;  // later shown top-level windows lie above earlier ones
  cairo_surface_t* surface = nullptr;  // client area; guarded by surfaceMutex()
  bool invalid = false;
  bool erase = false;
  RECT invalidRect;
  ScrollBarState vscroll;
  std::shared_ptr<void> control;  // state of the layer's own controls
  // Drawn over the top-level picture at this window's client origin (open combo lists).
  std::function<void(cairo_t*)> overlay;
  RECT overlayRect;  // what the overlay covers, in this window's client coordinates
};

// The registry: every window and class, and who holds capture, focus and
// the foreground. Under registryMutex.
struct Windows {
  std::map<uintptr_t, std::shared_ptr<Window>> byId;
  std::map<std::wstring, std::shared_ptr<WindowClass>> classes;
  uintptr_t nextId = 0x10000;
  uint64_t showSerial = 0;
  uintptr_t capture = 0;
  uintptr_t focus = 0;
  uintptr_t foreground = 0;
  UINT defaultDpi = 96;
  bool defaultDpiSet = false;
  int failCreations = 0;
  DWORD failError = 0;
  bool captureIsScrollBar = false;
  bool captureHolds = false;  // the capture window holds the display's input
};
Windows& wins();

// The registry lock: windows, classes, queues and timers. Never held while a
// window procedure runs.
std::mutex& registryMutex();
// Pixel access to window surfaces and bitmaps; taken after registryMutex when both are needed.
std::mutex& surfaceMutex();

// Under registryMutex.
std::shared_ptr<Window> lookup(HWND hwnd);
std::shared_ptr<Window> lookupId(uintptr_t id);
inline HWND toHandle(uintptr_t id) { return reinterpret_cast<HWND>(id); }
// Non-client metrics of a window.
int borderWidth(const Window& w);
int scrollBarWidth(const Window& w);
RECT clientRectOf(const Window& w);  // in the window's own coordinates (0,0 = window's top-left)
// Screen position of the window's top-left corner.
POINT windowScreenOrigin(const Window& w);
uintptr_t topLevelOf(uintptr_t id);
bool visibleChain(const Window& w);
// Under registryMutex: the client-area surface at the window's current size
// (keeps what was drawn), and adding to the window's invalid area.
void createSurface(Window& w);
void invalidateLocked(Window& w, const RECT* r, bool erase);
// The window and all its descendants, parents first.
void collectSubtree(uintptr_t id, std::vector<uintptr_t>* out);
// A combo box's WS_VSCROLL belongs to its drop-down list, never its field.
bool hasOwnVerticalBar(const Window& w);
// Not under the lock: shows the window's top-level again on the display.
void notifyPresenter(uintptr_t id);
// The window takes the WM_PAINT: validates and says whether erasing is due.
bool takeInvalid(uintptr_t id, RECT* paintRect);

// Composes the window with its visible children and overlays: a new ARGB32
// surface of the window rectangle's size (caller destroys). Takes both locks.
cairo_surface_t* composeWindow(uintptr_t id, bool withOverlays = true);
// The open overlays under a top-level window as pictures of their own, at
// their screen rectangles (the display shows them as pop-up windows).
struct PopupPicture {
  uintptr_t owner = 0;
  RECT screen;
  cairo_surface_t* image = nullptr;  // the caller destroys it
};
std::vector<PopupPicture> composePopups(uintptr_t topLevelId);
// Draws a window's own scroll bar (window coordinates).
void paintScrollBar(cairo_t* cr, const Window& w);
// Thumb geometry of a vertical bar of `height` pixels and width `sbw`.
void thumbGeometry(const ScrollBarState& s, int height, int sbw, int* top, int* length);

// Presentation hooks (x11 presenter); no-ops without a display.
void presentWindow(uintptr_t topLevelId);
void presentDestroyed(uintptr_t id);
bool displayActive();
// Asks the desktop to raise and activate the window (SetForegroundWindow).
void presentActivate(uintptr_t topLevelId);
// The pop-up window that holds the screen's pointer and keyboard while it
// has the capture (0: none holds them now).
void presentInputHold(uintptr_t topLevelId);
// The screen's DPI by the layer's rule; 0 without a display.
UINT displayDpi();

// What the display says of a top-level window (from the presenter's event
// thread: these never wait for the window's own thread).
// The window manager or the user moved or sized it (screen coordinates).
void displayGeometry(uintptr_t topLevelId, RECT rect);
// Minimised or restored by the window manager. `seenSerial` is the
// window's iconicSerial when the presenter last looked: a change the
// program made since then wins over the report.
void displayIconic(uintptr_t topLevelId, bool iconic, uint64_t seenSerial);
// The close box: WM_CLOSE to the window.
void displayCloseRequest(uintptr_t topLevelId);
// Pointer input at a point of that window (its own coordinates).
bool deliverMouseAt(uintptr_t topLevelId, MouseAction action, POINT windowPoint, int wheelDelta);
// A key typed while that window had the desktop's keyboard focus.
bool deliverKeyAt(uintptr_t topLevelId, UINT vk, bool down, bool alt, wchar_t ch);

// Control classes register themselves on first use.
bool isControlClassName(const std::wstring& upperName);
// A combo box keeps its field height; other windows get what they ask for.
int adjustControlHeight(HWND h, int requested);

std::string toUtf8(const std::wstring& w);
std::wstring upper(const std::wstring& s);

}  // namespace tavora::win::detail
