// ezoperf: the built driver library against a bare responder of our own, side
// by side over ptys, in real time.
//
// One sender plays the gateway on both lines the same way: ENQ, the telegram
// frame, EOT, each written whole and acknowledged before the next goes out.
// On one line the driver answers (loaded as a host loads it, its gates watched
// through the host stand-in's put hook); on the other a responder of a few
// dozen lines that acknowledges ENQ, EOT and whole telegram frames and does
// nothing else. The two take turns within every repeat, so both meet the same
// machine, and the figures are ratios of the driver's to the responder's.
// With --host-calls the responder also makes the three host calls that every
// driver makes for a telegram, so that the ratios show the driver's own part.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dizuvor9.h"
#include "process_threads.h"
#include "tovpro.h"

namespace {

const char kUsage[] =
    "usage: ezoperf [--quick] [--check [--report-only LIST]] [--repeats N]\n"
    "               [--library PATH] [--host-calls [--responder-gates N]]\n"
    "               [--windows [DIR]] [--help]\n"
    "\n"
    "Runs the driver library and a bare responder over ptys, taking turns, and\n"
    "prints the driver's figures as ratios to the responder's (min and median\n"
    "over the repeats) and its idle figures:\n"
    "  latency p50, p99   the sender's write of a whole telegram -> the\n"
    "                     host's gate put (the responder: it has the frame whole)\n"
    "  flood              telegrams per second, exchanges back to back\n"
    "  CPU per telegram   the driver's threads against the responder's thread\n"
    "The sides take turns telegram by telegram (latency) and in blocks of 25\n"
    "exchanges (flood; its ratios are medians over the pairs of blocks).\n"
    "  CPU, 300 M-sections  the driver's CPU per telegram in a flood with 300\n"
    "                     M-sections that list the telegram's code, against\n"
    "                     one (each telegram puts one bit gate either way)\n"
    "  idle wake-ups      context switches per second of an idle instance's threads\n"
    "  idle CPU           per instance, 32 instances on silent lines\n"
    "  host stop          the host's stop -> the line watch has left its wait\n"
    "'nothing lost' is checked: every telegram acknowledged and at its gate.\n"
    "The spaced telegrams are also split by where the side had them: on the\n"
    "processor that wrote them, or on another one, which first had to wake.\n"
    "\n"
    "  --quick         a short run (seconds instead of minutes)\n"
    "  --check         exit 1 when a telegram was lost or a figure is worse than\n"
    "                  twice its goal in the best repeat (the machine may be shared\n"
    "                  and noisy: load elsewhere makes figures worse, not better)\n"
    "  --report-only LIST  with --check, figures printed but not judged, by key,\n"
    "                  comma-separated: p50 p99 flood cpu sections wakeups\n"
    "                  idlecpu stop\n"
    "  --repeats N     repeats of the turns (default 7, quick 3)\n"
    "  --library PATH  the driver library (default: the one built beside this tool)\n"
    "  --host-calls    the responder also makes the three host calls that any\n"
    "                  driver makes for a telegram (the trace line, the gate\n"
    "                  look-up, the put, through the host stand-in, on gates of\n"
    "                  its own), and its latency ends where the driver's does:\n"
    "                  the ratios then leave out the host's part\n"
    "  --responder-gates N\n"
    "                  with --host-calls: the host has only the first N of the\n"
    "                  responder's 100 gates (default all), so that the telegrams\n"
    "                  to the others show as lost (a check of that count)\n"
    "  --windows [DIR] the Windows DLL under wine instead: its idle CPU and the time\n"
    "                  from a telegram's last byte to the gate put, through\n"
    "                  tests/wine/measure.sh (DIR: the cross build's bin folder,\n"
    "                  default build/win32/bin; with --quick, shorter runs)\n"
    "  --help          this text\n";

using Clock = std::chrono::steady_clock;
constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEtx = 0x03, kEot = 0x04, kEnq = 0x05, kAck = 0x06;
constexpr std::size_t kTelegramLength = 19;
// The telegram's text in the frame (after SOH, 'T', the number and STX), and
// the gate address in the text (after its type letter).
constexpr std::size_t kTextStart = 4, kTextLength = 13, kAddressLength = 7;
constexpr int kGates = 100;
constexpr int kAckWaitMs = 2000;
// Every telegram's code; in the bit configuration of the M-section figure,
// each section gives it bit 4, so that a telegram puts this mask into the
// bit gate of its sensor.
constexpr const char *kTelegramCode = "N0046";
constexpr double kBitMaskValue = 16.0;
constexpr int kManySections = 300;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long Tid() {
  return static_cast<long>(syscall(SYS_gettid));
}

std::vector<uint8_t> Frame(const std::string &text, char kind, char number) {
  std::vector<uint8_t> frame;
  frame.reserve(text.size() + 6);
  for (uint8_t byte : {kSoh, static_cast<uint8_t>(kind), static_cast<uint8_t>(number), kStx}) {
    frame.push_back(byte);
  }
  for (char c : text) frame.push_back(static_cast<uint8_t>(c));
  frame.push_back(kEtx);
  uint8_t bcc = 0;
  for (std::size_t i = 1; i < frame.size(); ++i) bcc ^= frame[i];
  frame.push_back(bcc);
  return frame;
}

std::string GateAddress(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "002%04d", 1000 + i);
  return text;
}

