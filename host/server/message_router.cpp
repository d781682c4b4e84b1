/*
 * Turns one parsed request into one reply. Both handleMessage overloads lead to dispatch, which
 * looks the type up in the command table, takes the lock that the row names, checks the restart
 * flag and then runs the handler. The constructor fills the table and points the event sink at
 * broadcast, so device events and command replies leave by separate paths. Handler exceptions pass
 * through dispatch, and the lock guards release the mutex on the way out.
 */
#include "host/server/message_router.h"

#include "host/logging_config.h"
#include "host/server/device_guard.h"

namespace tavora {

using nlohmann::json;

void copyRequestId(json& reply, const json& request) {
  if (request.is_object()) {
    auto it = request.find("id");
    if (it != request.end()) reply["id"] = *it;
  }
}

json makeSuccessReply(const json& request, const std::string& type, json data) {
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = type;
  // A "success" that the caller already put into an object is kept, even when false. Null data
  // becomes {"success": true}, since indexing a null JSON value by key makes it an object; an
  // array or a plain value throws here.
  if (!(data.is_object() && data.contains("success"))) data["success"] = true;
  reply["data"] = std::move(data);
  return reply;
}

json makeErrorReply(const json& request, const std::string& message) {
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = "error";
  reply["message"] = message;
  return reply;
}

json makeNoDeviceReply(const json& request) { return makeErrorReply(request, routertext::kNoDevice); }

json makeRestartingReply(const json& request) { return makeErrorReply(request, routertext::kRestarting); }

json makeDeviceCommandReply(const json& request, const std::string& command, bool result, json data) {
  json reply = json::object();
  copyRequestId(reply, request);
  reply["type"] = command + "Response";
  if (!data.is_object()) data = json::object();
  // Unlike makeSuccessReply, this overwrites a "success" that the data brought along: {"success":
  // true} with result false goes out as false.
  data["success"] = result;
  reply["data"] = std::move(data);
  return reply;
}

void CommandTable::add(const std::string& type, CommandHandler handler) { rows_[type] = std::move(handler); }

const CommandHandler* CommandTable::find(const std::string& type) const {
  auto it = rows_.find(type);
  return it == rows_.end() ? nullptr : &it->second;
}

MessageRouter::MessageRouter() {
  eventSink.emit = [this](const std::string& text) { broadcast(text); };
  const LoggingConfig logging = hostlog::readLoggingConfig();
  nativeLogLevel = logging.nativeLogLevel;
  jsLogLevel = logging.jsLogLevel;
  consoleLogging = logging.enableConsole;
  fileLogging = logging.enableFile;
  registerVersionCommands(table_);
  registerUpdateCommands(table_);
  registerDeviceCommands(table_);
  registerSigningCommands(table_);
  registerLoggingCommands(table_);
  registerSettingsCommands(table_);
}

// The tablet's destructor closes the hardware without raising events.
MessageRouter::~MessageRouter() = default;

bool MessageRouter::deviceConnected() {
  // The null test comes first, so the lambda is not run without a device. Callers hold
  // routerMutex, which keeps currentDevice from being swapped between the test and the call.
  return currentDevice && guardedDeviceCall("isConnected", false, [&] { return currentDevice->isConnected(); });
}

void MessageRouter::broadcast(const std::string& jsonText) {
  if (broadcastCallback) broadcastCallback(jsonText);
}

int MessageRouter::clientCount() { return clientCountCallback ? clientCountCallback() : 0; }

namespace {

// A reply moved into its vector: a list initialiser would copy it, and a
// signed document's text with it.
std::vector<json> one(json reply) {
  std::vector<json> replies;
  replies.push_back(std::move(reply));
  return replies;
}

}  // namespace

std::vector<json> MessageRouter::handleMessage(const json& request) { return dispatch(request, nullptr, nullptr); }

std::vector<json> MessageRouter::handleMessage(json&& request, LargeParts* parts) {
  return dispatch(request, &request, parts);
}

std::vector<json> MessageRouter::dispatch(const json& request, json* owned, LargeParts* parts) {
  // A missing type reads as empty text, but a request that is not an object, or a type that is not
  // a string, makes value() throw before a lock is taken.
  const std::string type = request.value("type", std::string());
  const CommandHandler* row = table_.find(type);
  // owned and request are the same object, so request may be emptied once runOwned has started.
  // Replies built from request are therefore made before run() is called.
  auto run = [&] {
    return owned && row->runOwned ? row->runOwned(*this, std::move(*owned), parts) : row->run(*this, request);
  };

  if (row && row->lock == CommandLock::signing) {
    std::lock_guard<std::mutex> hold(signingMutex);
    // The flag is read after the lock is obtained, so a command that waited while a restart was
    // announced is turned away too.
    if (restartingForUpdate.load()) return one(makeRestartingReply(request));
    return one(run());
  }

  std::lock_guard<std::mutex> hold(routerMutex);
  if (restartingForUpdate.load()) return one(makeRestartingReply(request));
  // This test must stay ahead of the next one, which dereferences row.
  if (!row) return one(makeErrorReply(request, routertext::kUnknownCommand + type));
  if (row->needsConnectedDevice && !deviceConnected()) return one(makeNoDeviceReply(request));
  return one(run());
}

bool MessageRouter::tryDescribeDevice(std::string& deviceType, std::string& serial) {
  // Does not wait behind a running command: on false both output texts are left untouched. True
  // with two empty texts means that no tablet is connected.
  std::unique_lock<std::mutex> hold(routerMutex, std::try_to_lock);
  if (!hold.owns_lock()) return false;
  deviceType.clear();
  serial.clear();
  if (deviceConnected()) {
    deviceType = currentDevice->deviceType();
    serial = guardedDeviceCall("getSerialNumber", std::string(), [&] { return currentDevice->getSerialNumber(); });
    if (serial.empty())
      serial = guardedDeviceCall("getDeviceInfo", std::string(), [&] { return currentDevice->getDeviceInfo().id; });
  }
  return true;
}

void MessageRouter::TraceSink::onEvent(const DeviceEvent& event) { router_->eventSink.onEvent(event); }

}  // namespace tavora
