/*
 * Handles X events and the test's orders on one thread, so the display connection needs no lock of
 * its own while that thread runs. A public method that acts hands its work to run, which queues it
 * and waits until the server has processed it. The query methods read frames_, the map from client
 * to frame that handle keeps up to date; mu_ guards it and the task queue. Construct the manager
 * before the windows it is to frame are mapped, and check ok() first.
 */
#pragma once
// A small reparenting window manager played by the test, on a connection
// and a thread of its own: it frames every mapped window at (+1, +20) as
// openbox does, answers configure requests on the frame and tells the
// client with a synthetic ConfigureNotify (ICCCM 4.1.5), withdraws on the
// client's unmap, iconifies on WM_CHANGE_STATE and restores on a map or a
// _NET_ACTIVE_WINDOW. The test moves, sizes, closes and iconifies through it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace x11test {

class TestWindowManager {
 public:
  static constexpr int kLeft = 1, kTop = 20;  // the client inside its frame

  explicit TestWindowManager(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    // Windows come and go under it: errors on vanished ones are expected.
    XSetErrorHandler([](Display*, XErrorEvent*) -> int { return 0; });
    root_ = DefaultRootWindow(dpy_);
    wmState_ = XInternAtom(dpy_, "WM_STATE", False);
    wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    changeState_ = XInternAtom(dpy_, "WM_CHANGE_STATE", False);
    activeWindow_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    // A server grants SubstructureRedirectMask on the root to one client at a time, so no other
    // window manager may run there. From now on map and configure requests of top-level windows
    // come here instead of being carried out.
    XSelectInput(dpy_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
    // Puts the selection in force before the constructor returns, so that a window mapped right
    // after it is framed.
    XSync(dpy_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~TestWindowManager() {
    // The loop notices stop_ after a poll of at most 5 ms. The connection is closed after the
    // join, because the loop uses it until then.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Runs `fn` on the manager's thread with its connection and waits.
  void run(const std::function<void(Display*)>& fn) {
    // fn and done are captured by reference, which works because this call stays until done is
    // set. fn runs with mu_ held, so it must not call run or the query methods that lock, such as
    // iconic: it would wait forever. The same goes for a call without a thread, when ok() is
    // false.
    std::atomic<bool> done{false};
    {
      std::lock_guard q(mu_);
      tasks_.push_back([&fn, &done](Display* d) {
        fn(d);
        XSync(d, False);
        done = true;
      });
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // The client window named `title` (WM_NAME), 0 until it is framed.
  ::Window clientNamed(const std::string& title) {
    std::lock_guard lk(mu_);
    for (auto& [client, f] : frames_)
      if (f.title == title) return client;
    return 0;
  }
  bool iconic(::Window client) {
    std::lock_guard lk(mu_);
    auto it = frames_.find(client);
    return it != frames_.end() && it->second.iconic;
  }
  bool framedAndMapped(::Window client) {
    std::lock_guard lk(mu_);
    auto it = frames_.find(client);
    return it != frames_.end() && it->second.mapped && !it->second.iconic;
  }
  int activations() const { return activations_; }

  void moveFrame(::Window client, int x, int y) {
    run([&](Display* d) {
      Frame& f = frames_[client];
      f.x = x;
      f.y = y;
      XMoveWindow(d, f.frame, x, y);
      // Moving the frame leaves the client's place inside it unchanged, so the server sends the
      // client nothing and it has to be told.
      tellClient(d, client, f);
    });
  }
  void resizeFrame(::Window client, int w, int h) {
    run([&](Display* d) {
      Frame& f = frames_[client];
      f.w = w;
      f.h = h;
      // The frame adds one pixel left, right and below and 20 above: a 480x300 client gets a
      // 482x321 frame. The client's own resize makes the server send a real ConfigureNotify.
      XResizeWindow(d, f.frame, w + 2 * kLeft, h + kTop + kLeft);
      XResizeWindow(d, client, w, h);
    });
  }
  void askToClose(::Window client) {
    run([&](Display* d) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = client;
      e.xclient.message_type = wmProtocols_;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(wmDelete_);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, client, False, NoEventMask, &e);
    });
  }
  void iconify(::Window client) {
    run([&](Display* d) { iconifyNow(d, client); });
  }

 private:
  struct Frame {
    ::Window frame = 0;
    // The position is the frame's on the root, the size is the client's without the frame.
    int x = 0, y = 0, w = 0, h = 0;
    bool mapped = false;
    bool iconic = false;
    int ownUnmaps = 0;
    std::string title;
  };

  void setState(Display* d, ::Window client, long state) {
    long data[2] = {state, 0};
    XChangeProperty(d, client, wmState_, wmState_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data), 2);
  }
  void tellClient(Display* d, ::Window client, const Frame& f) {
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.event = client;
    e.xconfigure.window = client;
    // Root coordinates of the client: a frame at (100, 50) gives (101, 70).
    e.xconfigure.x = f.x + kLeft;
    e.xconfigure.y = f.y + kTop;
    e.xconfigure.width = f.w;
    e.xconfigure.height = f.h;
    XSendEvent(d, client, False, StructureNotifyMask, &e);
  }
  void iconifyNow(Display* d, ::Window client) {
    Frame& f = frames_[client];
    // Unmapping an unmapped window brings no event, so a repeat would leave ownUnmaps too high and
    // the client's next own unmap would be mistaken for the manager's.
    if (f.iconic || !f.mapped) return;
    f.iconic = true;
    setState(d, client, IconicState);
    ++f.ownUnmaps;
    XUnmapWindow(d, client);
    XUnmapWindow(d, f.frame);
  }
  void restore(Display* d, ::Window client) {
    Frame& f = frames_[client];
    f.iconic = false;
    f.mapped = true;
    // Client and frame are both mapped before XSetInputFocus, which fails for a window that is not
    // viewable.
    XMapWindow(d, client);
    XMapRaised(d, f.frame);
    setState(d, client, NormalState);
    XSetInputFocus(d, client, RevertToPointerRoot, CurrentTime);
  }

  void handle(Display* d, XEvent& e) {
    switch (e.type) {
      case MapRequest: {
        const ::Window c = e.xmaprequest.window;
        auto it = frames_.find(c);
        if (it == frames_.end()) {
          XWindowAttributes a;
          XGetWindowAttributes(d, c, &a);
          Frame f;
          f.x = a.x;
          f.y = a.y;
          f.w = a.width;
          f.h = a.height;
          char* name = nullptr;
          if (XFetchName(d, c, &name) && name) {
            f.title = name;
            XFree(name);
          }
          f.frame = XCreateSimpleWindow(d, root_, f.x, f.y, f.w + 2 * kLeft, f.h + kTop + kLeft, 0, 0, 0x333333);
          // Once reparented, the client has the frame as its parent, so its later map and
          // configure requests are redirected through this selection, not the root's.
          XSelectInput(d, f.frame, SubstructureRedirectMask | SubstructureNotifyMask);
          // Should this connection end, the server gives the client back to the root instead of
          // destroying it along with the frame.
          XAddToSaveSet(d, c);
          XReparentWindow(d, c, f.frame, kLeft, kTop);
          it = frames_.emplace(c, f).first;
        }
        restore(d, c);
        tellClient(d, c, it->second);
        break;
      }
      case ConfigureRequest: {
        const auto& r = e.xconfigurerequest;
        auto it = frames_.find(r.window);
        if (it == frames_.end()) {
          XWindowChanges ch{r.x, r.y, r.width, r.height, r.border_width, r.above, r.detail};
          XConfigureWindow(d, r.window, static_cast<unsigned>(r.value_mask), &ch);
          break;
        }
        Frame& f = it->second;
        // North-west gravity: the requested position is the frame's.
        if (r.value_mask & CWX) f.x = r.x;
        if (r.value_mask & CWY) f.y = r.y;
        if (r.value_mask & CWWidth) f.w = r.width;
        if (r.value_mask & CWHeight) f.h = r.height;
        XMoveResizeWindow(d, f.frame, f.x, f.y, f.w + 2 * kLeft, f.h + kTop + kLeft);
        XResizeWindow(d, r.window, f.w, f.h);
        tellClient(d, r.window, f);
        break;
      }
      case UnmapNotify: {
        auto it = frames_.find(e.xunmap.window);
        if (it == frames_.end()) break;
        Frame& f = it->second;
        // A withdrawing client also sends a synthetic UnmapNotify. It must count even for an
        // iconic window, whose real unmap happened earlier and was the manager's own.
        if (f.ownUnmaps > 0 && !e.xunmap.send_event) {
          --f.ownUnmaps;
          break;
        }
        // The client withdrew: give it back to the root.
        XUnmapWindow(d, f.frame);
        XReparentWindow(d, it->first, root_, f.x + kLeft, f.y + kTop);
        XDeleteProperty(d, it->first, wmState_);
        XRemoveFromSaveSet(d, it->first);
        XDestroyWindow(d, f.frame);
        frames_.erase(it);
        break;
      }
      case DestroyNotify: {
        // The server unmaps a mapped window before destroying it, so its frame is normally gone by
        // now; a window destroyed while iconic ends here.
        auto it = frames_.find(e.xdestroywindow.window);
        if (it == frames_.end()) break;
        XDestroyWindow(d, it->second.frame);
        frames_.erase(it);
        break;
      }
      case ClientMessage: {
        const ::Window c = e.xclient.window;
        if (frames_.find(c) == frames_.end()) break;
        if (e.xclient.message_type == changeState_ && e.xclient.data.l[0] == IconicState) iconifyNow(d, c);
        if (e.xclient.message_type == activeWindow_) {
          ++activations_;
          if (frames_[c].iconic) restore(d, c);
          XRaiseWindow(d, frames_[c].frame);
        }
        break;
      }
      default:
        break;
    }
  }

  void run() {
    const int fd = ConnectionNumber(dpy_);
    while (!stop_) {
      {
        // Held from the first task to the clear, so that no task can be added in between and
        // dropped unrun.
        std::lock_guard lk(mu_);
        for (auto& t : tasks_) t(dpy_);
        tasks_.clear();
      }
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        std::lock_guard lk(mu_);
        handle(dpy_, e);
        // What the test reads of a frame (framed, mapped) holds on the
        // server too: the requests are carried out before the lock goes.
        XSync(dpy_, False);
      }
      XFlush(dpy_);
      pollfd p{fd, POLLIN, 0};
      // The timeout lets queued tasks and stop_ be noticed even when the server sends nothing.
      poll(&p, 1, 5);
    }
  }

  Display* dpy_ = nullptr;
  ::Window root_ = 0;
  Atom wmState_ = 0, wmProtocols_ = 0, wmDelete_ = 0, changeState_ = 0, activeWindow_ = 0;
  std::mutex mu_;
  std::deque<std::function<void(Display*)>> tasks_;
  std::map<::Window, Frame> frames_;
  std::atomic<int> activations_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace x11test
