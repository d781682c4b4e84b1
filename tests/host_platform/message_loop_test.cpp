/*
 * Exercises the window and message layer: sends and posts across threads, quitting, timers,
 * creation, destruction and foreground changes. Most windows use a recording procedure that writes
 * each message it gets to a shared log, which tests clear, fill by driving messages, and read back
 * under a mutex. Tests that need a second thread start a UI thread with its own loop; others pump
 * the queue of the test thread. The timer test swaps in a clock it moves by hand and must put the
 * real one back.
 */
#include "host/platform/windowing/message_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "host/platform/clock.h"
#include "host/platform/windowing/window.h"

using namespace tavora::win;

namespace {

// A steady clock that moves only when the test says so.
std::atomic<int64_t> g_fakeMs{1000000};
std::chrono::steady_clock::time_point fakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_fakeMs.load()));
}

// The thread is the one the procedure ran on, not the one that sent the message.
struct Seen {
  UINT msg;
  WPARAM wp;
  DWORD thread;
};
// Guards the log, which UI threads write while the test thread reads or clears it.
std::mutex g_logMutex;
std::vector<Seen> g_log;

LRESULT recordingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  {
    // The lock covers only the write. Default handling of WM_CLOSE destroys the window and so
    // enters this procedure again on the same thread, which would deadlock if the mutex were still
    // held.
    std::lock_guard lk(g_logMutex);
    g_log.push_back({msg, wp, GetCurrentThreadId()});
  }
  // Two messages give answers a test can check: this one doubles its parameter, so 21 gives 42,
  // and the next one tells which thread ran the procedure.
  if (msg == WM_APP + 1) return static_cast<LRESULT>(wp * 2);
  if (msg == WM_APP + 2) return static_cast<LRESULT>(GetCurrentThreadId());
  return DefWindowProc(h, msg, wp, lp);
}

const wchar_t* recordingClass() {
  // A second registration of the same class would fail. The static initializer runs once even if
  // several threads get here together.
  static const bool once = [] {
    WNDCLASSEX wc;
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = L"TestRecordingWnd";
    return RegisterClassEx(&wc) != 0;
  }();
  (void)once;
  return L"TestRecordingWnd";
}

std::vector<UINT> messagesSeen() {
  std::lock_guard lk(g_logMutex);
  std::vector<UINT> out;
  for (auto& s : g_log) out.push_back(s.msg);
  return out;
}

void clearLog() {
  std::lock_guard lk(g_logMutex);
  g_log.clear();
}

// Dispatches whatever is queued now.
int pump() {
  MSG m;
  int n = 0;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    // The quit request has been taken from the queue by now, so a pump that meets it swallows it
    // and leaves later messages queued.
    if (m.message == WM_QUIT) break;
    DispatchMessage(&m);
    ++n;
  }
  return n;
}

// A UI thread with one window and a message loop; ends on WM_QUIT.
class UiThread {
 public:
  UiThread() {
    thread_ = std::thread([this] {
      HWND h = CreateWindowEx(0, recordingClass(), L"ui", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
      tid_ = GetCurrentThreadId();
      // Setting the promise lets the constructor go on. The thread id is stored before that, so
      // both hwnd() and tid() are usable as soon as the object exists.
      ready_.set_value(h);
      MSG m;
      int r;
      while ((r = GetMessage(&m, nullptr, 0, 0)) > 0) DispatchMessage(&m);
      // A plain int is enough here as long as exitCode() is called after the thread was joined.
      exitCode_ = static_cast<int>(m.wParam);
    });
    hwnd_ = ready_.get_future().get();
  }
  ~UiThread() {
    // A test may have joined the thread already; joining twice would throw.
    if (thread_.joinable()) {
      PostThreadMessage(tid_, WM_QUIT, 0, 0);
      thread_.join();
    }
  }
  // Doesn't ask the loop to end, so the caller must have posted WM_QUIT first or this blocks.
  void join() { thread_.join(); }
  HWND hwnd() const { return hwnd_; }
  DWORD tid() const { return tid_; }
  int exitCode() const { return exitCode_; }

 private:
  std::promise<HWND> ready_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  std::atomic<DWORD> tid_{0};
  int exitCode_ = -1;
};

}  // namespace

