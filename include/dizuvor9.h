/*
 * DIZUVOR9: the TARVO 9 fire-alarm communication driver, host interface.
 *
 * This is everything a host runtime needs to load the driver and talk to it:
 * the one export EzoMain, the request record and its opcodes, the parameter
 * blocks, the address kinds, the result codes, and the eight host functions
 * that the driver calls back (the host provides them; on Linux in
 * libTOVPRO.so, on Windows in TOVPRO.dll).
 *
 * Layouts are binding. On a 32-bit target every offset is the figure in the
 * comments; on a 64-bit target pointers widen to 8 bytes with natural
 * alignment and every unused gap stays a run of 32-bit words. Both sets of
 * offsets are checked at compile time at the end of this header (C++ only).
 */
#ifndef DIZUVOR9_H
#define DIZUVOR9_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define EZO_STDCALL __stdcall
#else
#define EZO_STDCALL
#endif

#if defined(_WIN32)
/* The DLL's export definition file names its one export. */
#define EZO_EXPORT
#else
#define EZO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Request opcodes: the index into the driver's table of 16 handlers. */
enum {
  REQ_COLD_START = 1,
  REQ_PURGE_INPUT = 2,
  REQ_DECLARE_GATE = 3,
  REQ_READ_GATE = 5,
  REQ_WRITE_GATE = 7,
  REQ_SHUTDOWN = 11,
  REQ_CLOSE_PORT = 12,
  REQ_OPEN_PORT = 13,
  REQ_DRIVER_INFO = 14,
  REQ_CHANGE_PORT = 15
};

/* Result codes, the same for every request. */
enum {
  RESULT_DONE = 0,          /* done */
  RESULT_NOT_SUPPORTED = 1, /* not supported, not applicable or rejected */
  RESULT_FAILED = 2         /* failed */
};

/* Address kinds reported by REQ_DECLARE_GATE and passed back in GateAccess. */
enum {
  KIND_COMM = 0,
  KIND_CBUS = 1,
  KIND_COMMAND = 67, /* 'C' */
  KIND_BIT = 77,     /* 'M' */
  KIND_SENSOR = 78,  /* 'N' */
  KIND_STATION = 83, /* 'S' */
  KIND_TIME = 84     /* 'T' */
};

/* Four 16-bit words; note that the stop-bit code comes before the parity code. */
typedef struct LineParams {
  uint16_t baudRate; /* bits per second */
  uint16_t dataBits; /* data bits per character */
  uint16_t stopBits; /* 0 one, 1 one and a half, 2 two */
  uint16_t parity;   /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
} LineParams;

/* Offset 0 instance, 4 opcode, 8 instanceNumber, 16 params (32-bit). */
typedef struct DriverRequest {
  void *instance;         /* the DriverInstance block, owned by the host */
  uint32_t opcode;        /* index into the request table */
  int32_t instanceNumber; /* the instance number NN */
  uint32_t unused12;
  void *params; /* parameter block; layout depends on the opcode */
} DriverRequest;

/* Parameter block of REQ_COLD_START, 32 bytes. */
typedef struct PortConfig {
  char portName[12];    /* zero-terminated, at most 11 characters */
  int32_t enable;       /* 0: the instance does not communicate */
  uint32_t readTimeout; /* serial read time-out in units of 10 ms */
  LineParams lineParams;
  uint32_t unused28;
} PortConfig;

/* Parameter block of REQ_DRIVER_INFO, filled by the driver. */
typedef struct DriverInfo {
  int32_t driverCode;      /* 70 */
  const char *displayName; /* "TARVO 9 Fire Alarm System" */
  const char *banner;      /* the framed banner text */
  uint32_t instanceSize;   /* bytes the host allocates per instance */
  uint32_t readTimeout;    /* default read time-out, 10 ms units */
  LineParams lineParams;   /* default line parameters */
  uint32_t zero;           /* 0 */
} DriverInfo;

/* Parameter block of REQ_CHANGE_PORT, 24 bytes. */
typedef struct PortChange {
  char portName[12]; /* zero-terminated new device name */
  uint32_t unused12;
  LineParams lineParams; /* taken only when baudRate is not 0 */
} PortChange;

/* Parameter block of REQ_DECLARE_GATE; the driver writes bytes 16 to 35. */
typedef struct GateDefinition {
  const char *addressString; /* zero-terminated address text */
  uint32_t gateId;           /* the host's id of the gate */
  int32_t gateType;          /* only 0, 5 and 7 are accepted */
  uint32_t unused12;
  int32_t outZero;       /* set to 0 */
  int32_t addressKind;   /* one of KIND_* */
  uint32_t outGateId;    /* set to gateId */
  int32_t outAllOnes;    /* set to -1 */
  int32_t outValueWidth; /* 16 for type 0, 32 for type 5 */
} GateDefinition;

