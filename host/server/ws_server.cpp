#include "host/server/ws_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/build_version.h"
#include "host/platform/clock.h"
#include "host/platform/socket.h"
#include "host/server/byte_channel.h"
#include "host/server/connection_shares.h"
#include "host/server/http_endpoint.h"
#include "host/server/large_member.h"
#include "host/server/message_parse.h"
#include "host/server/message_router.h"
#include "host/server/server_log.h"
#include "host/server/server_settings.h"
#include "host/server/signing_commands.h"
#include "host/server/signing_overrides.h"
#include "host/server/tls_channel.h"
#include "host/server/ws_frames.h"
#include "host/string_util.h"
#include "host/ui/status_page_assets.h"

namespace tavora {

using nlohmann::json;

namespace {

constexpr int kHeadTimeoutMs = 10000;
// Until its WebSocket session opens, a client that takes no bytes for this
// long is ended.
constexpr int kSendTimeoutMs = 5000;
// An open client that takes no byte of a write for this long is closed. Only
// its own connection and its writer wait on it meanwhile: broadcasts go to
// its queue.
constexpr auto kStallLimit = std::chrono::seconds(30);
// Broadcasts waiting for one client; a client that falls this far behind is
// closed rather than sent a stream with frames missing. A burst of large
// events is queued far faster than any client reads it, so the bound only
// guards memory (the frames are shared by every queue); a client that has
// stopped reading is ended by the stall limit above.
constexpr size_t kMaxQueuedBytes = 128u << 20;
constexpr size_t kMaxHeadBytes = 65536;
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// A newcomer waiting for room asks again at least this often.
constexpr auto kRoomRecheck = std::chrono::milliseconds(100);
// After refusing an oversized message, what the client still sends is read
// and dropped for this long, so that closing does not reset the connection
// before the client has read the refusal.
constexpr auto kRefusalDrain = std::chrono::seconds(1);
// How long stop() lets replies being written finish before its close frames.
constexpr auto kGoingAwayWait = std::chrono::milliseconds(100);

const char* const kGreetingText = "Conectado al servidor Tavora Vedoze";
const char* const kTooLarge = "Mensaje demasiado grande";
const char* const kInvalidMessage = "Mensaje inválido: se esperaba un objeto con un campo \"type\" de tipo cadena";
const char* const kParseError = "Error procesando mensaje: ";
const char* const kInternalError = "Error interno del servidor: ";
const char* const kBadKey = "Clave de acceso inválida";
const char* const kCapTaken = "Conexión rechazada: límite de conexiones alcanzado para el origen ";
const char* const kLargestGroup = "; el origen con más conexiones es ";
const char* const kNoOrigin = "(sin Origin)";
const char* const kHostPages = "(páginas del host)";
const char* const kTryAgainLater = "Try Again Later";
const char* const kTooLargeRefused = "Mensaje rechazado por superar el límite de tamaño: ";
const char* const kUndelivered = "Respuesta no entregada (el cliente ya no está conectado): ";
const char* const kStalledClient = "Cliente cerrado por no leer lo que se le envía en 30 s: ";
const char* const kQueueFull = "Cliente cerrado por no leer: los avisos pendientes superan los 128 MiB";
// What a stalled write was carrying, when it was not a reply.
const char* const kStalledBroadcast = "aviso a todos los clientes";
const char* const kStalledServerFrame = "mensaje del servidor";

// No reply may fail to serialise: text from a page, a header or a log line
// can hold ill-formed UTF-8, which a plain dump throws on.
std::string replyText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

long long epochMillis() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() * 1000;
}

}  // namespace

struct Conn {
  IByteChannel* channel = nullptr;
  std::mutex mutex;  // send lock: every write to this client
  bool open = false;
  SOCKET socket = INVALID_SOCKET;

