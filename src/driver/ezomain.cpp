// The driver's only export and its table of 16 request handlers.
#include <array>

#include "dizuvor9.h"
#include "driver/cold_start.h"
#include "driver/driver_info.h"
#include "driver/port_requests.h"
#include "gates/gate_requests.h"

namespace tarvo {
namespace {

using Handler = int (*)(DriverRequest *);

// Opcodes the driver does not support, and those outside its handler set,
// answer 1 and touch nothing: the host learns "not supported" instead of a
// crash.
int NotSupported(DriverRequest *) {
  return RESULT_NOT_SUPPORTED;
}

constexpr std::array<Handler, 16> kRequestTable = {
    NotSupported,      // 0: no handler
    ColdStart,         // 1: REQ_COLD_START
    PurgeInput,        // 2: REQ_PURGE_INPUT
    DeclareGate,       // 3: REQ_DECLARE_GATE
    NotSupported,      // 4: not supported
    ReadGate,          // 5: REQ_READ_GATE
    NotSupported,      // 6: not supported
    WriteGate,         // 7: REQ_WRITE_GATE
    NotSupported,      // 8: no handler
    NotSupported,      // 9: no handler
    NotSupported,      // 10: not supported
    Shutdown,          // 11: REQ_SHUTDOWN
    ClosePort,         // 12: REQ_CLOSE_PORT
    ReopenPort,        // 13: REQ_OPEN_PORT
    HandleDriverInfo,  // 14: REQ_DRIVER_INFO
    ChangePort,        // 15: REQ_CHANGE_PORT
};

}  // namespace
}  // namespace tarvo

extern "C" EZO_EXPORT int EZO_STDCALL EzoMain(DriverRequest *request) {
  if (request == nullptr || request->opcode >= tarvo::kRequestTable.size()) {
    return RESULT_NOT_SUPPORTED;
  }
  return tarvo::kRequestTable[request->opcode](request);
}
