// The host runtime stand-in (built as libTOVPRO.so): the eight functions the
// driver calls (declared in dizuvor9.h) and the host side that tools and tests
// use to declare gates, watch values, stop clients and read the log.
//
// All state is process-wide, like a real host runtime's, and guarded by one
// mutex; no call blocks for long, so it runs unchanged on virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovpro {

// ---- the log ----------------------------------------------------------------
// Lines whose level is below the threshold are dropped (default 0: keep all).
// The driver logs at 32 (start-up, configuration, errors) and 8 (line trace).
void SetLogThreshold(int minimumLevel);
// Where kept lines go; one sink at a time. Stderr is the default.
void LogToStderr();
// Appends to the file; false (and the sink unchanged) when it cannot be opened.
bool LogToFile(const std::string &path);
// Keeps lines in memory for CapturedLog().
void LogToCapture();

struct LogLine {
  int level;
  std::string text;  // as formatted, without a trailing newline added
};
std::vector<LogLine> CapturedLog();
void ClearCapturedLog();
// The captured lines, removed from the capture in the same step (no line lost
// between a read and a clear).
std::vector<LogLine> TakeCapturedLog();

// ---- gates ------------------------------------------------------------------
// Declares a gate of a driver instance (instance number as the driver passes
// it) with its address string, host gate type and starting value; returns the
// gate id (ids start at 1). Declaring an address twice returns the same id.
uint32_t DeclareGate(int instanceNumber, const std::string &address, int gateType,
                     double value = 0.0);
// False when no such gate exists.
bool FindGate(int instanceNumber, const std::string &address, uint32_t *gateId);
bool GateValue(uint32_t gateId, double *value);
bool SetGateValue(uint32_t gateId, double value);

// Every TovPutGateVal that reached an existing gate, in order, while
// recording is on (the default, and again after Reset).
struct GateWrite {
  uint8_t clientId;
  uint32_t gateId;
  double value;
};
std::vector<GateWrite> GateWrites();
// Off: puts still set the gate's value and run the hook, but are not kept, so
// a long run that follows them through the hook does not grow the record.
void RecordGateWrites(bool on);
// Runs at the start of every TovPutGateVal, on the driver's calling thread and
// without the host's lock held: where a host of its own takes its locks. One
// hook at a time; an empty function removes it.
using PutGateHook = std::function<void(uint32_t gateId, double value)>;
void SetPutGateHook(PutGateHook hook);

// ---- clients ------------------------------------------------------------------
// Makes TovWaitMsg of that client return 0 (the client must stop).
void StopClient(uint8_t clientId);
void StopAllClients();
bool ClientRegistered(uint8_t clientId);
std::string ClientName(uint8_t clientId);
// When set, TovMkClient refuses registrations (result 1) until cleared.
void RefuseRegistrations(bool refuse);
// TovSetPlcCommStatus calls, in order: (clientId, instanceNumber, a, b, c).
struct CommStatus {
  uint8_t clientId;
  uint8_t instanceNumber;
  int a, b, c;
};
std::vector<CommStatus> CommStatusReports();

// Forgets all gates, clients, captured lines and records; the sink and
// threshold go back to stderr and 0.
void Reset();

}  // namespace tovpro