  // Broadcasts on their way to this client. A broadcast only queues its
  // frame; the client's writer thread sends it, and any other write under
  // the send lock sends what is queued first, so frames leave in the order
  // they were made. Taken after the send lock, never before it.
  std::mutex queueMutex;
  std::condition_variable queueCv;
  std::deque<std::shared_ptr<const std::string>> queue;
  size_t queuedBytes = 0;
  bool shut = false;        // nothing more is queued or written
  bool overflowed = false;  // the writer closes the client
  bool ending = false;      // the writer returns
  std::thread writer;
};

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(int http, int https, std::string bind, std::string key)
      : httpPort(http), httpsPort(https), bindAddress(std::move(bind)), accessKey(std::move(key)) {}

  int httpPort;
  int httpsPort;
  std::string bindAddress;
  std::string accessKey;
  std::vector<std::string> allowedOrigins;
  SOCKET wsListener = INVALID_SOCKET;
  SOCKET wssListener = INVALID_SOCKET;
  std::atomic<bool> running{false};
  std::atomic<bool> startCalled{false};
  std::thread wsAcceptThread;
  std::thread wssAcceptThread;
  std::mutex joinMutex;
  // Held for a whole stop(), so a second caller (the destructor after a
  // stop from a signal thread) returns only once the first has finished.
  std::mutex stopMutex;
  TlsCredentials tlsCredentials;
  bool tlsAvailable = false;
  std::mutex connMutex;
  std::map<Conn*, std::shared_ptr<Conn>> conns;
  std::mutex socketMutex;
  // Every accepted socket whose thread has not closed it, with its share.
  ConnectionShares liveSockets;
  int liveCount = 0;
  std::condition_variable liveCv;
  // A newcomer waiting for room in liveSockets hears of each release here.
  std::condition_variable roomCv;
  MessageRouter router;

  bool start();
  void stop();
  SOCKET openListener(int port);
  void acceptLoop(SOCKET listener, bool tls);
  void serveConnection(SOCKET s, bool tls);
  void readHttpRequest(IByteChannel& channel, const std::string& channelName, SOCKET s);
  bool placeConnection(SOCKET s, const std::string& origin);
  void unregister(SOCKET s);
  void noteProgress(SOCKET s);
  void noteActivity(SOCKET s, bool busy);
  bool evictedForRoom(SOCKET s);
  void sayGoingAway();
  void sayGoingAway(Conn& conn, std::chrono::steady_clock::time_point giveUp);
  void serveHttp(IByteChannel& channel, const std::string& path, const std::string& method,
                 const std::string& scheme, const std::string& origin);
  void serveIdentify(IByteChannel& channel, const std::string& scheme, const std::string& origin);
  bool isLocalOrigin(const std::string& origin) const;
  bool isOriginAllowed(const std::string& origin) const;
  std::string allowOriginValue(const std::string& origin) const;
  void runWebSocketSession(IByteChannel& channel, const std::string& wsKey, const std::string& query,
                           const std::string& channelName, SOCKET s, const std::string& origin);
  void frameLoop(const std::shared_ptr<Conn>& conn, IByteChannel& channel);
  void refuseTooLarge(Conn& conn, IByteChannel& channel, uint64_t size);
  void dispatchTextMessage(Conn& conn, InboundMessage message);
  bool sendFrame(Conn& conn, const std::string& frame);
  void sendCloseFrame(Conn& conn, const std::string& frame);
  void writeQueuedFrames(Conn& conn);
  void broadcastFrame(const std::string& frame);
  void broadcastClientsCount();
  int clientCount();
};

namespace {

// Under the client's send lock: nothing more goes to the client.
void shutLocked(Conn& conn) {
  conn.open = false;
  std::lock_guard<std::mutex> hold(conn.queueMutex);
  conn.shut = true;
  conn.overflowed = false;
  conn.queue.clear();
  conn.queuedBytes = 0;
}

// Under the client's send lock. A failed or stalled write leaves a partial
// frame behind, so the client is ended rather than written to again; `what`
// names the frame for the log when the client stopped reading.
bool writeLocked(Conn& conn, const char* data, size_t n, const std::string& what) {
  if (!conn.open || !conn.channel) return false;
  if (conn.channel->writeAll(data, n)) return true;
  if (conn.channel->sendStalled()) serverLog("WARN", kStalledClient + what);
  shutLocked(conn);
  net::shutdownBoth(conn.socket);
  return false;
}

// The base64 of bytes, encoded a piece at a time and each piece written
// while it is still in cache: no buffer of the whole text is ever made.
bool writeBase64Locked(Conn& conn, const uint8_t* data, size_t size, const std::string& what) {
  constexpr size_t kPiece = 3u << 16;  // whole groups, so the pieces join up
  std::string text;
  for (size_t at = 0; at < size; at += kPiece) {
    base64EncodeInto(data + at, std::min(kPiece, size - at), text);
    if (!writeLocked(conn, text.data(), text.size(), what)) return false;
  }
  return true;
}

// Under the client's send lock: the queued broadcasts, oldest first; false
// when the client is closed (by this, or before).
bool writeQueueLocked(Conn& conn) {
  static const std::string what = kStalledBroadcast;
  for (;;) {
    std::shared_ptr<const std::string> frame;
    bool overflowed = false;
    {
      std::lock_guard<std::mutex> hold(conn.queueMutex);
      overflowed = conn.overflowed;
      if (!overflowed && !conn.queue.empty()) {
        frame = std::move(conn.queue.front());
        conn.queue.pop_front();
        conn.queuedBytes -= frame->size();
      }
    }
    if (overflowed) {
      shutLocked(conn);
      return false;
    }
    if (!frame) return conn.open && conn.channel;
    if (!writeLocked(conn, frame->data(), frame->size(), what)) return false;
  }
}

}  // namespace

// ---- lifecycle -------------------------------------------------------------

