// The host's control of the instance's serial port, and shutdown.
#pragma once

#include "dizuvor9.h"

namespace tarvo {

int PurgeInput(DriverRequest *request);  // REQ_PURGE_INPUT: always 0
int ClosePort(DriverRequest *request);   // REQ_CLOSE_PORT: 0 or 2
int ReopenPort(DriverRequest *request);  // REQ_OPEN_PORT: 0 or 2
int ChangePort(DriverRequest *request);  // REQ_CHANGE_PORT: 0 or 2
int Shutdown(DriverRequest *request);    // REQ_SHUTDOWN: 0 or 2

}  // namespace tarvo
