/*
 * Shows the layer's top-level windows and open lists on an X server and feeds its events back into
 * the layer. One Connection owns the display and an event thread; other threads queue tasks with
 * post, or wait for an answer with call, and a pipe wakes the thread. presentWindow brings the X
 * window in line with the registry, while handle turns events into mouse, key, geometry and state
 * calls. The maps of shown windows and pop-ups have no lock because they belong to the event
 * thread. Once the server is lost, tasks get a null display and calls return default values.
 */
#include "host/platform/windowing/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/hostlog.h"
#include "host/platform/thread_tuning.h"
#include "host/platform/windowing/app_icon.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/window.h"
#include "host/platform/windowing/window_internal.h"

namespace tavora::platform::x11 {
namespace {

using win::RECT;

// What is known of one X window, used for top-level windows and for pop-up lists. Copying it
// copies the image pointer without a new reference, so the picture is freed by hand when it is
// replaced or the record is erased.
struct Shown {
  ::Window xw = 0;
  cairo_surface_t* image = nullptr;  // the last picture, for Expose
  RECT rect;  // where the window is on screen, as far as the server told
  // Set as soon as mapping is asked for, and corrected for top-level windows by MapNotify and
  // UnmapNotify.
  bool mapped = false;
  bool managed = false;          // not override-redirect: a window manager may frame it
  bool iconicOnDisplay = false;  // WM_STATE says iconic
  // Asked of the window manager and not yet seen in WM_STATE: a state that
  // comes in meanwhile is older than the request.
  bool iconifyRequested = false;
  bool restoreRequested = false;
  // Goes back to displayIconic with a report, so that the layer can tell whether the program
  // changed its mind since.
  uint64_t iconicSerial = 0;  // the window's, when last presented
  std::string title;             // last title given to the server
};

// Filled by position from the constructor's list of names, so the two orders must match.
struct Atoms {
  Atom wmProtocols, wmDeleteWindow, wmState, netWmName, utf8String, netWmPid, netWmIcon, netWmWindowType,
      netWmWindowTypeNormal, netWmWindowTypeDropdown, netActiveWindow, wmClientMachine;
};

// Latin-1 where each character fits; dashes become '-' and the rest '?'.
std::string latin1Of(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) {
    if (static_cast<uint32_t>(c) <= 0xFF) out += static_cast<char>(c);
    else if (c == 0x2013 || c == 0x2014) out += '-';
    else out += '?';
  }
  return out;
}

// One connection; every Xlib call runs on the event thread, so Xlib's own
// locking is never relied on for ordering.
class Connection {
 public:
  // The static is set up once, whichever thread comes first. A null result is kept as well:
  // without a display at the first call there is none for the whole run.
  static Connection* get() {
    static Connection* c = [] () -> Connection* {
      const char* d = std::getenv("DISPLAY");
      if (!d || !*d) return nullptr;
      // Has to come before the first other Xlib call.
      XInitThreads();
      Display* dpy = XOpenDisplay(d);
      if (!dpy) return nullptr;
      return new Connection(dpy);  // lives as long as the process
    }();
    return c;
  }

  // Runs `fn` on the event thread and waits for it.
  // A lost server gives default answers: the layer goes on offscreen.
  template <typename T>
  T call(std::function<T(Display*)> fn) {
    // Waits without a time limit. The caller must not hold registryMutex, because tasks and events
    // ahead of this one in the event thread take it.
    if (dead_) return T{};
    // The event thread waiting for its own queue would never wake, so it runs the function at
    // once.
    if (std::this_thread::get_id() == threadId_) return fn(dpy_);
    // Shared because a std::function must be copyable and a promise is not.
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    post([p, fn](Display* d) { p->set_value(d ? fn(d) : T{}); });
    return f.get();
  }

  // Static so that the I/O error handler, which captures nothing, can reach it; atomic because any
  // thread may read it.
  static std::atomic<bool> dead_;
  const Atoms& atoms() const { return atoms_; }
  unsigned dpi() const { return dpi_; }
  std::map<::Window, std::function<void(const XEvent&)>>& watchers() { return watchers_; }  // event thread only

  // Tasks run in the order they were posted. After the server is lost they run here on the
  // caller's thread with a null display, so each task has to check for null.
  void post(std::function<void(Display*)> fn) {
    if (dead_) {
      fn(nullptr);  // the server is gone: each task hears so at once
      return;
    }
    {
      // The task is queued before the byte is written, so the woken thread finds it.
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(fn));
    }
    // The pipe does not block. When it is full the byte is lost without harm, as the unread ones
    // wake the thread anyway.
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  // True when the window had no picture queued yet.
  bool markPending(uintptr_t id) {
    // presentWindow queues nothing more for this window until its task calls clearPending.
    std::lock_guard lk(mu_);
    return pending_.insert(id).second;
  }
  void clearPending(uintptr_t id) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
  }

  ::Window root() const { return root_; }
  bool hasFixes() const { return fixes_; }
  std::map<uintptr_t, Shown>& shown() { return shown_; }  // event thread only
  std::vector<PointerBarrier>& barriers() { return barriers_; }

  void paint(Display* d, Shown& s) {
    if (!s.image || !s.xw) return;
    // Finishes cairo's outstanding drawing before the pixels are read directly.
    cairo_surface_flush(s.image);
    const int w = cairo_image_surface_get_width(s.image), h = cairo_image_surface_get_height(s.image);
    // Wraps cairo's pixels without copying them. Depth 24 in 32-bit units fits ARGB32 with the
    // alpha byte ignored.
    XImage* img = XCreateImage(d, DefaultVisual(d, screen_), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(cairo_image_surface_get_data(s.image)), w, h, 32,
                               cairo_image_surface_get_stride(s.image));
    if (!img) return;
    XPutImage(d, s.xw, DefaultGC(d, screen_), img, 0, 0, 0, 0, w, h);
    // Cleared first, because XDestroyImage frees whatever the pointer still refers to.
    img->data = nullptr;  // cairo owns the pixels
    XDestroyImage(img);
  }