bool WsServer::Impl::start() {
  net::ignoreBrokenPipe();
  allowedOrigins = readAllowedOrigins();
  if (allowedOrigins.empty()) {
    serverLog("INFO", "Origin: sin restricción (Server.AllowedOrigins no configurado en settings.json)");
    if (settingsHasPkcs12Certificate()) {
      serverLog("WARN",
                "settings.json define un certificado PKCS#12 y Server.AllowedOrigins está vacío: cualquier página web "
                "abierta en este equipo puede firmar con ese certificado. Se recomienda limitar "
                "Server.AllowedOrigins a los dominios de la aplicación que use el vedoze.");
    }
  } else {
    std::string joined;
    for (const std::string& o : allowedOrigins) joined += (joined.empty() ? "" : ", ") + logSafe(o);
    serverLog("INFO", "Origin restringido a: " + joined);
  }

  wsListener = openListener(httpPort);
  if (wsListener == INVALID_SOCKET) return false;

  tlsAvailable = createTlsCredentials(tlsCredentials);
  if (tlsAvailable) {
    wssListener = openListener(httpsPort);
    if (wssListener == INVALID_SOCKET) tlsAvailable = false;
  }
  if (tlsAvailable) {
    serverLog("INFO", "TLS disponible: wss en el puerto " + std::to_string(httpsPort));
  } else {
    serverLog("WARN",
              "TLS NO disponible (fallo de Schannel o del listener): el host sirve SOLO ws:// en claro en el puerto " +
                  std::to_string(httpPort));
  }

  running = true;
  std::shared_ptr<Impl> self = shared_from_this();
  // Each accept thread gets its socket now: stop() changes the members.
  const SOCKET ws = wsListener, wss = wssListener;
  wsAcceptThread = std::thread([self, ws] { self->acceptLoop(ws, false); });
  if (tlsAvailable) wssAcceptThread = std::thread([self, wss] { self->acceptLoop(wss, true); });
  return true;
}

