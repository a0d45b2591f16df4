/*
 * Reassembles each direction's bytes into frames and emits one stamped text line per frame through
 * the callback. Feed first cuts any frame left pending longer than the gap, then passes each byte
 * to Byte. Byte collects SOH-headed frames until ETX plus one block-check byte. It gives single
 * control characters their own line and gathers other bytes outside a frame as stray, emitted at
 * the end of each Feed. EndFrame, CutFrame and EndStray all format through Line, which adds the
 * stamp and direction.
 */
#include "trace_decoder.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "link/iso1745.h"

namespace tarvo::trace {
namespace {

// The control characters, as the link defines them.
using tarvo::kAck;
using tarvo::kEnq;
using tarvo::kEot;
using tarvo::kEtx;
using tarvo::kNak;
using tarvo::kSoh;
using tarvo::kStx;

// The longest headed frame, a telegram: SOH 'T' '1' STX, 13 text, ETX, BCC.
constexpr std::size_t kTelegramSize = 19;
constexpr std::size_t kTextLength = 13;
constexpr std::size_t kLinkResetSize = 6;

const char *SingleName(uint8_t byte) {
  switch (byte) {
    case kEot:
      return "EOT";
    case kEnq:
      return "ENQ";
    case kAck:
      return "ACK";
    case kNak:
      return "NAK";
    default:
      return nullptr;
  }
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02X", b);
    if (!out.empty()) out += ' ';
    out += two;
  }
  return out;
}

// Text characters as they are, anything else as \xNN.
std::string Quoted(const uint8_t *text, std::size_t length) {
  std::string out = "\"";
  char escaped[8];
  for (std::size_t i = 0; i < length; ++i) {
    // Quote and backslash are escaped too, so the quoted text stays unambiguous; a carriage return
    // shows as \x0D.
    if (text[i] >= 0x20 && text[i] < 0x7F && text[i] != '"' && text[i] != '\\') {
      out += static_cast<char>(text[i]);
    } else {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", text[i]);
      out += escaped;
    }
  }
  return out + "\"";
}

// The block check: the XOR of everything after SOH up to and including ETX.
std::string BlockCheck(const std::vector<uint8_t> &frame) {
  uint8_t bcc = 0;
  // Skips the leading SOH and the final byte, which is the received check.
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) bcc ^= frame[i];
  if (bcc == frame.back()) return "block check right";
  char text[48];
  std::snprintf(text, sizeof text, "block check wrong (%02X, should be %02X)", frame.back(), bcc);
  return text;
}

}  // namespace

LineDecoder::LineDecoder(Emit emit, uint64_t gapMs) : emit_(std::move(emit)), gapMs_(gapMs) {}

void LineDecoder::Feed(Direction direction, uint64_t ms, const uint8_t *bytes, std::size_t count) {
  Stream &s = direction == Direction::kIn ? in_ : out_;
  if (count == 0) return;
  // With the default gap of 1000 ms, a frame whose last byte came at 100 is cut by a read at 1200
  // but not by one at 1100.
  if (!s.frame.empty() && ms > s.lastMs + gapMs_) CutFrame(direction, s);
  for (std::size_t i = 0; i < count; ++i) Byte(direction, s, ms, bytes[i]);
  s.lastMs = ms;
  // Stray bytes wait for no later read: they are shown with their call.
  EndStray(direction, s);
}

void LineDecoder::Flush() {
  for (Direction d : {Direction::kIn, Direction::kOut}) {
    Stream &s = d == Direction::kIn ? in_ : out_;
    EndStray(d, s);
    if (!s.frame.empty()) CutFrame(d, s);
  }
}

void LineDecoder::Byte(Direction direction, Stream &s, uint64_t ms, uint8_t byte) {
  if (!s.frame.empty()) {
    // The byte after ETX is taken as the check whatever it is, including a control character.
    if (s.awaitingBcc) {
      s.frame.push_back(byte);
      EndFrame(direction, s);
      return;
    }
    // A character that starts a frame breaks off the one being put together.
    if (byte != kSoh && SingleName(byte) == nullptr) {
      s.frame.push_back(byte);
      if (byte == kEtx) {
        s.awaitingBcc = true;
      } else if (s.frame.size() >= kTelegramSize) {
        CutFrame(direction, s);  // longer than any frame and still no ETX
      }
      return;
    }
    // After the cut, the same byte falls through and starts its own frame or line.
    CutFrame(direction, s);
  }
  if (byte == kSoh) {
    EndStray(direction, s);
    s.frame.push_back(byte);
    s.frameMs = ms;
  } else if (const char *name = SingleName(byte)) {
    EndStray(direction, s);
    Line(direction, ms, name);
  } else {
    if (s.stray.empty()) s.strayMs = ms;
    s.stray.push_back(byte);
  }
}

void LineDecoder::EndFrame(Direction direction, Stream &s) {
  const std::vector<uint8_t> &f = s.frame;
  std::string text;
  // Chosen by exact size and header. A header-shaped frame of any other length, or any other
  // headed frame, is shown in hex.
  if (f.size() == kLinkResetSize && f[1] == 'L' && f[2] == '0' && f[3] == kStx) {
    text = "LinkReset, " + BlockCheck(f);
  } else if (f.size() == kTelegramSize && f[1] == 'T' && f[2] == '1' && f[3] == kStx) {
    text = "telegram " + Quoted(&f[4], kTextLength) + ", " + BlockCheck(f);
  } else {
    text = "frame " + Hex(f) + ", " + BlockCheck(f);
  }
  // Stamped with the time of the SOH, not of the check byte.
  Line(direction, s.frameMs, text);
  s.frame.clear();
  s.awaitingBcc = false;
}

void LineDecoder::CutFrame(Direction direction, Stream &s) {
  // Named by the second byte only, so a cut frame holding only SOH is called "frame".
  const char *kind = s.frame.size() > 1 && s.frame[1] == 'T'   ? "telegram"
                     : s.frame.size() > 1 && s.frame[1] == 'L' ? "LinkReset"
                                                               : "frame";
  char head[64];
  std::snprintf(head, sizeof head, "cut %s (%zu bytes): ", kind, s.frame.size());
  Line(direction, s.frameMs, head + Hex(s.frame));
  s.frame.clear();
  s.awaitingBcc = false;
}

void LineDecoder::EndStray(Direction direction, Stream &s) {
  if (s.stray.empty()) return;
  Line(direction, s.strayMs, "stray " + Hex(s.stray));
  s.stray.clear();
}

void LineDecoder::Line(Direction direction, uint64_t ms, const std::string &text) {
  char stamp[40];
  // ms 12345 gives "    12.345 in  ", with seconds right-aligned in six columns.
  std::snprintf(stamp, sizeof stamp, "%6" PRIu64 ".%03" PRIu64 " %-3s ", ms / 1000, ms % 1000,
                direction == Direction::kIn ? "in" : "out");
  emit_(stamp + text);
}

}  // namespace tarvo::trace
