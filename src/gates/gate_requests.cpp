#include "gates/gate_requests.h"

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "config/maps.h"
#include "gates/gate_address.h"
#include "instance/instance.h"
#include "link/iso1745.h"
#include "platform/platform.h"

namespace tarvo {

namespace {

constexpr int kLogLevel = 32;
constexpr const char kParseFailed[] = "DAZI9> Parse failed. Invalid GAS : %s.";
constexpr const char kCommunicationError[] = "RUZEV9>Communication Error !! ";

// TovPutGateVal's value kind for a plain number.
constexpr int kPutValueKind = 2;

// The gate's value in the host's value record: a 16-bit word at offset 2.
constexpr std::size_t kValueWordOffset = 2;
// A command write clears the words at offsets 0 and 2 together.
constexpr std::size_t kClearedValueBytes = 4;

constexpr std::size_t kTimeTextLength = kTelegramTextLength;

// The instance of a request that may be served, for as long as the request
// runs: cold start must have run to the end, since the maps, the lock and the
// link are made along the way, and shutdown must not have begun. Shutdown
// frees none of it before every admitted request has left, so the request
// may use it on any host thread while another one shuts the instance down.
class RunningInstance {
 public:
  explicit RunningInstance(const DriverRequest *request) {
    if (request == nullptr || request->instance == nullptr || request->params == nullptr) return;
    DriverInstance *instance = InstanceOf(request);
    if (EnterGateRequest(instance)) instance_ = instance;
  }
  ~RunningInstance() {
    if (instance_ != nullptr) LeaveGateRequest(instance_);
  }
  RunningInstance(const RunningInstance &) = delete;
  RunningInstance &operator=(const RunningInstance &) = delete;

  // Null when the request is refused.
  DriverInstance *get() const { return instance_; }