SOCKET WsServer::Impl::openListener(int port) {
  SOCKET s = net::openTcpSocket();
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  if (!net::setReuseAddress(s) || !net::bindIPv4(s, bindAddress, port) || !net::listenBacklog(s)) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void WsServer::Impl::acceptLoop(SOCKET listener, bool tls) {
  while (running) {
    SOCKET c = net::acceptConnection(listener);
    if (c == INVALID_SOCKET) {
      if (!running) return;
      std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    {
      // While every head under way is within its grace the newcomer waits
      // here, and the ones behind it in the listen queue, in their order:
      // a flood of new sockets cannot push out a handshake under way.
      std::unique_lock<std::mutex> hold(socketMutex);
      ConnectionShares::Admission admission;
      for (;;) {
        if (!running) {
          closesocket(c);
          return;
        }
        const auto now = platform::steadyNow();
        admission = liveSockets.admit(c, now);
        if (admission.admitted) break;
        roomCv.wait_for(hold, std::clamp<std::chrono::steady_clock::duration>(admission.retryAt - now,
                                                                              std::chrono::milliseconds(1),
                                                                              kRoomRecheck));
      }
      // Its thread sees the read fail and ends, unregistering it.
      if (admission.evicted != INVALID_SOCKET) net::shutdownBoth(admission.evicted);
      ++liveCount;
    }
    try {
      std::shared_ptr<Impl> self = shared_from_this();
      std::thread([self, c, tls] { self->serveConnection(c, tls); }).detach();
    } catch (const std::system_error&) {
      unregister(c);
      closesocket(c);
      std::lock_guard<std::mutex> hold(socketMutex);
      if (--liveCount == 0) liveCv.notify_all();
    }
  }
}

void WsServer::Impl::serveConnection(SOCKET s, bool tls) {
  // A per-read limit alone lets a client that trickles a byte now and then
  // hold its slot for ever.
  const auto headDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
  net::setReceiveTimeoutMs(s, kHeadTimeoutMs);
  net::setSendTimeoutMs(s, kSendTimeoutMs);
  net::setNoDelay(s);
  std::unique_ptr<IByteChannel> channel;
  if (tls) {
    auto t = std::make_unique<TlsChannel>(s);
    t->setReceiveDeadline(headDeadline);
    if (tlsCredentials.ok && t->handshake(tlsCredentials)) {
      channel = std::move(t);
      noteProgress(s);
    } else {
      // The channel owns the socket: unregister before it closes it.
      unregister(s);
      t.reset();
    }
  } else {
    channel = std::make_unique<PlainChannel>(s);
    channel->setReceiveDeadline(headDeadline);
  }
  if (channel) {
    try {
      readHttpRequest(*channel, tls ? "wss" : "ws", s);
    } catch (...) {
    }
  }
  // Unregister first, so stop() never shuts down a descriptor number that
  // may already belong to someone else; after a failed handshake the number
  // is closed already and may be a newer connection's.
  if (channel) unregister(s);
  if (channel) channel->close();
  channel.reset();
  std::lock_guard<std::mutex> hold(socketMutex);
  if (--liveCount == 0) liveCv.notify_all();
}

void WsServer::Impl::stop() {
  std::lock_guard<std::mutex> stopping(stopMutex);
  if (!running.exchange(false)) return;
  for (SOCKET l : {wsListener, wssListener}) {
    if (l != INVALID_SOCKET) net::shutdownBoth(l);  // wakes the blocked accept
  }
  {
    // An accept thread waiting for room sees running false under this lock.
    std::lock_guard<std::mutex> hold(socketMutex);
    roomCv.notify_all();
  }
  {
    std::lock_guard<std::mutex> hold(joinMutex);
    if (wsAcceptThread.joinable()) wsAcceptThread.join();
    if (wssAcceptThread.joinable()) wssAcceptThread.join();
  }
  // Closed only once no accept can be using the number any more.
  for (SOCKET* l : {&wsListener, &wssListener}) {
    if (*l != INVALID_SOCKET) closesocket(*l);
    *l = INVALID_SOCKET;
  }
  sayGoingAway();
  std::unique_lock<std::mutex> hold(socketMutex);
  for (SOCKET s : liveSockets.sockets()) net::shutdownBoth(s);
  liveCv.wait_for(hold, kStopWait, [this] { return liveCount == 0; });
}

// ---- HTTP ------------------------------------------------------------------

void WsServer::Impl::readHttpRequest(IByteChannel& channel, const std::string& channelName, SOCKET s) {
  const std::string scheme = channelName == "wss" ? "https" : "http";
  std::string buffer;
  size_t headEnd = std::string::npos;
  char piece[4096];
  for (;;) {
    const int got = channel.read(piece, sizeof piece);
    if (got <= 0) return;
    noteProgress(s);
    buffer.append(piece, static_cast<size_t>(got));
    if (buffer.size() >= 4) {
      headEnd = buffer.find("\r\n\r\n");
      if (headEnd != std::string::npos) break;
      if (buffer.size() >= kMaxHeadBytes) return;
    }
  }
  buffer.resize(headEnd + 4);  // a body or early frames are not read
  const HttpRequestHead head = parseRequestHead(buffer);
  if (!placeConnection(s, head.origin)) return;

  if (head.hasHost && !isAllowedHost(head.host, bindAddress)) {
    serverLog("WARN", "Petición rechazada por Host no permitido: " + logSafe(head.host));
    const std::string r = httptext::kForbidden;
    channel.writeAll(r.data(), r.size());
    return;
  }
  if (head.upgrade == "websocket" && !head.wsKey.empty()) {
    const size_t q = head.path.find('?');
    const std::string query = q == std::string::npos ? std::string() : head.path.substr(q + 1);
    runWebSocketSession(channel, head.wsKey, query, channelName, s, head.origin);
  } else {
    serveHttp(channel, head.path, head.method, scheme, head.origin);
  }
}

// A full cap refuses a largest group's newcomer with no bytes; anyone
// else's takes the place of the largest group's idlest connection, whose
// own thread then ends it with 1013 (the read side is shut to wake it).
bool WsServer::Impl::placeConnection(SOCKET s, const std::string& origin) {
  const bool local = isLocalOrigin(origin);
  std::string group = origin.empty() ? std::string() : canonicalOrigin(origin);
  if (group.empty()) group = origin;
  ConnectionShares::Placement placement;
  bool log = false;
  {
    std::lock_guard<std::mutex> hold(socketMutex);
    placement = liveSockets.place(s, group, local, platform::steadyNow());
    if (placement.evicted != INVALID_SOCKET) net::shutdownReceive(placement.evicted);
    if (placement.placed) return true;
    log = !placement.wasEvicted && liveSockets.shouldLogRefusal(group, platform::steadyNow());
  }
  if (!log) return false;
  const auto name = [](const std::string& g, bool isLocal) {
    return isLocal ? std::string(kHostPages) : g.empty() ? std::string(kNoOrigin) : logSafe(g);
  };
  serverLog("WARN", kCapTaken + name(group, local) + kLargestGroup +
                        name(placement.largestGroup, placement.largestLocal) + " (" +
                        std::to_string(placement.largestCount) + ")");
  return false;
}

void WsServer::Impl::unregister(SOCKET s) {
  std::lock_guard<std::mutex> hold(socketMutex);
  liveSockets.release(s);
  roomCv.notify_all();
}

void WsServer::Impl::noteProgress(SOCKET s) {
  std::lock_guard<std::mutex> hold(socketMutex);
  liveSockets.progressed(s, platform::steadyNow());
}

void WsServer::Impl::noteActivity(SOCKET s, bool busy) {
  std::lock_guard<std::mutex> hold(socketMutex);
  liveSockets.active(s, busy, platform::steadyNow());
}

bool WsServer::Impl::evictedForRoom(SOCKET s) {
  std::lock_guard<std::mutex> hold(socketMutex);
  return liveSockets.evicted(s);
}

// Every open client hears that the server is going away, as long as that
// costs no wait: one whose send lock is held, or whose socket cannot take
// the frame at once, is only shut down.
void WsServer::Impl::sayGoingAway() {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard<std::mutex> hold(connMutex);
    for (auto& [key, c] : conns) targets.push_back(c);
  }
  // A write under way gets a moment to finish, shared by all clients.
  const auto giveUp = std::chrono::steady_clock::now() + kGoingAwayWait;
  for (auto& c : targets) sayGoingAway(*c, giveUp);
}

void WsServer::Impl::sayGoingAway(Conn& conn, std::chrono::steady_clock::time_point giveUp) {
  static const std::string bye = encodeCloseFrame(1001, "");
  // Polled rather than a timed lock, which the thread checker cannot follow.
  std::unique_lock<std::mutex> hold(conn.mutex, std::defer_lock);
  while (!hold.try_lock()) {
    if (std::chrono::steady_clock::now() >= giveUp) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!conn.open || !conn.channel) return;
  // Broadcasts still queued are dropped: the close goes now or not at all.
  conn.channel->writeNow(bye.data(), bye.size());
  shutLocked(conn);  // nothing may follow a close frame
}

bool WsServer::Impl::isLocalOrigin(const std::string& origin) const {
  const std::string c = canonicalOrigin(origin);
  const std::string h = std::to_string(httpPort), hs = std::to_string(httpsPort);
  return c == "http://127.0.0.1:" + h || c == "http://localhost:" + h || c == "https://127.0.0.1:" + hs ||
         c == "https://localhost:" + hs;
}

bool WsServer::Impl::isOriginAllowed(const std::string& origin) const {
  if (origin.empty() || allowedOrigins.empty() || isLocalOrigin(origin)) return true;
  const std::string c = canonicalOrigin(origin);
  for (const std::string& a : allowedOrigins) {
    if (a == c) return true;
  }
  return false;
}

std::string WsServer::Impl::allowOriginValue(const std::string& origin) const {
  if (!allowedOrigins.empty() && isLocalOrigin(origin)) return origin;
  return chooseAllowOrigin(allowedOrigins, origin);
}

void WsServer::Impl::serveHttp(IByteChannel& channel, const std::string& rawPath, const std::string& method,
                               const std::string& scheme, const std::string& origin) {
  const std::string allow = allowOriginValue(origin);
  auto corsLines = [&](std::string& r) {
    if (!allow.empty()) {
      r += "Access-Control-Allow-Origin: " + allow + "\r\n";
      if (allow != "*") r += "Vary: Origin\r\n";
    }
  };
  std::string response;
  if (method == "OPTIONS") {
    response = "HTTP/1.1 204 No Content\r\n";
    corsLines(response);
    response +=
        "Access-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
        "Access-Control-Max-Age: 86400\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    channel.writeAll(response.data(), response.size());
    return;
  }
  const std::string path = rawPath.substr(0, rawPath.find('?'));
  if (method == "GET") {
    if (path == "/tavora/identify") {
      serveIdentify(channel, scheme, origin);
      return;
    }
    if (path == "/" || path == "/index.html") {
      std::string page = StatusPageAssets::htmlTemplate();
      replaceAll(page, "__KEY__", accessKey);
      replaceAll(page, "__HTTP__", std::to_string(httpPort));
      replaceAll(page, "__HTTPS__", std::to_string(httpsPort));
      // The page carries the access key: never to anyone through "*".
      std::string pageAllow = allow;
      if (pageAllow == "*") pageAllow = isLocalOrigin(origin) ? origin : std::string();
      response = makeHttpOk("text/html; charset=utf-8", page, pageAllow);
      channel.writeAll(response.data(), response.size());
      return;
    }
    if (path == "/ui/styles.css") {
      response = makeHttpOk("text/css; charset=utf-8", StatusPageAssets::styleSheet(), allow);
      channel.writeAll(response.data(), response.size());
      return;
    }
    if (path == "/ui/status.js") {
      response = makeHttpOk("application/javascript; charset=utf-8", StatusPageAssets::script(), allow);
      channel.writeAll(response.data(), response.size());
      return;
    }
  }
  response = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n";
  corsLines(response);
  response += "Content-Length: 9\r\nConnection: close\r\n\r\nNot Found";
  channel.writeAll(response.data(), response.size());
}

void WsServer::Impl::serveIdentify(IByteChannel& channel, const std::string& scheme, const std::string& origin) {
  const json body = {{"ports", {{"http", httpPort}, {"https", httpsPort}}},
                     {"protocol", scheme},
                     {"service", "tavora-vedoze"},
                     {"sessionMode", "active"},
                     {"timestamp", epochMillis()},
                     {"version", kBuildVersion}};
  const std::string text = body.dump();
  const std::string allow = allowOriginValue(origin);
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (!allow.empty()) {
    r += "Access-Control-Allow-Origin: " + allow + "\r\n";
    if (allow != "*") r += "Vary: Origin\r\n";
  }
  r += "Access-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\nContent-Length: " +
       std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  channel.writeAll(r.data(), r.size());
}

// ---- WebSocket -------------------------------------------------------------

void WsServer::Impl::runWebSocketSession(IByteChannel& channel, const std::string& wsKey, const std::string& query,
                                         const std::string& channelName, SOCKET s, const std::string& origin) {
  if (!isOriginAllowed(origin)) {
    serverLog("WARN", "Conexión WS rechazada por Origin no permitido: " + logSafe(origin));
    const std::string r = httptext::kForbidden;
    channel.writeAll(r.data(), r.size());
    return;
  }
  const std::string handshake = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: " + webSocketAccept(wsKey) + "\r\n\r\n";
  if (!channel.writeAll(handshake.data(), handshake.size())) return;

  if (!accessKeyMatches(queryParameter(query, "key"), accessKey)) {
    const std::string close = encodeCloseFrame(1008, kBadKey);
    channel.writeAll(close.data(), close.size());
    return;
  }
  channel.clearReceiveDeadline();
  net::setReceiveTimeoutMs(s, 0);  // an open client may stay idle
  channel.setSendStallLimit(kStallLimit);

  auto conn = std::make_shared<Conn>();
  conn->channel = &channel;
  conn->open = true;
  conn->socket = s;
  // Whatever way the session ends, nobody may write to the channel after
  // this, since the connection thread closes it next.
  struct EndGuard {
    Impl* impl;
    std::shared_ptr<Conn> conn;
    ~EndGuard() {
      {
        std::lock_guard<std::mutex> hold(impl->connMutex);
        impl->conns.erase(conn.get());
      }
      {
        std::lock_guard<std::mutex> hold(conn->queueMutex);
        conn->ending = true;
      }
      conn->queueCv.notify_one();
      // A writer stuck on a client that no longer reads is let go at once.
      net::shutdownBoth(conn->socket);
      if (conn->writer.joinable()) conn->writer.join();
      {
        std::lock_guard<std::mutex> hold(conn->mutex);
        shutLocked(*conn);
        conn->channel = nullptr;
      }
      try {
        impl->broadcastClientsCount();
      } catch (...) {
      }
    }
  };
  // The greeting heads the client's queue, and the client is on the
  // broadcast list before its writer may send it: a page that has its
  // greeting hears every broadcast made after it, and none comes first.
  const json greeting = {{"type", "connected"}, {"message", kGreetingText}, {"protocol", channelName}};
  {
    auto frame = std::make_shared<const std::string>(encodeTextFrame(greeting.dump()));
    std::lock_guard<std::mutex> hold(conn->queueMutex);
    conn->queuedBytes += frame->size();
    conn->queue.push_back(std::move(frame));
  }
  EndGuard guard{this, conn};
  {
    std::lock_guard<std::mutex> hold(connMutex);
    conns[conn.get()] = conn;
  }
  Conn* const raw = conn.get();
  try {
    conn->writer = std::thread([this, raw] { writeQueuedFrames(*raw); });
  } catch (const std::system_error&) {
    return;
  }
  broadcastClientsCount();
  frameLoop(conn, channel);
  // A loop that saw the server stopping ends with the same word as stop().
  if (!running) sayGoingAway(*conn, std::chrono::steady_clock::now() + kGoingAwayWait);
  // One that made room for a newcomer tells its page to come back later.
  else if (evictedForRoom(s)) sendFrame(*conn, encodeCloseFrame(1013, kTryAgainLater));
}

// The refusal, then the end of our side; what the client still sends is
// read and dropped for a moment, since closing with unread bytes resets the
// connection and the refusal may be lost with it.
void WsServer::Impl::refuseTooLarge(Conn& conn, IByteChannel& channel, uint64_t size) {
  serverLog("WARN", kTooLargeRefused + std::to_string(size) + " bytes (máximo " + std::to_string(kMaxMessageBytes) +
                        ")");
  sendFrame(conn, encodeTextFrame(json({{"type", "error"}, {"message", kTooLarge}}).dump()));
  SOCKET s = INVALID_SOCKET;
  {
    std::lock_guard<std::mutex> hold(conn.mutex);
    shutLocked(conn);
    s = conn.socket;
  }
  net::shutdownSend(s);
  channel.setReceiveDeadline(std::chrono::steady_clock::now() + kRefusalDrain);
  char sink[65536];
  while (running && channel.read(sink, sizeof sink) > 0) {
  }
}

void WsServer::Impl::frameLoop(const std::shared_ptr<Conn>& conn, IByteChannel& channel) {
  std::string message;
  std::string payload;
  bool assembling = false;
  while (running) {
    WsFrameHead head;
    if (!readFrameHead(channel, head)) return;
    if (head.length > kMaxMessageBytes) {
      refuseTooLarge(*conn, channel, head.length);
      return;
    }
    const bool control = head.opcode >= 8;
    if (control && head.length > 125) {
      sendCloseFrame(*conn, encodeCloseFrame(1002, ""));
      return;
    }
    // A document-sized message in one frame: its base64 member is decoded
    // as it lands.
    if ((head.opcode == 1 || head.opcode == 2) && head.fin && !assembling && head.length >= kLargeMemberBytes) {
      MemberDecoder decoder(static_cast<size_t>(head.length));
      if (!readFramePayload(channel, head, decoder)) return;
      dispatchTextMessage(*conn, decoder.finish());
      continue;
    }
    if (!readFramePayload(channel, head, payload)) return;
    switch (head.opcode) {
      case 0:
      case 1:
      case 2:
        if (message.size() + payload.size() > kMaxMessageBytes) {
          const uint64_t size = message.size() + payload.size();
          std::string().swap(message);
          std::string().swap(payload);
          refuseTooLarge(*conn, channel, size);
          return;
        }
        if (!head.fin || assembling) {
          message += payload;
          assembling = !head.fin;
          if (head.fin) {
            std::string whole = std::move(message);
            message = std::string();
            dispatchTextMessage(*conn, InboundMessage::whole(std::move(whole)));
          }
        } else {
          dispatchTextMessage(*conn, InboundMessage::whole(std::move(payload)));
          payload = std::string();
        }
        break;
      case 8:
        sendCloseFrame(*conn, encodeCloseFrame(1000, ""));
        return;
      case 9:
        sendFrame(*conn, encodePongFrame(payload));
        break;
      default:
        break;
    }
    if (payload.capacity() > 65536) std::string().swap(payload);
  }
}

void WsServer::Impl::dispatchTextMessage(Conn& conn, InboundMessage message) {
  // From here to the end of its command the connection is not idle.
  struct Busy {
    Impl& impl;
    SOCKET s;
    ~Busy() { impl.noteActivity(s, false); }
  } busy{*this, conn.socket};
  noteActivity(conn.socket, true);
  LargeParts parts;
  // The text is released here, whichever road it took.
  ParsedMessage parsed = parseInboundMessage(std::move(message), parts);
  if (!parsed.ok) {
    sendFrame(conn, encodeTextFrame(replyText(json({{"type", "error"}, {"message", kParseError + parsed.error}}))));
    return;
  }
  json request = std::move(parsed.value);
  const auto typeIt = request.is_object() ? request.find("type") : request.end();
  if (!request.is_object() || typeIt == request.end() || !typeIt->is_string()) {
    sendFrame(conn, encodeTextFrame(json({{"type", "error"}, {"message", kInvalidMessage}}).dump()));
    return;
  }
  std::vector<json> replies;
  json idOnly = json::object();  // the request itself is handed over
  copyRequestId(idOnly, request);
  const std::string commandType = typeIt->get<std::string>();
  // A signed document still in the library's result comes back beside its
  // reply and is written from there.
  Base64Attachment& attachment = parts.attachment;
  try {
    replies = router.handleMessage(std::move(request), &parts);
  } catch (const std::exception& e) {
    attachment = Base64Attachment{};
    json err = {{"type", "error"}, {"message", std::string(kInternalError) + e.what()}};
    copyRequestId(err, idOnly);
    replies = {std::move(err)};
  }
  request = json();
  auto id = idOnly.find("id");
  const std::string idText = id == idOnly.end() ? std::string("-")
                             : id->is_string() ? logSafe(id->get_ref<const std::string&>())
                                               : logSafe(replyText(*id));
  const std::string which = logSafe(commandType) + " (id " + idText + ")";
  // A reply that finds its client gone is said in the log, with every one
  // after it.
  auto undelivered = [&](size_t from) {
    for (size_t i = from; i < replies.size(); ++i) serverLog("WARN", kUndelivered + which);
  };
  for (size_t index = 0; index < replies.size(); ++index) {
    json& reply = replies[index];
    SplitReply split;
    bool attached = false;
    if (attachment.owner && index == 0) {
      attached = splitAtSignedPdf(reply, split.before, split.after);
      if (!attached) {  // not the signing reply's shape: the document goes inline
        auto data = reply.is_object() ? reply.find("data") : reply.end();
        if (data != reply.end() && data->is_object())
          (*data)["signedPDF"] = base64Encode(attachment.data, attachment.size);
        attachment = Base64Attachment{};
      }
    }
    // A signed document's base64 goes out as it is, around the rest's dump.
    const bool large = !attached && splitLargeReply(reply, split);
    std::string out = large || attached ? std::string() : replyText(reply);
    reply = json();
    std::unique_lock<std::mutex> hold(conn.mutex);
    // Events the command raised were queued before its reply was made.
    bool sent = writeQueueLocked(conn);
    if (sent && (large || attached)) {
      const size_t middle = attached ? 4 * ((attachment.size + 2) / 3) : split.large.size();
      const std::string header = textFrameHeader(split.before.size() + middle + split.after.size());
      sent = writeLocked(conn, header.data(), header.size(), which) &&
             writeLocked(conn, split.before.data(), split.before.size(), which) &&
             (attached ? writeBase64Locked(conn, attachment.data, attachment.size, which)
                       : writeLocked(conn, split.large.data(), split.large.size(), which)) &&
             writeLocked(conn, split.after.data(), split.after.size(), which);
    } else if (sent) {
      const std::string header = textFrameHeader(out.size());
      sent = writeLocked(conn, header.data(), header.size(), which) &&
             writeLocked(conn, out.data(), out.size(), which);
    }
    if (!sent) {
      hold.unlock();
      undelivered(index);
      return;
    }
    hold.unlock();
    if (attached) attachment = Base64Attachment{};
    if (large) recycleLongMessage(std::move(split.large));
  }
}

bool WsServer::Impl::sendFrame(Conn& conn, const std::string& frame) {
  static const std::string what = kStalledServerFrame;
  std::lock_guard<std::mutex> hold(conn.mutex);
  return writeQueueLocked(conn) && writeLocked(conn, frame.data(), frame.size(), what);
}

// Nothing may follow a close frame.
void WsServer::Impl::sendCloseFrame(Conn& conn, const std::string& frame) {
  static const std::string what = kStalledServerFrame;
  std::lock_guard<std::mutex> hold(conn.mutex);
  if (writeQueueLocked(conn)) writeLocked(conn, frame.data(), frame.size(), what);
  shutLocked(conn);
}

// The client's writer thread: sends queued broadcasts whenever the
// connection itself is not writing.
void WsServer::Impl::writeQueuedFrames(Conn& conn) {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(conn.queueMutex);
      conn.queueCv.wait(hold, [&] { return conn.ending || conn.overflowed || !conn.queue.empty(); });
      if (conn.ending) return;
    }
    std::lock_guard<std::mutex> hold(conn.mutex);
    writeQueueLocked(conn);
  }
}

