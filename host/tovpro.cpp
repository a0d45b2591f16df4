// The host runtime stand-in: gate store, clients, log. What a real host
// runtime does for the driver, small enough to reason about in tests.
#include "tovpro.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dizuvor9.h"

// Everything the DLL offers is marked: the eight host functions and the host
// side that tools and tests use. (The DLL's link leaves out every symbol of the
// archives it is made of unless marked.)
#if defined(_WIN32)
#define TOVPRO_API __declspec(dllexport)
#else
#define TOVPRO_API __attribute__((visibility("default")))
#endif

// The functions the driver calls for every telegram share the compiler's hot
// section: a driver thread woken after a quiet while finds them on one or two
// pages instead of spread over the library.
#if defined(__GNUC__)
#define TOVPRO_HOT __attribute__((hot))
#else
#define TOVPRO_HOT
#endif

namespace tovpro {
namespace {

struct Gate {
  int instanceNumber;
  std::string address;
  int gateType;
  double value;
};

struct Client {
  std::string name;
  bool stopRequested = false;
};

enum class Sink { Stderr, File, Capture };

// FNV-1a over the instance number and the address, computed here rather
// than through the C++ library, so that a look-up calls nothing outside.
uint32_t GateKeyHash(int instanceNumber, std::string_view address) {
  uint32_t hash = 2166136261u;
  auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 16777619u; };
  for (int shift = 0; shift < 32; shift += 8) {
    mix(static_cast<unsigned char>(static_cast<uint32_t>(instanceNumber) >> shift));
  }
  for (char c : address) mix(static_cast<unsigned char>(c));
  return hash;
}

// Gate ids by (instance, address): open addressing over a power-of-two table
// of (hash, id) slots, the keys themselves kept in the gates. A look-up
// touches a slot or two and the gate it names, all in two flat blocks of
// memory, instead of a bucket array and a node of its own per gate.
class GateIndex {
 public:
  // 0 when no gate of gates has that key.
  uint32_t Find(const std::vector<Gate> &gates, int instanceNumber,
                std::string_view address) const {
    if (slots_.empty()) return 0;
    const uint32_t hash = GateKeyHash(instanceNumber, address);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot &slot = slots_[i];
      if (slot.id == 0) return 0;
      if (slot.hash != hash) continue;
      const Gate &gate = gates[slot.id - 1];
      if (gate.instanceNumber == instanceNumber && gate.address == address) return slot.id;
    }
  }

  // Adds gate id of gates, whose key the index does not hold yet.
  void Add(const std::vector<Gate> &gates, uint32_t id) {
    // At most half full, so that a search meets an empty slot soon.
    if ((used_ + 1) * 2 > slots_.size()) {
      std::vector<Slot> old;
      old.swap(slots_);
      slots_.assign(old.empty() ? kFirstSize : old.size() * 2, Slot{});
      for (const Slot &slot : old) {
        if (slot.id != 0) Place(slot);
      }
    }
    const Gate &gate = gates[id - 1];
    Place(Slot{GateKeyHash(gate.instanceNumber, gate.address), id});
    ++used_;
  }

  void Clear() {
    slots_.clear();
    used_ = 0;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t id = 0;  // 0: empty
  };
  static constexpr std::size_t kFirstSize = 64;

  void Place(const Slot &slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Lines below it are dropped. Read without the lock by err(), so that a line
// below it costs no formatting and no lock, and kept outside HostState, so
// that a dropped line touches no more than this library's own data.
std::atomic<int> gThreshold{0};

struct HostState {
  std::mutex mutex;
  // Gates: id - 1 indexes the vector; the index finds an id by (instance, address).
  std::vector<Gate> gates;
  GateIndex gateIds;
  std::vector<GateWrite> writes;
  bool recordWrites = true;
  PutGateHook putGateHook;
  std::map<uint8_t, Client> clients;
  uint8_t nextClientId = 1;
  bool refuseRegistrations = false;
  std::vector<CommStatus> commStatus;
  Sink sink = Sink::Stderr;
  std::FILE *file = nullptr;
  std::vector<LogLine> captured;
};

TOVPRO_HOT HostState &State() {
  static HostState *state = new HostState;  // lives for the whole process
  return *state;
}

void CloseFileSink(HostState &s) {
  if (s.file != nullptr) {
    std::fclose(s.file);
    s.file = nullptr;
  }
}

}  // namespace

TOVPRO_API void SetLogThreshold(int minimumLevel) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  gThreshold.store(minimumLevel);
}