 private:
  // Runs before the event thread exists, which is why it may call Xlib itself.
  explicit Connection(Display* dpy) : dpy_(dpy) {
    screen_ = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen_);
    int ev = 0, err = 0;
    fixes_ = XFixesQueryExtension(dpy_, &ev, &err);
    int major = 0, minor = 0;
    if (fixes_) XFixesQueryVersion(dpy_, &major, &minor);
    // Pointer barriers came with version 5 of the extension; setBarriers fails below that.
    fixes_ = fixes_ && major >= 5;
    randr_ = XRRQueryExtension(dpy_, &randrEvent_, &err);
    // Reports changes of the screen size, which the default branch of handle picks up.
    if (randr_) XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
    const char* names[] = {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_STATE", "_NET_WM_NAME", "UTF8_STRING",
                           "_NET_WM_PID", "_NET_WM_ICON", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                           "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_ACTIVE_WINDOW", "WM_CLIENT_MACHINE"};
    Atom got[std::size(names)];
    XInternAtoms(dpy_, const_cast<char**>(names), std::size(names), False, got);
    atoms_ = Atoms{got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7], got[8], got[9], got[10], got[11]};
    // Read once at the start; a later change of the resources is not followed.
    dpi_ = dpiFromResources(XResourceManagerString(dpy_));
    XFlush(dpy_);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // Xlib would end the process when the server goes away; only the
    // event thread ends, and the layer goes on offscreen.
    // A request on a window the server has already let go of (destroyed
    // by its manager, say) is no reason to end the process, as Xlib's
    // default handler would.
    XSetErrorHandler([](Display*, XErrorEvent*) -> int { return 0; });
    XSetIOErrorHandler([](Display*) -> int {
      // The order matters: later posts now run at once, then the tasks already queued are answered
      // with null so that no caller keeps waiting, and last the thread ends. If the handler
      // returned, Xlib would end the process.
      dead_ = true;
      hostlog::write("WARN", "Pantalla", "Conexi\xc3\xb3n con el servidor X perdida; las ventanas siguen sin pantalla");
      if (Connection* c = get()) c->runTasks(nullptr);
      pthread_exit(nullptr);
    });
    std::thread t([this] { run(); });
    threadId_ = t.get_id();
    t.detach();
  }

  void run() {
    // A server that went away must not end the process: writes to it fail
    // with EPIPE here, and Xlib's I/O error handler takes over.
    platform::nameCurrentThread("x11-display");
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      if (dead_) {
        pollfd w{wake_[0], POLLIN, 0};
        poll(&w, 1, -1);
        runTasks(nullptr);
        continue;
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Events Xlib has already read from the socket would not wake poll, so its own queue is
      // checked first.
      if (!XPending(dpy_)) poll(fds, 2, holdRetryWait());
      if (dead_) continue;
      runTasks(dpy_);
      if (holdRetryDue()) tryHold(dpy_);
      while (!dead_ && XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        handle(e);
      }
      // Sends requests that tasks and handlers left in Xlib's buffer before the loop sleeps again.
      if (!dead_) XFlush(dpy_);
    }
  }

  void runTasks(Display* d) {
    char buf[64];
    // The pipe is emptied before the queue is taken. A task posted in between leaves a byte
    // behind, so the next poll returns at once.
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
    std::deque<std::function<void(Display*)>> tasks;
    {
      std::lock_guard lk(mu_);
      // Swapped out so that tasks run without the lock and may post further ones, which wait for
      // the next round.
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t(d);
  }

  // A grab that another client holds now may be free in a moment: tried
  // again every 20 ms for 2 s, then the menu does without it.
  static constexpr int kHoldTries = 100;
  static constexpr auto kHoldRetry = std::chrono::milliseconds(20);

  // The timeout for poll: -1 sleeps until something arrives, otherwise the milliseconds to the
  // next try, kept between 0 and 20.
  int holdRetryWait() const {
    if (!retrying_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, kHoldRetry.count()));
  }
  bool holdRetryDue() const { return retrying_ && std::chrono::steady_clock::now() >= retryAt_; }

  // Grabs what is still missing of the hold's pointer and keyboard.
  void tryHold(Display* d) {
    // Cleared first and set again at the end while something is still missing and tries are left.
    retrying_ = false;
    if (!hold_.id) return;
    auto it = shown_.find(hold_.id);
    // X refuses a grab for a window that is not on screen. The capture may come before the first
    // picture, and such a round counts as a try.
    if (it != shown_.end() && it->second.mapped && it->second.xw) {
      const ::Window xw = it->second.xw;
      // Our own windows hear their own presses (the tray icon's right click
      // opens the next menu); every other client's reach the pop-up.
      if (!hold_.pointer)
        hold_.pointer = XGrabPointer(d, xw, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
      if (!hold_.keyboard) {
        // Unlike the pointer grab, this one sends every key to the pop-up, even those meant for
        // our other windows.
        hold_.keyboard = XGrabKeyboard(d, xw, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        if (!hold_.keyboard && !hold_.focused) {
          // Meanwhile the keys reach it as the focus, and losing that closes it.
          int revert = 0;
          // Done once per hold; on a later try the focus saved here would be the pop-up itself.
          XGetInputFocus(d, &hold_.focusBefore, &revert);
          XSetInputFocus(d, xw, RevertToPointerRoot, CurrentTime);
          hold_.focused = true;
        }
      }
    }
    // After the last try the hold goes on with whatever it did get.
    if ((!hold_.pointer || !hold_.keyboard) && ++hold_.tries < kHoldTries) {
      retrying_ = true;
      retryAt_ = std::chrono::steady_clock::now() + kHoldRetry;
    }
  }

 public:
  // The pop-up window `id` holds the pointer and keyboard from now on (0: none).
  void setHold(Display* d, uintptr_t id) {
    // The same window again keeps its grabs and its count of tries.
    if (hold_.id == id) return;
    // An earlier hold ends first, so its grabs and borrowed focus are given back before the new
    // window's are taken.
    releaseHold(d, 0);
    if (!id) return;
    hold_.id = id;
    // Noted before anything is grabbed, so holdEvent can tell a new activation from the window
    // that was active all along.
    hold_.activeBefore = activeWindow(d);
    // The desktop activating another window takes the focus from the pop-up.
    XWindowAttributes a{};
    XGetWindowAttributes(d, root_, &a);
    // XSelectInput replaces this client's whole mask on the root window, so the events already
    // selected are passed along.
    if (!(a.your_event_mask & PropertyChangeMask)) XSelectInput(d, root_, a.your_event_mask | PropertyChangeMask);
    tryHold(d);
  }
  // Lets the hold go (only when `id`'s, unless 0).
  void releaseHold(Display* d, uintptr_t id) {
    // With an id it acts only on that window's hold, so hiding some other window does not end it.
    if (!hold_.id || (id && hold_.id != id)) return;
    if (hold_.pointer) XUngrabPointer(d, CurrentTime);
    if (hold_.keyboard) XUngrabKeyboard(d, CurrentTime);
    if (hold_.focused && hold_.focusBefore != None) {
      ::Window now = None;
      int revert = 0;
      XGetInputFocus(d, &now, &revert);
      auto it = shown_.find(hold_.id);
      // The focus goes back only if the pop-up still has it; if it has moved elsewhere, that
      // choice stands.
      if (it != shown_.end() && now == it->second.xw)
        XSetInputFocus(d, hold_.focusBefore, RevertToPointerRoot, CurrentTime);
    }
    hold_ = Hold{};
    retrying_ = false;
  }

  // The open pop-up lists of a top-level window, made to match `pics`
  // (whose pictures this takes over).
  void syncPopups(Display* d, uintptr_t top, std::vector<win::detail::PopupPicture> pics) {
    // First closes the lists of this top-level window that are missing from pics, then creates or
    // updates the rest. Lists of other windows stay, and an empty pics closes all of this one's.
    for (auto it = popups_.begin(); it != popups_.end();) {
      const bool keep = it->second.first == top &&
                        std::any_of(pics.begin(), pics.end(), [&](const auto& p) { return p.owner == it->first; });
      if (it->second.first == top && !keep) {
        XDestroyWindow(d, it->second.second.xw);
        if (it->second.second.image) cairo_surface_destroy(it->second.second.image);
        it = popups_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& p : pics) {
      // X rejects windows with a width or height of zero.
      const int w = std::max<int>(1, p.screen.right - p.screen.left), h = std::max<int>(1, p.screen.bottom - p.screen.top);
      auto it = popups_.find(p.owner);
      if (it == popups_.end()) {
        XSetWindowAttributes a{};
        // The window manager neither frames nor places such a window, so it stays at the rectangle
        // given.
        a.override_redirect = True;
        a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
        // Without a background the server does not clear the window before it is painted, which
        // avoids a flash.
        a.background_pixmap = None;
        Shown s;
        s.xw = XCreateWindow(d, root_, p.screen.left, p.screen.top, w, h, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixmap, &a);
        const Atom type = atoms_.netWmWindowTypeDropdown;
        XChangeProperty(d, s.xw, atoms_.netWmWindowType, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&type), 1);
        s.rect = p.screen;
        // Mapped before it has a picture; the paint below supplies one, and an Expose draws it
        // again.
        XMapRaised(d, s.xw);
        s.mapped = true;
        it = popups_.emplace(p.owner, std::make_pair(top, s)).first;
      }
      Shown& s = it->second.second;
      // A window made just above already has this rectangle, so the request goes out only for a
      // list that moved or changed size.
      if (s.rect.left != p.screen.left || s.rect.top != p.screen.top || s.rect.right != p.screen.right ||
          s.rect.bottom != p.screen.bottom)
        XMoveResizeWindow(d, s.xw, p.screen.left, p.screen.top, w, h);
      s.rect = p.screen;
      XRaiseWindow(d, s.xw);
      if (s.image) cairo_surface_destroy(s.image);
      // From here the record owns the picture, and the caller must not free it.
      s.image = p.image;
      paint(d, s);
    }
  }

private:
  ::Window activeWindow(Display* d) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window w = None;
    // Format 32 data arrives as an array of longs, even where a long has 64 bits. Without the
    // property the answer is None.
    if (XGetWindowProperty(d, root_, atoms_.netActiveWindow, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 32 && n == 1)
      w = static_cast<::Window>(reinterpret_cast<long*>(data)[0]);
    if (data) XFree(data);
    return w;
  }

  // What ends a hold from the display's side: the focus the pop-up was
  // given goes elsewhere, or the desktop activates another window.
  void holdEvent(const XEvent& e) {
    if (!hold_.id) return;
    auto it = shown_.find(hold_.id);
    // The pop-up may not have been shown yet, so there is no window to compare events with.
    if (it == shown_.end()) return;
    bool lost = false;
    // Only a real change of focus counts. Focus events caused by a grab starting or ending, or
    // concerning child windows or the pointer, are ignored, so the hold's own keyboard grab does
    // not end it.
    if (e.type == FocusOut && e.xfocus.window == it->second.xw)
      lost = (e.xfocus.mode == NotifyNormal || e.xfocus.mode == NotifyWhileGrabbed) &&
             e.xfocus.detail != NotifyInferior && e.xfocus.detail != NotifyPointer;
    else if (e.type == PropertyNotify && e.xproperty.window == root_ && e.xproperty.atom == atoms_.netActiveWindow) {
      const ::Window now = activeWindow(dpy_);
      // No active window, or the one active before the hold, is not a loss.
      lost = now != None && now != hold_.activeBefore;
    }
    // A press on one of our windows that the layer does not route itself
    // (the tray icon): the holder hears it as a press outside, as it would
    // any other window's.
    else if (e.type == ButtonPress && e.xbutton.window != it->second.xw && watchers_.count(e.xbutton.window) &&
             (e.xbutton.button == Button1 || e.xbutton.button == Button3))
      win::DeliverMouseInput(e.xbutton.button == Button1 ? win::MouseAction::LeftDown : win::MouseAction::RightDown,
                             win::POINT{e.xbutton.x_root, e.xbutton.y_root});
    // Posted to the window, which decides how to close. The grabs stay until it gives up the
    // capture or is hidden.
    if (lost) win::PostMessage(win::detail::toHandle(hold_.id), win::WM_CANCELMODE, 0, 0);
  }

  Shown* popupOf(::Window xw) {
    for (auto& [id, p] : popups_)
      if (p.second.xw == xw) return &p.second;
    return nullptr;
  }

  // Pointer input on an open list: the combo box holds the capture, so the
  // screen point reaches it whatever window is below.
  bool popupPointer(const XEvent& e) {
    using win::MouseAction;
    if (e.type == Expose) {
      // The last Expose of a series repaints the whole picture, so the earlier ones need no work.
      if (Shown* s = popupOf(e.xexpose.window); s && e.xexpose.count == 0) {
        paint(dpy_, *s);
        return true;
      }
      return false;
    }
    if (e.type == MotionNotify) {
      Shown* s = popupOf(e.xmotion.window);
      if (!s) return false;
      win::DeliverMouseInput(MouseAction::Move, win::POINT{s->rect.left + e.xmotion.x, s->rect.top + e.xmotion.y});
      return true;
    }
    if (e.type != ButtonPress && e.type != ButtonRelease) return false;
    Shown* s = popupOf(e.xbutton.window);
    // Screen coordinates serve when the event's window is no longer known; for an open list they
    // are replaced by its rectangle plus the event's offset.
    win::POINT p{e.xbutton.x_root, e.xbutton.y_root};
    if (s) {
      // Worked out from the rectangle the layer gave the list, so it matches the coordinates used
      // for the combo box.
      p = win::POINT{s->rect.left + e.xbutton.x, s->rect.top + e.xbutton.y};
    } else if (shownOf(e.xbutton.window).second || watchers_.count(e.xbutton.window)) {
      return false;
    }
    // Else a list closed a moment ago, its window gone before its events
    // were read: the press is for what is at that point of the screen.
    const bool down = e.type == ButtonPress;
    // Other buttons on a list are swallowed: the result is true, so handle does not pass them on.
    if (e.xbutton.button == Button1) win::DeliverMouseInput(down ? MouseAction::LeftDown : MouseAction::LeftUp, p);
    return true;
  }

  // The shown window behind an X window, or null.
  std::pair<uintptr_t, Shown*> shownOf(::Window xw) {
    for (auto& [id, s] : shown_)
      if (s.xw == xw) return {id, &s};
    return {0, nullptr};
  }

  // Where the window is now: a reparenting window manager puts it into a
  // frame, so the event's own coordinates may be relative to that frame.
  void trackGeometry(uintptr_t id, Shown& s) {
    ::Window rootRet = 0, child = 0;
    int x = 0, y = 0, rx = 0, ry = 0;
    unsigned w = 0, h = 0, bw = 0, depth = 0;
    // Gives the size, but a position relative to the parent, which may be a frame; the next call
    // finds the corner on the root window. If either fails, the last known rectangle stays.
    if (!XGetGeometry(dpy_, s.xw, &rootRet, &x, &y, &w, &h, &bw, &depth)) return;
    if (!XTranslateCoordinates(dpy_, s.xw, root_, 0, 0, &rx, &ry, &child)) return;
    const RECT r{rx, ry, rx + static_cast<int>(w), ry + static_cast<int>(h)};
    // presentWindow stores the rectangle it asks for, so the server's echo of our own move ends
    // here and causes no WM_SIZE or WM_MOVE.
    if (r.left == s.rect.left && r.top == s.rect.top && r.right == s.rect.right && r.bottom == s.rect.bottom) return;
    // Stored so that the next presentWindow does not move the window to where it already is.
    s.rect = r;
    win::detail::displayGeometry(id, r);
  }

  void trackState(uintptr_t id, Shown& s) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // A window without the property counts as not iconic.
    long state = 0;
    if (XGetWindowProperty(dpy_, s.xw, atoms_.wmState, 0, 2, False, atoms_.wmState, &type, &format, &n, &after,
                           &data) == Success && data && format == 32 && n >= 1)
      state = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    const bool iconic = state == IconicState;
    // Only a change is passed on; the window manager may write the same state again.
    if (iconic == s.iconicOnDisplay) return;
    s.iconicOnDisplay = iconic;
    if (iconic) {
      // The iconify request is answered. If a restore was asked for since, this report is the
      // older one: it is kept from the layer, and the later report of the normal state clears
      // restoreRequested.
      s.iconifyRequested = false;
      if (s.restoreRequested) return;
    } else {
      s.restoreRequested = false;
      if (s.iconifyRequested) return;
    }
    // With the serial last presented, the layer can drop the report if the program minimised or
    // restored the window in the meantime.
    win::detail::displayIconic(id, iconic, s.iconicSerial);
  }

  void key(uintptr_t id, XKeyEvent& k) {
    char buf[8] = {};
    KeySym sym = NoSymbol;
    // One byte less than the buffer, which keeps its last byte zero.
    const int n = XLookupString(&k, buf, sizeof buf - 1, &sym, nullptr);
    static const std::pair<KeySym, win::UINT> table[] = {
        {XK_space, win::VK_SPACE},   {XK_Return, win::VK_RETURN}, {XK_KP_Enter, win::VK_RETURN},
        {XK_Escape, win::VK_ESCAPE}, {XK_Tab, win::VK_TAB},       {XK_BackSpace, win::VK_BACK},
        {XK_Up, win::VK_UP},         {XK_Down, win::VK_DOWN},     {XK_Left, win::VK_LEFT},
        {XK_Right, win::VK_RIGHT},   {XK_Prior, win::VK_PRIOR},   {XK_Next, win::VK_NEXT},
        {XK_Home, win::VK_HOME},     {XK_End, win::VK_END},       {XK_KP_Up, win::VK_UP},
        {XK_KP_Down, win::VK_DOWN},  {XK_KP_Prior, win::VK_PRIOR}, {XK_KP_Next, win::VK_NEXT},
        {XK_KP_Home, win::VK_HOME},  {XK_KP_End, win::VK_END},    {XK_F4, win::VK_F4},
        {XK_Delete, win::VK_DELETE}, {XK_Alt_L, win::VK_MENU},    {XK_Alt_R, win::VK_MENU},
        {XK_Shift_L, win::VK_SHIFT}, {XK_Shift_R, win::VK_SHIFT}, {XK_Control_L, win::VK_CONTROL},
        {XK_Control_R, win::VK_CONTROL}};
    win::UINT vk = 0;
    for (const auto& [ks, v] : table)
      if (ks == sym) vk = v;
    // Both cases map to one virtual key: q and Q give the code of 'Q'. The digits work the same
    // way from '0'.
    if (!vk && sym >= XK_a && sym <= XK_z) vk = static_cast<win::UINT>('A' + (sym - XK_a));
    if (!vk && sym >= XK_A && sym <= XK_Z) vk = static_cast<win::UINT>('A' + (sym - XK_A));
    if (!vk && sym >= XK_0 && sym <= XK_9) vk = static_cast<win::UINT>('0' + (sym - XK_0));
    if (!vk) return;
    // XLookupString gives Latin-1 bytes for the keys it knows.
    const wchar_t ch = n == 1 ? static_cast<wchar_t>(static_cast<unsigned char>(buf[0])) : 0;
    // Enter, Escape, Tab and Backspace yield control codes below 0x20; they are delivered as keys
    // without a character.
    win::detail::deliverKeyAt(id, vk, k.type == KeyPress, (k.state & Mod1Mask) != 0, ch >= 0x20 ? ch : 0);
  }

  void handle(XEvent& e) {
    using win::MouseAction;
    // Watchers hear their window's events first, and the event then goes on through the steps
    // below. The function is copied because erasing its map entry would destroy it while it runs.
    if (auto it = watchers_.find(e.xany.window); it != watchers_.end()) {
      auto fn = it->second;  // may remove itself
      fn(e);
    }
    // Comes before the pop-ups and windows so that a lost hold is noticed even when one of them
    // consumes the event.
    holdEvent(e);
    if (popupPointer(e)) return;
    switch (e.type) {
      case Expose:
        if (e.xexpose.count == 0)
          if (auto [id, s] = shownOf(e.xexpose.window); s) paint(dpy_, *s);
        break;
      case ButtonPress:
      case ButtonRelease: {
        auto [id, s] = shownOf(e.xbutton.window);
        if (!s) break;
        const bool down = e.type == ButtonPress;
        // The event's own window coordinates: right wherever the frame is.
        const win::POINT p{e.xbutton.x, e.xbutton.y};
        switch (e.xbutton.button) {
          case Button1: win::detail::deliverMouseAt(id, down ? MouseAction::LeftDown : MouseAction::LeftUp, p, 0); break;
          case Button3: win::detail::deliverMouseAt(id, down ? MouseAction::RightDown : MouseAction::RightUp, p, 0); break;
          case Button4:
            // X reports a wheel step as a press and a release of button 4 or 5, so only the press
            // is counted.
            if (down) win::detail::deliverMouseAt(id, MouseAction::Wheel, p, win::WHEEL_DELTA);
            break;
          case Button5:
            if (down) win::detail::deliverMouseAt(id, MouseAction::Wheel, p, -win::WHEEL_DELTA);
            break;
          default: break;
        }
        break;
      }
      case MotionNotify:
        if (auto [id, s] = shownOf(e.xmotion.window); s)
          win::detail::deliverMouseAt(id, MouseAction::Move, win::POINT{e.xmotion.x, e.xmotion.y}, 0);
        break;
      case KeyPress:
      case KeyRelease:
        if (auto [id, s] = shownOf(e.xkey.window); s) key(id, e.xkey);
        break;
      case ConfigureNotify:
        // For windows no manager handles, the rectangle asked for is taken as the real one and no
        // report is needed.
        if (auto [id, s] = shownOf(e.xconfigure.window); s && s->managed) trackGeometry(id, *s);
        break;
      case ReparentNotify:
        if (auto [id, s] = shownOf(e.xreparent.window); s && s->managed) trackGeometry(id, *s);
        break;
      case MapNotify:
        if (auto [id, s] = shownOf(e.xmap.window); s) {
          s->mapped = true;
          // Mapping is when a window manager usually frames and places the window, so its position
          // is read again.
          if (s->managed) trackGeometry(id, *s);
        }
        break;
      case UnmapNotify:
        if (auto [id, s] = shownOf(e.xunmap.window); s) {
          s->mapped = false;
          // Iconified by the window manager: known before anything maps it again.
          if (s->managed) trackState(id, *s);
        }
        break;
      case PropertyNotify:
        // Minimising and restoring through the window manager arrive as changes of this property.
        if (auto [id, s] = shownOf(e.xproperty.window); s && e.xproperty.atom == atoms_.wmState) trackState(id, *s);
        break;
      case ClientMessage:
        if (auto [id, s] = shownOf(e.xclient.window);
            s && e.xclient.message_type == atoms_.wmProtocols && e.xclient.format == 32 &&
            static_cast<Atom>(e.xclient.data.l[0]) == atoms_.wmDeleteWindow)
          win::detail::displayCloseRequest(id);
        break;
      default:
        // Extension events are numbered from a base known only at run time, so this cannot be a
        // case label.
        if (randr_ && e.type == randrEvent_ + RRScreenChangeNotify) {
          // Updates the screen size stored in Xlib; without it the two sizes below would still be
          // the old ones.
          XRRUpdateConfiguration(&e);
          win::PostMessage(win::HWND_BROADCAST, win::WM_DISPLAYCHANGE, 24,
                           win::MAKELPARAM(static_cast<win::WORD>(DisplayWidth(dpy_, screen_)),
                                           static_cast<win::WORD>(DisplayHeight(dpy_, screen_))));
        }
        break;
    }
  }

  Display* dpy_;
  int screen_ = 0;
  ::Window root_ = 0;
  bool fixes_ = false;
  bool randr_ = false;
  int randrEvent_ = 0;
  // Read end first, write end second.
  int wake_[2] = {-1, -1};
  std::thread::id threadId_;
  // Guards tasks_ and pending_, which other threads touch too.
  std::mutex mu_;
  std::deque<std::function<void(Display*)>> tasks_;
  std::map<uintptr_t, Shown> shown_;
  std::set<uintptr_t> pending_;
  std::vector<PointerBarrier> barriers_;
  std::map<::Window, std::function<void(const XEvent&)>> watchers_;
  std::map<uintptr_t, std::pair<uintptr_t, Shown>> popups_;  // owner control -> (its top-level, window)
  // The pop-up window that holds the pointer and keyboard (SetCapture).
  struct Hold {
    uintptr_t id = 0;
    bool pointer = false, keyboard = false;
    bool focused = false;  // given the focus while the keyboard could not be grabbed
    ::Window focusBefore = None;
    ::Window activeBefore = None;
    int tries = 0;
  };
  Hold hold_;
  bool retrying_ = false;
  std::chrono::steady_clock::time_point retryAt_{};
  Atoms atoms_{};
  unsigned dpi_ = 96;
};

