/*
 * Builds the link reset frame and 19-byte telegram frames with their XOR block check. It also
 * recognizes the two poll texts and prints raw bytes readably for logs.
 */
#include "frames.h"

#include <cstdio>

namespace gateway {

uint8_t BlockCheck(const uint8_t *frame, std::size_t length) {
  uint8_t check = 0;
  // Starting at 1 leaves SOH out. The caller's length ends the XOR, here just after ETX.
  for (std::size_t i = 1; i < length; ++i) check ^= frame[i];
  return check;
}

Bytes LinkResetFrame() {
  Bytes frame = {kSoh, 'L', '0', kStx, kEtx, 0};
  frame[5] = BlockCheck(frame.data(), 5);
  return frame;
}

Bytes TelegramFrame(std::string_view text, bool corruptCheck) {
  Bytes frame = {kSoh, 'T', '1', kStx};
  for (std::size_t i = 0; i < kTextLength; ++i) {
    // Text is cut or padded with spaces to 13 characters, giving 4 + 13 + ETX + check = 19 bytes.
    frame.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : ' ');
  }
  frame.push_back(kEtx);
  uint8_t check = BlockCheck(frame.data(), frame.size());
  frame.push_back(corruptCheck ? CorruptedCheck(check) : check);
  return frame;
}

bool IsTelegramText(std::string_view text) {
  return text.size() == kTextLength;
}

PollHalf ClassifyPollText(std::string_view text) {
  // For example, "Z0170000R5355" is the first half: "0000" at positions 4 to 7 and the code from
  // position 8.
  if (text.size() != kTextLength || text.substr(4, 4) != "0000") return PollHalf::None;
  std::string_view code = text.substr(8);
  if (code == "R5355") return PollHalf::First;
  if (code == "R5352") return PollHalf::Second;
  return PollHalf::None;
}

std::string Describe(const Bytes &bytes) {
  static const struct {
    uint8_t value;
    const char *name;
  } kNames[] = {{kSoh, "SOH"}, {kStx, "STX"}, {kEtx, "ETX"}, {kEot, "EOT"},
                {kEnq, "ENQ"}, {kAck, "ACK"}, {kNak, "NAK"}};
  std::string out;
  for (uint8_t byte : bytes) {
    if (!out.empty()) out += ' ';
    const char *name = nullptr;
    for (const auto &entry : kNames) {
      if (entry.value == byte) name = entry.name;
    }
    if (name != nullptr) {
      out += name;
    } else if (byte > 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", byte);
      out += hex;
    }
  }
  return out;
}

}  // namespace gateway
