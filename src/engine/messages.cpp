#include "engine/messages.h"

#include <atomic>

namespace tarvo {

bool PostToCommThread(DriverInstance *instance, uint32_t message, uintptr_t wParam,
                      intptr_t lParam) {
  // Cold start stores the id while the unsolicited thread may already run.
  const uint32_t commThreadId = std::atomic_ref<uint32_t>(instance->commThreadId).load();
  return platform::PostThreadMessage(commThreadId, message, wParam, lParam);
}

}  // namespace tarvo
