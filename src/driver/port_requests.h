// The host's control of the instance's serial port, and shutdown.
#pragma once

#include "dizuvor9.h"
#include "instance/instance.h"

namespace tarvo {

int PurgeInput(DriverRequest *request);  // REQ_PURGE_INPUT: always 0
int ClosePort(DriverRequest *request);   // REQ_CLOSE_PORT: 0 or 2
int ReopenPort(DriverRequest *request);  // REQ_OPEN_PORT: 0 or 2
int ChangePort(DriverRequest *request);  // REQ_CHANGE_PORT: 0 or 2
// REQ_SHUTDOWN: the port's close result; 2 also when a worker thread or a gate
// request did not end in time (the instance then keeps everything they use,
// admits no gate request, and a later shutdown tries again), and 2 when
// another shutdown of the instance is under way.
int Shutdown(DriverRequest *request);

// Serialises whatever opens, replaces or closes the instance's port: the port
// requests, shutdown and cold start, on any host threads. A small lock of its
// own, held only while the device is opened, configured or closed: never
// while calling the host or waiting on the line, so it is never held for
// long, unlike the instance lock that a handshake holds for seconds. The word
// is the block's portRequestLock; cold start clears it on a fresh block.
class PortRequestGuard {
 public:
  explicit PortRequestGuard(DriverInstance *instance);
  ~PortRequestGuard();
  PortRequestGuard(const PortRequestGuard &) = delete;
  PortRequestGuard &operator=(const PortRequestGuard &) = delete;

 private:
  SharedWord &word_;
};

// Closes and frees what a cold start that stopped before its events left in
// the block (the port, the maps, the events created so far), so that nothing
// stays open behind a new cold start or a shutdown. The port's close result.
int ReleaseUnstartedInstance(DriverInstance *instance);

}  // namespace tarvo