std::atomic<bool> Connection::dead_{false};

}  // namespace

// The first call opens the connection and starts the event thread.
bool available() { return Connection::get() != nullptr; }

unsigned dpiFromResources(const char* resources) {
  double dpi = 0;
  if (resources) {
    // One "name:\tvalue" per line; the last Xft.dpi wins, as with xrdb.
    const char* p = resources;
    while (*p) {
      const char* eol = std::strchr(p, '\n');
      const std::string line(p, eol ? eol : p + std::strlen(p));
      // Looks for the prefix at position 0 only, so the name in the middle of a line does not
      // match.
      if (line.rfind("Xft.dpi:", 0) == 0) {
        char* end = nullptr;
        const double v = std::strtod(line.c_str() + 8, &end);
        // A value that is no number, not finite or out of range is skipped, and an earlier good
        // one remains in force.
        if (end != line.c_str() + 8 && std::isfinite(v) && v > 0 && v < 10000) dpi = v;
      }
      if (!eol) break;
      p = eol + 1;
    }
  }
  // Rounds to the nearest multiple of 24 with a minimum of 96: 100 gives 96, 110 gives 120, and no
  // entry at all gives 96.
  const long steps = std::lround(dpi / 24.0);
  return static_cast<unsigned>(std::max<long>(4, steps) * 24);
}