TEST(MessageLoop, SendAcrossThreadsRunsOnTheOwnerAndPostKeepsOrder) {
  clearLog();
  UiThread ui;
  EXPECT_EQ(42, SendMessage(ui.hwnd(), WM_APP + 1, 21, 0));
  // The answer is the id of the thread that ran the procedure, which must be the window's owner
  // and not the sender.
  EXPECT_EQ(static_cast<LRESULT>(ui.tid()), SendMessage(ui.hwnd(), WM_APP + 2, 0, 0));
  EXPECT_NE(ui.tid(), GetCurrentThreadId());
  for (WPARAM i = 0; i < 50; ++i) ASSERT_TRUE(PostMessage(ui.hwnd(), WM_APP + 3, i, 0));
  // Sent messages overtake posted ones: the loop going idle again is what
  // says the posts were handled.
  ASSERT_TRUE(WaitForIdleLoopForTesting(ui.tid(), std::chrono::seconds(30)));
  std::vector<WPARAM> posted;
  {
    std::lock_guard lk(g_logMutex);
    // Other messages, such as those of window creation, are in the log too, so only the numbered
    // posts are picked out.
    for (auto& s : g_log)
      if (s.msg == WM_APP + 3) {
        posted.push_back(s.wp);
        EXPECT_EQ(ui.tid(), s.thread);
      }
  }
  ASSERT_EQ(50u, posted.size());
  for (WPARAM i = 0; i < 50; ++i) EXPECT_EQ(i, posted[i]);
}

namespace {
// Belongs to the test thread, which is the one blocked in SendMessage when the bouncing window
// sends to it.
HWND g_peer = nullptr;
LRESULT bouncingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The window asks back the thread that is waiting on it.
  if (msg == WM_APP + 7) return SendMessage(g_peer, WM_APP + 1, wp, 0) + 1;
  return DefWindowProc(h, msg, wp, lp);
}
}  // namespace