// Queues the frame for every open client and never waits on one: a client
// that is not reading only falls behind, up to its queue's bound.
void WsServer::Impl::broadcastFrame(const std::string& frame) {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard<std::mutex> hold(connMutex);
    targets.reserve(conns.size());
    for (auto& [key, c] : conns) targets.push_back(c);
  }
  if (targets.empty()) return;
  const auto shared = std::make_shared<const std::string>(frame);
  for (auto& c : targets) {
    bool overflowed = false;
    {
      std::lock_guard<std::mutex> hold(c->queueMutex);
      if (c->shut || c->overflowed || c->ending) continue;
      if (c->queuedBytes + shared->size() > kMaxQueuedBytes) {
        overflowed = c->overflowed = true;
        c->queue.clear();
        c->queuedBytes = 0;
        // Not ending yet, so the socket is still this client's; a write
        // stuck on it fails now.
        net::shutdownBoth(c->socket);
      } else {
        c->queue.push_back(shared);
        c->queuedBytes += shared->size();
      }
    }
    c->queueCv.notify_one();
    if (overflowed) serverLog("WARN", kQueueFull);
  }
}

int WsServer::Impl::clientCount() {
  std::lock_guard<std::mutex> hold(connMutex);
  return static_cast<int>(conns.size());
}

