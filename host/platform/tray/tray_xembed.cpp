// The icon docked in an X system tray (the freedesktop system tray and
// XEmbed protocols), on the window layer's X event thread.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <future>
#include <string>

#include "host/platform/windowing/app_icon.h"
#include "host/platform/tray/tray_desktop.h"
#include "host/platform/windowing/x11_display.h"
#include "host/platform/utf8.h"

namespace tavora::platform::traydesktop {
namespace {

constexpr long kSystemTrayRequestDock = 0;
constexpr long kXEmbedMapped = 1;
// What the icon asks for when the tray does not say (_NET_SYSTEM_TRAY_ICON_SIZE).
constexpr int kIconSize = 22;
constexpr unsigned long kBackground = 0xD6D6D6;  // what the icon's soft edge is blended onto

// All X work runs on the event thread: public calls post a task there and the window watches call
// back there, so the members from dpy_ on need no lock. The tray is whoever owns the selection_
// atom. dock() finds it, makes the icon window and asks for a place, and undock() takes the window
// back. Tasks and watches capture this, so the object must stay alive until the destructor has
// cleared them.
class DockedIcon final : public XEmbedIcon {
 public:
  explicit DockedIcon(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Blocks until the event thread has destroyed the icon and dropped the watches that capture
  // this. Undocking can call hooks_.shown one last time, so whatever the hooks refer to must still
  // be alive here. If the task can't be posted there is nothing to wait for.
  ~DockedIcon() override {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    if (x11::runOnEventThread([this, done](Display* d) {
          if (d) {
            undock(d);
            x11::watchWindow(root_, nullptr);
            if (owner_) x11::watchWindow(owner_, nullptr);
            XFlush(d);
          }
          done->set_value();
        }))
      f.wait();
  }

  // False means only that the task could not be posted. A missing display or tray still gives
  // true, with trayPresent_ false. The answer is set before dock() runs, so the caller may go on
  // while docking is still under way.
  bool begin(bool standAside) {
    auto present = std::make_shared<std::promise<bool>>();
    auto f = present->get_future();
    if (!x11::runOnEventThread([this, present, standAside](Display* d) {
          if (!d) {
            present->set_value(false);
            return;
          }
          standAside_ = standAside;
          init(d);
          present->set_value(XGetSelectionOwner(d, selection_) != None);
          if (!standAside_) dock(d);
        }))
      return false;
    trayPresent_ = f.get();
    return true;
  }

  // Without an icon window nothing is lost, because dock() reads the tip afresh when it creates
  // one.
  void tipChanged() override {
    x11::runOnEventThread([this](Display* d) {
      if (d && icon_) setNames(d);
    });
  }

  // The comparison happens on the event thread, where standAside_ lives, so a repeated value
  // neither docks nor undocks again. Standing aside keeps owner_ and its watch. Coming back works
  // with the same tray because docked_ is false by then.
  void setStandAside(bool standAside) override {
    x11::runOnEventThread([this, standAside](Display* d) {
      if (!d || standAside == standAside_) return;
      standAside_ = standAside;
      if (standAside) undock(d);
      else dock(d);
    });
  }

  bool trayPresent() const override { return trayPresent_; }

 private:
  // Has to run before dock(), which needs the atoms and the root window. The selection name
  // carries the screen number, so screen 0 gives _NET_SYSTEM_TRAY_S0.
  void init(Display* d) {
    dpy_ = d;
    root_ = DefaultRootWindow(d);
    selection_ = XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d))).c_str(), False);
    opcode_ = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    manager_ = XInternAtom(d, "MANAGER", False);
    xembedInfo_ = XInternAtom(d, "_XEMBED_INFO", False);
    netWmName_ = XInternAtom(d, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    iconSize_ = XInternAtom(d, "_NET_SYSTEM_TRAY_ICON_SIZE", False);
    // A tray that starts later announces itself on the root window.
    XWindowAttributes a{};
    // XSelectInput replaces this client's whole mask on the window. The mask already set is read
    // first and kept, or other users of the connection would lose their root events.
    XGetWindowAttributes(d, root_, &a);
    XSelectInput(d, root_, a.your_event_mask | StructureNotifyMask);
    x11::watchWindow(root_, [this](const XEvent& e) {
      // In a MANAGER message l[1] names the selection that was taken, so managers of other
      // selections are passed over. The owner is not read from the message, as dock() asks the
      // server for it.
      if (e.type == ClientMessage && e.xclient.message_type == manager_ &&
          static_cast<Atom>(e.xclient.data.l[1]) == selection_ && !standAside_)
        dock(dpy_);
    });
  }

