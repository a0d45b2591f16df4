// Threads and per-thread message queues on Windows.
#include "platform/win32/internal.h"

namespace platform {
namespace {

// ---- threads ------------------------------------------------------------------

struct Thread {
  HANDLE thread = nullptr;
  ~Thread() {
    // Closing the handle of a thread that still runs only lets it go.
    if (thread != nullptr) CloseHandle(thread);
  }
};

win32::HandleTable<Thread> &Threads() {
  return win32::HandleTable<Thread>::Instance();
}

struct StartBlock {
  ThreadProc proc;
  void *arg;
};

DWORD WINAPI RunThread(LPVOID raw) {
  StartBlock start = *static_cast<StartBlock *>(raw);
  delete static_cast<StartBlock *>(raw);
  return start.proc(start.arg);
}

// Whether the calling thread made its queue through EnsureMessageQueue. The
// system makes a queue on the first call that needs one, so a get on a
// thread without one must not reach the system: it would make the queue.
thread_local bool queueMade = false;

}  // namespace

Handle StartThread(ThreadProc proc, void *arg, std::size_t stackSize, uint32_t *threadId) {
  if (proc == nullptr) return nullptr;
  auto thread = std::make_shared<Thread>();
  auto *start = new StartBlock{proc, arg};
  DWORD id = 0;
  // The size is the stack committed at start; the reservation is at least
  // that (and the program's default reservation when that is larger). Zero
  // asks for the program's default.
  thread->thread = CreateThread(nullptr, stackSize, RunThread, start, 0, &id);
  if (thread->thread == nullptr) {
    delete start;
    return nullptr;
  }
  if (threadId != nullptr) *threadId = id;
  return Threads().Add(std::move(thread));
}

uint32_t CurrentThreadId() {
  return GetCurrentThreadId();
}

uint32_t JoinThread(Handle handle, uint32_t timeoutMs) {
  std::shared_ptr<Thread> thread = Threads().Find(handle);
  if (!thread) return kWaitFailed;
  DWORD result = WaitForSingleObject(thread->thread, timeoutMs);
  if (result == WAIT_OBJECT_0) return kWaitSignaled;
  return result == WAIT_TIMEOUT ? kWaitTimeout : kWaitFailed;
}

void CloseThread(Handle handle) {
  Threads().Remove(handle);
}

// ---- thread messages ------------------------------------------------------------

void EnsureMessageQueue() {
  MSG message;
  PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  queueMade = true;
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return PostThreadMessageA(threadId, message, wParam, lParam) != 0;
}

namespace {
void CopyOut(const MSG &message, ThreadMessage *out) {
  if (out == nullptr) return;
  out->message = message.message;
  out->wParam = message.wParam;
  out->lParam = message.lParam;
}
}  // namespace

int GetThreadMessage(ThreadMessage *out) {
  if (!queueMade) return -1;
  MSG message;
  // A quit message (result 0) is a message like any other here.
  if (GetMessageA(&message, nullptr, 0, 0) == -1) return -1;
  CopyOut(message, out);
  return 1;
}

int GetThreadMessageTimed(ThreadMessage *out, uint32_t timeoutMs) {
  if (!queueMade) return -1;
  if (timeoutMs == kInfinite) return GetThreadMessage(out);
  const uint64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    MSG message;
    if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      CopyOut(message, out);
      return 1;
    }
    DWORD left = win32::MsUntil(deadline);
    if (left == 0) return 0;
    // Sleeps until something is in the queue (also what an earlier look saw
    // but did not take) or the time is up.
    MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

}  // namespace platform
