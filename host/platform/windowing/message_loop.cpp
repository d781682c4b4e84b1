/*
 * Gives each thread a message queue and moves posted, sent, quit, paint and timer messages through
 * it. All queues, registered names and timers sit in one registry under a single mutex, and each
 * thread sleeps on its own queue's condition variable with that mutex. Posting appends to the
 * target's queue and returns. Sending across threads queues a callable and blocks until the target
 * runs it from its own loop or ends. Paints and timers are not queued: they are worked out when a
 * thread asks for its next message. A queue appears on a thread's first use and is retired when
 * the thread exits.
 */
#include "host/platform/windowing/message_loop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>

#include "host/platform/clock.h"
#include "host/platform/windowing/message_loop_internal.h"
#include "host/platform/windowing/window.h"
#include "host/platform/windowing/window_internal.h"

namespace tavora::win {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// A timer with hwnd 0 belongs to its thread, otherwise to the window. It is never turned into a
// queued message, so once erased it can't leave a stale WM_TIMER behind.
struct Timer {
  uintptr_t hwnd = 0;
  UINT_PTR id = 0;
  DWORD thread = 0;
  std::chrono::milliseconds period{0};
  Clock::time_point due;
  TIMERPROC proc = nullptr;
};

// Guarded by registryMutex(), as are the fields of the queues it points to.
struct Registry {
  std::map<DWORD, std::shared_ptr<ThreadQueue>> queues;
  std::map<std::wstring, UINT> registered;
  std::vector<Timer> timers;
  UINT_PTR nextThreadTimer = 0x7F00;
};

// Never deleted, so threads that are still ending at process exit can retire their queues.
Registry& reg() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

thread_local DWORD t_lastError = 0;

// Its destructor runs at thread exit, which is what retires the queue of a thread that ends
// normally.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> q;
  ~QueueHolder() {
    if (q) retireQueue(q);
  }
};
thread_local QueueHolder t_queue;

}  // namespace

// Takes the registry mutex on a thread's first call, and that mutex is not recursive. Callers
// therefore get their queue before they lock, as GetMessage and SendMessage do.
std::shared_ptr<ThreadQueue> currentQueue() {
  if (!t_queue.q) {
    auto q = std::make_shared<ThreadQueue>();
    q->tid = GetCurrentThreadId();
    std::lock_guard lk(registryMutex());
    reg().queues[q->tid] = q;
    t_queue.q = q;
  }
  return t_queue.q;
}

// Needs the registry mutex held by the caller. Null for a thread that has not made a queue yet or
// whose queue is retired.
std::shared_ptr<ThreadQueue> queueOf(DWORD tid) {
  auto it = reg().queues.find(tid);
  return it == reg().queues.end() ? nullptr : it->second;
}

void forEachQueue(const std::function<void(ThreadQueue&)>& fn) {
  for (auto& [tid, q] : reg().queues) fn(*q);
}

// The windows go first, while the queue is still registered and alive and before the mutex is
// taken here. After that no post or send is accepted, and every sender still waiting in the queue
// is released with a failure.
void retireQueue(const std::shared_ptr<ThreadQueue>& q) {
  destroyWindowsOfThread(q->tid);
  std::lock_guard lk(registryMutex());
  q->alive = false;
  q->idle.notify_all();
  for (auto& item : q->sent) failSent(*item);
  q->sent.clear();
  q->posted.clear();
  // The kernel may give the same id to a later thread, which would otherwise inherit this entry
  // and the timers removed below.
  reg().queues.erase(q->tid);
  auto& t = reg().timers;
  t.erase(std::remove_if(t.begin(), t.end(), [&](const Timer& x) { return x.thread == q->tid; }), t.end());
}

// Call with the registry mutex held, since the sender tests `done` under it. The waiter is a weak
// reference: if the sender's queue is gone there is nobody to wake.
void failSent(SentItem& item) {
  item.done = true;
  item.failed = true;
  item.result = 0;
  if (auto w = item.waiter.lock()) w->cv.notify_all();
}

// Needs the mutex held. Passing 0 would match the thread timers of every thread.
void dropTimersOf(uintptr_t hwnd) {
  auto& t = reg().timers;
  t.erase(std::remove_if(t.begin(), t.end(), [&](const Timer& x) { return x.hwnd == hwnd; }), t.end());
}

void dropPostedFor(uintptr_t hwnd, DWORD thread) {
  auto q = queueOf(thread);
  if (!q) return;
  auto& p = q->posted;
  p.erase(std::remove_if(p.begin(), p.end(), [&](const MSG& m) { return reinterpret_cast<uintptr_t>(m.hwnd) == hwnd; }),
          p.end());
}