TOVPRO_API void LogToStderr() {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  CloseFileSink(s);
  s.sink = Sink::Stderr;
}

TOVPRO_API bool LogToFile(const std::string &path) {
  std::FILE *file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return false;
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  CloseFileSink(s);
  s.file = file;
  s.sink = Sink::File;
  return true;
}

TOVPRO_API void LogToCapture() {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  CloseFileSink(s);
  s.sink = Sink::Capture;
}

TOVPRO_API std::vector<LogLine> CapturedLog() {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.captured;
}

TOVPRO_API std::vector<LogLine> TakeCapturedLog() {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<LogLine> lines;
  lines.swap(s.captured);
  return lines;
}

TOVPRO_API void ClearCapturedLog() {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.captured.clear();
}

TOVPRO_API uint32_t DeclareGate(int instanceNumber, const std::string &address, int gateType,
                                double value) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (uint32_t id = s.gateIds.Find(s.gates, instanceNumber, address)) return id;
  s.gates.push_back(Gate{instanceNumber, address, gateType, value});
  const auto id = static_cast<uint32_t>(s.gates.size());
  s.gateIds.Add(s.gates, id);
  return id;
}

TOVPRO_API bool FindGate(int instanceNumber, const std::string &address, uint32_t *gateId) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t id = s.gateIds.Find(s.gates, instanceNumber, address);
  if (id == 0) return false;
  *gateId = id;
  return true;
}

namespace {
Gate *GateById(HostState &s, uint32_t gateId) {
  if (gateId == 0 || gateId > s.gates.size()) return nullptr;
  return &s.gates[gateId - 1];
}
}  // namespace

TOVPRO_API bool GateValue(uint32_t gateId, double *value) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  Gate *gate = GateById(s, gateId);
  if (gate == nullptr) return false;
  *value = gate->value;
  return true;
}

TOVPRO_API bool SetGateValue(uint32_t gateId, double value) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  Gate *gate = GateById(s, gateId);
  if (gate == nullptr) return false;
  gate->value = value;
  return true;
}

TOVPRO_API std::vector<GateWrite> GateWrites() {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.writes;
}

TOVPRO_API void RecordGateWrites(bool on) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.recordWrites = on;
}

TOVPRO_API void SetPutGateHook(PutGateHook hook) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.putGateHook = std::move(hook);
}

TOVPRO_API void StopClient(uint8_t clientId) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto found = s.clients.find(clientId);
  if (found != s.clients.end()) found->second.stopRequested = true;
}

TOVPRO_API void StopAllClients() {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto &entry : s.clients) entry.second.stopRequested = true;
}

TOVPRO_API bool ClientRegistered(uint8_t clientId) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.clients.count(clientId) != 0;
}

TOVPRO_API std::string ClientName(uint8_t clientId) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto found = s.clients.find(clientId);
  return found == s.clients.end() ? std::string() : found->second.name;
}

TOVPRO_API void RefuseRegistrations(bool refuse) {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.refuseRegistrations = refuse;
}

TOVPRO_API std::vector<CommStatus> CommStatusReports() {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.commStatus;
}

TOVPRO_API void Reset() {
  HostState &s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.gates.clear();
  s.gateIds.Clear();
  s.writes.clear();
  s.recordWrites = true;
  s.putGateHook = nullptr;
  s.clients.clear();
  s.nextClientId = 1;
  s.refuseRegistrations = false;
  s.commStatus.clear();
  gThreshold.store(0);
  CloseFileSink(s);
  s.sink = Sink::Stderr;
  s.captured.clear();
}

}  // namespace tovpro

