/*
 * Keeps one status window's state in a shared object, Impl, and carries data from worker threads
 * to the UI thread. A worker fills a new ViewState through JSON requests, puts it in a mailbox and
 * posts its address to the window. The window procedure takes it out of the mailbox, moves it into
 * state and sets the controls from it. Workers touch options, a copied window handle and the
 * mailboxes under mailMutex; state and the control handles belong to the UI thread. A quick
 * snapshot without the device comes first and ends the loading screen, and refreshBusy keeps two
 * refreshes from overlapping.
 */
#pragma once
// Inside of the GDI status view: its state, paint list, layout and the
// workers that fetch its data. Only the view's sources and its tests
// include this.

#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/platform/windowing/gdi.h"
#include "host/platform/windowing/win_types.h"
#include "host/ui/gdi_status_view.h"

namespace tavora {

namespace gdiview {

// Control ids; the log edit is the last one.
inline constexpr int kFirstControlId = 1001;
inline constexpr int kLogEditId = 1018;
// Both ends count: 1018 - 1001 + 1 = 18. This sizes the controls array, so ids must stay
// contiguous and a new last id must replace kLogEditId here.
inline constexpr int kControlCount = kLogEditId - kFirstControlId + 1;
enum ControlId : int {
  kProbe = 1001,
  kReconnect = 1002,
  kUpdate = 1003,
  kAutoUpdate = 1004,
  kAutoStart = 1005,
  kJsLevel = 1006,
  kNativeLevel = 1007,
  kConsoleLogging = 1008,
  kFileLogging = 1009,
  kApplyLogging = 1010,
  kResetLogging = 1011,
  kRefreshStats = 1012,
  kCleanLogs = 1013,
  kLineCount = 1014,
  kShowLogs = 1015,
  kOpenSettings = 1016,
  kReloadSettings = 1017,
  kLogEdit = 1018,
};

// Window messages and timers of the view.
inline constexpr win::UINT kSnapshotMessage = win::WM_APP + 0x14;
// Must differ from kSnapshotMessage, because the window procedure tells by the message number
// alone which mailbox the pointer in lParam belongs to.
inline constexpr win::UINT kLogTextMessage = win::WM_APP + 0x15;
inline constexpr win::UINT_PTR kRefreshTimer = 1;
// A tick that finds a refresh still running is dropped, not queued, so slow replies stretch this
// period instead of piling up threads.
inline constexpr win::UINT kRefreshPeriodMs = 3000;
inline constexpr win::UINT_PTR kLoadingTimer = 2;
inline constexpr win::UINT kLoadingPeriodMs = 33;

inline constexpr const wchar_t* kWindowClass = L"TavoraVedozeGdiStatusView";

// Colours.
inline constexpr win::COLORREF kBackground = win::RGB(245, 245, 245);
inline constexpr win::COLORREF kCardFill = win::RGB(255, 255, 255);
inline constexpr win::COLORREF kCardBorder = win::RGB(221, 221, 221);
inline constexpr win::COLORREF kTextColour = win::RGB(34, 34, 34);
inline constexpr win::COLORREF kMutedColour = win::RGB(112, 112, 112);
inline constexpr win::COLORREF kRed = win::RGB(208, 58, 58);
inline constexpr win::COLORREF kGreen = win::RGB(46, 168, 76);
inline constexpr win::COLORREF kOrange = win::RGB(224, 138, 30);
inline constexpr win::COLORREF kGrey = win::RGB(112, 112, 112);
inline constexpr win::COLORREF kTrack = win::RGB(227, 227, 227);
inline constexpr win::COLORREF kSegment = win::RGB(30, 102, 196);
win::COLORREF statusColour(int code);

// The view's texts.
namespace text {
inline constexpr const wchar_t* kHeaderTitle = L"Tavora Vedoze — Host nativo";
inline constexpr const wchar_t* kServerOnline = L"Servidor: En línea";
inline constexpr const wchar_t* kServerOffline = L"Servidor: Fuera de línea";
inline constexpr const wchar_t* kPortsPrefix = L"Puertos:  ws ";
inline constexpr const wchar_t* kPortsMiddle = L"   /   wss ";
inline constexpr const wchar_t* kDeviceTitle = L"Estado del dispositivo";
inline constexpr const wchar_t* kDevicePrefix = L"Dispositivo: ";
inline constexpr const wchar_t* kDisconnected = L"Desconectado";
inline constexpr const wchar_t* kConnected = L"Conectado";
inline constexpr const wchar_t* kDetectedNotConnected = L"Detectado (no conectado)";
inline constexpr const wchar_t* kDetecting = L"Detectando…";
inline constexpr const wchar_t* kClientsTitle = L"Clientes conectados";
// Starts with a space because the number is put directly in front of it.
inline constexpr const wchar_t* kOneClient = L" cliente conectado";
inline constexpr const wchar_t* kClients = L" clientes conectados";
inline constexpr const wchar_t* kUpdatesTitle = L"Actualizaciones";
inline constexpr const wchar_t* kUpdateHint = L"Pulsa \"Comprobar actualizaciones\"";
inline constexpr const wchar_t* kNoUpdates = L"Sin actualizaciones disponibles";
inline constexpr const wchar_t* kUpdateError = L"Error al comprobar actualizaciones";
inline constexpr const wchar_t* kCheckUpdates = L"Comprobar actualizaciones";
inline constexpr const wchar_t* kApplyUpdate = L"Actualizar y reiniciar";
// Set on the update button when a check is asked for; the next applied snapshot replaces it with
// one of the two regular captions.
inline constexpr const wchar_t* kChecking = L"Comprobando...";
inline constexpr const wchar_t* kAutoStartManaged =
    L"Inicio con Windows: gestionado en Configuración > Aplicaciones > Inicio";
inline constexpr const wchar_t* kLoggingTitle = L"Configuración de logging";
inline constexpr const wchar_t* kJsLevelCaption = L"Nivel de log JavaScript:";
inline constexpr const wchar_t* kNativeLevelCaption = L"Nivel de log módulos nativos:";
inline constexpr const wchar_t* kLogViewerTitle = L"Visor de logs";
inline constexpr const wchar_t* kLinesCaption = L"Líneas a mostrar:";
inline constexpr const wchar_t* kSettingsTitle = L"Configuración (settings.json)";
inline constexpr const wchar_t* kDefaultSettingsPath = L"/var/lib/TavoraVedoze/settings.json";
inline constexpr const wchar_t* kNoStats = L"—";
inline constexpr const wchar_t* kLoadingTitle = L"Tavora Vedoze";
inline constexpr const wchar_t* kLoadingText = L"Cargando estado…";
inline constexpr const wchar_t* kLoadingLogs = L"Cargando...";
inline constexpr const wchar_t* kNoLogs = L"No hay logs disponibles";
inline constexpr const wchar_t* kSettingsMissing = L"(no existe; se usan valores por defecto)";
inline constexpr const wchar_t* kSettingsMalformed = L"(fichero con formato inválido)";
}  // namespace text

}  // namespace gdiview

using WRow = std::pair<std::wstring, std::wstring>;

// The defaults are what a snapshot shows when the server is not running, since fetchSnapshot then
// returns before it fills in anything else.
struct GdiStatusView::ViewState {
  bool serverRunning = false;
  // fetchSnapshot sets 0 for no device, 1 for a device that was reported and 3 while the device
  // has not been asked yet.
  int32_t deviceState = 0;
  std::wstring deviceText = gdiview::text::kDisconnected;
  std::vector<WRow> deviceRows;
  std::wstring clientsText = L"0 clientes conectados";
  // True when this snapshot asked for updates. Otherwise applySnapshot copies the three update
  // members below from the state shown before, so a periodic refresh does not wipe the last
  // result.
  bool updateFetched = false;
  std::wstring updateText = gdiview::text::kUpdateHint;
  // 2 is an available update, 1 none, 0 an error, and -1 no check yet or an unknown status.
  int32_t updateKind = -1;
  // Decides what the update button does: true asks the host to apply the update, false starts a
  // new check.
  bool updatePending = false;
  bool autoUpdateEnabled = false;
  bool autoStartEnabled = false;
  bool autoStartManaged = false;
  std::wstring jsLogLevel = L"info";
  std::wstring nativeLogLevel = L"INFO";
  bool consoleLogging = true;
  bool fileLogging = true;
  std::wstring logStatsText = gdiview::text::kNoStats;
  std::wstring logDirectory;
  std::wstring settingsPath;
  bool settingsExists = false;
  std::vector<WRow> settingsRows;
  std::wstring footerText;
};

// Workers hold a shared_ptr to this object, taken with shared_from_this, so it must be created as
// a shared_ptr before any refresh or command starts.
struct GdiStatusView::Impl : std::enable_shared_from_this<GdiStatusView::Impl> {
  enum Kind : int32_t { Title = 0, Row = 1, Text = 2, Status = 3, Caption = 4 };
  struct PaintItem {
    int32_t y = 0;
    int32_t kind = Text;
    std::wstring label;
    std::wstring value;
    win::COLORREF color = 0;
  };
  struct Card {
    int32_t top = 0;
    int32_t bottom = 0;
  };
  struct ControlPlacement {
    win::HWND hwnd = nullptr;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  win::HWND hwnd = nullptr;
  win::HWND parent = nullptr;
  // Workers read this without a lock, so it must be complete before the first of them starts and
  // stay unchanged afterwards.
  Options options;
  win::HFONT font = nullptr;
  win::HFONT titleFont = nullptr;
  win::HFONT bigTitleFont = nullptr;
  win::HFONT monoFont = nullptr;
  uint32_t dpi = 96;
  int32_t scrollPos = 0;
  int32_t contentHeight = 0;
  int32_t wheelAccum = 0;
  // Claimed by tryStartRefresh or startInitialRefresh before the thread exists. The worker clears
  // it after its last post, or the starter does when no thread could be made; a path that forgets
  // this would stop all later refreshes.
  std::atomic<bool> refreshBusy{false};
  bool logsVisible = false;
  // Stays true until the first snapshot is applied, whatever that snapshot says, so an offline
  // server ends the loading screen too.
  bool loading = true;
  // Grows with each loading tick and is unsigned, so running past its maximum wraps around with
  // defined behaviour.
  uint32_t loadingPhase = 0;
  ViewState state;
  std::array<win::HWND, gdiview::kControlCount> controls{};
  std::vector<PaintItem> items;
  std::vector<Card> cards;
  std::vector<ControlPlacement> placements;