  // The tip goes out as UTF-8 in _NET_WM_NAME, with its length in bytes and no terminator, and an
  // empty tip is valid. WM_NAME keeps a fixed name.
  void setNames(Display* d) {
    const std::string tip = wideToUtf8(hooks_.tip ? hooks_.tip() : std::wstring());
    XChangeProperty(d, icon_, netWmName_, utf8_, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(tip.data()),
                    static_cast<int>(tip.size()));
    XStoreName(d, icon_, "Tavora Vedoze");
  }

  // May be called at any time: it does nothing without a tray or when already docked in this one.
  // If another window has taken the selection, the old watch is dropped, the existing icon window
  // is kept and the request goes to the new owner.
  void dock(Display* d) {
    const ::Window owner = XGetSelectionOwner(d, selection_);
    if (owner == None || (docked_ && owner == owner_)) return;
    if (owner_ && owner_ != owner) x11::watchWindow(owner_, nullptr);
    owner_ = owner;
    XSelectInput(d, owner_, StructureNotifyMask);
    x11::watchWindow(owner_, [this](const XEvent& e) {
      if (e.type != DestroyNotify || e.xdestroywindow.window != owner_) return;
      // The tray went: the icon waits for the next one.
      x11::watchWindow(owner_, nullptr);
      owner_ = 0;
      undock(dpy_);
    });
    // Read after owner_ is set, since the property sits on the tray's window. An icon window that
    // already exists is not resized here, it only gets new size hints.
    const int size = traySize(d);
    if (!icon_) {
      XSetWindowAttributes a{};
      a.background_pixel = kBackground;
      a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
      icon_ = XCreateWindow(d, root_, 0, 0, size, size, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWEventMask, &a);
      width_ = height_ = size;
      // Version 0 and the mapped flag. Xlib takes format 32 data as an array of long, even where
      // long has 64 bits. The window is not mapped here: the flag asks the embedder to do that.
      const long info[2] = {0, kXEmbedMapped};
      XChangeProperty(d, icon_, xembedInfo_, xembedInfo_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(info), 2);
      XClassHint cls;
      cls.res_name = const_cast<char*>("tavora_vedoze_host");
      cls.res_class = const_cast<char*>("TavoraVedoze");
      XSetClassHint(d, icon_, &cls);
      setNames(d);
      x11::watchWindow(icon_, [this](const XEvent& e) { iconEvent(e); });
    }
    // A tray that embeds with a GtkSocket takes the icon's size from here,
    // and gives it 1 x 1 without.
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.min_height = hints.base_width = hints.base_height = size;
    XSetWMNormalHints(d, icon_, &hints);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = owner_;
    e.xclient.message_type = opcode_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = kSystemTrayRequestDock;
    e.xclient.data.l[2] = static_cast<long>(icon_);
    // With an empty event mask the message goes to the client that created the tray's window. No
    // reply is awaited, so docked_ means that the request was sent.
    XSendEvent(d, owner_, False, NoEventMask, &e);
    XFlush(d);
    docked_ = true;
    if (hooks_.shown) hooks_.shown(TrayShownAs::XEmbed, true);
  }

  // The icon size the tray asks for, else ours.
  int traySize(Display* d) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long size = 0;
    // A missing property also returns Success, but with format 0 and no items, hence the further
    // checks. Data is freed even when they fail.
    if (XGetWindowProperty(d, owner_, iconSize_, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && format == 32 && n == 1)
      size = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    // A tray asking for 24 gets 24, while 0 or 512 falls back to 22.
    return size >= 16 && size <= 256 ? static_cast<int>(size) : kIconSize;
  }

