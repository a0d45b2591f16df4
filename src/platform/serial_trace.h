// The serial trace's one word, shared by the backends' reads and writes. Each
// backend includes this from its serial code and defines SetSerialTrace with
// StoreSerialTrace.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace platform::trace {

inline std::atomic<SerialTraceSink> gSink{nullptr};

inline void Store(SerialTraceSink sink) {
  gSink.store(sink, std::memory_order_release);
}

// Hands count bytes to the sink, if there is one and count is not 0.
inline void Record(Handle port, SerialDirection direction, const void *bytes, uint32_t count) {
  const SerialTraceSink sink = gSink.load(std::memory_order_relaxed);
  if (sink == nullptr || count == 0) return;
  sink(port, direction, NowMs(), static_cast<const uint8_t *>(bytes), count);
}

// The host program's sink, if it offers one (query: what its export of
// kHostSerialTraceExport resolved to, or null).
inline void AdoptHostSink(HostSerialTraceQuery query) {
  if (query == nullptr) return;
  if (const SerialTraceSink sink = query(); sink != nullptr) Store(sink);
}

}  // namespace platform::trace