TEST(MessageLoop, SendersAnswerSendsWhileTheyWait) {
  WNDCLASSEX wc;
  wc.lpfnWndProc = bouncingProc;
  wc.lpszClassName = L"TestBouncingWnd";
  RegisterClassEx(&wc);
  g_peer = CreateWindowEx(0, recordingClass(), L"peer", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(g_peer);
  std::promise<HWND> made;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    made.set_value(CreateWindowEx(0, L"TestBouncingWnd", L"b", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    MSG m;
    // The loop polls instead of sleeping in GetMessage, so the stop flag alone ends it without a
    // quit message.
    while (!stop) {
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  HWND bouncer = made.get_future().get();
  // The other thread sends 5 back to the peer window while this thread waits. This thread answers
  // 5 * 2 = 10 from inside its own wait, and the bouncer adds 1. If a waiting sender didn't serve
  // incoming sends, both threads would wait for each other.
  EXPECT_EQ(11, SendMessage(bouncer, WM_APP + 7, 5, 0));
  stop = true;
  other.join();
  DestroyWindow(g_peer);
}

TEST(MessageLoop, QuitEndsTheLoopWithItsCodeAfterEarlierPosts) {
  clearLog();
  HWND h = CreateWindowEx(0, recordingClass(), L"q", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  PostMessage(h, WM_APP + 3, 1, 0);
  // The request stands between two posts on purpose, to show that it doesn't overtake even the
  // later one.
  PostQuitMessage(7);
  PostMessage(h, WM_APP + 3, 2, 0);
  MSG m;
  int dispatched = 0;
  int r;
  // GetMessage gives 0 for WM_QUIT and a negative value on failure. Both end the loop, so the
  // check of r below tells them apart.
  while ((r = GetMessage(&m, nullptr, 0, 0)) > 0) {
    DispatchMessage(&m);
    ++dispatched;
  }
  EXPECT_EQ(0, r);
  EXPECT_EQ(WM_QUIT, m.message);
  EXPECT_EQ(7u, m.wParam);
  // Posted messages go before the quit request.
  EXPECT_EQ(2, dispatched);
  DestroyWindow(h);

  // Another thread ends a loop with a thread message.
  UiThread ui;
  // The 3 travels as the message's parameter and becomes the loop's exit code.
  ASSERT_TRUE(PostThreadMessage(ui.tid(), WM_QUIT, 3, 0));
  ui.join();
  EXPECT_EQ(3, ui.exitCode());
  EXPECT_FALSE(WaitForIdleLoopForTesting(ui.tid(), std::chrono::seconds(1))) << "an ended loop is never idle";
}

TEST(MessageLoop, ThreadMessagesNeedAQueue) {
  std::atomic<DWORD> tid{0};
  // This thread only asks for its id and then ends, so there is no queue a message could go to.
  std::thread t([&] { tid = GetCurrentThreadId(); });
  t.join();
  EXPECT_FALSE(PostThreadMessage(tid, WM_APP, 0, 0));
  EXPECT_EQ(ERROR_INVALID_THREAD_ID, GetLastError());
  EXPECT_FALSE(WaitForIdleLoopForTesting(tid, std::chrono::seconds(1)));
}

TEST(MessageLoop, TimersRestartWhenSetAgainAndFireOnTheFakeClock) {
  tavora::platform::setSteadyClockForTesting(fakeNow);
  clearLog();
  HWND h = CreateWindowEx(0, recordingClass(), L"t", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  auto timersFired = [] {
    int n = 0;
    for (UINT m : messagesSeen()) n += m == WM_TIMER;
    return n;
  };
  ASSERT_EQ(5u, SetTimer(h, 5, 400, nullptr));
  // 300 of the 400 ms have passed, so nothing is due.
  g_fakeMs += 300;
  pump();
  EXPECT_EQ(0, timersFired());
  // Set again: counts from now, so a burst ends in one expiry 400 ms after the last.
  SetTimer(h, 5, 400, nullptr);
  // Now 600 ms have passed since the first SetTimer but only 300 since the second. An expiry here
  // would mean that setting the timer again hadn't restarted it.
  g_fakeMs += 300;
  pump();
  EXPECT_EQ(0, timersFired());
  // This completes 400 ms since the second call.
  g_fakeMs += 100;
  pump();
  EXPECT_EQ(1, timersFired());
  pump();
  EXPECT_EQ(1, timersFired()) << "one expiry per period";
  g_fakeMs += 400;
  pump();
  EXPECT_EQ(2, timersFired()) << "timers repeat until killed";
  EXPECT_TRUE(KillTimer(h, 5));
  // Ten periods go by, enough to show a timer that wasn't really killed.
  g_fakeMs += 4000;
  pump();
  EXPECT_EQ(2, timersFired());
  EXPECT_FALSE(KillTimer(h, 5));

  // GetMessage sleeping on a timer wakes when the fake clock passes it.
  SetTimer(h, 9, 1000, nullptr);
  // Taken before the helper starts, because inside the helper the same call would give the
  // helper's own id.
  const DWORD self = GetCurrentThreadId();
  std::thread mover([self] {
    // The clock moves only once GetMessage sleeps on the timer.
    EXPECT_TRUE(WaitForIdleLoopForTesting(self, std::chrono::seconds(30)));
    EXPECT_TRUE(WaitsInGetMessageForTesting(self));
    g_fakeMs += 1000;
    // The loops are woken after the clock has moved, so that they look at their timers with the
    // new time.
    WakeAllMessageLoops();
  });
  MSG m;
  ASSERT_GT(GetMessage(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(WM_TIMER, m.message);
  EXPECT_EQ(9u, m.wParam);
  mover.join();
  // Timers repeat, so a live timer 9 could be returned in place of timer 3 further down.
  KillTimer(h, 9);
  tavora::platform::setSteadyClockForTesting(nullptr);

  // On the real clock the loop sleeps until the timer is due.
  SetTimer(h, 3, 20, nullptr);
  ASSERT_GT(GetMessage(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(WM_TIMER, m.message);
  EXPECT_EQ(3u, m.wParam);
  DestroyWindow(h);
}

TEST(MessageLoop, TimersOfOtherThreadsWindowsAreRefused) {
  UiThread ui;
  EXPECT_EQ(0u, SetTimer(ui.hwnd(), 1, 100, nullptr));
  // A value that is no window at all is refused as well, with the invalid handle error.
  EXPECT_EQ(0u, SetTimer(reinterpret_cast<HWND>(0x1234), 1, 100, nullptr));
  EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
}

TEST(MessageLoop, RegisteredMessagesAreStablePerName) {
  const UINT a = RegisterWindowMessage(L"TavoraVedozeNativeHostShowStatus");
  // Names are compared without regard to case, so this spelling must give the same number.
  const UINT b = RegisterWindowMessage(L"tavoravedozenativehostshowstatus");
  const UINT c = RegisterWindowMessage(L"SomethingElse");
  // 0xC000 to 0xFFFF is the range Windows keeps for registered messages, above the WM_APP numbers
  // used by these tests.
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  UINT fromThread = 0;
  // Another thread gets the same number, so the names are shared and not kept per thread.
  std::thread([&] { fromThread = RegisterWindowMessage(L"TavoraVedozeNativeHostShowStatus"); }).join();
  EXPECT_EQ(a, fromThread);
  EXPECT_EQ(0u, RegisterWindowMessage(L""));
}

TEST(MessageLoop, CloseDestroysAndLaterCallsFailCleanly) {
  clearLog();
  HWND h = CreateWindowEx(0, recordingClass(), L"c", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  HWND child = CreateWindowEx(0, recordingClass(), L"", WS_CHILD, 0, 0, 1, 1, h, nullptr, nullptr, nullptr);
  ASSERT_TRUE(child);
  // Closing the window must take this timer along, which the last KillTimer checks by failing.
  SetTimer(h, 1, 10, nullptr);
  // Drops the messages of creation, so that the log starts with the close.
  clearLog();
  SendMessage(h, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(IsWindow(child));
  // Parent and child both get WM_DESTROY before either gets WM_NCDESTROY. The log doesn't say
  // which window a message went to, so only the grouping is checked.
  const std::vector<UINT> expected{WM_CLOSE, WM_DESTROY, WM_DESTROY, WM_NCDESTROY, WM_NCDESTROY};
  EXPECT_EQ(expected, messagesSeen());
  // A result of 0 could also be a real answer, so the error is cleared first and then read to tell
  // the two apart.
  SetLastError(0);
  EXPECT_EQ(0, SendMessage(h, WM_APP + 1, 1, 0));
  EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());
  EXPECT_FALSE(PostMessage(h, WM_APP, 0, 0));
  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_FALSE(KillTimer(h, 1));
}

TEST(MessageLoop, SendToAWindowWhoseThreadEndedFails) {
  HWND h = nullptr;
  std::thread([&] {
    h = CreateWindowEx(0, recordingClass(), L"gone", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  }).join();
  EXPECT_FALSE(IsWindow(h));
  // The procedure would have answered 4 * 2 = 8, so 0 shows that it didn't run.
  EXPECT_EQ(0, SendMessage(h, WM_APP + 1, 4, 0));
  EXPECT_EQ(ERROR_INVALID_WINDOW_HANDLE, GetLastError());

  // A thread that ends while a send waits on it: the sender is released.
  std::promise<HWND> made;
  std::promise<void> go;
  std::thread t([&] {
    made.set_value(CreateWindowEx(0, recordingClass(), L"late", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
    go.get_future().wait();
  });
  HWND late = made.get_future().get();
  // The id is read while the window still exists, since the wait below needs it to watch that
  // thread's sent messages.
  const DWORD lateThread = GetWindowThreadProcessId(late, nullptr);
  // The send blocks until it is answered or released, so it runs on a thread of its own.
  auto result = std::async(std::launch::async, [&] { return SendMessage(late, WM_APP + 1, 4, 0); });
  // The thread ends only once the send waits on it.
  for (int i = 0; i < 10000 && SentMessagesWaitingForTesting(lateThread) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above also ends when its tries run out; this check makes sure that the send really
  // was waiting.
  EXPECT_EQ(1u, SentMessagesWaitingForTesting(lateThread));
  go.set_value();
  t.join();
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(0, result.get());
}

namespace {
LRESULT refusingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // A result of -1 from WM_CREATE makes the creation fail.
  if (msg == WM_CREATE) return -1;
  return DefWindowProc(h, msg, wp, lp);
}
}  // namespace

TEST(MessageLoop, CreationFailsCleanly) {
  WNDCLASSEX wc;
  wc.lpfnWndProc = refusingProc;
  wc.lpszClassName = L"TestRefusingWnd";
  ASSERT_TRUE(RegisterClassEx(&wc));
  EXPECT_FALSE(RegisterClassEx(&wc));
  EXPECT_EQ(ERROR_CLASS_ALREADY_EXISTS, GetLastError());

  const struct {
    const char* what;
    const wchar_t* cls;
    DWORD style;
    bool inject;
    DWORD error;
  } cases[] = {
      {"unknown class", L"NoSuchClass", WS_POPUP, false, ERROR_CANNOT_FIND_WND_CLASS},
      {"child without parent", L"TestRecordingWnd", WS_CHILD, false, ERROR_TLW_WITH_WSCHILD},
      {"WM_CREATE refuses", L"TestRefusingWnd", WS_POPUP, false, ERROR_INVALID_PARAMETER},
      {"injected failure", L"TestRecordingWnd", WS_POPUP, true, ERROR_NOT_ENOUGH_MEMORY},
  };
  // The table uses this class by name. Without the call, running this test alone would give the
  // unknown class error in those rows.
  recordingClass();
  for (const auto& c : cases) {
    if (c.inject) FailNextWindowCreationsForTesting(1);
    // An error left over from the previous row could otherwise pass for the expected one.
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateWindowEx(0, c.cls, L"", c.style, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr)) << c.what;
    EXPECT_EQ(c.error, GetLastError()) << c.what;
  }
  EXPECT_FALSE(FindWindow(L"TestRefusingWnd", nullptr)) << "a refused window leaves nothing behind";
  HWND ok = CreateWindowEx(0, L"TestRecordingWnd", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(ok) << "only the next creation failed";
  DestroyWindow(ok);
}

TEST(MessageLoop, ForegroundChangesAreAnnounced) {
  HWND a = CreateWindowEx(0, recordingClass(), L"a", WS_POPUP | WS_VISIBLE, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  HWND b = CreateWindowEx(0, recordingClass(), L"b", WS_POPUP | WS_VISIBLE, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  // Window a is made the foreground window first and its messages are cleared, so the log holds
  // only the switch from a to b.
  SetForegroundWindow(a);
  pump();
  clearLog();
  ASSERT_TRUE(SetForegroundWindow(b));
  EXPECT_EQ(b, GetForegroundWindow());
  pump();
  std::vector<WPARAM> activations;
  {
    std::lock_guard lk(g_logMutex);
    for (auto& s : g_log)
      if (s.msg == WM_ACTIVATE) activations.push_back(s.wp);
  }
  // The window losing the foreground is told before the one gaining it.
  EXPECT_EQ((std::vector<WPARAM>{WA_INACTIVE, WA_ACTIVE}), activations);
  EXPECT_TRUE(AttachThreadInput(1, 2, TRUE));
  DestroyWindow(a);
  DestroyWindow(b);
  // With both windows gone, no stale handle may be left as the foreground window.
  EXPECT_EQ(nullptr, GetForegroundWindow());
}