// 0 without a display, which GetDpiForSystem turns into 96.
unsigned screenDpi() {
  Connection* c = Connection::get();
  return c ? c->dpi() : 0;
}

// True means the function was taken, not that it has run. It receives a null display if the server
// is lost; after false it is not called at all.
bool runOnEventThread(std::function<void(Display*)> fn) {
  Connection* c = Connection::get();
  if (!c) return false;
  c->post(std::move(fn));
  return true;
}

void watchWindow(unsigned long xw, std::function<void(const XEvent&)> handler) {
  Connection* c = Connection::get();
  if (!c) return;
  // An empty handler removes the watcher. The map has no lock, so this belongs on the event
  // thread.
  if (handler) c->watchers()[xw] = std::move(handler);
  else c->watchers().erase(xw);
}

bool screenSize(int* width, int* height) {
  Connection* c = Connection::get();
  if (!c) return false;
  auto wh = c->call<std::pair<int, int>>([](Display* d) {
    return std::make_pair(DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
  });
  *width = wh.first;
  *height = wh.second;
  return true;
}

bool workArea(RECT* area) {
  Connection* c = Connection::get();
  if (!c) return false;
  const ::Window root = c->root();
  auto r = c->call<std::pair<bool, RECT>>([root](Display* d) {
    // Reads a list of numbers from the root window; a missing property or one of another format
    // gives an empty list.
    auto cardinals = [&](const char* name, long count) {
      std::vector<long> out;
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, root, XInternAtom(d, name, False), 0, count, False, XA_CARDINAL, &type, &format, &n,
                             &after, &data) == Success &&
          data && format == 32)
        out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
      if (data) XFree(data);
      return out;
    };
    const auto current = cardinals("_NET_CURRENT_DESKTOP", 1);
    const long desk = current.empty() ? 0 : current[0];
    // Each desktop has four numbers, x, y, width and height. Desktop 2 needs twelve of them and
    // its own start at index 8.
    const auto areas = cardinals("_NET_WORKAREA", 4 * (desk + 1));
    // A short list or an empty area counts as no answer, which also keeps the index below within
    // the list.
    if (desk < 0 || areas.size() < static_cast<size_t>(4 * (desk + 1)) || areas[4 * desk + 2] <= 0 ||
        areas[4 * desk + 3] <= 0)
      return std::make_pair(false, RECT{});
    const long* a = &areas[static_cast<size_t>(4 * desk)];
    // The property holds sizes and RECT wants edges: 0, 30, 1920, 1050 becomes {0, 30, 1920,
    // 1080}.
    return std::make_pair(true, RECT{static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[0] + a[2]),
                                     static_cast<int>(a[1] + a[3])});
  });
  // On failure the caller's rectangle is left unchanged.
  if (r.first) *area = r.second;
  return r.first;
}