  // Harmless when repeated: the window goes once, and shown(false) is reported only if docked_ was
  // set. The watch is removed before the window it belongs to. owner_ stays, so the tray is still
  // watched.
  void undock(Display* d) {
    if (icon_) {
      x11::watchWindow(icon_, nullptr);
      // Destroyed: the tray sees it go and frees its place.
      XDestroyWindow(d, icon_);
      icon_ = 0;
    }
    if (docked_) {
      docked_ = false;
      if (hooks_.shown) hooks_.shown(TrayShownAs::XEmbed, false);
    }
  }

  void iconEvent(const XEvent& e) {
    switch (e.type) {
      case ConfigureNotify:
        // The tray's size for the icon: drawn anew at it.
        if (e.xconfigure.width == width_ && e.xconfigure.height == height_) break;
        width_ = e.xconfigure.width;
        height_ = e.xconfigure.height;
        // Zero width and height clear to the window's edges, and True asks for an Expose event,
        // which leads to draw(). A mere move never gets this far.
        XClearArea(dpy_, icon_, 0, 0, 0, 0, True);
        break;
      case Expose:
        // count tells how many Expose events still follow. draw() repaints the whole icon, so only
        // the last one needs it.
        if (e.xexpose.count == 0) draw();
        break;
      case ButtonRelease:
        // Clicks are reported on release, in root window coordinates. Buttons other than left and
        // right are ignored.
        if (!hooks_.click) break;
        if (e.xbutton.button == Button1)
          hooks_.click(win::WM_LBUTTONUP, win::POINT{e.xbutton.x_root, e.xbutton.y_root}, true);
        else if (e.xbutton.button == Button3)
          hooks_.click(win::WM_RBUTTONUP, win::POINT{e.xbutton.x_root, e.xbutton.y_root}, true);
        break;
      default:
        break;
    }
  }

  // As large as the place the tray gives, centred, blended onto the background.
  void draw() {
    // The shorter side decides: a 40 x 24 place gives a 24 pixel icon drawn at x 8, y 0.
    const int size = std::clamp(std::min(width_, height_), 8, 256);
    const auto px = appIconPixels(size);
    std::vector<uint32_t> out(px.size());
    for (size_t i = 0; i < px.size(); ++i) {
      const uint32_t a = px[i] >> 24;
      // Alpha 0 gives the background and 255 the icon's own colour, and adding 127 rounds to
      // nearest. Black at alpha 128 over 0xD6 is (0 + 214 * 127 + 127) / 255 = 107.
      auto mix = [a](uint32_t c, uint32_t bg) { return (c * a + bg * (255 - a) + 127) / 255; };
      out[i] = (mix((px[i] >> 16) & 0xff, (kBackground >> 16) & 0xff) << 16) |
               (mix((px[i] >> 8) & 0xff, (kBackground >> 8) & 0xff) << 8) | mix(px[i] & 0xff, kBackground & 0xff);
    }
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(out.data()), size, size, 32, size * 4);
    if (!img) return;
    XPutImage(dpy_, icon_, DefaultGC(dpy_, DefaultScreen(dpy_)), img, 0, 0, (width_ - size) / 2, (height_ - size) / 2,
              size, size);
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    XFlush(dpy_);
  }

  // Called on the event thread, not on the thread that made the icon.
  Hooks hooks_;
  // Written once by begin() on the caller's thread. A tray that comes or goes later does not
  // change it.
  bool trayPresent_ = false;
  // Event thread only from here on.
  Display* dpy_ = nullptr;
  ::Window root_ = 0, owner_ = 0, icon_ = 0;
  Atom selection_ = 0, opcode_ = 0, manager_ = 0, xembedInfo_ = 0, netWmName_ = 0, utf8_ = 0, iconSize_ = 0;
  bool standAside_ = false;
  bool docked_ = false;
  int width_ = 22, height_ = 22;
};

}  // namespace

// Null means no X or no event thread to post to. A missing tray is no failure: the icon is
// returned and docks when one announces itself.
std::unique_ptr<XEmbedIcon> XEmbedIcon::start(Hooks hooks, bool standAside) {
  if (!x11::available()) return nullptr;
  auto icon = std::make_unique<DockedIcon>(std::move(hooks));
  if (!icon->begin(standAside)) return nullptr;
  return icon;
}

}  // namespace tavora::platform::traydesktop
