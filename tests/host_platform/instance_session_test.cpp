// Messages between instances of one user, the sessions as the fake session
// folder gives them, and the version note read from an executable.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "host/platform/install/executable_file.h"
#include "host/platform/session/instance_channel.h"
#include "host/platform/windowing/message_loop.h"
#include "host/platform/session/sessions.h"
#include "host/platform/windowing/window.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace win = tavora::win;
namespace platform = tavora::platform;
using namespace std::chrono_literals;

namespace {

// A window on a thread of its own that counts what it receives.
class Receiver {
 public:
  // The constructor returns only once the window exists. The thread writes hwnd before it sets
  // ready, and the atomic flag makes that plain write visible to the thread that sees it set, so
  // hwnd needs no lock.
  Receiver() {
    thread_ = std::thread([this] {
      win::WNDCLASSEX wc;
      wc.lpfnWndProc = &Receiver::proc;
      wc.lpszClassName = L"InstanceReceiver";
      win::RegisterClassEx(&wc);
      hwnd = win::CreateWindowEx(0, L"InstanceReceiver", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      ready = true;
      win::MSG m;
      while (win::GetMessage(&m, nullptr, 0, 0) > 0) win::DispatchMessage(&m);
      win::DestroyWindow(hwnd);
    });
    while (!ready) std::this_thread::sleep_for(1ms);
    // The id is kept because the destructor ends the loop with a thread message, which goes to a
    // thread rather than to a window.
    threadId = win::GetWindowThreadProcessId(hwnd, nullptr);
  }
  // WM_QUIT makes GetMessage return 0, so the loop ends and the window is destroyed on the thread
  // that made it. The join must come after the post, or it would wait forever.
  ~Receiver() {
    win::PostThreadMessage(threadId, win::WM_QUIT, 0, 0);
    thread_.join();
  }
  // A window procedure is a plain function without an object, so the counters it raises are static
  // and shared by all receivers. Each test sets the ones it checks back to 0 first.
  static win::LRESULT proc(win::HWND h, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
    // The close request is counted and not passed on: default handling would destroy the window,
    // and later messages would have no receiver.
    if (msg == win::WM_CLOSE) {
      ++closes;
      return 0;
    }
    if (msg == win::WM_WTSSESSION_CHANGE) {
      // Any session change other than a console connect counts as a disconnect.
      ++(wp == tavora::platform::WTS_CONSOLE_CONNECT ? connects : disconnects);
      return 0;
    }
    // Registered messages get their number at run time, so they can't be case labels of a switch.
    if (msg == win::RegisterWindowMessage(L"TavoraVedozeNativeHostShowStatus")) {
      ++shows;
      return 0;
    }
    if (msg == win::RegisterWindowMessage(L"InstanceTestMark")) {
      ++marks;
      return 0;
    }
    return win::DefWindowProc(h, msg, wp, lp);
  }
  static inline std::atomic<int> shows{0};
  static inline std::atomic<int> closes{0};
  static inline std::atomic<int> marks{0};
  static inline std::atomic<int> connects{0};
  static inline std::atomic<int> disconnects{0};
  win::HWND hwnd = nullptr;
  win::DWORD threadId = 0;

 private:
  std::atomic<bool> ready{false};
  std::thread thread_;
};

// Polls every 10 ms for up to 30 seconds and wants the exact count. A counter that has already
// gone past the expected value fails, after the full wait.
bool waitFor(const std::atomic<int>& v, int expected) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (v.load() != expected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return v.load() == expected;
}

}  // namespace

TEST(InstanceChannel, SameUserMessagesArriveOthersAreIgnored) {
  testsupport::TempDir dir;
  // A folder others may enter, so a peer of another user can reach the socket.
  fs::permissions(dir.path(), fs::perms(0755), fs::perm_options::replace);
  const std::string folder = dir.path().string();
  Receiver r;
  Receiver::shows = 0;
  Receiver::closes = 0;
  // Nobody listens in the fresh folder yet, so the send must report failure.
  EXPECT_FALSE(platform::sendToRunningInstance("HostWnd", "TavoraVedozeNativeHostShowStatus", folder));

  // A socket left behind by an instance that died is replaced.
  {
    // Closing a bound Unix socket doesn't remove its file, so the path stays taken. A listener
    // that merely tried to bind there would fail with the address in use.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = platform::instanceSocketPath("HostWnd", folder);
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(0, ::bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ::close(stale);
  }
  platform::InstanceListener listener;
  ASSERT_TRUE(listener.start("HostWnd", r.hwnd, folder));
  // Connecting to a Unix socket needs write permission on its file. Opening it to everyone makes
  // sure that the foreign peer below is turned away by the listener and not by the file system.
  fs::permissions(platform::instanceSocketPath("HostWnd", folder), fs::perms(0777), fs::perm_options::replace);

  // The name sent over the socket reaches the window as the registered message of that name;
  // WM_CLOSE below arrives as the standard message.
  EXPECT_TRUE(platform::sendToRunningInstance("HostWnd", "TavoraVedozeNativeHostShowStatus", folder));
  EXPECT_TRUE(waitFor(Receiver::shows, 1));
  EXPECT_TRUE(platform::sendToRunningInstance("HostWnd", "WM_CLOSE", folder));
  EXPECT_TRUE(waitFor(Receiver::closes, 1));

  // Only root can switch the child to another user id, so this part is skipped for ordinary users.
  if (testsupport::runningAsRoot()) {
    const std::string path = platform::instanceSocketPath("HostWnd", folder);
    // The child reports its connection before it sends. A failed send is swallowed, since the
    // listener may already have closed the connection.
    const auto foreign = testsupport::runProcess(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
         "import socket,sys\n"
         "s=socket.socket(socket.AF_UNIX)\n"
         "s.connect(sys.argv[1])\n"
         "print('connected',flush=True)\n"
         "try:\n"
         "  s.sendall(b'TavoraVedozeNativeHostShowStatus\\nWM_CLOSE\\n')\n"
         "except OSError:\n"
         "  pass\n",
         path});
    // This shows that the foreign peer did get through to the socket, so the unchanged counters
    // below are the listener's doing.
    ASSERT_EQ("connected\n", foreign.out) << foreign.err;
    // The listener takes peers one by one in the order they came: once a
    // later peer's message is in, the foreign one has had its answer.
    Receiver::marks = 0;
    EXPECT_TRUE(platform::sendToRunningInstance("HostWnd", "InstanceTestMark", folder));
    EXPECT_TRUE(waitFor(Receiver::marks, 1));
    // Both counters still hold the 1 from the accepted messages above; a foreign message let
    // through would have made it 2.
    EXPECT_EQ(1, Receiver::shows.load()) << "a peer of another user is ignored";
    EXPECT_EQ(1, Receiver::closes.load());
  }
  // Stopping also removes the socket file, so a later send finds no instance and returns false.
  listener.stop();
  EXPECT_FALSE(fs::exists(platform::instanceSocketPath("HostWnd", folder)));
  EXPECT_FALSE(platform::sendToRunningInstance("HostWnd", "WM_CLOSE", folder));
}

TEST(Sessions, FakeFolderGivesConsoleAndOwnSession) {
  testsupport::TempDir dir;
  // These variables are process-wide and are unset at the end, so that later tests don't see the
  // fake session.
  setenv("TAVORA_FAKE_SESSION_DIR", dir.path().c_str(), 1);
  setenv("TAVORA_FAKE_SESSION_ID", "7", 1);
  EXPECT_EQ(7u, platform::currentSessionId());
  EXPECT_EQ(platform::kNoConsoleSession, platform::activeConsoleSessionId()) << "no console file: none attached";
  testsupport::writeFile(dir / "console", "7\n");
  testsupport::writeFile(dir / "console-uid", "1000\n");
  EXPECT_EQ(7u, platform::activeConsoleSessionId());
  EXPECT_EQ(1000u, platform::consoleUserUid());

  // The monitor tells this session's window when it gains and loses the console.
  Receiver r;
  Receiver::connects = 0;
  Receiver::disconnects = 0;
  auto& connects = Receiver::connects;
  auto& disconnects = Receiver::disconnects;
  // The console moves on while the watcher's thread has yet to start: the
  // watch was armed by start(), so the change is told all the same.
  std::promise<void> letGo;
  // A shared future can be copied into the hook, while a plain one could only be moved.
  std::shared_future<void> goes = letGo.get_future().share();
  // The hook has to be in place before start(), because it holds the watcher's thread back until
  // letGo is set.
  platform::SessionMonitor::setWatcherStartHookForTesting([goes] { goes.wait(); });
  platform::SessionMonitor monitor;
  monitor.start(r.hwnd);
  // The own session is 7, so a console going from 7 to 8 is a loss for this window and gives a
  // disconnect. The way back to 7 below gives a connect.
  testsupport::writeFile(dir / "console", "8\n");
  letGo.set_value();
  EXPECT_TRUE(waitFor(disconnects, 1));
  // Notices come in order: nothing was told before this one.
  EXPECT_EQ(0, connects.load()) << "no change, no notice";
  testsupport::writeFile(dir / "console", "7\n");
  EXPECT_TRUE(waitFor(connects, 1));
  monitor.stop();
  // The hook is static and would otherwise hold for every later monitor.
  platform::SessionMonitor::setWatcherStartHookForTesting({});
  EXPECT_EQ(1, disconnects.load());
  unsetenv("TAVORA_FAKE_SESSION_DIR");
  unsetenv("TAVORA_FAKE_SESSION_ID");
}

TEST(ExecutableFile, VersionNoteIsReadInPlace) {
  std::string version;
  ASSERT_TRUE(platform::readExecutableVersion(TEST_HOST_EXE, version));
  EXPECT_EQ("2.0.21", version);
  ASSERT_TRUE(platform::readExecutableVersion(TEST_UPDATER_EXE, version));
  EXPECT_EQ("2.0.21", version);
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "text", "#!/bin/sh\necho 2.0.99\n");
  // A shared library, a script and a missing file are all refused. The script holds text that
  // looks like a version, which must not be taken for the note.
  for (const std::string& path : {std::string(TEST_LIBRARY_SO), (dir / "text").string(), (dir / "missing").string()}) {
    EXPECT_FALSE(platform::readExecutableVersion(path, version)) << path;
  }
  const auto a = platform::readFileStamp(TEST_HOST_EXE);
  EXPECT_TRUE(a.valid);
  EXPECT_GT(a.size, 0u);
  // Two readings of an unchanged file must compare equal, while a missing file gives a stamp
  // marked as not valid.
  EXPECT_TRUE(platform::sameStamp(a, platform::readFileStamp(TEST_HOST_EXE)));
  EXPECT_FALSE(platform::readFileStamp((dir / "missing").string()).valid);
}