std::vector<win::MonitorDescription> queryMonitors() {
  Connection* c = Connection::get();
  if (!c) return {};
  const ::Window root = c->root();
  return c->call<std::vector<win::MonitorDescription>>([root](Display* d) {
    std::vector<win::MonitorDescription> out;
    // Returns what the server already knows; the variant without Current may probe the monitors,
    // which can take noticeably long.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    if (!res) return out;
    const RROutput primary = XRRGetOutputPrimary(d, root);
    // The atom is not created if missing; None then means that no output has an EDID to read.
    const Atom edidAtom = XInternAtom(d, "EDID", True);
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* oi = XRRGetOutputInfo(d, res, res->outputs[i]);
      if (!oi) continue;
      // A connected monitor that is switched off has no CRTC and is left out.
      if (oi->connection == RR_Connected && oi->crtc) {
        XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, oi->crtc);
        if (ci && ci->width > 0 && ci->height > 0) {
          win::MonitorDescription m;
          m.outputName = std::wstring(oi->name, oi->name + oi->nameLen);
          m.rect = RECT{ci->x, ci->y, ci->x + static_cast<int>(ci->width), ci->y + static_cast<int>(ci->height)};
          m.primary = res->outputs[i] == primary;
          if (edidAtom != None) {
            Atom type = None;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            // The length counts units of four bytes, so up to 1024 bytes are read.
            if (XRRGetOutputProperty(d, res->outputs[i], edidAtom, 0, 256, False, False, AnyPropertyType, &type,
                                     &format, &n, &after, &data) == Success &&
                data && format == 8) {
              m.edidIdsValid = win::ParseEdid(data, n, &m.friendlyName, &m.edidManufactureId);
            }
            if (data) XFree(data);
          }
          out.push_back(m);
        }
        if (ci) XRRFreeCrtcInfo(ci);
      }
      XRRFreeOutputInfo(oi);
    }
    XRRFreeScreenResources(res);
    bool anyPrimary = false;
    for (auto& m : out) anyPrimary = anyPrimary || m.primary;
    // Where the server names no primary output, the first in the list takes that part, so a list
    // that is not empty has one.
    if (!anyPrimary && !out.empty()) out.front().primary = true;
    // Numbered after filtering, so the names run from 1 without gaps.
    for (size_t i = 0; i < out.size(); ++i) out[i].deviceName = L"\\\\.\\DISPLAY" + std::to_wstring(i + 1);
    return out;
  });
}

