#pragma once
// The JSON command dispatcher: envelope, locks, the command table and the
// event path towards every open session.
//
// Commands come in families, one file each (version_commands.cpp,
// device_commands.cpp, update_commands.cpp, signing_commands.cpp,
// logging_commands.cpp, settings_commands.cpp). A family adds its rows to
// the router's CommandTable in its register function; a row names the lock
// it runs under and its handler, which gets the router (its shared state
// below) and the request, and returns the one reply.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/devices/tablet_device.h"
#include "host/server/large_member.h"
#include "host/server/ws_event_sink.h"

namespace tavora {

// Reply helpers shared by every command family.
void copyRequestId(nlohmann::json& reply, const nlohmann::json& request);
nlohmann::json makeSuccessReply(const nlohmann::json& request, const std::string& type, nlohmann::json data);
nlohmann::json makeErrorReply(const nlohmann::json& request, const std::string& message);
nlohmann::json makeNoDeviceReply(const nlohmann::json& request);
nlohmann::json makeRestartingReply(const nlohmann::json& request);
// {"id"?, "type": command + "Response", "data": data with "success" set to result}.
nlohmann::json makeDeviceCommandReply(const nlohmann::json& request, const std::string& command, bool result,
                                      nlohmann::json data);

namespace routertext {
inline constexpr const char* kNoDevice = "No hay dispositivo conectado";
inline constexpr const char* kRestarting =
    "Tavora Vedoze se está reiniciando para aplicar una actualización; vuelve a intentarlo en unos segundos";
inline constexpr const char* kUnknownCommand = "Comando no reconocido: ";
}  // namespace routertext

class MessageRouter;

enum class CommandLock {
  router,   // routerMutex: every command but the two signing ones
  signing,  // signingMutex: signPDF and getAvailableCertificates
};

struct CommandHandler {
  CommandLock lock = CommandLock::router;
  // The dispatcher answers makeNoDeviceReply unless a tablet is connected.
  bool needsConnectedDevice = false;
  std::function<nlohmann::json(MessageRouter& router, const nlohmann::json& request)> run;
  // When set, serves a request that the caller hands over, so that a large
  // member can be moved out of it instead of copied. With parts given, a
  // document may come in and go back out there instead of inside the JSON.
  std::function<nlohmann::json(MessageRouter& router, nlohmann::json&& request, LargeParts* parts)> runOwned =
      nullptr;
};

class CommandTable {
 public:
  // A type is added once; a second row for the same type replaces the first.
  void add(const std::string& type, CommandHandler handler);
  const CommandHandler* find(const std::string& type) const;

 private:
  std::map<std::string, CommandHandler> rows_;
};

// Family registrations, called once by the router's constructor. A family
// keeps any state of its own in what its handlers capture.
void registerVersionCommands(CommandTable& table);
void registerUpdateCommands(CommandTable& table);
void registerDeviceCommands(CommandTable& table);
void registerSigningCommands(CommandTable& table);
void registerLoggingCommands(CommandTable& table);
void registerSettingsCommands(CommandTable& table);

class MessageRouter {
 public:
  MessageRouter();
  ~MessageRouter();
  MessageRouter(const MessageRouter&) = delete;
  MessageRouter& operator=(const MessageRouter&) = delete;

  // Always exactly one reply. Exceptions from handlers leave this call; the
  // caller turns them into its own answer.
  std::vector<nlohmann::json> handleMessage(const nlohmann::json& request);
  // The same for a request handed over, which may be left emptied. When
  // parts is given, the request's document may come decoded there, and a
  // reply's signed document may be left there for the caller to write out.
  std::vector<nlohmann::json> handleMessage(nlohmann::json&& request, LargeParts* parts = nullptr);

  // False at once when a command holds routerMutex.
  bool tryDescribeDevice(std::string& deviceType, std::string& serial);

  class TraceSink : public IDeviceEventSink {
   public:
    explicit TraceSink(MessageRouter* router) : router_(router) {}
    void onEvent(const DeviceEvent& event) override;

   private:
    MessageRouter* router_;
  };

  // Shared state of the commands; read and written under the row's lock.
  std::mutex routerMutex;
  std::mutex signingMutex;
  std::atomic<bool> restartingForUpdate{false};
  std::function<void(const std::string&)> broadcastCallback;
  WsEventSink eventSink;
  TraceSink traceSink{this};
  std::function<int()> clientCountCallback;
  std::function<void()> applyUpdateCallback;
  std::unique_ptr<ITabletDevice> currentDevice;
  std::string jsLogLevel = "info";
  std::string nativeLogLevel = "INFO";
  bool consoleLogging = true;
  bool fileLogging = true;
  nlohmann::json lastProbe;

  // A tablet counts as connected when present and it says so.
  bool deviceConnected();
  // Sends one JSON text to every open session (nothing without a server).
  void broadcast(const std::string& jsonText);
  int clientCount();

 private:
  std::vector<nlohmann::json> dispatch(const nlohmann::json& request, nlohmann::json* owned,
                                       LargeParts* parts);
  CommandTable table_;
};

}  // namespace tavora