// False when the queue is retired or already holds 10000 messages; the message is then dropped and
// the caller decides how to report it.
bool postLocked(ThreadQueue& q, const MSG& m) {
  if (!q.alive) return false;
  // Bounded so that a thread that stopped reading cannot eat the memory.
  if (q.posted.size() >= 10000) return false;
  q.posted.push_back(m);
  q.cv.notify_all();
  return true;
}

// Runs one message sent to this thread, if any; the lock is released while
// the procedure runs. Returns whether one ran.
bool runOneSent(std::unique_lock<std::mutex>& lk, ThreadQueue& q) {
  if (q.sent.empty()) return false;
  // Taken off the queue before unlocking, so a procedure that pumps messages or sends itself can't
  // run the same item twice. The local pointer keeps the item alive meanwhile.
  auto item = q.sent.front();
  q.sent.pop_front();
  lk.unlock();
  bool failed = false;
  const LRESULT r = item->fn(&failed);
  lk.lock();
  // Written only after relocking, so the sender sees the result and `done` together.
  item->result = r;
  item->failed = failed;
  item->done = true;
  if (auto w = item->waiter.lock()) w->cv.notify_all();
  return true;
}

// Runs fn at once on its own thread, otherwise queues it like a sent message and waits. False when
// the target has no live queue, leaving *result untouched, or when it ends before running fn, with
// *result set to 0.
bool runOnThread(DWORD tid, const std::function<LRESULT()>& fn, LRESULT* result) {
  if (tid == GetCurrentThreadId()) {
    *result = fn();
    return true;
  }
  auto self = currentQueue();
  auto item = std::make_shared<SentItem>();
  item->fn = [fn](bool*) { return fn(); };
  item->waiter = self;
  std::unique_lock lk(registryMutex());
  auto target = queueOf(tid);
  if (!target || !target->alive) return false;
  target->sent.push_back(item);
  target->cv.notify_all();
  while (!item->done) {
    // Serving our own sent messages here keeps two threads that call each other from deadlocking.
    if (runOneSent(lk, *self)) continue;
    self->cv.wait(lk);
  }
  *result = item->result;
  return !item->failed;
}

}  // namespace detail

using namespace detail;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

DWORD GetCurrentThreadId() {
  thread_local DWORD tid = static_cast<DWORD>(::syscall(SYS_gettid));
  return tid;
}

// Wraps to 0 after 2^32 ms, about 49.7 days, so compare ticks by unsigned subtraction.
DWORD GetTickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      tavora::platform::steadyNow().time_since_epoch());
  return static_cast<DWORD>(ms.count());
}

namespace {

// One step of GetMessage/PeekMessage: sent messages run, then a posted one,
// the quit request, a paint, a timer. Returns 1 with a message, 0 for
// WM_QUIT, -2 when nothing is there.
int takeMessage(std::unique_lock<std::mutex>& lk, ThreadQueue& q, MSG* msg, bool remove,
                std::chrono::milliseconds* wait) {
  while (runOneSent(lk, q)) {
  }
  // A WM_QUIT that was posted as an ordinary message also ends the loop, hence the 0.
  if (!q.posted.empty()) {
    *msg = q.posted.front();
    if (remove) q.posted.pop_front();
    return msg->message == WM_QUIT ? 0 : 1;
  }
  // Looked at only once the posted queue is empty, so messages posted before or after
  // PostQuitMessage are still delivered first.
  if (q.quitPending) {
    *msg = MSG{};
    msg->message = WM_QUIT;
    msg->wParam = static_cast<WPARAM>(q.quitCode);
    if (remove) q.quitPending = false;
    return 0;
  }
  // Nothing is consumed here, even with `remove`: the same paint comes back until the window is
  // validated.
  if (uintptr_t paint = pendingPaintFor(q.tid)) {
    *msg = MSG{};
    msg->hwnd = toHandle(paint);
    msg->message = WM_PAINT;
    return 1;
  }
  const auto now = tavora::platform::steadyNow();
  // Picks the earliest due timer of this thread, so one with a short period can't starve one that
  // has been due for longer.
  Timer* next = nullptr;
  for (auto& t : reg().timers) {
    if (t.thread != q.tid) continue;
    if (!next || t.due < next->due) next = &t;
  }
  if (next && next->due <= now) {
    *msg = MSG{};
    msg->hwnd = toHandle(next->hwnd);
    msg->message = WM_TIMER;
    msg->wParam = next->id;
    msg->lParam = reinterpret_cast<LPARAM>(next->proc);
    msg->time = GetTickCount();
    // Counted from now, not from the old due time, so missed ticks collapse into one. With a 100
    // ms period due at 100 and taken at 350, the next is due at 450.
    if (remove) next->due = now + next->period;
    return 1;
  }
  if (wait) {
    if (next) {
      // The cast rounds down, so 1 ms is added to wake after the due time rather than just before
      // it: 4.6 ms left becomes a 5 ms wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next->due - now) + std::chrono::milliseconds(1);
      // A fake clock does not move in real time, so look again every 10 ms.
      const auto cap = tavora::platform::steadyClockReplaced() ? std::chrono::milliseconds(10) : std::chrono::hours(24);
      *wait = std::clamp(left, std::chrono::milliseconds(1), cap);
    } else {
      *wait = std::chrono::milliseconds(-1);
    }
  }
  return -2;
}

}  // namespace