bool pointerPosition(win::POINT* p) {
  Connection* c = Connection::get();
  if (!c) return false;
  const ::Window root = c->root();
  auto r = c->call<std::pair<bool, win::POINT>>([root](Display* d) {
    ::Window rr, cr;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // False when the pointer is on another X screen; the caller's point is then left unchanged.
    const bool ok = XQueryPointer(d, root, &rr, &cr, &rx, &ry, &wx, &wy, &mask);
    return std::make_pair(ok, win::POINT{rx, ry});
  });
  if (r.first) *p = r.second;
  return r.first;
}

bool warpPointer(int x, int y) {
  Connection* c = Connection::get();
  if (!c) return false;
  const ::Window root = c->root();
  return c->call<bool>([root, x, y](Display* d) {
    // With no source window the move does not depend on where the pointer is, and x and y are root
    // coordinates.
    XWarpPointer(d, None, root, 0, 0, 0, 0, x, y);
    // Waits until the server has done the move, so that a position asked for afterwards is the new
    // one.
    XSync(d, False);
    return true;
  });
}

bool setBarriers(const std::vector<win::RECT>& rects) {
  Connection* c = Connection::get();
  if (!c || !c->hasFixes()) return false;
  const ::Window root = c->root();
  return c->call<bool>([c, root, rects](Display* d) {
    // The old set goes before the new one is made, so an empty list just removes all barriers.
    for (PointerBarrier b : c->barriers()) XFixesDestroyPointerBarrier(d, b);
    c->barriers().clear();
    for (const auto& r : rects) {
      // Each edge lets the pointer out of the rectangle, never in.
      c->barriers().push_back(XFixesCreatePointerBarrier(d, root, r.left, r.top, r.left, r.bottom, BarrierNegativeX, 0, nullptr));
      c->barriers().push_back(XFixesCreatePointerBarrier(d, root, r.right, r.top, r.right, r.bottom, BarrierPositiveX, 0, nullptr));
      c->barriers().push_back(XFixesCreatePointerBarrier(d, root, r.left, r.top, r.right, r.top, BarrierNegativeY, 0, nullptr));
      c->barriers().push_back(XFixesCreatePointerBarrier(d, root, r.left, r.bottom, r.right, r.bottom, BarrierPositiveY, 0, nullptr));
    }
    XSync(d, False);
    return true;
  });
}

}  // namespace tavora::platform::x11

