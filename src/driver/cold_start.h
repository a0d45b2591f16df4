// Cold start: brings a freshly allocated instance block to a running driver
// instance.
#pragma once

#include "dizuvor9.h"

namespace tarvo {

// REQ_COLD_START: 0 running (or nothing to do when not enabled), 1 the host
// refused the client registration, 2 failure.
int ColdStart(DriverRequest *request);

}  // namespace tarvo
