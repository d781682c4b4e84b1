/*
 * Answers the view's JSON requests from a map of message type to reply text, with no server behind
 * it. options() hands out callbacks that capture this object's address, so it must outlive the
 * calls made through them. Requests may arrive on threads other than the test's: mutex_ guards the
 * map, the sent texts, the held type and the activity time, while the counters and the running
 * flag are atomics. A test calls hold() before the action that should block, waits for
 * waitingAtGate(), then calls open().
 */
#pragma once
// The host as the GDI status view sees it: canned replies per message type,
// every message the view sent, and a gate that holds requests of one type
// until the test opens it (a refresh that is still running).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/ui/gdi_status_view.h"

namespace uitest {

class CannedHost {
 public:
  CannedHost() { useFullReplies(); }

  // A connected Wacom pad, two clients, a settings file, logging choices
  // that differ from the view's defaults.
  void useFullReplies() {
    std::lock_guard<std::mutex> hold(mutex_);
    replies_ = {
        {"getStatus",
         R"({"type":"status","data":{"success":true,"serverRunning":true,"deviceConnected":true,"connectedClients":2,
             "deviceInfo":{"detected":true,"connected":true,"deviceType":"wacom",
               "capability":{"screenWidth":800,"screenHeight":480,"tabletMaxX":25200,"tabletMaxY":15200,
                             "tabletMaxPressure":1023,"supportsColor":true},
               "information":{"modelName":"STU-540","serialNumber":"SN-0042","firmwareVersion":"1.2.3",
                              "deviceType":"wacom"}}}})"},
        {"getAutoUpdateEnabled", R"({"type":"getAutoUpdateEnabledResponse","data":{"success":true,"enabled":true}})"},
        {"getAutoStartupEnabled",
         R"({"type":"getAutoStartupEnabledResponse","data":{"success":true,"enabled":false,"managedByWindows":false}})"},
        {"getLoggingConfig",
         R"({"type":"loggingConfig","data":{"success":true,"jsLogLevel":"WARN","nativeLogLevel":"DEBUG",
             "consoleLogging":false,"fileLogging":true}})"},
        {"getLogStats",
         R"({"type":"logStats","data":{"success":true,"totalFiles":3,"totalSizeMB":"1.25","directory":"/data/Logs"}})"},
        {"getEffectiveSettings",
         R"({"type":"effectiveSettings","data":{"success":true,"path":"/etc/tv/settings.json","exists":true,
             "malformed":false,"malformedDetail":"",
             "certificate":{"pkcs12FilePath":"/certs/firma.p12","pkcs12Password":"********"},
             "tsa":{"url":"http://127.0.0.1:9/tsa","user":"u","password":"********"},
             "ocsp":{"url":"","user":"","password":""}}})"},
        {"getVersion",
         R"({"type":"getVersionResponse","data":{"success":true,"name":"Tavora Vedoze","version":"2.0.21","buildNumber":"21"}})"},
        {"checkForUpdates",
         R"({"type":"updateStatus","data":{"success":true,"status":"no-update","message":"","version":"","pending":false}})"},
        {"getRecentLogs", R"({"type":"recentLogs","data":{"success":true,"logs":[]}})"},
    };
  }

  void setReply(const std::string& type, const std::string& reply) {
    std::lock_guard<std::mutex> hold(mutex_);
    replies_[type] = reply;
  }
  // The data object of a reply, for the cases that only change it.
  void setData(const std::string& type, const nlohmann::json& data) {
    // The type field repeats the request's type here, "getStatus" for example, where the full
    // replies carry names such as "status".
    setReply(type, nlohmann::json{{"type", type}, {"data", data}}.dump());
  }

  // Requests of this type wait until open() (or the destructor).
  void hold(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = type;
  }
  // An empty held type lets waiters through and keeps later requests from stopping, so a new block
  // needs a new hold().
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    cv_.notify_all();
  }
  // Turns true after the blocked request was recorded, so sent() already contains it.
  bool waitingAtGate() const { return atGate_.load() > 0; }

  std::atomic<bool> running{true};
  // Counts the apply callback, which reaches the host without a message and so leaves no trace in
  // sent().
  std::atomic<int> updateRequests{0};

  tavora::GdiStatusView::Options options(int ws = 8080, int wss = 8443) {
    tavora::GdiStatusView::Options o;
    o.httpPort = ws;
    o.httpsPort = wss;
    // Read at each call, so a test can stop the server while the view is open.
    o.isServerRunning = [this] { return running.load(); };
    o.request = [this](const std::string& text) { return answer(text); };
    o.onUpdateRequested = [this] { ++updateRequests; };
    return o;
  }

  std::vector<std::string> sent() const {
    // The copy is made under the lock, so a caller can walk it while workers append.
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
  }
  // Message types sent from index `from` on.
  std::vector<std::string> sentTypes(size_t from = 0) const {
    std::vector<std::string> out;
    auto all = sent();
    for (size_t i = from; i < all.size(); ++i) out.push_back(nlohmann::json::parse(all[i]).value("type", ""));
    return out;
  }
  int inFlight() const { return inFlight_.load(); }
  // Moves on arrival and again when the reply is picked, so the release of a held request counts
  // as activity.
  std::chrono::steady_clock::time_point lastActivity() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_;
  }

  ~CannedHost() { open(); }

 private:
  std::string answer(const std::string& text) {
    // Raised before the lock is taken, so a request still queued for the mutex counts as in
    // flight.
    ++inFlight_;
    std::unique_lock<std::mutex> lock(mutex_);
    sent_.push_back(text);
    last_ = std::chrono::steady_clock::now();
    const std::string type = nlohmann::json::parse(text).value("type", "");
    if (!held_.empty() && type == held_) {
      ++atGate_;
      // The wait gives up the mutex, so other requests, sent() and open() go on while this one is
      // blocked.
      cv_.wait(lock, [&] { return held_ != type; });
      --atGate_;
    }
    // Looked up after the gate: a reply replaced during the wait is the one returned. An unknown
    // type gives an empty string.
    auto it = replies_.find(type);
    std::string reply = it == replies_.end() ? std::string() : it->second;
    last_ = std::chrono::steady_clock::now();
    lock.unlock();
    --inFlight_;
    return reply;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> sent_;
  std::string held_;
  std::atomic<int> atGate_{0};
  std::atomic<int> inFlight_{0};
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace uitest
