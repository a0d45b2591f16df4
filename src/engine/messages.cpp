#include "engine/messages.h"

namespace tarvo {

bool PostToCommThread(DriverInstance *instance, uint32_t message, uintptr_t wParam,
                      intptr_t lParam) {
  return platform::PostThreadMessage(instance->commThreadId, message, wParam, lParam);
}

}  // namespace tarvo