// ---- the eight host functions the driver calls ----------------------------------

using tovpro::HostState;

extern "C" {

TOVPRO_HOT TOVPRO_API void err(int level, const char *format, ...) {
  if (format == nullptr || level < tovpro::gThreshold.load()) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(args);

  HostState &s = tovpro::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (level < tovpro::gThreshold.load()) return;
  switch (s.sink) {
    case tovpro::Sink::Capture:
      s.captured.push_back(tovpro::LogLine{level, text});
      break;
    case tovpro::Sink::File:
      std::fprintf(s.file, "[%d] %s\n", level, text.c_str());
      std::fflush(s.file);
      break;
    case tovpro::Sink::Stderr:
      std::fprintf(stderr, "[%d] %s\n", level, text.c_str());
      break;
  }
}

TOVPRO_API int EZO_STDCALL TovMkClient(const char *name, int, int, unsigned char *clientId) {
  HostState &s = tovpro::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.refuseRegistrations || clientId == nullptr) return 1;
  // Client ids are 8-bit: find a free one, never 0.
  for (int tries = 0; tries < 255; ++tries) {
    uint8_t id = s.nextClientId;
    s.nextClientId = static_cast<uint8_t>(s.nextClientId == 255 ? 1 : s.nextClientId + 1);
    if (s.clients.count(id) == 0) {
      s.clients[id] = tovpro::Client{name != nullptr ? name : "", false};
      *clientId = id;
      return 0;
    }
  }
  return 1;
}

TOVPRO_API int EZO_STDCALL TovSetPlcCommStatus(unsigned char clientId, unsigned char instanceNumber,
                                               int a, int b, int c) {
  HostState &s = tovpro::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.commStatus.push_back(tovpro::CommStatus{clientId, instanceNumber, a, b, c});
  return 0;
}

// Returns at once: non-zero while the client may go on, 0 once the host has
// asked it to stop (or it is not registered).
TOVPRO_HOT TOVPRO_API int EZO_STDCALL TovWaitMsg(unsigned char clientId, void *, int) {
  HostState &s = tovpro::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto found = s.clients.find(clientId);
  if (found == s.clients.end() || found->second.stopRequested) return 0;
  return 1;
}

TOVPRO_API int EZO_STDCALL TovRmClient(unsigned char clientId) {
  HostState &s = tovpro::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.clients.erase(clientId) != 0 ? 0 : 1;
}

TOVPRO_HOT TOVPRO_API int EZO_STDCALL TovGetGateIdByAddressStr(unsigned char,
                                                               unsigned char instanceNumber,
                                                               const char *address,
                                                               unsigned int *gateId) {
  if (address == nullptr || gateId == nullptr) return 1;
  HostState &s = tovpro::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  const uint32_t id = s.gateIds.Find(s.gates, instanceNumber, address);
  if (id == 0) return 1;
  *gateId = id;
  return 0;
}

TOVPRO_HOT TOVPRO_API int EZO_STDCALL TovGetGateVal(unsigned char, int, unsigned int gateId,
                                                    double *value, int, int) {
  if (value == nullptr) return 1;
  HostState &s = tovpro::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  tovpro::Gate *gate = tovpro::GateById(s, gateId);
  if (gate == nullptr) return 1;
  *value = gate->value;
  return 0;
}

TOVPRO_HOT TOVPRO_API int EZO_STDCALL TovPutGateVal(unsigned char clientId, unsigned int gateId,
                                                    int, double value, int, int) {
  HostState &s = tovpro::State();
  tovpro::PutGateHook hook;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    hook = s.putGateHook;
  }
  if (hook) hook(gateId, value);
  std::lock_guard<std::mutex> lock(s.mutex);
  tovpro::Gate *gate = tovpro::GateById(s, gateId);
  if (gate == nullptr) return 1;
  gate->value = value;
  if (s.recordWrites) s.writes.push_back(tovpro::GateWrite{clientId, gateId, value});
  return 0;
}

}  // extern "C"