void WsServer::Impl::broadcastClientsCount() {
  const json msg = {{"type", "clientsCount"}, {"data", {{"count", clientCount()}}}};
  broadcastFrame(encodeTextFrame(msg.dump()));
}

// ---- the handle ------------------------------------------------------------

WsServer::WsServer(int httpPort, int httpsPort, std::string bindAddress, std::string accessKey)
    : impl_(std::make_shared<Impl>(httpPort, httpsPort, std::move(bindAddress), std::move(accessKey))) {
  Impl* impl = impl_.get();
  impl->router.broadcastCallback = [impl](const std::string& text) { impl->broadcastFrame(encodeTextFrame(text)); };
  impl->router.clientCountCallback = [impl] { return impl->clientCount(); };
}

WsServer::~WsServer() { stop(); }

bool WsServer::start() {
  if (impl_->startCalled.exchange(true)) return false;
  return impl_->start();
}

void WsServer::stop() { impl_->stop(); }

void WsServer::wait() {
  std::lock_guard<std::mutex> hold(impl_->joinMutex);
  if (impl_->wsAcceptThread.joinable()) impl_->wsAcceptThread.join();
  if (impl_->wssAcceptThread.joinable()) impl_->wssAcceptThread.join();
}

int WsServer::unfinishedConnections() const {
  std::lock_guard<std::mutex> hold(impl_->socketMutex);
  return impl_->liveCount;
}

