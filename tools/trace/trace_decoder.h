// Turns the bytes of a serial line, as the driver read and wrote them, into
// one line of text per frame: the time stamp, the direction and the frame
// decoded (ENQ, ACK, NAK, EOT, LinkReset, a telegram's 13 text characters with
// its block check right or wrong, other headed frames, stray bytes in hex).
//
// Each direction is put together on its own, so a frame that came in several
// reads is one line, stamped with the time of its first byte. A headed frame
// that is broken off (by a control character that starts a frame, by a pause
// longer than the gap, by Flush) is shown as cut with the bytes that came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::trace {

enum class Direction { kIn, kOut };  // read by the driver, written by it

class LineDecoder {
 public:
  using Emit = std::function<void(const std::string &line)>;
  // gapMs: a headed frame whose next byte comes later than this is cut.
  explicit LineDecoder(Emit emit, uint64_t gapMs = 1000);

  // Bytes of one read or write, with the time stamp of the call in ms.
  void Feed(Direction direction, uint64_t ms, const uint8_t *bytes, std::size_t count);
  // Shows what is still being put together (a cut frame). For the end.
  void Flush();

 private:
  struct Stream {
    std::vector<uint8_t> frame;  // a headed frame from its SOH on
    uint64_t frameMs = 0;
    uint64_t lastMs = 0;
    bool awaitingBcc = false;
    std::vector<uint8_t> stray;
    uint64_t strayMs = 0;
  };
  void Byte(Direction direction, Stream &s, uint64_t ms, uint8_t byte);
  void EndFrame(Direction direction, Stream &s);
  void CutFrame(Direction direction, Stream &s);
  void EndStray(Direction direction, Stream &s);
  void Line(Direction direction, uint64_t ms, const std::string &text);

  Emit emit_;
  uint64_t gapMs_;
  Stream in_;
  Stream out_;
};

}  // namespace tarvo::trace
