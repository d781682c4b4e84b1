/*
 * Shows the program's windows on an X server and answers questions about screens, monitors and the
 * pointer. A single connection is opened on first use, and other threads reach it by queuing work
 * that its event thread runs. That thread sleeps on both the X socket and a pipe, runs the queued
 * work, then turns X events into mouse input, repaints or a display change message. The window
 * layer asks for a picture by window id; the queued task reads that window's current state,
 * composes it and keeps the image so later exposures need no new composition. The map of shown
 * windows and the barrier list have no lock because only that thread uses them.
 */
#include "host/platform/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/platform/message_loop.h"
#include "host/platform/window.h"
#include "host/platform/window_internal.h"

namespace tavora::platform::x11 {
namespace {

using win::RECT;

// The X side of one top-level window, stored under the layer's window id. It stays in the map
// while the window is hidden, so showing it again reuses the same X window.
struct Shown {
  ::Window xw = 0;
  // Owned here: released when a newer picture replaces it or when the window is destroyed.
  cairo_surface_t* image = nullptr;  // the last picture, for Expose
  // The place and size last sent to the server, compared on the next present so that an unchanged
  // window isn't moved or resized again.
  RECT rect;
  bool mapped = false;
};

// One connection; every Xlib call runs on the event thread, so Xlib's own
// locking is never relied on for ordering.
class Connection {
 public:
  static Connection* get() {
    // The lambda runs once per process, so its outcome is kept even when it is null: setting
    // DISPLAY after a failed first call has no effect.
    static Connection* c = [] () -> Connection* {
      const char* d = std::getenv("DISPLAY");
      if (!d || !*d) return nullptr;
      // Xlib requires this before its other calls when more than one thread may use it; the
      // connection is opened on the caller's thread and then used on the event thread.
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
    if (dead_) return T{};
    // The event thread runs the work directly, since waiting for its own queue would block it
    // forever.
    if (std::this_thread::get_id() == threadId_) return fn(dpy_);
    // std::function needs a copyable callable and a promise can't be copied, so the task holds it
    // through a shared pointer.
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    post([p, fn](Display* d) { p->set_value(d ? fn(d) : T{}); });
    return f.get();
  }

  // Static because the I/O error handler is a plain function pointer and its lambda can capture
  // nothing.
  static std::atomic<bool> dead_;

  // Queues work without waiting for it. Tasks run in the order they were queued, and one that was
  // already waiting when the server went away is called with a null display, so each must accept
  // null.
  void post(std::function<void(Display*)> fn) {
    if (dead_) return;
    {
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(fn));
    }
    // The byte wakes poll(). The pipe doesn't block, and if it is full the write may fail
    // harmlessly, because the bytes already in it wake the thread just as well.
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  // True when the window had no picture queued yet.
  bool markPending(uintptr_t id) {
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

  // Sends the kept picture to its window. Nothing is drawn until both the X window and an image
  // exist.
  void paint(Display* d, Shown& s) {
    if (!s.image || !s.xw) return;
    // Cairo may still hold unfinished drawing, which must reach the pixel memory before it is read
    // directly.
    cairo_surface_flush(s.image);
    const int w = cairo_image_surface_get_width(s.image), h = cairo_image_surface_get_height(s.image);
    // XImage only wraps cairo's memory and copies nothing. Depth 24 with rows padded to 32 bits is
    // paired with cairo's own stride, so the rows line up whatever the width is.
    XImage* img = XCreateImage(d, DefaultVisual(d, screen_), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(cairo_image_surface_get_data(s.image)), w, h, 32,
                               cairo_image_surface_get_stride(s.image));
    if (!img) return;
    XPutImage(d, s.xw, DefaultGC(d, screen_), img, 0, 0, 0, 0, w, h);
    // XDestroyImage frees the data pointer it finds, so without this line the pixels would be
    // freed here and again with the surface.
    img->data = nullptr;  // cairo owns the pixels
    XDestroyImage(img);
  }

 private:
  explicit Connection(Display* dpy) : dpy_(dpy) {
    screen_ = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen_);
    int ev = 0, err = 0;
    fixes_ = XFixesQueryExtension(dpy_, &ev, &err);
    int major = 0, minor = 0;
    if (fixes_) XFixesQueryVersion(dpy_, &major, &minor);
    // Pointer barriers came with version 5 of XFixes, so an older extension counts as absent and
    // setBarriers() returns false.
    fixes_ = fixes_ && major >= 5;
    randr_ = XRRQueryExtension(dpy_, &randrEvent_, &err);
    if (randr_) XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
    XFlush(dpy_);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // Xlib would end the process when the server goes away; only the
    // event thread ends, and the layer goes on offscreen.
    XSetIOErrorHandler([](Display*) -> int {
      // Set before the queue is emptied, so that call() and post() turn new work away from here
      // on.
      dead_ = true;
      // Waiting tasks still run, with a null display, so threads blocked in call() get a default
      // answer.
      if (Connection* c = get()) c->runTasks(nullptr);
      // Xlib exits the process if this handler returns, so the thread has to end here.
      pthread_exit(nullptr);
    });
    std::thread t([this] { run(); });
    threadId_ = t.get_id();
    t.detach();
  }

  void run() {
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      if (dead_) {
        pollfd w{wake_[0], POLLIN, 0};
        poll(&w, 1, -1);
        runTasks(nullptr);
        continue;
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Xlib may already have read events from the socket into its own queue. The socket would
      // then look idle, and polling without this check could sleep on top of unhandled events.
      if (!XPending(dpy_)) poll(fds, 2, -1);
      if (dead_) continue;
      runTasks(dpy_);
      while (!dead_ && XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        handle(e);
      }
      if (!dead_) XFlush(dpy_);
    }
  }

  // Runs what has been queued so far; a null display tells the tasks that the server is gone.
  void runTasks(Display* d) {
    char buf[64];
    // Empties the pipe before taking the queue. A task added after this leaves a new byte, so the
    // next poll returns at once.
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
    std::deque<std::function<void(Display*)>> tasks;
    {
      std::lock_guard lk(mu_);
      // The queue is moved out so that tasks run without the lock: presentWindow's task takes the
      // same mutex in clearPending(), and locking it twice on one thread would hang.
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t(d);
  }

  void handle(XEvent& e) {
    using win::MouseAction;
    switch (e.type) {
      case Expose:
        // One exposure can arrive as several rectangles, with count telling how many follow. The
        // whole picture is redrawn, so only the last one needs an answer.
        if (e.xexpose.count == 0)
          for (auto& [id, s] : shown_)
            if (s.xw == e.xexpose.window) paint(dpy_, s);
        break;
      case ButtonPress:
      case ButtonRelease: {
        const bool down = e.type == ButtonPress;
        // Root coordinates are used, so positions are relative to the screen and not to the window
        // that got the event.
        const win::POINT p{e.xbutton.x_root, e.xbutton.y_root};
        switch (e.xbutton.button) {
          case Button1: win::DeliverMouseInput(down ? MouseAction::LeftDown : MouseAction::LeftUp, p); break;
          case Button3: win::DeliverMouseInput(down ? MouseAction::RightDown : MouseAction::RightUp, p); break;
          case Button4:
            // X reports a wheel step as a press and release of button 4 (up) or 5 (down). Counting
            // only the press gives one WHEEL_DELTA per step.
            if (down) win::DeliverMouseInput(MouseAction::Wheel, p, win::WHEEL_DELTA);
            break;
          case Button5:
            if (down) win::DeliverMouseInput(MouseAction::Wheel, p, -win::WHEEL_DELTA);
            break;
          default: break;
        }
        break;
      }
      case MotionNotify:
        win::DeliverMouseInput(MouseAction::Move, win::POINT{e.xmotion.x_root, e.xmotion.y_root});
        break;
      default:
        // Extension events are numbered from a base the server assigns at run time, so this can't
        // be a case label.
        if (randr_ && e.type == randrEvent_ + RRScreenChangeNotify) {
          // Must come first: it refreshes the sizes Xlib has cached, which DisplayWidth and
          // DisplayHeight read below.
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
  int wake_[2] = {-1, -1};
  std::thread::id threadId_;
  std::mutex mu_;
  std::deque<std::function<void(Display*)>> tasks_;
  std::map<uintptr_t, Shown> shown_;
  std::set<uintptr_t> pending_;
  std::vector<PointerBarrier> barriers_;
};

std::atomic<bool> Connection::dead_{false};

}  // namespace

bool available() { return Connection::get() != nullptr; }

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

// Lists the outputs that are connected and showing a picture. The result is empty without a
// display or when the server gives no screen resources.
std::vector<win::MonitorDescription> queryMonitors() {
  Connection* c = Connection::get();
  if (!c) return {};
  const ::Window root = c->root();
  return c->call<std::vector<win::MonitorDescription>>([root](Display* d) {
    std::vector<win::MonitorDescription> out;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    if (!res) return out;
    const RROutput primary = XRRGetOutputPrimary(d, root);
    // With True the atom is only looked up, not created; None means no output can have the
    // property, and the read is skipped.
    const Atom edidAtom = XInternAtom(d, "EDID", True);
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* oi = XRRGetOutputInfo(d, res, res->outputs[i]);
      if (!oi) continue;
      // A connected output without a CRTC is switched off and has no place on the desktop.
      if (oi->connection == RR_Connected && oi->crtc) {
        XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, oi->crtc);
        if (ci && ci->width > 0 && ci->height > 0) {
          win::MonitorDescription m;
          m.outputName = std::wstring(oi->name, oi->name + oi->nameLen);
          // Right and bottom lie just past the last pixel: x=1920 with width 1280 gives
          // right=3200.
          m.rect = RECT{ci->x, ci->y, ci->x + static_cast<int>(ci->width), ci->y + static_cast<int>(ci->height)};
          m.primary = res->outputs[i] == primary;
          if (edidAtom != None) {
            Atom type = None;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            // The length counts 32-bit units, so 256 allows up to 1024 bytes. Format 8 means the
            // data came as plain bytes.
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
    // With no primary output set, or one that was left out above, the first monitor listed takes
    // the role, so a list that isn't empty has a primary.
    if (!anyPrimary && !out.empty()) out.front().primary = true;
    // Numbers start at 1 and follow the final list, so outputs left out above leave no gaps.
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
    // False when the pointer is on another X screen; the caller's point is then left as it was.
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
    XWarpPointer(d, None, root, 0, 0, 0, 0, x, y);
    // Waits until the server has handled the move, so a position read afterwards sees it.
    XSync(d, False);
    return true;
  });
}

bool setBarriers(const std::vector<win::RECT>& rects) {
  Connection* c = Connection::get();
  if (!c || !c->hasFixes()) return false;
  const ::Window root = c->root();
  return c->call<bool>([c, root, rects](Display* d) {
    // The old barriers go first, so an empty list simply removes them; each rectangle then adds
    // four.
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

// Asks for a fresh picture of a top-level window and returns without waiting for it.
void presentWindow(uintptr_t topLevelId) {
  auto* c = platform::x11::Connection::get();
  if (!c) return;
  // A burst of paints of one window (each control's, say) makes one picture.
  if (!c->markPending(topLevelId)) return;
  c->post([c, topLevelId](Display* d) {
    // Cleared before the state is read, so a change made while this picture is being composed
    // queues another one and isn't lost.
    c->clearPending(topLevelId);
    if (!d) return;
    bool visible = false, overrideRedirect = false;
    RECT rect;
    std::string title;
    {
      // The lock covers only the copying of the window's state; composing and the X calls come
      // after it is released.
      std::lock_guard lk(registryMutex());
      auto w = lookupId(topLevelId);
      // The window may be gone by the time the task runs, and child windows have no X window of
      // their own.
      if (!w || w->parent) return;
      visible = visibleChain(*w) && !w->iconic && !w->destroying;
      overrideRedirect = (w->style & WS_POPUP) || (w->exStyle & WS_EX_TOPMOST);
      rect = w->rect;
      title = toUtf8(w->title);
    }
    auto& shown = c->shown();
    auto it = shown.find(topLevelId);
    if (!visible) {
      if (it != shown.end() && it->second.mapped) {
        XUnmapWindow(d, it->second.xw);
        it->second.mapped = false;
      }
      return;
    }
    cairo_surface_t* image = composeWindow(topLevelId);
    if (!image) return;
    // X refuses a window of zero width or height, so an empty rectangle becomes 1 by 1.
    const int w = std::max<int>(1, rect.right - rect.left), h = std::max<int>(1, rect.bottom - rect.top);
    if (it == shown.end()) {
      XSetWindowAttributes a{};
      // Popup and topmost windows bypass the window manager. This is chosen at creation, and a
      // later style change doesn't alter it.
      a.override_redirect = overrideRedirect ? True : False;
      a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
      // Without a background the server doesn't clear exposed areas first, which avoids a flash
      // before the picture is put back.
      a.background_pixmap = None;
      platform::x11::Shown s;
      s.xw = XCreateWindow(d, c->root(), rect.left, rect.top, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask | CWBackPixmap, &a);
      XSizeHints hints{};
      hints.flags = USPosition | USSize | PPosition | PSize;
      hints.x = rect.left;
      hints.y = rect.top;
      hints.width = w;
      hints.height = h;
      XSetWMNormalHints(d, s.xw, &hints);
      it = shown.emplace(topLevelId, s).first;
    }
    platform::x11::Shown& s = it->second;
    XStoreName(d, s.xw, title.c_str());
    if (s.rect.left != rect.left || s.rect.top != rect.top || s.rect.right != rect.right || s.rect.bottom != rect.bottom)
      XMoveResizeWindow(d, s.xw, rect.left, rect.top, w, h);
    s.rect = rect;
    if (!s.mapped) {
      XMapWindow(d, s.xw);
      s.mapped = true;
    }
    // The window manager doesn't stack these windows, so they are put on top again at each
    // present.
    if (overrideRedirect) XRaiseWindow(d, s.xw);
    if (s.image) cairo_surface_destroy(s.image);
    s.image = image;
    // A window just mapped may not be on screen yet, and drawing is then lost; the Expose that
    // follows paints the kept image.
    c->paint(d, s);
  });
}

void presentDestroyed(uintptr_t id) {
  auto* c = platform::x11::Connection::get();
  if (!c) return;
  // Queued behind earlier presents of this window, so those finish before the X window and its
  // picture are released.
  c->post([c, id](Display* d) {
    if (!d) return;
    auto& shown = c->shown();
    auto it = shown.find(id);
    if (it == shown.end()) return;
    XDestroyWindow(d, it->second.xw);
    if (it->second.image) cairo_surface_destroy(it->second.image);
    shown.erase(it);
  });
}

}  // namespace tavora::win::detail