namespace tavora::win::detail {

bool displayActive() { return platform::x11::available(); }

UINT displayDpi() { return platform::x11::screenDpi(); }

namespace {

// What a window manager reads to name, group and picture the window.
void setIdentity(Display* d, const platform::x11::Atoms& a, ::Window xw) {
  // Announces that we close windows ourselves. Without it a window manager ends the connection
  // when the close box is used, instead of sending the message that handle turns into WM_CLOSE.
  Atom protocols[] = {a.wmDeleteWindow};
  XSetWMProtocols(d, xw, protocols, 1);
  XClassHint cls;
  cls.res_name = const_cast<char*>("tavora_vedoze_host");
  cls.res_class = const_cast<char*>("TavoraVedoze");
  XSetClassHint(d, xw, &cls);
  // A long, because Xlib reads format 32 data as longs.
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(d, xw, a.netWmPid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  // One byte is held back in the call below, so the name stays terminated even when it is cut
  // short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0)
    XChangeProperty(d, xw, a.wmClientMachine, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(host), static_cast<int>(std::strlen(host)));
  const Atom type = a.netWmWindowTypeNormal;
  XChangeProperty(d, xw, a.netWmWindowType, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
  // _NET_WM_ICON: width, height, then the pixels, for each size; format 32
  // properties travel as longs on the client side.
  std::vector<long> icon;
  for (int size : platform::kAppIconSizes) {
    icon.push_back(size);
    icon.push_back(size);
    for (uint32_t px : platform::appIconPixels(size)) icon.push_back(static_cast<long>(px));
  }
  XChangeProperty(d, xw, a.netWmIcon, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(icon.data()),
                  static_cast<int>(icon.size()));
}

void setTitle(Display* d, const platform::x11::Atoms& a, ::Window xw, const std::wstring& title) {
  // The title goes out twice: in UTF-8 for window managers that read _NET_WM_NAME, and as Latin-1
  // in the older WM_NAME.
  const std::string utf8 = toUtf8(title);
  XChangeProperty(d, xw, a.netWmName, a.utf8String, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.data()),
                  static_cast<int>(utf8.size()));
  const std::string latin1 = platform::x11::latin1Of(title);
  XChangeProperty(d, xw, XA_WM_NAME, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(latin1.data()),
                  static_cast<int>(latin1.size()));
}

}  // namespace

void presentActivate(uintptr_t topLevelId) {
  auto* c = platform::x11::Connection::get();
  if (!c) return;
  c->post([c, topLevelId](Display* d) {
    if (!d) return;
    auto it = c->shown().find(topLevelId);
    // A window that has not been presented yet has nothing to raise.
    if (it == c->shown().end() || !it->second.xw) return;
    platform::x11::Shown& s = it->second;
    // A map request that a starting window manager let go of: asked again
    // when the user asks for the window.
    XWindowAttributes attrs{};
    if (s.managed && s.mapped && !s.iconicOnDisplay && XGetWindowAttributes(d, s.xw, &attrs) &&
        attrs.map_state == IsUnmapped)
      XMapWindow(d, s.xw);
    if (s.managed) {
      // The window manager decides; the request says an application asks.
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = s.xw;
      e.xclient.message_type = c->atoms().netActiveWindow;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 1;
      e.xclient.data.l[1] = CurrentTime;
      // Goes to the root window with the masks a window manager listens for; sent to the window
      // itself it would come back to us.
      XSendEvent(d, c->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    // For unmanaged windows this is the whole effect, as no window manager looks after them.
    XRaiseWindow(d, s.xw);
  });
}

void presentInputHold(uintptr_t topLevelId) {
  auto* c = platform::x11::Connection::get();
  if (!c) return;
  // Queued behind pictures already posted, so a pop-up shown just before its capture is normally
  // mapped when the grab is tried.
  c->post([c, topLevelId](Display* d) {
    if (d) c->setHold(d, topLevelId);
  });
}

void presentWindow(uintptr_t topLevelId) {
  auto* c = platform::x11::Connection::get();
  if (!c) return;
  // A burst of paints of one window (each control's, say) makes one picture.
  if (!c->markPending(topLevelId)) return;
  c->post([c, topLevelId](Display* d) {
    // Cleared before the registry is read. A change made from here on queues another picture;
    // cleared later, that change could be lost.
    c->clearPending(topLevelId);
    if (!d) return;
    bool visible = false, overrideRedirect = false, iconic = false;
    uint64_t iconicSerial = 0;
    RECT rect;
    std::wstring title;
    {
      // The values are copied out and the lock released before composeWindow, which takes it
      // again, and before any talk with the server.
      std::lock_guard lk(registryMutex());
      auto w = lookupId(topLevelId);
      if (!w || w->parent) return;
      visible = visibleChain(*w) && !w->destroying;
      iconic = w->iconic;
      iconicSerial = w->iconicSerial;
      // Pop-up and topmost windows bypass the window manager. SetCapture uses the same test to
      // decide who holds the input.
      overrideRedirect = (w->style & WS_POPUP) || (w->exStyle & WS_EX_TOPMOST);
      rect = w->rect;
      title = w->title;
    }
    auto& shown = c->shown();
    auto it = shown.find(topLevelId);
    // Recorded for hidden and minimised windows too, because a report on them may come next.
    if (it != shown.end()) it->second.iconicSerial = iconicSerial;
    if (!visible || iconic) {
      // A window out of sight can have neither open lists nor the pointer and keyboard.
      c->syncPopups(d, topLevelId, {});
      c->releaseHold(d, topLevelId);
      if (it == shown.end()) return;
      platform::x11::Shown& s = it->second;
      // No window manager keeps an icon for these, so minimising one simply takes it off the
      // screen.
      if (!s.managed) {
        if (s.mapped) XUnmapWindow(d, s.xw);
        s.mapped = false;
      } else if (!visible && (s.mapped || s.iconicOnDisplay)) {
        // Withdrawn, so that a window manager lets it go and maps it anew later.
        XWithdrawWindow(d, s.xw, DefaultScreen(d));
        s.mapped = false;
        // A withdrawn window has no iconic state, so requests still open for it are forgotten.
        s.iconicOnDisplay = s.iconifyRequested = s.restoreRequested = false;
      } else if (visible && (!s.iconicOnDisplay || s.restoreRequested) && !s.iconifyRequested) {
        // Asked once: skipped while the window is iconic or a request is under way, unless a
        // restore asked for since has to be taken back.
        XIconifyWindow(d, s.xw, DefaultScreen(d));
        s.iconifyRequested = true;
        s.restoreRequested = false;
      }
      return;
    }
    // Composed without overlays, since open lists get windows of their own at the end.
    cairo_surface_t* image = composeWindow(topLevelId, false);
    if (!image) return;
    const int w = std::max<int>(1, rect.right - rect.left), h = std::max<int>(1, rect.bottom - rect.top);
    if (it == shown.end()) {
      XSetWindowAttributes a{};
      a.override_redirect = overrideRedirect ? True : False;
      // Besides input, structure and property changes feed trackGeometry and trackState, and focus
      // changes feed holdEvent.
      a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask |
                     KeyPressMask | KeyReleaseMask | PropertyChangeMask | FocusChangeMask;
      a.background_pixmap = None;
      platform::x11::Shown s;
      s.xw = XCreateWindow(d, c->root(), rect.left, rect.top, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask | CWBackPixmap, &a);
      XSizeHints hints{};
      // Marks the position as chosen on purpose, so that a window manager tends to keep it instead
      // of placing the window itself. It is set before the window is mapped, when managers read
      // it.
      hints.flags = USPosition | USSize | PPosition | PSize;
      hints.x = rect.left;
      hints.y = rect.top;
      hints.width = w;
      hints.height = h;
      XSetWMNormalHints(d, s.xw, &hints);
      XWMHints wmHints{};
      wmHints.flags = InputHint | StateHint;
      wmHints.input = True;
      wmHints.initial_state = NormalState;
      XSetWMHints(d, s.xw, &wmHints);
      s.managed = !overrideRedirect;
      s.iconicSerial = iconicSerial;
      s.rect = rect;
      // The type, class and icon are for the window manager, so windows it does not handle go
      // without.
      if (s.managed) setIdentity(d, c->atoms(), s.xw);
      it = shown.emplace(topLevelId, s).first;
    }
    platform::x11::Shown& s = it->second;
    // The comparison alone would skip a new window with an empty title, hence the second test.
    if (s.title != toUtf8(title) || s.title.empty()) {
      setTitle(d, c->atoms(), s.xw, title);
      s.title = toUtf8(title);
    }
    // s.rect holds the last position asked for or reported, so a window the user moved gets no
    // needless request.
    if (s.rect.left != rect.left || s.rect.top != rect.top || s.rect.right != rect.right || s.rect.bottom != rect.bottom)
      XMoveResizeWindow(d, s.xw, rect.left, rect.top, w, h);
    s.rect = rect;
    if (!s.mapped || (s.iconicOnDisplay && !s.restoreRequested) || s.iconifyRequested) {
      // Mapping an iconic window asks the window manager to restore it.
      XMapWindow(d, s.xw);
      s.mapped = true;
      // A restore is awaited only if the window was iconic or about to be; a first mapping waits
      // for nothing. Until it arrives, trackState takes a report of iconic as outdated.
      s.restoreRequested = s.iconicOnDisplay || s.iconifyRequested;
      s.iconifyRequested = false;
    }
    // With no window manager to stack them, pop-up and topmost windows are put back on top with
    // each picture.
    if (overrideRedirect) XRaiseWindow(d, s.xw);
    if (s.image) cairo_surface_destroy(s.image);
    // Kept after painting, so an Expose can be answered without composing again.
    s.image = image;
    c->paint(d, s);
    // Comes last, so the lists are raised above the window they belong to.
    c->syncPopups(d, topLevelId, composePopups(topLevelId));
  });
}

void presentDestroyed(uintptr_t id) {
  auto* c = platform::x11::Connection::get();
  if (!c) return;
  // Runs after any picture still queued for the window, so such a picture cannot bring the X
  // window back.
  c->post([c, id](Display* d) {
    if (!d) return;
    c->syncPopups(d, id, {});
    // Has to come before the record is erased: releaseHold looks up the X window there to see
    // whether it still has the focus.
    c->releaseHold(d, id);
    auto& shown = c->shown();
    auto it = shown.find(id);
    if (it == shown.end()) return;
    XDestroyWindow(d, it->second.xw);
    if (it->second.image) cairo_surface_destroy(it->second.image);
    shown.erase(it);
  });
}

}  // namespace tavora::win::detail
