// The byte layouts the host sees, as the 32-bit Windows host lays them out:
// every field of the instance block, the station record, the request record
// and the parameter blocks at its documented offset. Compiled into
// DIZUVOR9.dll by the cross build, and checked syntax-only by the native
// build's layout_win32 test when the cross compiler is there.
#include <cstddef>
#include <type_traits>

#include "dizuvor9.h"
#include "instance/instance.h"

static_assert(sizeof(void *) == 4, "this check is meant for the 32-bit Windows target");

namespace {

using tarvo::DriverInstance;
using tarvo::PortSettings;
using tarvo::StationRecord;

static_assert(sizeof(platform::LockStorage) == 24);
// On this target the calling convention is part of the function type: the
// export is __stdcall (the callee removes its argument).
static_assert(std::is_same_v<decltype(&EzoMain), EzoMainFunction>);
static_assert(!std::is_same_v<EzoMainFunction, int (*)(DriverRequest *)>);

// The instance block, 63196 bytes.
static_assert(sizeof(DriverInstance) == 63196);
static_assert(offsetof(DriverInstance, readTimeout) == 0);
static_assert(offsetof(DriverInstance, portActive) == 4);
static_assert(offsetof(DriverInstance, port) == 8);
static_assert(offsetof(DriverInstance, portSettings) == 12);
static_assert(offsetof(DriverInstance, clientId) == 34);
static_assert(offsetof(DriverInstance, instanceNumber) == 35);
static_assert(offsetof(DriverInstance, commEvent) == 36);
static_assert(offsetof(DriverInstance, ackEvent) == 40);
static_assert(offsetof(DriverInstance, stationAddresses) == 44);
static_assert(offsetof(DriverInstance, stations) == 3044);
static_assert(offsetof(DriverInstance, stationCount) == 63044);
static_assert(offsetof(DriverInstance, commOk) == 63048);
static_assert(offsetof(DriverInstance, pollPending) == 63052);
static_assert(offsetof(DriverInstance, pollTimerArmed) == 63056);
static_assert(offsetof(DriverInstance, pollIndex) == 63060);
static_assert(offsetof(DriverInstance, coldStartStage) == 63064);  // reserved word 16
static_assert(offsetof(DriverInstance, receiving) == 63068);
static_assert(offsetof(DriverInstance, reserved18) == 63072);
static_assert(offsetof(DriverInstance, linkBusy) == 63076);
static_assert(offsetof(DriverInstance, portRequestLock) == 63080);  // reserved word 20
static_assert(offsetof(DriverInstance, gateResetPending) == 63084);
static_assert(offsetof(DriverInstance, gatewayAddress) == 63088);
static_assert(offsetof(DriverInstance, mSections) == 63092);
static_assert(offsetof(DriverInstance, cSections) == 63096);
static_assert(offsetof(DriverInstance, bitGates) == 63100);
static_assert(offsetof(DriverInstance, lock) == 63104);
static_assert(offsetof(DriverInstance, runtime) == 63128);  // reserved words 27, 28 bytes
static_assert(offsetof(DriverInstance, unsolicitedThreadId) == 63156);
static_assert(offsetof(DriverInstance, unsolicitedThread) == 63160);
static_assert(offsetof(DriverInstance, commReadyEvent) == 63164);
static_assert(offsetof(DriverInstance, commThread) == 63168);
static_assert(offsetof(DriverInstance, commThreadId) == 63172);
static_assert(offsetof(DriverInstance, pollEvent) == 63176);
static_assert(offsetof(DriverInstance, pollingThread) == 63180);
static_assert(offsetof(DriverInstance, pollingThreadId) == 63184);
static_assert(offsetof(DriverInstance, pollingTime) == 63188);
static_assert(offsetof(DriverInstance, sectorPollingTime) == 63192);

// The port settings inside it, 22 bytes.
static_assert(sizeof(PortSettings) == 22);
static_assert(offsetof(PortSettings, portName) == 0);
static_assert(offsetof(PortSettings, lineParams) == 12);
static_assert(offsetof(PortSettings, controlFlags) == 20);

// The station record, 60 bytes, 1000 of them.
static_assert(sizeof(StationRecord) == 60);
static_assert(offsetof(StationRecord, address) == 0);
static_assert(offsetof(StationRecord, panelType) == 4);
static_assert(offsetof(StationRecord, telegramTypes) == 5);
static_assert(offsetof(StationRecord, typeCount) == 16);
static_assert(offsetof(StationRecord, pollTypeIndex) == 20);
static_assert(offsetof(StationRecord, pollEnabled) == 24);
static_assert(offsetof(StationRecord, sectorTypeIndex) == 28);
static_assert(offsetof(StationRecord, replyFlags) == 32);

// The request record, 20 bytes.
static_assert(sizeof(DriverRequest) == 20);
static_assert(offsetof(DriverRequest, instance) == 0);
static_assert(offsetof(DriverRequest, opcode) == 4);
static_assert(offsetof(DriverRequest, instanceNumber) == 8);
static_assert(offsetof(DriverRequest, params) == 16);

// The line parameters: the stop-bit word before the parity word.
static_assert(sizeof(LineParams) == 8);
static_assert(offsetof(LineParams, baudRate) == 0);
static_assert(offsetof(LineParams, dataBits) == 2);
static_assert(offsetof(LineParams, stopBits) == 4);
static_assert(offsetof(LineParams, parity) == 6);

// Cold start's block, 32 bytes.
static_assert(sizeof(PortConfig) == 32);
static_assert(offsetof(PortConfig, portName) == 0);
static_assert(offsetof(PortConfig, enable) == 12);
static_assert(offsetof(PortConfig, readTimeout) == 16);
static_assert(offsetof(PortConfig, lineParams) == 20);
static_assert(offsetof(PortConfig, unused28) == 28);

// The description block, 32 bytes.
static_assert(sizeof(DriverInfo) == 32);
static_assert(offsetof(DriverInfo, driverCode) == 0);
static_assert(offsetof(DriverInfo, displayName) == 4);
static_assert(offsetof(DriverInfo, banner) == 8);
static_assert(offsetof(DriverInfo, instanceSize) == 12);
static_assert(offsetof(DriverInfo, readTimeout) == 16);
static_assert(offsetof(DriverInfo, lineParams) == 20);
static_assert(offsetof(DriverInfo, zero) == 28);

// The port change block, 24 bytes.
static_assert(sizeof(PortChange) == 24);
static_assert(offsetof(PortChange, portName) == 0);
static_assert(offsetof(PortChange, lineParams) == 16);

// The gate declaration block, 36 bytes; the driver writes bytes 16 to 35.
static_assert(sizeof(GateDefinition) == 36);
static_assert(offsetof(GateDefinition, addressString) == 0);
static_assert(offsetof(GateDefinition, gateId) == 4);
static_assert(offsetof(GateDefinition, gateType) == 8);
static_assert(offsetof(GateDefinition, outZero) == 16);
static_assert(offsetof(GateDefinition, addressKind) == 20);
static_assert(offsetof(GateDefinition, outGateId) == 24);
static_assert(offsetof(GateDefinition, outAllOnes) == 28);
static_assert(offsetof(GateDefinition, outValueWidth) == 32);

// The gate access block.
static_assert(offsetof(GateAccess, addressString) == 0);
static_assert(offsetof(GateAccess, addressKind) == 12);
static_assert(offsetof(GateAccess, value) == 40);

}  // namespace
