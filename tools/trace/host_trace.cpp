/*
 * Keeps one process-wide trace state behind a mutex. The driver asks TarvoSerialTrace for a sink
 * when it opens a serial device and gets Sink only after one of the Start functions has turned
 * tracing on. Sink measures read silences for the counts and passes the bytes to a LineDecoder for
 * that port. The decoder's lines go to WriteLine, which counts them and then either queues them or
 * writes them to the file. FlushAtExit, registered on the first start, emits partly assembled
 * frames and closes the file.
 */
#include "host_trace.h"

#include <cerrno>
#include <chrono>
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

uint64_t HostTraceNowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

namespace {

// Lines are stamped from the first traced byte on. Each port is put together
// on its own (a reopened port is a new one).
struct HostTrace {
  // Held by Sink and FlushAtExit for the whole decode, so WriteLine runs under it without taking
  // it itself.
  std::mutex lock;
  std::FILE *file = nullptr;
  bool on = false;
  // One decoder per port handle, created on its first traced bytes.
  std::map<platform::Handle, LineDecoder> decoders;
  // Driver time of the first traced byte on any port; all stamps are relative to it.
  std::optional<uint64_t> origin;
  bool queue = false;  // lines kept in `lines` instead of written to `file`
  bool counting = false;
  uint64_t countingSinceMs = 0;
  std::vector<std::string> lines;
  TraceCounts counts;
};

HostTrace &Trace() {
  static HostTrace *trace = new HostTrace;  // lives past every driver thread
  return *trace;
}

// A line is "<seconds>.<ms> <in|out> <frame>".
void Count(TraceCounts &counts, const std::string &line) {
  // The stamp is padded, so the direction starts after the first space that follows the dot. "in"
  // is padded to three characters, and the frame always begins five characters past that space.
  const std::size_t dot = line.find('.');
  const std::size_t space = dot == std::string::npos ? dot : line.find(' ', dot);
  if (space == std::string::npos || line.size() < space + 5) return;
  const std::string direction = line.substr(space + 1, 3);
  const std::string frame = line.substr(space + 5);
  const bool telegram = frame.rfind("telegram ", 0) == 0;
  if (direction == "in ") {
    ++counts.framesIn;
    if (telegram && frame.find("block check right") != std::string::npos) ++counts.telegramsIn;
  } else if (direction == "out" && telegram) {
    ++counts.telegramsOut;
    // The two texts of a poll end in R5355 and R5352 (the 13 characters
    // follow "telegram \"").
    const std::string code = frame.size() >= 10 + 13 ? frame.substr(10 + 8, 5) : std::string();
    if (code == "R5355" || code == "R5352") ++counts.pollsOut;
  }
}

void WriteLine(const std::string &line) {
  HostTrace &t = Trace();
  if (t.counting) Count(t.counts, line);
  if (t.queue) {
    t.lines.push_back(line);
  } else if (t.file != nullptr) {
    std::fprintf(t.file, "%s\n", line.c_str());
  }
}

// Silences are measured with HostTraceNowMs, not the driver's ms. For example, if counting starts
// at 1000 and the first read comes at 4000, the longest silence becomes 3000.
void Sink(platform::Handle port, platform::SerialDirection direction, uint64_t ms,
          const uint8_t *bytes, uint32_t count) {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!t.on) return;
  if (!t.origin) t.origin = ms;
  if (direction == platform::SerialDirection::kRead && count > 0 && t.counting) {
    const uint64_t now = HostTraceNowMs();
    const uint64_t from = t.counts.anyIn ? t.counts.lastInMs : t.countingSinceMs;
    if (now > from && now - from > t.counts.longestSilenceMs) {
      t.counts.longestSilenceMs = now - from;
    }
    t.counts.lastInMs = now;
    t.counts.anyIn = true;
  }
  // A stamp earlier than the origin is shown as 0 rather than wrapping around.
  const uint64_t since = ms >= *t.origin ? ms - *t.origin : 0;
  LineDecoder &decoder = t.decoders.try_emplace(port, &WriteLine).first->second;
  decoder.Feed(direction == platform::SerialDirection::kRead ? Direction::kIn : Direction::kOut,
               since, bytes, count);
  // Flushed after each call so the file can be followed while the run goes on.
  if (t.file != nullptr) std::fflush(t.file);
}

void FlushAtExit() {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!t.on) return;
  for (auto &[port, decoder] : t.decoders) decoder.Flush();
  t.decoders.clear();
  t.on = false;
  if (t.file != nullptr) {
    std::fflush(t.file);
    if (t.file != stdout) std::fclose(t.file);
  }
  t.file = nullptr;
}

// The first start registers the flush at exit.
void TurnOn(HostTrace &t) {
  // Only the first start registers, because on stays true until exit.
  if (!t.on) std::atexit(FlushAtExit);
  t.on = true;
}

}  // namespace

bool StartHostTrace(const std::string &path, std::string *error) {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  // Once a file is open, later calls succeed and ignore path.
  if (t.file != nullptr) return true;
  // A path of "-" writes to stdout, which FlushAtExit flushes but never closes.
  std::FILE *file = path == "-" ? stdout : std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  t.file = file;
  TurnOn(t);
  return true;
}

void StartHostTraceQueue() {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  t.queue = true;
  TurnOn(t);
}

void StartHostTraceCounting() {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  if (!t.counting) t.countingSinceMs = HostTraceNowMs();
  t.counting = true;
  TurnOn(t);
}

TraceCounts HostTraceCounts() {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.counts;
}

std::vector<std::string> TakeHostTraceLines() {
  HostTrace &t = Trace();
  std::lock_guard<std::mutex> guard(t.lock);
  std::vector<std::string> lines;
  // The swap leaves the queue empty for the next call.
  lines.swap(t.lines);
  return lines;
}

}  // namespace tarvo::trace

// What the driver's seam asks for when it opens a serial device.
extern "C" TARVO_TRACE_EXPORT platform::SerialTraceSink TarvoSerialTrace() {
  // Decided when the driver opens its device, so a trace started later is not seen by a port that
  // is already open.
  std::lock_guard<std::mutex> guard(tarvo::trace::Trace().lock);
  return tarvo::trace::Trace().on ? &tarvo::trace::Sink : nullptr;
}