std::string SectionName(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "S%03dM", i);
  return text;
}

// ---- ptys ----------------------------------------------------------------------

struct Pty {
  int master = -1;
  std::string slave;  // "/dev/pts/N"
};

bool OpenPty(Pty *pty) {
  pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) return false;
  pty->slave = ptsname(pty->master);
  termios tio{};
  tcgetattr(pty->master, &tio);
  cfmakeraw(&tio);
  tcsetattr(pty->master, TCSANOW, &tio);
  return true;
}

bool WriteAll(int fd, const uint8_t *bytes, std::size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, bytes, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// ---- the sender: the gateway's side of one line ---------------------------------

// A reader thread takes everything the far side writes: ACKs are counted for
// the sender, the far side's own ENQ, EOT and telegrams are acknowledged (the
// driver may start a sequence of its own), its link reset is noted.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd), reader_([this] { Read(); }) {}
  ~Sender() {
    stop_.store(true);
    reader_.join();
  }

  // One exchange; through writtenNs the moment the telegram went to the line,
  // taken just before its one write(): after it, the writer may already have
  // been preempted by the side it woke. The processor it was written on comes
  // through writtenOn. False when an ACK did not come.
  bool Exchange(const std::vector<uint8_t> &telegram, int64_t *writtenNs, int *writtenOn) {
    const uint8_t enq = kEnq, eot = kEot;
    if (!Step(&enq, 1, nullptr, nullptr)) return false;
    if (!Step(telegram.data(), telegram.size(), writtenNs, writtenOn)) return false;
    return Step(&eot, 1, nullptr, nullptr);
  }

  // The gateway's keep-alive: a link reset, answered by one.
  bool KeepAlive() {
    const std::vector<uint8_t> reset = Frame("", 'L', '0');
    uint64_t before = resets_.load();
    std::unique_lock lock(mutex_);
    if (!WriteAll(fd_, reset.data(), reset.size())) return false;
    return changed_.wait_for(lock, std::chrono::milliseconds(kAckWaitMs),
                             [&] { return resets_.load() != before; });
  }

 private:
  bool Step(const uint8_t *bytes, std::size_t n, int64_t *writtenNs, int *writtenOn) {
    std::unique_lock lock(mutex_);
    const uint64_t before = acks_;
    if (writtenOn != nullptr) *writtenOn = sched_getcpu();
    if (writtenNs != nullptr) *writtenNs = NowNs();
    if (!WriteAll(fd_, bytes, n)) return false;
    return changed_.wait_for(lock, std::chrono::milliseconds(kAckWaitMs),
                             [&] { return acks_ != before; });
  }

  void Read() {
    std::vector<uint8_t> frame;
    while (!stop_.load()) {
      pollfd input{fd_, POLLIN, 0};
      if (poll(&input, 1, 100) <= 0) continue;
      uint8_t bytes[256];
      ssize_t got = read(fd_, bytes, sizeof bytes);
      if (got <= 0) {
        // No one holds the line's other end (the driver closed its port, or
        // has not opened it yet): the master reports a hang-up at once on
        // every poll. Looked at again a little later, so that this thread
        // does not take a core from what is measured.
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      for (ssize_t i = 0; i < got; ++i) {
        const uint8_t byte = bytes[i];
        if (!frame.empty()) {
          frame.push_back(byte);
          const std::size_t whole = frame.size() > 1 && frame[1] == 'L' ? 6 : kTelegramLength;
          if (frame.size() < whole) continue;
          if (frame[1] == 'L') {
            resets_.fetch_add(1);
            std::lock_guard guard(mutex_);
            changed_.notify_all();
          } else {
            const uint8_t ack = kAck;
            WriteAll(fd_, &ack, 1);
          }
          frame.clear();
        } else if (byte == kSoh) {
          frame.push_back(byte);
        } else if (byte == kAck) {
          std::lock_guard guard(mutex_);
          ++acks_;
          changed_.notify_all();
        } else if (byte == kEnq || byte == kEot) {
          const uint8_t ack = kAck;
          WriteAll(fd_, &ack, 1);
        }
      }
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t acks_ = 0;
  std::atomic<uint64_t> resets_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// ---- the bare responder --------------------------------------------------------

// The moment the host had the responder's put (--host-calls); its puts carry
// this value, which no telegram of the driver's gives, on gates of an instance
// of their own.
constexpr double kResponderPutValue = 3.0;
constexpr int kResponderInstance = 2;
std::atomic<int64_t> gResponderPutNs{0};

// Answers ENQ and EOT with ACK, reads a telegram frame whole and acknowledges
// it; notes when it had the frame (with --host-calls, when the host had its put).
class Responder {
 public:
  Responder(const std::string &device, bool hostCalls) : hostCalls_(hostCalls) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    stop_.store(true);
    thread_.join();
    close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  long ThreadId() const { return tid_.load(); }
  int64_t LastFrameNs() const { return lastFrameNs_.load(); }
  int LastFrameOn() const { return lastFrameOn_.load(); }
  uint64_t Frames() const { return frames_.load(); }

 private:
  void Run() {
    tid_.store(Tid());
    std::size_t have = 0;  // bytes of the telegram frame so far
    uint8_t frame[kTelegramLength];
    const uint8_t ack = kAck;
    while (!stop_.load()) {
      pollfd input{fd_, POLLIN, 0};
      if (poll(&input, 1, 100) <= 0) continue;
      uint8_t bytes[64];
      ssize_t got = read(fd_, bytes, sizeof bytes);
      for (ssize_t i = 0; i < got; ++i) {
        if (have == 0 && (bytes[i] == kEnq || bytes[i] == kEot)) {
          WriteAll(fd_, &ack, 1);
        } else if (have > 0 || bytes[i] == kSoh) {
          frame[have] = bytes[i];
          if (++have == kTelegramLength) {
            const int64_t whole = NowNs();
            // With the host's calls, a telegram whose gate the host did not
            // have is not counted: it shows as lost.
            const bool had = !hostCalls_ || CallHost(frame);
            lastFrameNs_.store(hostCalls_ ? gResponderPutNs.load() : whole);
            lastFrameOn_.store(sched_getcpu());
            if (had) frames_.fetch_add(1);
            have = 0;
            WriteAll(fd_, &ack, 1);
          }
        }
      }
    }
  }

  // What any driver does for a telegram: the trace line of its text, the
  // look-up of the gate its address names, the put. True when the put was made.
  static bool CallHost(const uint8_t *frame) {
    char text[kTextLength + 1] = {};
    std::memcpy(text, frame + kTextStart, kTextLength);
    err(8, "RUZEV9>Analysis Message  %s  .", text);
    char address[kAddressLength + 1] = {};
    std::memcpy(address, text + 1, kAddressLength);
    unsigned int gateId = 0;
    if (TovGetGateIdByAddressStr(1, kResponderInstance, address, &gateId) != 0) return false;
    return TovPutGateVal(1, gateId, 2, kResponderPutValue, 0, 0) == 0;
  }

  const bool hostCalls_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> tid_{0};
  std::atomic<int64_t> lastFrameNs_{0};
  std::atomic<int> lastFrameOn_{-1};
  std::atomic<uint64_t> frames_{0};
  std::thread thread_;
};

// ---- the driver, as a host loads it ------------------------------------------------

std::atomic<int64_t> gLastPutNs{0};
std::atomic<int> gLastPutOn{-1};  // the processor the put came on
std::atomic<uint32_t> gLastPutGate{0};
std::atomic<uint32_t> gLastBitPutGate{0};  // the last bit gate put to its mask
std::mutex gPutMutex;
std::map<uint32_t, uint64_t> gPuts;  // telegram puts (value 2) per gate id

class Driver {
 public:
  bool Load(const std::string &path, std::string *error) {
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
      *error = dlerror();
      return false;
    }
    main_ = reinterpret_cast<EzoMainFunction>(dlsym(module_, "EzoMain"));
    if (main_ == nullptr) {
      *error = path + ": no EzoMain";
      return false;
    }
    DriverInfo info{};
    if (Call(nullptr, 0, REQ_DRIVER_INFO, &info) != RESULT_DONE) {
      *error = path + ": REQ_DRIVER_INFO failed";
      return false;
    }
    blockSize_ = info.instanceSize;
    return true;
  }

  // A cold start of instance number on the device ("pts/N"), with its gates.
  // With sections > 0, a bit configuration of that many M-sections, each of
  // which lists the telegrams' code, and for every sensor one bit gate, in
  // section (sensor mod sections), whose ids come through bitGateIds.
  bool Start(int number, const std::string &device, std::vector<uint32_t> *gateIds,
             int sections = 0, std::vector<uint32_t> *bitGateIds = nullptr) {
    char name[32];
    std::snprintf(name, sizeof name, "ruzEV9%02d.INT", number);
    std::ofstream(name) << "MK7022= 017\nPOLLING_TIME=1000\nSTATION= 002:A W\n";
    if (sections > 0) {
      std::snprintf(name, sizeof name, "Config%02d.INT", number);
      std::ofstream config(name);
      for (int s = 0; s < sections; ++s) {
        config << "[ " << SectionName(s) << " ]\nBit4 = " << kTelegramCode << "\n";
      }
    }
    auto &block = blocks_[number];
    block.assign(blockSize_, 0);
    PortConfig config{};
    std::snprintf(config.portName, sizeof config.portName, "%s", device.c_str());
    config.enable = 1;
    config.readTimeout = 4;
    config.lineParams = LineParams{2400, 7, 2, 2};
    if (Call(block.data(), number, REQ_COLD_START, &config) != RESULT_DONE) return false;
    auto declare = [&](const std::string &address, std::vector<uint32_t> *ids) {
      const uint32_t id = tovpro::DeclareGate(number, address, 0);
      GateDefinition definition{};
      definition.addressString = address.c_str();
      definition.gateId = id;
      definition.gateType = 0;
      ids->push_back(id);
      return Call(block.data(), number, REQ_DECLARE_GATE, &definition) == RESULT_DONE;
    };
    for (int i = 0; gateIds != nullptr && i < kGates; ++i) {
      if (!declare(GateAddress(i), gateIds)) return false;
    }
    for (int i = 0; bitGateIds != nullptr && sections > 0 && i < kGates; ++i) {
      if (!declare("W" + GateAddress(i) + SectionName(i % sections), bitGateIds)) return false;
    }
    return true;
  }

  void StopAll() {
    for (auto &[number, block] : blocks_) Call(block.data(), number, REQ_SHUTDOWN, nullptr);
    blocks_.clear();
  }

 private:
  int Call(unsigned char *block, int number, uint32_t opcode, void *params) {
    DriverRequest request{};
    request.instance = block;
    request.opcode = opcode;
    request.instanceNumber = static_cast<uint8_t>(number);
    request.params = params;
    return main_(&request);
  }

  void *module_ = nullptr;
  EzoMainFunction main_ = nullptr;
  uint32_t blockSize_ = 0;
  std::map<int, std::vector<unsigned char>> blocks_;
};

// ---- threads and their counters ------------------------------------------------------

using tarvo::tools::ThreadIds;

std::string TaskFile(long tid, const char *name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/%s", tid, name);
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text;
}

// Nanoseconds on the CPU.
uint64_t CpuNs(const std::set<long> &tids) {
  uint64_t total = 0;
  for (long tid : tids) total += std::strtoull(TaskFile(tid, "schedstat").c_str(), nullptr, 10);
  return total;
}

uint64_t Switches(const std::set<long> &tids) {
  uint64_t total = 0;
  for (long tid : tids) {
    const std::string status = TaskFile(tid, "status");
    for (const char *key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      std::size_t at = status.find(key);
      // "nonvoluntary..." also holds "voluntary...": take the line start.
      while (at != std::string::npos && at > 0 && status[at - 1] != '\n') {
        at = status.find(key, at + 1);
      }
      if (at != std::string::npos)
        total += std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
    }
  }
  return total;
}

// ---- figures --------------------------------------------------------------------------

struct Side {
  std::vector<double> latencyUs;
  // The latencies again, by where the side had the telegram: on the
  // processor that wrote it, or on another one (which then had to be woken).
  std::vector<double> writersUs, otherUs;
  double perSecond = 0;
  double cpuUsPerTelegram = 0;
  // Each flood block's time and CPU time, in the order of the blocks.
  std::vector<double> blockSeconds;
  std::vector<double> blockCpuNs;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double Median(std::vector<double> values) {
  return Percentile(std::move(values), 0.5);
}

struct Run {
  const char *name;
  Sender *sender;
  // Where the line's side says it had telegram i (ns), and on which
  // processor, after its ACK came.
  std::function<bool(int, int64_t *, int *)> arrived;
  std::set<long> threads;
};

uint32_t gLost = 0;

void Lost(const std::string &side, const char *what, int i) {
  ++gLost;
  if (gLost <= 10) std::fprintf(stderr, "ezoperf: %s: telegram %d %s\n", side.c_str(), i, what);
}

// One telegram exchange on a side; false (and counted) when it was lost.
// Through onWriters: whether the side had it on the processor it was written on.
bool Send(Run &run, int i, double *latencyUs, bool *onWriters = nullptr) {
  const std::vector<uint8_t> telegram =
      Frame("W" + GateAddress(i % kGates) + kTelegramCode, 'T', '1');
  int64_t written = 0, got = 0;
  int writtenOn = -1, gotOn = -2;
  if (!run.sender->Exchange(telegram, &written, &writtenOn)) {
    Lost(run.name, "not acknowledged", i);
    return false;
  }
  if (!run.arrived(i, &got, &gotOn)) {
    Lost(run.name, "acknowledged but not at its gate", i);
    return false;
  }
  if (latencyUs != nullptr) *latencyUs = static_cast<double>(got - written) / 1000.0;
  if (onWriters != nullptr) *onWriters = writtenOn == gotOn;
  return true;
}

// Spaced telegrams: the side waits for input between them, as a line mostly
// does. The sides take turns telegram by telegram, so that a moment of load
// on the machine meets both.
void MeasureLatency(Run &driver, Run &responder, int count, int repeat, Side *d, Side *b) {
  uint32_t seed = 12345u + static_cast<uint32_t>(repeat);
  for (int i = 0; i < count; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool onDriver = (turn == 0) == ((i + repeat) % 2 == 0);
      seed = seed * 1103515245u + 12345u;
      std::this_thread::sleep_for(std::chrono::microseconds(3000 + (seed >> 8) % 12000));
      double us = 0;
      bool onWriters = false;
      if (Send(onDriver ? driver : responder, i, &us, &onWriters)) {
        Side *side = onDriver ? d : b;
        side->latencyUs.push_back(us);
        (onWriters ? side->writersUs : side->otherUs).push_back(us);
      }
    }
  }
}

// Exchanges back to back, in blocks that alternate between the sides.
void MeasureFlood(Run &driver, Run &responder, int count, int repeat, Side *d, Side *b) {
  constexpr int kBlock = 25;
  for (int first = 0; first < count; first += kBlock) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool onDriver = (turn == 0) == ((first / kBlock + repeat) % 2 == 0);
      Run &run = onDriver ? driver : responder;
      Side *side = onDriver ? d : b;
      const uint64_t cpuBefore = CpuNs(run.threads);
      const int64_t start = NowNs();
      for (int i = first; i < std::min(count, first + kBlock); ++i) Send(run, i, nullptr);
      side->blockSeconds.push_back(static_cast<double>(NowNs() - start) / 1e9);
      side->blockCpuNs.push_back(static_cast<double>(CpuNs(run.threads) - cpuBefore));
    }
  }
  for (Side *side : {d, b}) {
    double seconds = 0, cpuNs = 0;
    for (double t : side->blockSeconds) seconds += t;
    for (double c : side->blockCpuNs) cpuNs += c;
    side->perSecond = count / seconds;
    side->cpuUsPerTelegram = cpuNs / 1000.0 / count;
  }
}

// The median over the flood's pairs of blocks of numerator / denominator: a
// block that met a burst of load elsewhere on the machine does not decide.
double BlockRatio(const std::vector<double> &numerator, const std::vector<double> &denominator) {
  std::vector<double> ratios;
  for (std::size_t k = 0; k < numerator.size() && k < denominator.size(); ++k) {
    if (denominator[k] > 0) ratios.push_back(numerator[k] / denominator[k]);
  }
  return Median(ratios);
}

// The M-section pass: the same flood into two instances of the driver, one
// whose bit configuration has kManySections M-sections that all list the
// telegrams' code, the other one such section. Each telegram puts one bit
// gate either way, so the ratio of their CPU per telegram is what the other
// sections cost. False when an instance did not start or answer.
bool MeasureSections(Driver &driver, int floodCount, int repeats, std::vector<double> *cpuRatios) {
  constexpr int kManyInstance = 3, kOneInstance = 4;
  tovpro::Reset();
  tovpro::SetLogThreshold(1000);
  tovpro::SetPutGateHook([](uint32_t gateId, double value) {
    if (value == kBitMaskValue) gLastBitPutGate.store(gateId);
  });
  Pty lines[2];
  std::unique_ptr<Sender> senders[2];
  std::vector<uint32_t> bitGates[2];
  std::set<long> threads[2];
  bool ok = true;
  for (int k = 0; k < 2 && ok; ++k) {
    ok = OpenPty(&lines[k]);
    if (!ok) break;
    senders[k] = std::make_unique<Sender>(lines[k].master);
    const std::set<long> before = ThreadIds();
    std::vector<uint32_t> sensorGates;
    ok = driver.Start(k == 0 ? kManyInstance : kOneInstance, lines[k].slave.substr(5), &sensorGates,
                      k == 0 ? kManySections : 1, &bitGates[k]);
    for (long tid : ThreadIds()) {
      if (before.count(tid) == 0) threads[k].insert(tid);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (int k = 0; k < 2 && ok; ++k) ok = senders[k]->KeepAlive();
  if (ok) {
    auto arrived = [](const std::vector<uint32_t> &gates) {
      return
          [&gates](int i, int64_t *, int *) { return gLastBitPutGate.load() == gates[i % kGates]; };
    };
    Run many{"driver with many M-sections", senders[0].get(), arrived(bitGates[0]), threads[0]};
    Run one{"driver with one M-section", senders[1].get(), arrived(bitGates[1]), threads[1]};
    for (int r = 0; r < repeats; ++r) {
      Side m, o;
      MeasureFlood(many, one, floodCount, r, &m, &o);
      cpuRatios->push_back(BlockRatio(m.blockCpuNs, o.blockCpuNs));
      std::printf("M-sections repeat %d: CPU %.1f/%.1f us per telegram (%d sections/1)\n", r + 1,
                  m.cpuUsPerTelegram, o.cpuUsPerTelegram, kManySections);
      std::fflush(stdout);
      for (auto &sender : senders) sender->KeepAlive();
    }
  }
  for (auto &sender : senders) sender.reset();
  tovpro::StopAllClients();
  driver.StopAll();
  for (Pty &line : lines) {
    if (line.master >= 0) close(line.master);
  }
  tovpro::SetPutGateHook({});
  tovpro::Reset();
  return ok;
}

struct Ratios {
  std::vector<double> p50, p99, flood, cpu;
};

void PrintRow(const char *name, const std::vector<double> &values, const char *goal) {
  std::printf("  %-34s min %6.2f  median %6.2f   goal %s\n", name,
              *std::min_element(values.begin(), values.end()), Median(values), goal);
}

}  // namespace

// The Windows DLL runs only under wine, in a process of its own: the wine
// measuring script takes its figures (idle CPU as Linux and Windows count it,
// last byte to gate put) with the gateway simulator of this build.
static int MeasureWindows(const std::string &bin, bool quick) {
  const std::string script = std::string(TARVO_SOURCE_DIR) + "/tests/wine/measure.sh";
  std::vector<std::string> args = {"bash",      script,
                                   "--win32",   bin,
                                   "--native",  TARVO_NATIVE_BUILD_DIR,
                                   "--idle",    quick ? "10" : "60",
                                   "--latency", quick ? "10" : "50"};
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  execvp("bash", argv.data());
  std::perror("ezoperf: bash");
  return 2;
}

int main(int argc, char **argv) {
  bool quick = false, check = false;
  std::string reportOnly;
  int repeats = 0;
  std::string library = TARVO_DRIVER_LIBRARY;
  std::string windows;  // the cross build's bin folder, for --windows
  bool hostCalls = false;
  int responderGates = kGates;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--quick") {
      quick = true;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--report-only" && i + 1 < argc) {
      reportOnly = "," + std::string(argv[++i]) + ",";
    } else if (arg == "--repeats" && i + 1 < argc) {
      repeats = std::atoi(argv[++i]);
    } else if (arg == "--library" && i + 1 < argc) {
      library = argv[++i];
    } else if (arg == "--host-calls") {
      hostCalls = true;
    } else if (arg == "--responder-gates" && i + 1 < argc) {
      responderGates = std::atoi(argv[++i]);
    } else if (arg == "--windows") {
      windows = std::string(TARVO_SOURCE_DIR) + "/build/win32/bin";
      if (i + 1 < argc && argv[i + 1][0] != '-') windows = argv[++i];
    } else {
      std::fprintf(stderr, "ezoperf: unknown argument '%s'\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (!windows.empty()) return MeasureWindows(windows, quick);
  if (repeats <= 0) repeats = quick ? 3 : 7;
  const int latencyCount = quick ? 60 : 300;
  const int floodCount = quick ? 300 : 2000;
  const int idleMs = quick ? 2000 : 4000;
  const int instances = 32;

  char pattern[] = "/tmp/ezoperf-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("ezoperf: /tmp/ezoperf-XXXXXX");
    return 2;
  }
  const std::filesystem::path work = pattern;
  std::filesystem::current_path(work);
  tovpro::Reset();
  tovpro::SetLogThreshold(1000);  // the driver's log costs time that is not the line's
  for (int i = 0; hostCalls && i < std::min(responderGates, kGates); ++i) {
    tovpro::DeclareGate(kResponderInstance, GateAddress(i), 0);
  }

  Driver driver;
  std::string error;
  if (!driver.Load(library, &error)) {
    std::fprintf(stderr, "ezoperf: %s\n", error.c_str());
    return 2;
  }
  Pty driverLine, responderLine;
  if (!OpenPty(&driverLine) || !OpenPty(&responderLine)) {
    std::perror("ezoperf: /dev/ptmx");
    return 2;
  }

  std::set<long> own = ThreadIds();  // the main thread
  auto sendDriver = std::make_unique<Sender>(driverLine.master);
  auto sendResponder = std::make_unique<Sender>(responderLine.master);
  Responder responder(responderLine.slave, hostCalls);
  if (!responder.Ok()) {
    std::fprintf(stderr, "ezoperf: cannot open %s\n", responderLine.slave.c_str());
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  own = ThreadIds();  // and the senders' readers and the responder

  std::vector<uint32_t> gateIds;
  tovpro::RecordGateWrites(false);  // the hook below counts the puts
  tovpro::SetPutGateHook([](uint32_t gateId, double value) {
    // The moment the host has the put, before this tool's own bookkeeping.
    const int64_t at = NowNs();
    if (value == kResponderPutValue) {
      gResponderPutNs.store(at);
      return;
    }
    if (value != 2.0) return;
    gLastPutOn.store(sched_getcpu());
    {
      std::lock_guard guard(gPutMutex);
      ++gPuts[gateId];
    }
    gLastPutNs.store(at);
    gLastPutGate.store(gateId);
  });
  if (!driver.Start(1, driverLine.slave.substr(5), &gateIds)) {
    std::fprintf(stderr, "ezoperf: the cold start on %s failed\n", driverLine.slave.c_str());
    return 2;
  }
  std::set<long> driverThreads;
  for (long tid : ThreadIds()) {
    if (own.count(tid) == 0) driverThreads.insert(tid);
  }
  // The line watch starts after its pause; a first keep-alive shows it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  if (!sendDriver->KeepAlive()) {
    std::fprintf(stderr, "ezoperf: the driver on %s answers no link reset\n",
                 driverLine.slave.c_str());
    return 2;
  }

  uint64_t responderFrames = 0;
  Run onDriver{"driver", sendDriver.get(),
               [&](int i, int64_t *at, int *on) {
                 if (gLastPutGate.load() != gateIds[i % kGates]) return false;
                 *at = gLastPutNs.load();
                 *on = gLastPutOn.load();
                 return true;
               },
               driverThreads};
  Run onResponder{"responder",
                  sendResponder.get(),
                  [&](int, int64_t *at, int *on) {
                    // Exactly one frame more than at the last look; a frame
                    // lost does not make the ones after it lost too.
                    const uint64_t frames = responder.Frames();
                    const bool one = frames == responderFrames + 1;
                    responderFrames = frames;
                    if (!one) return false;
                    *at = responder.LastFrameNs();
                    *on = responder.LastFrameOn();
                    return true;
                  },
                  {responder.ThreadId()}};
  uint64_t telegramsToDriver = 0;

  std::printf("ezoperf: %d repeats, %d spaced telegrams and a flood of %d per side and repeat%s\n",
              repeats, latencyCount, floodCount, quick ? " (quick)" : "");
  if (hostCalls) std::printf("ezoperf: the responder makes the host's three calls too\n");
  Ratios ratios;
  std::vector<double> wakeups;
  Side placedD, placedB;  // the spaced telegrams of all repeats, by processor
  for (int r = 0; r < repeats; ++r) {
    Side d, b;
    // The driver's line gets the gateway's keep-alive between the parts.
    sendDriver->KeepAlive();
    MeasureLatency(onDriver, onResponder, latencyCount, r, &d, &b);
    for (auto [from, to] : {std::pair{&d, &placedD}, std::pair{&b, &placedB}}) {
      to->writersUs.insert(to->writersUs.end(), from->writersUs.begin(), from->writersUs.end());
      to->otherUs.insert(to->otherUs.end(), from->otherUs.begin(), from->otherUs.end());
    }
    sendDriver->KeepAlive();
    MeasureFlood(onDriver, onResponder, floodCount, r, &d, &b);
    sendDriver->KeepAlive();
    telegramsToDriver += static_cast<uint64_t>(latencyCount + floodCount);
    ratios.p50.push_back(Percentile(d.latencyUs, 0.5) / Percentile(b.latencyUs, 0.5));
    ratios.p99.push_back(Percentile(d.latencyUs, 0.99) / Percentile(b.latencyUs, 0.99));
    ratios.flood.push_back(BlockRatio(b.blockSeconds, d.blockSeconds));
    ratios.cpu.push_back(BlockRatio(d.blockCpuNs, b.blockCpuNs));
    std::printf(
        "repeat %d: latency p50 %.0f/%.0f us, p99 %.0f/%.0f us; flood %.0f/%.0f per s; "
        "CPU %.1f/%.1f us per telegram (driver/responder)\n",
        r + 1, Percentile(d.latencyUs, 0.5), Percentile(b.latencyUs, 0.5),
        Percentile(d.latencyUs, 0.99), Percentile(b.latencyUs, 0.99), d.perSecond, b.perSecond,
        d.cpuUsPerTelegram, b.cpuUsPerTelegram);
    std::fflush(stdout);

    // The idle instance: its line silent, a while after its last exchange.
    sendDriver->KeepAlive();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t before = Switches(driverThreads);
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    wakeups.push_back(static_cast<double>(Switches(driverThreads) - before) * 1000.0 / idleMs);
    sendDriver->KeepAlive();
  }

  // Nothing lost: every telegram at its gate once per sending.
  uint64_t puts = 0;
  {
    std::lock_guard guard(gPutMutex);
    for (auto &[gate, n] : gPuts) puts += n;
  }
  if (puts != telegramsToDriver) {
    std::fprintf(stderr, "ezoperf: %llu telegrams sent to the driver, %llu gate puts\n",
                 static_cast<unsigned long long>(telegramsToDriver),
                 static_cast<unsigned long long>(puts));
    if (gLost == 0) ++gLost;
  }

  // The host's stop: the line watch leaves its input wait (ppoll) for good.
  std::set<long> watching;
  for (int look = 0; look < 20 && watching.empty(); ++look) {
    for (long tid : driverThreads) {
      if (TaskFile(tid, "syscall").rfind(std::to_string(SYS_ppoll) + " ", 0) == 0)
        watching.insert(tid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  double stopMs = -1;
  if (!watching.empty()) {
    const int64_t stopAt = NowNs();
    tovpro::StopAllClients();
    while (NowNs() - stopAt < 2'000'000'000LL) {
      bool left = true;
      for (long tid : watching) {
        if (TaskFile(tid, "syscall").rfind(std::to_string(SYS_ppoll) + " ", 0) == 0) left = false;
      }
      if (left) {
        stopMs = static_cast<double>(NowNs() - stopAt) / 1e6;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  driver.StopAll();
  tovpro::SetPutGateHook({});
  tovpro::Reset();
  tovpro::SetLogThreshold(1000);

  // Idle CPU per instance with many instances on silent lines.
  std::vector<Pty> lines(instances);
  std::vector<std::unique_ptr<Sender>> senders;
  const std::set<long> beforeMany = ThreadIds();
  bool manyStarted = true;
  for (int i = 0; i < instances && manyStarted; ++i) {
    manyStarted = OpenPty(&lines[i]) && driver.Start(i + 1, lines[i].slave.substr(5), nullptr);
  }
  std::set<long> manyOwn = ThreadIds();
  for (int i = 0; i < instances; ++i) senders.push_back(std::make_unique<Sender>(lines[i].master));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (auto &sender : senders) sender->KeepAlive();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::set<long> manyThreads;
  for (long tid : manyOwn) {
    if (beforeMany.count(tid) == 0) manyThreads.insert(tid);
  }
  const uint64_t manyCpuBefore = CpuNs(manyThreads);
  std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
  const double idleCpuPercent = static_cast<double>(CpuNs(manyThreads) - manyCpuBefore) / 1e9 /
                                (idleMs / 1000.0) * 100.0 / instances;
  senders.clear();
  tovpro::StopAllClients();
  driver.StopAll();
  for (Pty &line : lines) close(line.master);

  std::vector<double> sections;
  const bool sectionsRan = MeasureSections(driver, floodCount, repeats, &sections);
  if (!sectionsRan) {
    std::fprintf(stderr,
                 "ezoperf: the instances of the M-section figure did not start or answer\n");
  }

  std::printf("\ndriver / %s over %d repeats (min and median):\n",
              hostCalls ? "responder with the host's calls" : "bare responder", repeats);
  PrintRow("unsolicited latency p50", ratios.p50, "<= 1.2");
  PrintRow("unsolicited latency p99", ratios.p99, "<= 1.1");
  PrintRow("flood, telegrams per second", ratios.flood, ">= 1.0");
  PrintRow("CPU per telegram in a flood", ratios.cpu, "<= 1.3");
  // The latency is a mix of two kinds of wake-up: on the processor that wrote
  // the telegram, or on another one that must first leave its idle state.
  std::printf("where the spaced telegrams were had (all repeats):\n");
  for (auto [name, side] : {std::pair{"driver", &placedD}, std::pair{"responder", &placedB}}) {
    const std::size_t all = side->writersUs.size() + side->otherUs.size();
    std::printf(
        "  %-10s on the writer's processor %3.0f%% (p50 %5.1f us), on another %3.0f%% "
        "(p50 %5.1f us)\n",
        name, all ? 100.0 * side->writersUs.size() / all : 0.0, Median(side->writersUs),
        all ? 100.0 * side->otherUs.size() / all : 0.0, Median(side->otherUs));
  }
  std::printf("the driver alone:\n");
  if (!sections.empty()) {
    PrintRow("CPU, 300 M-sections against 1", sections, "<= 1.1");
  } else {
    std::printf("  %-34s not measured   goal <= 1.1\n", "CPU, 300 M-sections against 1");
  }
  PrintRow("idle wake-ups per second", wakeups, "<= 4");
  std::printf("  %-34s %.4f%% of a core per instance   goal <= 0.01%%%s\n",
              "idle CPU, 32 instances", idleCpuPercent, manyStarted ? "" : " (not all started)");
  if (stopMs >= 0) {
    std::printf("  %-34s %.0f ms   goal <= 300 ms\n", "host stop seen", stopMs);
  } else {
    std::printf("  %-34s not seen   goal <= 300 ms\n", "host stop seen");
  }
  if (gLost == 0) {
    std::printf("nothing lost: yes\n");
  } else {
    std::printf("nothing lost: NO (%u telegrams)\n", gLost);
  }

  std::error_code ignored;
  std::filesystem::current_path("/");
  std::filesystem::remove_all(work, ignored);
  // The senders' readers end before their descriptors close.
  sendDriver.reset();
  sendResponder.reset();
  close(driverLine.master);
  close(responderLine.master);
  // A figure that could not be taken fails the run as a lost telegram does.
  if (!check) return gLost == 0 && sectionsRan ? 0 : 1;

  // Twice the goal, in the best repeat: a shared machine is noisy.
  auto best = [](const std::vector<double> &values, bool higherIsBetter) {
    return higherIsBetter ? *std::max_element(values.begin(), values.end())
                          : *std::min_element(values.begin(), values.end());
  };
  struct Judged {
    const char *key;
    const char *name;
    bool bad;
  };
  const Judged judged[] = {
      {"p50", "latency p50", best(ratios.p50, false) > 2 * 1.2},
      {"p99", "latency p99", best(ratios.p99, false) > 2 * 1.1},
      {"flood", "flood", best(ratios.flood, true) < 1.0 / 2},
      {"cpu", "CPU per telegram", best(ratios.cpu, false) > 2 * 1.3},
      {"wakeups", "idle wake-ups", best(wakeups, false) > 2 * 4},
      {"idlecpu", "idle CPU", idleCpuPercent > 2 * 0.01 || !manyStarted},
      {"stop", "host stop", stopMs < 0 || stopMs > 2 * 300},
      {"sections", "M-sections", sections.empty() || best(sections, false) > 2 * 1.1},
  };
  std::vector<std::string> failed;
  if (gLost != 0) failed.push_back("telegrams lost");
  for (const Judged &figure : judged) {
    const bool reported = reportOnly.find("," + std::string(figure.key) + ",") != std::string::npos;
    if (figure.bad && reported)
      std::printf("worse than twice the goal, not judged: %s\n", figure.name);
    if (figure.bad && !reported) failed.push_back(figure.name);
  }
  for (const std::string &what : failed) std::printf("FAILED: %s\n", what.c_str());
  return failed.empty() ? 0 : 1;
}
