// The GDI status view's data: snapshots fetched by worker threads through the
// in-process request function, applied on the UI thread; the commands of the
// controls; the log viewer; the timers and the window procedure.

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "host/platform/windowing/controls.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/windowing/window.h"
#include "host/string_util.h"
#include "host/ui/gdi_status_view.h"
#include "host/ui/gdi_status_view_impl.h"

namespace tavora {

using namespace win;
using namespace gdiview;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Members are read with a default; a member of another JSON type than the
// one read counts as missing.
bool boolOr(const json& o, const char* name, bool fallback) {
  // The type is tested before get, so a number or a text such as "true" yields the fallback
  // instead of a conversion error.
  auto it = o.find(name);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
// Takes whole numbers; 12.5 or the text "12" gives the fallback.
int64_t intOr(const json& o, const char* name, int64_t fallback) {
  auto it = o.find(name);
  if (it == o.end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  return fallback;
}
std::string textOr(const json& o, const char* name, const std::string& fallback) {
  auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}
std::wstring wtext(const json& o, const char* name, const std::string& fallback = {}) {
  return utf8ToWide(textOr(o, name, fallback));
}

// Kept on the heap and never deleted, so references to it stay valid even for a detached worker
// still running while the process exits.
const json& emptyObject() {
  static const json* e = new json(json::object());
  return *e;
}

// Starts fn on a detached thread; false when no thread can be made.
template <typename Fn>
bool startDetached(Fn&& fn) {
  try {
    // Nothing joins the thread, so fn has to own or copy whatever it uses. The callers capture a
    // shared_ptr to Impl and a copy of the window handle.
    std::thread(std::forward<Fn>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The host's request function answers "" on failure; one that throws anyway
// must not end a worker thread.
std::string callRequest(const GdiStatusView::Options& options, const std::string& message) {
  try {
    return options.request(message);
  } catch (...) {
    return {};
  }
}

}  // namespace

// ---- requests and snapshots (worker threads) ----

bool GdiStatusView::Impl::serverRunning() const {
  // Also called from workers, several of which may run at once, so the host's function has to cope
  // with concurrent calls.
  return options.isServerRunning && options.isServerRunning();
}

// Gives a JSON null for an empty or malformed reply. The parser is told not to throw, since an
// exception leaving a worker would end the process; objectMember turns the null into an empty
// object.
json GdiStatusView::Impl::parseReply(const std::string& reply) {
  if (reply.empty()) return nullptr;
  json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

// Returns a reference into object, or to the shared empty object when the member is missing or no
// object. The caller must keep object alive while it uses the result, so don't pass a temporary.
const json& GdiStatusView::Impl::objectMember(const json& object, const char* name) {
  if (!object.is_object()) return emptyObject();
  auto it = object.find(name);
  return it != object.end() && it->is_object() ? *it : emptyObject();
}

// Adds the row even when the member is missing, with an empty value, so the list keeps its shape.
void GdiStatusView::Impl::addSettingsRow(std::vector<WRow>& rows, const std::wstring& label, const json& section,
                                         const char* member) {
  rows.emplace_back(label, wtext(section, member));
}

// Sends one message holding just a type and returns the reply's data member. Every failure comes
// back as an empty object, so callers read their defaults without checking for errors.
json GdiStatusView::Impl::requestData(const std::string& type) const {
  std::string reply;
  // Asked again for each request because the server may stop halfway through a snapshot; the
  // members read after that take their fallbacks.
  if (options.request && serverRunning()) {
    ordered_json message;
    message["type"] = type;
    reply = callRequest(options, message.dump());
  }
  json parsed = parseReply(reply);
  // The return type is a value, so data is copied out before parsed goes away.
  return objectMember(parsed, "data");
}

// Builds a snapshot from a series of requests on the calling worker thread. full adds the status
// and device request, checkUpdates the update check; the settings, logging and version requests
// are made either way.
std::unique_ptr<GdiStatusView::ViewState> GdiStatusView::Impl::fetchSnapshot(bool checkUpdates, bool full) const {
  auto snap = std::make_unique<ViewState>();
  ViewState& s = *snap;
  if (!serverRunning()) {
    s.serverRunning = false;
    // Leaves updateFetched false, so the result of an earlier update check survives the server's
    // absence.
    return snap;
  }
  s.serverRunning = true;

  if (full) {
    const json st = requestData("getStatus");
    // Falls back to true because the server was reported running just above; a reply without this
    // member does not make it look offline.
    s.serverRunning = boolOr(st, "serverRunning", true);
    const int64_t clients = intOr(st, "connectedClients", 0);
    // 1 gives "1 cliente conectado", while 0 and 2 take the plural.
    s.clientsText = std::to_wstring(clients) + (clients == 1 ? text::kOneClient : text::kClients);
    auto info = st.find("deviceInfo");
    // The end and type tests must come before info is dereferenced below. A device reported as
    // connected without a deviceInfo object counts as disconnected.
    if (boolOr(st, "deviceConnected", false) && info != st.end() && info->is_object()) {
      s.deviceState = 1;
      const bool detected = boolOr(*info, "detected", false);
      const bool connected = boolOr(*info, "connected", false);
      // deviceConnected already holds here, so just the pair detected and not connected gets the
      // other text.
      s.deviceText = detected && !connected ? text::kDetectedNotConnected : text::kConnected;
      const bool signotec = textOr(*info, "deviceType", "") == "signotec";
      auto cap = info->find("capability");
      if (cap != info->end() && cap->is_object()) {
        s.deviceRows.emplace_back(L"Ancho de pantalla", std::to_wstring(intOr(*cap, "screenWidth", 0)) + L" px");
        s.deviceRows.emplace_back(L"Alto de pantalla", std::to_wstring(intOr(*cap, "screenHeight", 0)) + L" px");
        s.deviceRows.emplace_back(L"Resolución X", std::to_wstring(intOr(*cap, "tabletMaxX", 0)));
        s.deviceRows.emplace_back(L"Resolución Y", std::to_wstring(intOr(*cap, "tabletMaxY", 0)));
        s.deviceRows.emplace_back(L"Presión máxima", std::to_wstring(intOr(*cap, "tabletMaxPressure", 0)));
        // This device type gets no colour row here and no firmware row below; the other rows are
        // the same for each type.
        if (!signotec)
          s.deviceRows.emplace_back(L"Soporte de color", boolOr(*cap, "supportsColor", false) ? L"Sí" : L"No");
      }
      auto inf = info->find("information");
      if (inf != info->end() && inf->is_object()) {
        s.deviceRows.emplace_back(L"Modelo", wtext(*inf, "modelName"));
        s.deviceRows.emplace_back(L"Número de serie", wtext(*inf, "serialNumber"));
        if (!signotec) s.deviceRows.emplace_back(L"Firmware", wtext(*inf, "firmwareVersion"));
      }
    } else {
      s.deviceState = 0;
      s.deviceText = text::kDisconnected;
    }
  } else {
    // The quick pass has not asked for the device, so it must not claim that there is none.
    s.deviceState = 3;
    s.deviceText = text::kDetecting;
  }

  const json autoUpdate = requestData("getAutoUpdateEnabled");
  s.autoUpdateEnabled = boolOr(autoUpdate, "enabled", false);

  const json autoStart = requestData("getAutoStartupEnabled");
  s.autoStartEnabled = boolOr(autoStart, "enabled", false);
  s.autoStartManaged = boolOr(autoStart, "managedByWindows", false);

  const json logging = requestData("getLoggingConfig");
  s.jsLogLevel = wtext(logging, "jsLogLevel", "info");
  s.nativeLogLevel = wtext(logging, "nativeLogLevel", "INFO");
  s.consoleLogging = boolOr(logging, "consoleLogging", true);
  s.fileLogging = boolOr(logging, "fileLogging", true);

  const json stats = requestData("getLogStats");
  s.logDirectory = wtext(stats, "directory");
  // With 3 files, "1.5" and /logs this reads "3 archivos   ·   1.5 MB   ·   /logs". totalSizeMB
  // has to arrive as JSON text; a number would show as 0.
  s.logStatsText = std::to_wstring(intOr(stats, "totalFiles", 0)) + L" archivos   ·   " +
                   wtext(stats, "totalSizeMB", "0") + L" MB   ·   " + s.logDirectory;

  const json settings = requestData("getEffectiveSettings");
  s.settingsPath = wtext(settings, "path");
  s.settingsExists = boolOr(settings, "exists", false);
  if (s.settingsExists) {
    // These three refer into settings, which lives until the function returns.
    const json& cert = objectMember(settings, "certificate");
    const json& tsa = objectMember(settings, "tsa");
    const json& ocsp = objectMember(settings, "ocsp");
    addSettingsRow(s.settingsRows, L"Certificado · PFX", cert, "pkcs12FilePath");
    addSettingsRow(s.settingsRows, L"Certificado · Contraseña", cert, "pkcs12Password");
    addSettingsRow(s.settingsRows, L"TSA · URL", tsa, "url");
    addSettingsRow(s.settingsRows, L"OCSP · URL", ocsp, "url");
  } else {
    // Tells a settings file that cannot be read as valid from one that does not exist; the error
    // detail is added for the former alone, and when it is not empty.
    const bool malformed = boolOr(settings, "malformed", false);
    s.settingsRows.emplace_back(L"Estado", malformed ? text::kSettingsMalformed : text::kSettingsMissing);
    const std::wstring detail = wtext(settings, "malformedDetail");
    if (malformed && !detail.empty()) s.settingsRows.emplace_back(L"Error", detail);
  }

  const json version = requestData("getVersion");
  s.footerText = wtext(version, "name", "Tavora Vedoze") + L" v" + wtext(version, "version");

  if (checkUpdates) {
    const json update = requestData("checkForUpdates");
    // Set even when the request failed, so an empty answer replaces the earlier result: the kind
    // becomes -1 and the text empty.
    s.updateFetched = true;
    s.updatePending = boolOr(update, "pending", false);
    s.updateText = wtext(update, "message");
    const std::string status = textOr(update, "status", "");
    if (status == "available") {
      s.updateKind = 2;
    } else if (status == "no-update") {
      s.updateKind = 1;
      // The host's own message wins; the built-in text fills in for an empty one.
      if (s.updateText.empty()) s.updateText = text::kNoUpdates;
    } else if (status == "error") {
      s.updateKind = 0;
      if (s.updateText.empty()) s.updateText = text::kUpdateError;
    } else {
      s.updateKind = -1;
    }
  }
  return snap;
}

// ---- hand-over to the window ----

void GdiStatusView::Impl::postSnapshot(HWND target, std::unique_ptr<ViewState> snapshot) {
  // Read before the move below empties the pointer; it becomes the message's lParam.
  ViewState* raw = snapshot.get();
  std::lock_guard<std::mutex> hold(mailMutex);
  snapshotMail.push_back(std::move(snapshot));
  // The entry is stored before the message is posted, so the UI thread can find it at once. The
  // lock is held across both steps, so on failure pop_back removes this very entry and not another
  // worker's.
  if (!PostMessage(target, kSnapshotMessage, 0, reinterpret_cast<LPARAM>(raw))) snapshotMail.pop_back();
}

// Works as postSnapshot does, with the log mailbox.
void GdiStatusView::Impl::postLogText(HWND target, std::unique_ptr<std::wstring> text) {
  std::wstring* raw = text.get();
  std::lock_guard<std::mutex> hold(mailMutex);
  logMail.push_back(std::move(text));
  if (!PostMessage(target, kLogTextMessage, 0, reinterpret_cast<LPARAM>(raw))) logMail.pop_back();
}

// Compares lParam with the stored addresses and never dereferences it, so a value that matches no
// entry gives null instead of a bad access. On a match, ownership passes to the caller.
std::unique_ptr<GdiStatusView::ViewState> GdiStatusView::Impl::takeSnapshot(LPARAM lParam) {
  std::lock_guard<std::mutex> hold(mailMutex);
  for (auto it = snapshotMail.begin(); it != snapshotMail.end(); ++it) {
    if (reinterpret_cast<LPARAM>(it->get()) != lParam) continue;
    // Moved out first, because erase destroys the list node and whatever it still owns.
    std::unique_ptr<ViewState> out = std::move(*it);
    snapshotMail.erase(it);
    return out;
  }
  return nullptr;
}

std::unique_ptr<std::wstring> GdiStatusView::Impl::takeLogText(LPARAM lParam) {
  std::lock_guard<std::mutex> hold(mailMutex);
  for (auto it = logMail.begin(); it != logMail.end(); ++it) {
    if (reinterpret_cast<LPARAM>(it->get()) != lParam) continue;
    std::unique_ptr<std::wstring> out = std::move(*it);
    logMail.erase(it);
    return out;
  }
  return nullptr;
}

// ---- workers ----

bool GdiStatusView::Impl::startRefresh(bool checkUpdates) {
  // Expects refreshBusy to be claimed by the caller. The shared_ptr keeps this object alive until
  // the worker is done, even if the view is destroyed meanwhile.
  std::shared_ptr<Impl> self = shared_from_this();
  // Copied on the UI thread, since WM_NCDESTROY clears hwnd and a worker reading the member could
  // race with that.
  const HWND target = hwnd;
  const bool started = startDetached([self, target, checkUpdates] {
    self->postSnapshot(target, self->fetchSnapshot(checkUpdates, true));
    // Cleared after the post, so the next refresh cannot put its snapshot in the queue ahead of
    // this one.
    self->refreshBusy.exchange(false);
  });
  // No worker exists to clear the flag, so it is released here and the next timer tick can try
  // again.
  if (!started) refreshBusy.exchange(false);
  return started;
}

// The exchange tests and claims the flag in one step, so of two callers at most one starts a
// thread. False means that a refresh was running or that no thread could be made.
bool GdiStatusView::Impl::tryStartRefresh(bool checkUpdates) {
  bool expected = false;
  if (!refreshBusy.compare_exchange_strong(expected, true)) return false;
  return startRefresh(checkUpdates);
}

// Claims the flag once for two snapshots, so a timer tick cannot slip a refresh in between them.
void GdiStatusView::Impl::startInitialRefresh() {
  bool expected = false;
  if (!refreshBusy.compare_exchange_strong(expected, true)) return;
  std::shared_ptr<Impl> self = shared_from_this();
  const HWND target = hwnd;
  const bool started = startDetached([self, target] {
    // The quick one skips the device, so the loading screen ends at once.
    self->postSnapshot(target, self->fetchSnapshot(false, false));
    // Comes second on the same thread, so its message follows the quick one and "Detectando…"
    // gives way to the real device state.
    self->postSnapshot(target, self->fetchSnapshot(false, true));
    self->refreshBusy.exchange(false);
  });
  if (!started) refreshBusy.exchange(false);
}

// Sends the command and then fetches a full snapshot, so the controls show what the host really
// holds afterwards. It does not claim refreshBusy, so a running refresh does not hold a command
// back.
void GdiStatusView::Impl::runCommandAsync(const std::string& command) {
  std::shared_ptr<Impl> self = shared_from_this();
  const HWND target = hwnd;
  startDetached([self, target, command] {
    // The reply is ignored. A command that failed shows in the snapshot that follows, which brings
    // back the host's values.
    if (self->options.request && self->serverRunning()) callRequest(self->options, command);
    self->postSnapshot(target, self->fetchSnapshot(false, true));
  });
}

void GdiStatusView::Impl::openLogViewer() {
  int lines = 100;
  // Maps the position in the list to a line count, so the entries must stay in the order 50, 100,
  // 200, 500. No selection gives CB_ERR and lands in the default of 100.
  switch (SendMessage(control(kLineCount), CB_GETCURSEL, 0, 0)) {
    case 0: lines = 50; break;
    case 1: lines = 100; break;
    case 2: lines = 200; break;
    case 3: lines = 500; break;
    default: lines = 100; break;
  }
  logsVisible = true;
  layout();
  // The cards moved: paint them now, not at the next refresh.
  InvalidateRect(hwnd, nullptr, FALSE);
  // The placeholder goes in before the worker starts, so it cannot overwrite logs that have
  // already arrived.
  if (HWND edit = control(kLogEdit)) {
    ShowWindow(edit, SW_SHOW);
    SetWindowText(edit, text::kLoadingLogs);
  }
  std::shared_ptr<Impl> self = shared_from_this();
  const HWND target = hwnd;
  startDetached([self, target, lines] {
    auto out = std::make_unique<std::wstring>();
    if (self->options.request && self->serverRunning()) {
      ordered_json message;
      message["type"] = "getRecentLogs";
      message["lines"] = lines;
      const json reply = parseReply(callRequest(self->options, message.dump()));
      const json& data = objectMember(reply, "data");
      auto logs = data.find("logs");
      // Entries that are no text are skipped. An edit control needs \r\n to break a line, so
      // ["a","b"] becomes "a\r\nb\r\n".
      if (logs != data.end() && logs->is_array())
        for (const json& line : *logs)
          if (line.is_string()) *out += utf8ToWide(line.get<std::string>()) + L"\r\n";
    }
    // Covers a stopped server, a failed request and an empty list alike, so the loading text is
    // always replaced once this is posted.
    if (out->empty()) *out = text::kNoLogs;
    self->postLogText(target, std::move(out));
  });
}

// ---- UI thread ----

void GdiStatusView::Impl::applySnapshot(ViewState* snapshotPtr) {
  // The pointer is just the key into the mailbox; the data are touched after ownership has been
  // taken.
  std::unique_ptr<ViewState> snapshot = takeSnapshot(reinterpret_cast<LPARAM>(snapshotPtr));
  if (!snapshot) return;
  if (loading) {
    loading = false;
    KillTimer(hwnd, kLoadingTimer);
    showControls(true);
  }
  // Must happen before state is overwritten below, because the old values are read from it.
  if (!snapshot->updateFetched) {
    snapshot->updateText = state.updateText;
    snapshot->updateKind = state.updateKind;
    snapshot->updatePending = state.updatePending;
  }
  state = std::move(*snapshot);
  snapshot.reset();

  // BM_SETCHECK sends no click notification, so setting a box here does not come back through
  // onCommand as a new command.
  auto check = [&](int id, bool on) {
    if (HWND h = control(id)) SendMessage(h, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
  };
  check(kAutoUpdate, state.autoUpdateEnabled);
  check(kAutoStart, state.autoStartEnabled);
  // Windows' own settings control the autostart in this case, so the box is disabled and its label
  // says where to change it.
  if (state.autoStartManaged)
    if (HWND h = control(kAutoStart)) {
      SetWindowText(h, text::kAutoStartManaged);
      EnableWindow(h, FALSE);
    }
  check(kConsoleLogging, state.consoleLogging);
  check(kFileLogging, state.fileLogging);
  auto select = [&](int id, const std::wstring& entry) {
    HWND h = control(id);
    if (!h) return;
    // Starting at -1 searches the whole list, and the match ignores case. A level that is not
    // listed leaves the present selection alone, and CB_SETCURSEL does not raise CBN_SELCHANGE.
    const LRESULT i = SendMessage(h, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(entry.c_str()));
    if (i != CB_ERR) SendMessage(h, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
  };
  select(kJsLevel, state.jsLogLevel);
  select(kNativeLevel, state.nativeLogLevel);
  // Also removes the "Comprobando..." caption that onCommand put there.
  if (HWND h = control(kUpdate)) SetWindowText(h, state.updatePending ? text::kApplyUpdate : text::kCheckUpdates);
  for (int id : {kProbe, kReconnect})
    if (HWND h = control(id)) EnableWindow(h, state.serverRunning ? TRUE : FALSE);
  layout();
  InvalidateRect(hwnd, nullptr, FALSE);
  UpdateWindow(hwnd);
}

void GdiStatusView::Impl::applyLogText(std::wstring* textPtr) {
  std::unique_ptr<std::wstring> t = takeLogText(reinterpret_cast<LPARAM>(textPtr));
  if (!t) return;
  if (HWND edit = control(kLogEdit)) SetWindowText(edit, t->c_str());
}

// A control that does not exist counts as not checked.
bool GdiStatusView::Impl::isChecked(int id) const {
  HWND h = control(id);
  return h && SendMessage(h, BM_GETCHECK, 0, 0) == static_cast<LRESULT>(BST_CHECKED);
}

// Returns the chosen entry as UTF-8, or an empty string when the control is missing, nothing is
// selected or the entry is too long.
std::string GdiStatusView::Impl::selectedComboText(int id) const {
  HWND h = control(id);
  if (!h) return {};
  const LRESULT sel = SendMessage(h, CB_GETCURSEL, 0, 0);
  if (sel == CB_ERR) return {};
  // The entries are short level words; anything longer is not one of them.
  const LRESULT len = SendMessage(h, CB_GETLBTEXTLEN, static_cast<WPARAM>(sel), 0);
  // CB_GETLBTEXTLEN leaves out the terminator, so 31 characters and the null just fill the buffer
  // of 32. CB_GETLBTEXT takes no size, which makes this test the one thing that bounds the copy.
  if (len == CB_ERR || len >= 32) return {};
  wchar_t buffer[32] = {0};
  SendMessage(h, CB_GETLBTEXT, static_cast<WPARAM>(sel), reinterpret_cast<LPARAM>(buffer));
  std::string out = wideToUtf8(buffer);
  // Measured again in bytes, because UTF-8 can be longer: 20 letters é take 40 bytes and give an
  // empty string.
  return out.size() < 32 ? out : std::string();
}

// Turns a control's notification into a JSON command for a worker, so the UI thread does not wait
// for the host. Ids without a case, such as the line count and the log edit, are ignored.
void GdiStatusView::Impl::onCommand(int id, int code) {
  auto send = [&](ordered_json command) { runCommandAsync(command.dump()); };
  // ordered_json keeps members in the order they were added, so type comes first in the text sent.
  auto typed = [](const char* type) {
    ordered_json c;
    c["type"] = type;
    return c;
  };
  switch (id) {
    case kProbe: send(typed("probeDevice")); break;
    case kReconnect: send(typed("reconnect")); break;
    case kUpdate:
      // Uses the state of the last applied snapshot, which is also what the button's caption was
      // set from.
      if (state.updatePending) {
        if (options.onUpdateRequested) options.onUpdateRequested();
      } else {
        if (HWND h = control(kUpdate)) SetWindowText(h, text::kChecking);
        tryStartRefresh(true);
      }
      break;
    case kAutoUpdate: {
      ordered_json c = typed("setAutoUpdateEnabled");
      c["enabled"] = isChecked(kAutoUpdate);
      send(c);
      break;
    }
    case kAutoStart: {
      ordered_json c = typed("setAutoStartupEnabled");
      c["enabled"] = isChecked(kAutoStart);
      send(c);
      break;
    }
    case kJsLevel:
    case kNativeLevel: {
      // A combo box also notifies on focus, opening and closing; without this test each of those
      // would send the level again.
      if (code != CBN_SELCHANGE) break;
      ordered_json c = typed(id == kJsLevel ? "setJSLogLevel" : "setNativeLogLevel");
      c["level"] = selectedComboText(id);
      send(c);
      break;
    }
    case kConsoleLogging:
    case kFileLogging: {
      ordered_json c = typed("setLoggingOption");
      c["option"] = id == kConsoleLogging ? "console" : "file";
      c["enabled"] = isChecked(id);
      send(c);
      break;
    }
    case kApplyLogging: {
      ordered_json c = typed("saveLoggingConfig");
      // Collects all four logging values into one nested object, while the single controls above
      // send their own value as soon as they change.
      ordered_json config;
      config["jsLogLevel"] = selectedComboText(kJsLevel);
      config["nativeLogLevel"] = selectedComboText(kNativeLevel);
      config["consoleLogging"] = isChecked(kConsoleLogging);
      config["fileLogging"] = isChecked(kFileLogging);
      c["config"] = config;
      send(c);
      break;
    }
    case kResetLogging: send(typed("resetLoggingConfig")); break;
    // A plain refresh without a command; it is dropped when one is already running, whose snapshot
    // brings the statistics as well.
    case kRefreshStats: tryStartRefresh(false); break;
    case kCleanLogs: send(typed("cleanOldLogs")); break;
    case kShowLogs: openLogViewer(); break;
    case kOpenSettings: send(typed("openSettingsFile")); break;
    case kReloadSettings: send(typed("reloadSettings")); break;
    default: break;
  }
}

// Routes the window's messages to its Impl, found through the window's user data. That pointer is
// raw and holds no reference, so WM_NCDESTROY has to clear it.
LRESULT GdiStatusView::Impl::windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Stores the Impl passed as creation parameter so that later messages find it. The default
  // procedure must still run, since a false result here would make the window's creation fail.
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
    SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProc(hwnd, msg, wParam, lParam);
  }
  auto* v = reinterpret_cast<Impl*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  // Handles messages that come before WM_NCCREATE or after the pointer was cleared.
  if (!v) return DefWindowProc(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY:
      KillTimer(hwnd, kRefreshTimer);
      KillTimer(hwnd, kLoadingTimer);
      return 0;
    case WM_NCDESTROY:
      // The state may outlive the window (the host owns it); it must not
      // reach a window that is gone.
      SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
      // Later code that checks the handle then sees that the window is gone; the comparison spares
      // a handle that belongs to another window.
      if (v->hwnd == hwnd) v->hwnd = nullptr;
      return DefWindowProc(hwnd, msg, wParam, lParam);
    case WM_PAINT:
      v->paint();
      return 0;
    case WM_ERASEBKGND:
      // Claims that the background is erased, so Windows does not fill it before each paint and
      // the view does not flicker.
      return 1;
    case WM_COMMAND:
      v->onCommand(LOWORD(wParam), HIWORD(wParam));
      return 0;
    case WM_TIMER:
      if (wParam == kRefreshTimer) {
        v->tryStartRefresh(false);
        return 0;
      }
      if (wParam == kLoadingTimer) {
        // Scaled so that the animation moves at the same apparent speed at any dpi: 6 per tick at
        // 96 dpi, 12 at 192.
        v->loadingPhase += static_cast<uint32_t>(v->S(6));
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
      }
      return DefWindowProc(hwnd, msg, wParam, lParam);
    case WM_VSCROLL:
      v->onVScroll(wParam);
      return 0;
    case WM_MOUSEWHEEL:
      v->onMouseWheel(wParam);
      return 0;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC: {
      // Created once and kept, because Windows does not free a brush returned here and a new one
      // per message would use up GDI objects.
      static HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
      SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
      return reinterpret_cast<LRESULT>(white);
    }
    case kSnapshotMessage:
      // A zero lParam carries no snapshot and is ignored.
      if (lParam) v->applySnapshot(reinterpret_cast<ViewState*>(lParam));
      return 0;
    case kLogTextMessage:
      if (lParam) v->applyLogText(reinterpret_cast<std::wstring*>(lParam));
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace tavora