  // What workers hand to the window. The message carries the pointer; the
  // object stays owned here until the window takes it, so one whose message
  // never arrives (the window went away) is freed with the view.
  std::mutex mailMutex;
  // Filled by workers and emptied by the UI thread, both under mailMutex. The posted address
  // serves as the key that finds the entry again.
  std::list<std::unique_ptr<ViewState>> snapshotMail;
  std::list<std::unique_ptr<std::wstring>> logMail;

  // Can run on a worker thread when that worker drops the last reference, so cleanup here must not
  // count on being on the UI thread.
  ~Impl();

  // Scales a length given for 96 dpi to the window's dpi: S(6) is 6 at 96 dpi and 9 at 144 dpi.
  int S(int n) const { return win::MulDiv(n, static_cast<int>(dpi), 96); }
  win::HWND control(int id) const;

  // Window, layout and drawing.
  void createControls();
  void showControls(bool show);
  void layout();
  void updateScrollInfo();
  void paint();
  void paintLoading(win::HDC dc, int width, int height);
  void scrollTo(int target);
  void onVScroll(win::WPARAM wParam);
  void onMouseWheel(win::WPARAM wParam);
  void resize();

  // Refresh and commands.
  bool startRefresh(bool checkUpdates);
  bool tryStartRefresh(bool checkUpdates);
  void startInitialRefresh();
  void runCommandAsync(const std::string& command);
  void openLogViewer();
  void applySnapshot(ViewState* snapshot);
  void applyLogText(std::wstring* text);
  void onCommand(int id, int code);
  std::string selectedComboText(int id) const;
  bool isChecked(int id) const;

