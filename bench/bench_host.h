// A lean host for the benchmarks: the host functions the driver calls, with
// just enough bookkeeping to answer them (gates by address, their values, a
// count of puts), so that what is measured is the driver's own work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench_host {

// Forgets every gate and resets the counters.
void Reset();
// A gate of the instance number with this address; returns its id (ids
// start at 1, an address declared again keeps its id).
uint32_t AddGate(int instanceNumber, const std::string &address);
// TovPutGateVal calls that reached a gate, and TovGetGateIdByAddressStr calls.
std::size_t Puts();
std::size_t Lookups();
// Log lines formatted (each is formatted as a host would, then dropped).
std::size_t LogLines();

}  // namespace bench_host
