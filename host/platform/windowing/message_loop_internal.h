#pragma once
// Inside the window layer only: thread queues and the calls between the
// message loop and the window records.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "host/platform/windowing/win_types.h"

namespace tavora::win::detail {

struct ThreadQueue;

// A message sent from another thread, run by the owner thread.
struct SentItem {
  std::function<LRESULT(bool* failed)> fn;
  LRESULT result = 0;
  bool done = false;
  bool failed = false;
  std::weak_ptr<ThreadQueue> waiter;
};

struct ThreadQueue {
  DWORD tid = 0;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentItem>> sent;
  bool quitPending = false;
  int quitCode = 0;
  bool alive = true;
  bool inGetMessage = false;  // waiting inside GetMessage (tests look)
  uint64_t idleWaits = 0;     // times GetMessage found nothing and went to wait
  std::condition_variable cv;
  std::condition_variable idle;  // told on each of those waits (tests wait on it)
};

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> currentQueue();
// Under registryMutex.
std::shared_ptr<ThreadQueue> queueOf(DWORD tid);
bool postLocked(ThreadQueue& q, const MSG& m);
void failSent(SentItem& item);
void dropTimersOf(uintptr_t hwnd);
void dropPostedFor(uintptr_t hwnd, DWORD thread);
void retireQueue(const std::shared_ptr<ThreadQueue>& q);
// Runs `fn` on thread `tid` inside its message loop and waits for it (the
// low-level hooks); false when the thread has no queue or ended meanwhile.
bool runOnThread(DWORD tid, const std::function<LRESULT()>& fn, LRESULT* result);

// Window side (window.cpp), under registryMutex.
uintptr_t pendingPaintFor(DWORD tid);
std::vector<uintptr_t> topLevelWindows();
// Not under the lock: the thread's windows go away with it.
void destroyWindowsOfThread(DWORD tid);
// Calls the window's procedure unless the window is gone (then *failed).
LRESULT callWindowProcChecked(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool* failed);

}  // namespace tavora::win::detail
