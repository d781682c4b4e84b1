/*
 * A worker thread waits on the listening socket and a stop descriptor, takes one connection at a
 * time, reads one line from it and posts the matching message to the target window. The sender
 * connects, writes a name with a newline and closes, without waiting for a reply. Both sides build
 * the address from the same class name and folder, so these must agree.
 */
#include "host/platform/session/instance_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "host/platform/locations.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/utf8.h"

namespace tavora::platform {

namespace {

bool makeAddress(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
  // 107 is the longest accepted.
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string instanceSocketPath(const std::string& className, const std::string& folder) {
  const std::string dir = folder.empty() ? runtimeFolder() : folder;
  if (dir.empty()) return {};
  return dir + "/" + className + ".sock";
}

InstanceListener::~InstanceListener() { stop(); }

bool InstanceListener::start(const std::string& className, win::HWND target, const std::string& folder) {
  // A second start while running succeeds but keeps the first socket and target window.
  if (worker_.running()) return true;
  path_ = instanceSocketPath(className, folder);
  sockaddr_un sa;
  if (!makeAddress(path_, sa)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only the single-instance lock's owner gets here, so a socket left in the
  // folder belongs to an instance that has gone.
  ::unlink(path_.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return false;
  }
  listenFd_ = fd;
  // Set before the worker starts, because loop reads both fields.
  target_ = target;
  worker_.start("instance-chan", [this](int stopFd) { loop(stopFd); });
  return true;
}

void InstanceListener::stop() {
  if (!worker_.running()) return;
  // Comes before the close, since loop polls and accepts on listenFd_.
  worker_.stop();
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(path_.c_str());
}

void InstanceListener::loop(int stopFd) {
  const uid_t me = ::geteuid();
  while (!worker_.stopping()) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    // Waits without a time limit; stopFd is what wakes it for a stop.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) break;
    if (!(fds[1].revents & POLLIN)) continue;
    const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the uid does not depend on anything the peer
    // sends.
    const bool sameUser = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == me;
    std::string name;
    if (sameUser) {
      // One short line; a peer that sends nothing within a second is dropped.
      char buf[128];
      pollfd p{c, POLLIN, 0};
      // The length is tested before each read, so name can reach 95 + 128 = 223 bytes. The
      // one-second wait applies to each read, not to the whole line.
      while (name.size() < 96 && ::poll(&p, 1, 1000) > 0) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        name.append(buf, static_cast<size_t>(n));
        if (name.find('\n') != std::string::npos) break;
      }
    }
    ::close(c);
    const size_t nl = name.find('\n');
    // A name without its newline is dropped; text after the first newline is ignored.
    if (nl == std::string::npos) continue;
    name.resize(nl);
    if (name == "WM_CLOSE") {
      win::PostMessage(target_, win::WM_CLOSE, 0, 0);
    } else if (!name.empty()) {
      const std::wstring wide = tavora::utf8ToWide(name);
      if (const win::UINT msg = win::RegisterWindowMessage(wide.c_str())) win::PostMessage(target_, msg, 0, 0);
    }
  }
}

bool sendToRunningInstance(const std::string& className, const std::string& messageName, const std::string& folder) {
  sockaddr_un sa;
  if (!makeAddress(instanceSocketPath(className, folder), sa)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (ok) {
    const std::string line = messageName + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. Success means the line
    // entered the socket, not that the window has acted on it.
    ok = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  ::close(fd);
  return ok;
}

}  // namespace tavora::platform