 private:
  DriverInstance *instance_ = nullptr;
};

uint16_t ReadValueWord(const void *record) {
  uint16_t word = 0;
  std::memcpy(&word, static_cast<const unsigned char *>(record) + kValueWordOffset, sizeof word);
  return word;
}

void WriteValueWord(void *record, uint16_t word) {
  std::memcpy(static_cast<unsigned char *>(record) + kValueWordOffset, &word, sizeof word);
}

// Exactly 13 characters, 'T' then twelve digits. The scan stops one past the
// limit, so an overlong string is never read to its end.
bool IsTimeText(const char *text) {
  std::size_t length = 0;
  while (length <= kTimeTextLength && text[length] != '\0') ++length;
  if (length != kTimeTextLength || text[0] != 'T') return false;
  for (std::size_t i = 1; i < kTimeTextLength; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The link needs the line to itself for a whole exchange: poll steps and
// other writes take the same lock. A command gate is a trigger: the attempt
// consumes it, so its record is cleared whatever the exchange gave.
// RESULT_FAILED when the gateway did not acknowledge: the command is lost, and
// the host must not take that for done.
int SendUnderLock(DriverInstance *instance, const char *text, void *clearRecord) {
  platform::LockGuard guard(&instance->lock);
  const int sent = SendTelegramText(instance, text);
  if (clearRecord != nullptr) std::memset(clearRecord, 0, kClearedValueBytes);
  return sent != 0 ? RESULT_DONE : RESULT_FAILED;
}

int WriteTimeGate(DriverInstance *instance, const char *text) {
  if (!IsTimeText(text)) return RESULT_NOT_SUPPORTED;
  return SendUnderLock(instance, text, nullptr);
}

int WriteCommandGate(DriverInstance *instance, std::string_view address, void *record) {
  const int bit = LowestSetBit(ReadValueWord(record));
  if (bit == kNoBitSet) return RESULT_NOT_SUPPORTED;
  // Shorter than a prefix, the address has no section name to look up.
  if (address.size() < kBitAddressPrefixLength || instance->cSections == nullptr) {
    return RESULT_NOT_SUPPORTED;
  }
  const auto section = instance->cSections->find(SectionNameOf(address));
  if (section == instance->cSections->end()) return RESULT_NOT_SUPPORTED;
  const auto code = section->second.find(bit);
  if (code == section->second.end()) return RESULT_NOT_SUPPORTED;

  std::string text(address.substr(0, kBitAddressPrefixLength));
  text += code->second.view();
  // The link takes only whole telegram texts; a code of another length would
  // be dropped there while the host heard of a failed exchange.
  if (text.size() != kTelegramTextLength) return RESULT_NOT_SUPPORTED;
  return SendUnderLock(instance, text.c_str(), record);
}

}  // namespace

int LowestSetBit(uint16_t value) {
  return value == 0 ? kNoBitSet : std::countr_zero(value);
}

int DeclareGate(DriverRequest *request) {
  const RunningInstance running(request);
  DriverInstance *instance = running.get();
  if (instance == nullptr) return RESULT_NOT_SUPPORTED;
  // The host holds the gate now, whatever the answer: what the M-section pass
  // was told of absent gates may be out of date.
  if (instance->runtime != nullptr) instance->runtime->declarations.fetch_add(1);
  auto *definition = static_cast<GateDefinition *>(request->params);
  if (definition->addressString == nullptr) return RESULT_NOT_SUPPORTED;

  const int32_t gateType = definition->gateType;
  if (gateType != kGateType16 && gateType != kGateType32 && gateType != kGateTypeText) {
    return RESULT_NOT_SUPPORTED;
  }
  const std::string_view address(definition->addressString);
  const std::optional<int32_t> kind = ClassifyAddress(*instance, address, gateType);
  if (!kind) {
    err(kLogLevel, kParseFailed, definition->addressString);
    return RESULT_NOT_SUPPORTED;
  }

  definition->addressKind = *kind;
  definition->outAllOnes = -1;
  if (gateType == kGateType16) definition->outValueWidth = 16;
  if (gateType == kGateType32) definition->outValueWidth = 32;
  definition->outZero = 0;
  definition->outGateId = definition->gateId;

  if (*kind == KIND_COMMAND || *kind == KIND_BIT) {
    // Nothing has been sent or received for the gate yet; a refused put is
    // not the declaration's concern.
    TovPutGateVal(instance->clientId, definition->gateId, kPutValueKind, 0.0, 0, 0);
  }
  if (*kind == KIND_BIT) {
    // Classification refuses bit addresses that do not fit, so this cannot fail
    // but for a repeated id, whose first address stays.
    std::optional<TextString> stored = TextString::From(address);
    if (stored && instance->bitGates != nullptr) {
      instance->bitGates->InsertIfAbsent(definition->gateId, *stored);
    }
  }
  return RESULT_DONE;
}

int WriteGate(DriverRequest *request) {
  const RunningInstance running(request);
  DriverInstance *instance = running.get();
  if (instance == nullptr) return RESULT_NOT_SUPPORTED;
  const auto *access = static_cast<const GateAccess *>(request->params);
  if (access->addressString == nullptr || access->value == nullptr) return RESULT_NOT_SUPPORTED;

  switch (access->addressKind) {
    case KIND_TIME:
      return WriteTimeGate(instance, static_cast<const char *>(access->value));
    case KIND_COMMAND:
      return WriteCommandGate(instance, access->addressString, access->value);
    default:
      return RESULT_NOT_SUPPORTED;
  }
}

int ReadGate(DriverRequest *request) {
  const RunningInstance running(request);
  DriverInstance *instance = running.get();
  if (instance == nullptr) return RESULT_NOT_SUPPORTED;
  const auto *access = static_cast<const GateAccess *>(request->params);
  if (access->addressString == nullptr || std::strcmp(access->addressString, "COMM") != 0) {
    return RESULT_NOT_SUPPORTED;
  }
  if (access->value == nullptr) return RESULT_NOT_SUPPORTED;

  if (instance->commOk.load() != 0) {
    WriteValueWord(access->value, 1);
    return RESULT_DONE;
  }
  WriteValueWord(access->value, 0);
  err(kLogLevel, kCommunicationError);
  return RESULT_FAILED;
}

}  // namespace tarvo