void WsServer::broadcast(const std::string& jsonText) { impl_->broadcastFrame(encodeTextFrame(jsonText)); }

std::string WsServer::handleLocalRequest(const std::string& jsonText) {
  try {
    ParsedMessage parsed = parseMessage(jsonText);
    if (!parsed.ok || !parsed.value.is_object()) return {};
    json request = std::move(parsed.value);
    std::vector<json> replies = impl_->router.handleMessage(request);
    if (replies.empty()) return {};
    return replyText(replies.front());
  } catch (...) {
    return {};
  }
}

bool WsServer::tryBeginRestart() {
  MessageRouter& r = impl_->router;
  std::unique_lock<std::mutex> a(r.routerMutex, std::try_to_lock);
  if (!a.owns_lock()) return false;
  std::unique_lock<std::mutex> b(r.signingMutex, std::try_to_lock);
  if (!b.owns_lock()) return false;
  if (r.currentDevice && r.currentDevice->isConnected()) return false;
  r.restartingForUpdate.exchange(true);
  return true;
}

bool WsServer::tryDescribeDevice(std::string& deviceType, std::string& serial) {
  return impl_->router.tryDescribeDevice(deviceType, serial);
}

void WsServer::clearRestart() { impl_->router.restartingForUpdate = false; }

void WsServer::setApplyUpdateCallback(std::function<void()> callback) {
  impl_->router.applyUpdateCallback = std::move(callback);
}

bool WsServer::tlsAvailable() const { return impl_->tlsAvailable; }
int WsServer::httpPort() const { return impl_->httpPort; }

}  // namespace tavora