/* Parameter block of REQ_READ_GATE and REQ_WRITE_GATE (the driver's part). */
typedef struct GateAccess {
  const char *addressString; /* zero-terminated address text */
  uint32_t unused4[2];
  int32_t addressKind; /* as REQ_DECLARE_GATE reported it */
  uint32_t unused16[6];
  void *value; /* the gate's value record */
} GateAccess;

/* The driver's only export. */
EZO_EXPORT int EZO_STDCALL EzoMain(DriverRequest *request);
typedef int(EZO_STDCALL *EzoMainFunction)(DriverRequest *request);

/* Host functions the driver calls. */
void err(int level, const char *format, ...);
int EZO_STDCALL TovMkClient(const char *name, int arg1, int arg2, unsigned char *clientId);
int EZO_STDCALL TovSetPlcCommStatus(unsigned char clientId, unsigned char instanceNumber, int arg1,
                                    int arg2, int arg3);
int EZO_STDCALL TovWaitMsg(unsigned char clientId, void *buffer24, int arg);
int EZO_STDCALL TovRmClient(unsigned char clientId);
int EZO_STDCALL TovGetGateIdByAddressStr(unsigned char clientId, unsigned char instanceNumber,
                                         const char *address, unsigned int *gateId);
int EZO_STDCALL TovGetGateVal(unsigned char clientId, int kind, unsigned int gateId, double *value,
                              int arg1, int arg2);
int EZO_STDCALL TovPutGateVal(unsigned char clientId, unsigned int gateId, int kind, double value,
                              int arg1, int arg2);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>

static_assert(sizeof(LineParams) == 8);
static_assert(sizeof(PortConfig) == 32 && offsetof(PortConfig, enable) == 12 &&
              offsetof(PortConfig, readTimeout) == 16 && offsetof(PortConfig, lineParams) == 20);
static_assert(sizeof(PortChange) == 24 && offsetof(PortChange, lineParams) == 16);
static_assert(offsetof(LineParams, stopBits) == 4 && offsetof(LineParams, parity) == 6);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(DriverRequest) == 20 && offsetof(DriverRequest, opcode) == 4 &&
              offsetof(DriverRequest, instanceNumber) == 8 &&
              offsetof(DriverRequest, params) == 16);
static_assert(sizeof(DriverInfo) == 32 && offsetof(DriverInfo, displayName) == 4 &&
              offsetof(DriverInfo, banner) == 8 && offsetof(DriverInfo, instanceSize) == 12 &&
              offsetof(DriverInfo, readTimeout) == 16 && offsetof(DriverInfo, lineParams) == 20 &&
              offsetof(DriverInfo, zero) == 28);
static_assert(sizeof(GateDefinition) == 36 && offsetof(GateDefinition, gateId) == 4 &&
              offsetof(GateDefinition, gateType) == 8 && offsetof(GateDefinition, outZero) == 16 &&
              offsetof(GateDefinition, addressKind) == 20 &&
              offsetof(GateDefinition, outGateId) == 24 &&
              offsetof(GateDefinition, outAllOnes) == 28 &&
              offsetof(GateDefinition, outValueWidth) == 32);
static_assert(offsetof(GateAccess, addressKind) == 12 && offsetof(GateAccess, value) == 40);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(DriverRequest) == 32 && offsetof(DriverRequest, opcode) == 8 &&
              offsetof(DriverRequest, instanceNumber) == 12 &&
              offsetof(DriverRequest, params) == 24);
static_assert(sizeof(DriverInfo) == 48 && offsetof(DriverInfo, displayName) == 8 &&
              offsetof(DriverInfo, banner) == 16 && offsetof(DriverInfo, instanceSize) == 24 &&
              offsetof(DriverInfo, readTimeout) == 28 && offsetof(DriverInfo, lineParams) == 32 &&
              offsetof(DriverInfo, zero) == 40);
static_assert(sizeof(GateDefinition) == 40 && offsetof(GateDefinition, gateId) == 8 &&
              offsetof(GateDefinition, gateType) == 12 && offsetof(GateDefinition, outZero) == 20 &&
              offsetof(GateDefinition, addressKind) == 24 &&
              offsetof(GateDefinition, outGateId) == 28 &&
              offsetof(GateDefinition, outAllOnes) == 32 &&
              offsetof(GateDefinition, outValueWidth) == 36);
static_assert(offsetof(GateAccess, addressKind) == 16 && offsetof(GateAccess, value) == 48);
#endif
#endif /* __cplusplus */

#endif /* DIZUVOR9_H */
