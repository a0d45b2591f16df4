// The plain view: one stamped line per change on an output stream, commands
// from standard input.
#if defined(_WIN32)
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#else
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <set>
#include <string>

#include "view.h"

namespace ezohost {
namespace {

std::string Stamp(long long ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
  return text;
}

std::string Binary(double value) {
  const auto word = static_cast<unsigned>(static_cast<long long>(value) & 0xFFFF);
  std::string bits;
  for (int bit = 15; bit >= 0; --bit) bits += (word >> bit) & 1u ? '1' : '0';
  return bits;
}

#if defined(_WIN32)
// Standard input has no wait with a time-out that works on pipes and consoles
// alike: a thread reads the lines and hands them over. It is never joined (it
// may sit in a read when the run ends) and touches nothing but the queue.
class InputLines {
 public:
  InputLines() {
    std::thread([this] {
      for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard<std::mutex> guard(lock_);
        lines_.push_back(line);
        ready_.notify_one();
      }
      std::lock_guard<std::mutex> guard(lock_);
      ended_ = true;
      ready_.notify_one();
    }).detach();
  }
  bool Next(int timeoutMs, std::string *line, bool *ended) {
    std::unique_lock<std::mutex> guard(lock_);
    const bool endedBefore = ended_;
    ready_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                    [this, endedBefore] { return !lines_.empty() || ended_ != endedBefore; });
    if (!lines_.empty()) {
      *line = lines_.front();
      lines_.pop_front();
      return true;
    }
    // Once the input has ended the whole time-out is waited out, as on
    // Linux: the caller asks again at once, and would spin.
    if (ended_) *ended = true;
    return false;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

InputLines &Input() {
  static InputLines *input = new InputLines;  // outlives its reader thread
  return *input;
}
#endif

class PlainView : public View {
 public:
  explicit PlainView(std::FILE *out) : out_(out) {}

  void Begin(const std::vector<GateRow> &rows) override {
    std::set<int> instances;
    for (const GateRow &row : rows) instances.insert(row.instanceNumber);
    // The declarations were reported as they were made.
    manyInstances_ = instances.size() > 1;
  }

  void Changed(std::size_t, const GateRow &row) override {
    std::fprintf(out_, "%s %s%s %s <- %.0f", Stamp(row.changedMs).c_str(), Prefix(row).c_str(),
                 row.address.c_str(), row.kind.c_str(), row.value);
    if (row.bits) std::fprintf(out_, " (%s)", Binary(row.value).c_str());
    std::fputc('\n', out_);
    std::fflush(out_);
  }

  void SetStatus(const Status &status) override {
    // Only a change of a line's state is news; the counters go to the summary.
    if (status.line == line_) return;
    line_ = status.line;
    std::fprintf(out_, "%s status: %s\n", Stamp(status.elapsedMs).c_str(), line_.c_str());
    std::fflush(out_);
  }

  void Message(const std::string &text) override {
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
  }

  bool NextCommand(int timeoutMs, std::string *line, bool *inputEnded) override {
#if defined(_WIN32)
    return Input().Next(timeoutMs, line, inputEnded);
#else
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) return TakeLine(end, line);
    if (ended_) {
      *inputEnded = true;
      poll(nullptr, 0, timeoutMs);  // a plain wait that an interrupt ends
      return false;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, timeoutMs);
    if (ready <= 0) return false;  // time-out or interrupt
    char buffer[512];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return false;
    if (got <= 0) {
      ended_ = true;
      *inputEnded = true;
      if (pending_.empty()) return false;
      *line = pending_;  // a last line without its end of line
      pending_.clear();
      return true;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    const std::size_t newline = pending_.find('\n');
    if (newline == std::string::npos) return false;
    return TakeLine(newline, line);
#endif
  }

  void End() override {
    std::fflush(out_);
  }

 private:
  std::string Prefix(const GateRow &row) const {
    if (!manyInstances_) return "";
    char text[8];
    std::snprintf(text, sizeof text, "%02d: ", row.instanceNumber);
    return text;
  }

#if !defined(_WIN32)
  bool TakeLine(std::size_t end, std::string *line) {
    *line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }
  std::string pending_;
  bool ended_ = false;
#endif
  std::FILE *out_;
  bool manyInstances_ = false;
  std::string line_;
};

}  // namespace

std::unique_ptr<View> MakePlainView(std::FILE *out) {
  return std::make_unique<PlainView>(out);
}

}  // namespace ezohost