  // Worker side: reads only the options and the window handle it was given.
  bool serverRunning() const;
  std::unique_ptr<ViewState> fetchSnapshot(bool checkUpdates, bool full) const;
  nlohmann::json requestData(const std::string& type) const;
  void postSnapshot(win::HWND target, std::unique_ptr<ViewState> snapshot);
  void postLogText(win::HWND target, std::unique_ptr<std::wstring> text);
  std::unique_ptr<ViewState> takeSnapshot(win::LPARAM lParam);
  std::unique_ptr<std::wstring> takeLogText(win::LPARAM lParam);

  static nlohmann::json parseReply(const std::string& reply);
  static const nlohmann::json& objectMember(const nlohmann::json& object, const char* name);
  static void addSettingsRow(std::vector<WRow>& rows, const std::wstring& label, const nlohmann::json& section,
                             const char* member);
  static win::LRESULT windowProc(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam);

 private:
  // Layout helpers with the running y.
  void beginCard(int& y, int& top);
  void endCard(int& y, int top);
  void addTitle(int& y, const std::wstring& label);
  void addText(int& y, const std::wstring& label, win::COLORREF color);
  void addStatus(int& y, const std::wstring& label, int code);
  void addCaption(int& y, const std::wstring& label);
  void addRow(int& y, const std::wstring& label, const std::wstring& value);
  void placeControl(int id, int x, int y, int width, int height);
};

}  // namespace tavora