// Returns -1 on bad arguments, including any window or range filter, so a loop that only tests for
// non-zero would spin on that error.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg || hwnd || filterMin || filterMax) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto q = currentQueue();
  std::unique_lock lk(registryMutex());
  for (;;) {
    std::chrono::milliseconds wait{0};
    const int r = takeMessage(lk, *q, msg, true, &wait);
    if (r != -2) return r;
    q->inGetMessage = true;
    // The lock has been held since takeMessage found nothing, and waiting releases it atomically,
    // so a message can't arrive unnoticed in between. Counting each wait lets
    // WaitForIdleLoopForTesting recognise a new one.
    ++q->idleWaits;
    q->idle.notify_all();
    if (wait.count() < 0)
      q->cv.wait(lk);
    else
      q->cv.wait_for(lk, wait);
    q->inGetMessage = false;
  }
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg || hwnd || filterMin || filterMax) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto q = currentQueue();
  std::unique_lock lk(registryMutex());
  const int r = takeMessage(lk, *q, msg, (removeFlags & PM_REMOVE) != 0, nullptr);
  // WM_QUIT comes back from takeMessage as 0 but still counts as a message here.
  return r == -2 ? FALSE : TRUE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg) return 0;
  // A timer with its own procedure bypasses the window, which also makes it the only way a thread
  // timer gets dispatched: without one its null window ends the call below.
  if (msg->message == WM_TIMER && msg->lParam) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (!msg->hwnd) return 0;
  const LRESULT r = SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  if (msg->message == WM_PAINT) {
    // A procedure that did not paint would get WM_PAINT for ever.
    ValidateRect(msg->hwnd, nullptr);
  }
  return r;
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  MSG m;
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  // Each top-level window gets its own copy carrying its own handle. A full queue loses its copy
  // silently, as the result is TRUE regardless.
  if (hwnd == HWND_BROADCAST) {
    std::lock_guard lk(registryMutex());
    for (uintptr_t id : topLevelWindows()) {
      auto w = lookupId(id);
      if (!w || w->messageOnly) continue;
      if (auto q = queueOf(w->thread)) {
        m.hwnd = toHandle(id);
        postLocked(*q, m);
      }
    }
    return TRUE;
  }
  std::lock_guard lk(registryMutex());
  auto w = lookup(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto q = queueOf(w->thread);
  if (!q || !postLocked(*q, m)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// The owner is looked up under the lock, which is released before any procedure runs. The window
// can vanish in that gap, so the call itself reports failure through `failed`.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD owner = 0;
  {
    std::lock_guard lk(registryMutex());
    auto w = lookup(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    owner = w->thread;
  }
  if (owner == GetCurrentThreadId()) {
    bool failed = false;
    const LRESULT r = callWindowProcChecked(hwnd, message, wParam, lParam, &failed);
    if (failed) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return r;
  }
  auto self = currentQueue();
  auto item = std::make_shared<SentItem>();
  item->fn = [hwnd, message, wParam, lParam](bool* failed) {
    return callWindowProcChecked(hwnd, message, wParam, lParam, failed);
  };
  item->waiter = self;
  std::unique_lock lk(registryMutex());
  auto target = queueOf(owner);
  if (!target || !target->alive) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  target->sent.push_back(item);
  target->cv.notify_all();
  // Messages sent to us while we wait still run, so two threads sending to
  // each other do not lock up.
  while (!item->done) {
    if (runOneSent(lk, *self)) continue;
    self->cv.wait(lk);
  }
  if (item->failed) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return item->result;
}

// Works only once the target thread has a queue, which it gets from its first GetMessage,
// PeekMessage or other call that needs one.
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lk(registryMutex());
  auto q = queueOf(threadId);
  MSG m;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  if (!q || !postLocked(*q, m)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return TRUE;
}

// Sets a flag instead of posting, so it can't fail on a full queue. A second call before the flag
// is taken just replaces the exit code.
void PostQuitMessage(int exitCode) {
  auto q = currentQueue();
  std::lock_guard lk(registryMutex());
  q->quitPending = true;
  q->quitCode = exitCode;
  q->cv.notify_all();
}

UINT RegisterWindowMessage(const wchar_t* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring key = upper(name);
  std::lock_guard lk(registryMutex());
  auto& m = reg().registered;
  auto it = m.find(key);
  if (it != m.end()) return it->second;
  // Names are compared in upper case and never removed, so the map size yields a fresh number: the
  // first name gets 0xC000, the second 0xC001, up to 0xFFFF.
  const UINT n = 0xC000 + static_cast<UINT>(m.size());
  if (n > 0xFFFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  m.emplace(key, n);
  return n;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  DWORD thread = 0;
  uintptr_t key = 0;
  {
    std::lock_guard lk(registryMutex());
    if (hwnd) {
      auto w = lookup(hwnd);
      if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      if (w->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
      }
      thread = w->thread;
      key = w->id;
    }
  }
  // Outside the lock, because currentQueue() may take it. The thread needs a queue for its timer
  // to be delivered.
  if (!hwnd) {
    currentQueue();
    thread = GetCurrentThreadId();
  }
  std::lock_guard lk(registryMutex());
  auto& timers = reg().timers;
  if (!hwnd) {
    // A thread timer given the id of an existing one restarts it.
    bool known = false;
    for (auto& t : timers)
      if (t.hwnd == 0 && t.id == id && t.thread == thread) known = true;
    // An unknown id is replaced by a generated one, from 0x7F01 upwards, so the caller must keep
    // the returned value for KillTimer.
    if (!known) id = ++reg().nextThreadTimer;
  }
  // Short periods are raised to 10 ms, so 0 does not make a timer that is always due.
  const auto period = std::chrono::milliseconds(std::max<UINT>(elapseMs, 10));
  const auto due = tavora::platform::steadyNow() + period;
  for (auto& t : timers) {
    if (t.hwnd == key && t.id == id && t.thread == thread) {
      t.period = period;
      t.due = due;
      t.proc = proc;
      return hwnd ? (id ? id : 1) : id;
    }
  }
  timers.push_back(Timer{key, id, thread, period, due, proc});
  if (auto q = queueOf(thread)) q->cv.notify_all();
  // 0 means failure, so a window timer with id 0 reports 1. It is still stored, delivered and
  // killed under id 0.
  return hwnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard lk(registryMutex());
  const uintptr_t key = reinterpret_cast<uintptr_t>(hwnd);
  auto& timers = reg().timers;
  const DWORD self = GetCurrentThreadId();
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    // A window's timer can be killed from any thread, a thread timer only by its own thread.
    if (it->hwnd == key && it->id == id && (key != 0 || it->thread == self)) {
      timers.erase(it);
      return TRUE;
    }
  }
  SetLastError(hwnd && !lookup(hwnd) ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Makes sleeping loops look at the timers and paints again, for changes that do not notify a queue
// themselves. A loop that finds nothing goes back to waiting.
void WakeAllMessageLoops() {
  std::lock_guard lk(registryMutex());
  forEachQueue([](ThreadQueue& q) { q.cv.notify_all(); });
}

bool WaitsInGetMessageForTesting(DWORD threadId) {
  std::lock_guard lk(registryMutex());
  auto q = queueOf(threadId);
  return q && q->inGetMessage;
}

bool WaitForIdleLoopForTesting(DWORD threadId, std::chrono::milliseconds timeout) {
  std::unique_lock lk(registryMutex());
  auto q = queueOf(threadId);
  if (!q) return false;
  // A wait that starts after this point follows a look at the queue, the
  // paints and the timers made after it: everything before has been taken.
  const uint64_t seen = q->idleWaits;
  // A loop already asleep would not raise the count by itself; waking it forces another look and,
  // if nothing is there, a new wait. A thread that ends meanwhile also stops the wait, with false.
  q->cv.notify_all();
  return q->idle.wait_for(lk, timeout, [&] { return !q->alive || q->idleWaits != seen; }) && q->alive;
}

// Leaves out a message whose procedure is running, since that has already been taken off the
// queue.
size_t SentMessagesWaitingForTesting(DWORD threadId) {
  std::lock_guard lk(registryMutex());
  auto q = queueOf(threadId);
  return q ? q->sent.size() : 0;
}

}  // namespace tavora::win
