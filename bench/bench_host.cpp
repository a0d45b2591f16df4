/*
 * Stands in for the driver's host in the benchmarks. AddGate hands out consecutive gate ids, kept
 * in a map keyed by instance number and address. The Tov* entry points the driver calls look those
 * ids up and read or write the gate values. Every function takes the one mutex of a single static
 * Host, so the values and counters stay consistent across threads. Reset should run before gates
 * are added, so that ids start again at 1.
 */
#include "bench_host.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dizuvor9.h"

namespace bench_host {
namespace {

struct Host {
  std::mutex mutex;
  std::unordered_map<std::string, uint32_t> ids;  // instance number and address
  std::vector<double> values{0.0};                // by gate id; id 0 is no gate
  std::size_t puts = 0;
  std::size_t lookups = 0;
  std::size_t logLines = 0;
};

Host &TheHost() {
  static Host host;
  return host;
}

// The instance number becomes one leading character of the key, followed by the address unchanged.
std::string Key(int instanceNumber, std::string_view address) {
  std::string key(1, static_cast<char>(instanceNumber));
  key += address;
  return key;
}

}  // namespace

void Reset() {
  Host &host = TheHost();
  std::lock_guard<std::mutex> guard(host.mutex);
  host.ids.clear();
  // Keeps the placeholder at index 0, so the first gate added after a reset gets id 1.
  host.values.assign(1, 0.0);
  host.puts = host.lookups = host.logLines = 0;
}

uint32_t AddGate(int instanceNumber, const std::string &address) {
  Host &host = TheHost();
  std::lock_guard<std::mutex> guard(host.mutex);
  // try_emplace offers the next free id, values.size(). An address declared again finds its
  // existing entry, adds no value and returns the earlier id.
  const auto [at, added] =
      host.ids.try_emplace(Key(instanceNumber, address), static_cast<uint32_t>(host.values.size()));
  if (added) host.values.push_back(0.0);
  return at->second;
}

std::size_t Puts() {
  std::lock_guard<std::mutex> guard(TheHost().mutex);
  return TheHost().puts;
}

std::size_t Lookups() {
  std::lock_guard<std::mutex> guard(TheHost().mutex);
  return TheHost().lookups;
}

std::size_t LogLines() {
  std::lock_guard<std::mutex> guard(TheHost().mutex);
  return TheHost().logLines;
}

}  // namespace bench_host

using bench_host::TheHost;

void err(int, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // vsnprintf truncates to 511 characters plus the terminator. The text is only formatted and
  // counted, never used.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard<std::mutex> guard(TheHost().mutex);
  ++TheHost().logLines;
}

int EZO_STDCALL TovMkClient(const char *, int, int, unsigned char *clientId) {
  // Every client gets id 1. This and the other client calls report success without doing anything.
  if (clientId != nullptr) *clientId = 1;
  return 0;
}

int EZO_STDCALL TovSetPlcCommStatus(unsigned char, unsigned char, int, int, int) {
  return 0;
}

int EZO_STDCALL TovWaitMsg(unsigned char, void *, int) {
  return 0;
}

int EZO_STDCALL TovRmClient(unsigned char) {
  return 0;
}

int EZO_STDCALL TovGetGateIdByAddressStr(unsigned char, unsigned char instanceNumber,
                                         const char *address, unsigned int *gateId) {
  // Nonzero means failure here. Null arguments fail before the lookup counter is touched.
  if (address == nullptr || gateId == nullptr) return 1;
  const std::string key = bench_host::Key(instanceNumber, address);
  bench_host::Host &host = TheHost();
  std::lock_guard<std::mutex> guard(host.mutex);
  ++host.lookups;
  const auto found = host.ids.find(key);
  if (found == host.ids.end()) return 1;
  *gateId = found->second;
  return 0;
}

int EZO_STDCALL TovGetGateVal(unsigned char, int, unsigned int gateId, double *value, int, int) {
  bench_host::Host &host = TheHost();
  std::lock_guard<std::mutex> guard(host.mutex);
  // Id 0 and ids past the last added gate are rejected, so only gates made by AddGate can be read.
  // A put is rejected the same way and is then not counted.
  if (value == nullptr || gateId == 0 || gateId >= host.values.size()) return 1;
  *value = host.values[gateId];
  return 0;
}

int EZO_STDCALL TovPutGateVal(unsigned char, unsigned int gateId, int, double value, int, int) {
  bench_host::Host &host = TheHost();
  std::lock_guard<std::mutex> guard(host.mutex);
  if (gateId == 0 || gateId >= host.values.size()) return 1;
  host.values[gateId] = value;
  ++host.puts;
  return 0;
}
