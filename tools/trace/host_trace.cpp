#include "host_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/platform.h"
#include "trace_decoder.h"

#if defined(_WIN32)
#define TARVO_TRACE_EXPORT __declspec(dllexport)
#else
#define TARVO_TRACE_EXPORT __attribute__((visibility("default")))
#endif

namespace tarvo::trace {
namespace {

// Lines are stamped from the first traced byte on. Each port is put together
// on its own (a reopened port is a new one).
struct HostTrace {
  std::mutex lock;
  std::FILE *file = nullptr;
  bool on = false;
  std::map<platform::Handle, LineDecoder> decoders;
  std::optional<uint64_t> origin;
};

HostTrace &Trace() {
  static HostTrace *trace = new HostTrace;  // lives past every driver thread
  return *trace;
}

void WriteLine(const std::string &line) {
  std::fprintf(Trace().file, "%s\n", line.c_str());
}

void Sink(platform::Handle port, platform::SerialDirection direction, uint64_t ms,
          const uint8_t *bytes, uint32_t count) {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!t.on) return;
  if (!t.origin) t.origin = ms;
  const uint64_t since = ms >= *t.origin ? ms - *t.origin : 0;
  LineDecoder &decoder = t.decoders.try_emplace(port, &WriteLine).first->second;
  decoder.Feed(direction == platform::SerialDirection::kRead ? Direction::kIn : Direction::kOut,
               since, bytes, count);
  std::fflush(t.file);
}

void FlushAtExit() {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!t.on) return;
  for (auto &[port, decoder] : t.decoders) decoder.Flush();
  t.decoders.clear();
  t.on = false;
  std::fflush(t.file);
  if (t.file != stdout) std::fclose(t.file);
  t.file = nullptr;
}

}  // namespace

bool StartHostTrace(const std::string &path, std::string *error) {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  if (t.on) return true;
  std::FILE *file = path == "-" ? stdout : std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  t.file = file;
  t.on = true;
  std::atexit(FlushAtExit);
  return true;
}

}  // namespace tarvo::trace

// What the driver's seam asks for when it opens a serial device.
extern "C" TARVO_TRACE_EXPORT platform::SerialTraceSink TarvoSerialTrace() {
  std::lock_guard<std::mutex> guard(tarvo::trace::Trace().lock);
  return tarvo::trace::Trace().on ? &tarvo::trace::Sink : nullptr;
}
