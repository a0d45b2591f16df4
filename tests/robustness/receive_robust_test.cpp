// The receive side against random byte streams from the gateway's end of a
// virtual line: whole, damaged and cut telegrams, link resets, control
// characters and junk, arriving at once or at line speed. Whatever arrives,
// each frame gets the answer the link owes it: a sound telegram is handed to
// analysis as it is on the line and acknowledged, any other is refused with
// NAK and never analysed; and the reception flag always ends at 0.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "instance/instance.h"
#include "link/iso1745.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "receive_bench.h"
#include "robust_support.h"
#include "tovpro.h"

namespace {

using robust::Bytes;
using robust::Findings;
using robust::kLines;
using robust::LineSetup;
using robust::Rng;
using tarvo::kAck;
using tarvo::kEnq;
using tarvo::kEot;
using tarvo::kEtx;
using tarvo::kNak;
using tarvo::kSoh;
using tarvo::kStx;

Bytes Telegram(Rng &rng) {
  Bytes frame = {kSoh, 'T', '1', kStx};
  for (std::size_t i = 0; i < tarvo::kTelegramTextLength; ++i) {
    frame.push_back(rng.Percent(80) ? static_cast<uint8_t>(rng.CharOf("ZW0123456789ABMNQ"))
                                    : static_cast<uint8_t>(rng.Below(256)));
  }
  frame.push_back(kEtx);
  uint8_t bcc = 0;
  for (std::size_t i = 1; i < frame.size(); ++i) bcc ^= frame[i];
  frame.push_back(rng.Percent(80) ? bcc : static_cast<uint8_t>(rng.Below(256)));
  return frame;
}

// The stream in the pieces it was made of.
std::vector<Bytes> RandomPieces(Rng &rng) {
  std::vector<Bytes> pieces;
  const int count = rng.Between(1, 12);
  for (int p = 0; p < count; ++p) {
    Bytes &stream = pieces.emplace_back();
    switch (rng.Below(10)) {
      case 0:
      case 1:
      case 2: {
        const Bytes frame = Telegram(rng);
        stream.insert(stream.end(), frame.begin(), frame.end());
        break;
      }
      case 3: {
        // A telegram cut short: what follows is read as its rest.
        const Bytes frame = Telegram(rng);
        stream.insert(stream.end(), frame.begin(), frame.begin() + rng.Between(1, 18));
        break;
      }
      case 4:
        stream.insert(stream.end(), tarvo::kLinkReset.begin(),
                      tarvo::kLinkReset.begin() + rng.Between(2, 6));
        break;
      case 5:
      case 6:
        stream.push_back(rng.Pick(Bytes{kSoh, kStx, kEtx, kEot, kEnq, kAck, kNak}));
        break;
      case 7:
        stream.push_back(kSoh);
        stream.push_back(static_cast<uint8_t>(rng.Below(256)));
        break;
      default: {
        const int count = rng.Between(1, 8);
        for (int i = 0; i < count; ++i) stream.push_back(static_cast<uint8_t>(rng.Below(256)));
        break;
      }
    }
  }
  return pieces;
}

std::string AsText(const Bytes &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class ReceiveRobustTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bench_.Ready()); }

  robust::ReceiveBench bench_;
};

TEST_F(ReceiveRobustTest, RandomStreamsGetTheirAnswers) {
  int reported = 0;
  for (uint32_t seed : robust::CaseSeeds(0x5EC0000, 2500)) {
    Rng rng(seed);
    const LineSetup &line = kLines[rng.Below(2)];
    ASSERT_TRUE(bench_.Open(line)) << line.driverEnd;
    bench_.instance_->linkBusy.store(rng.Percent(25) ? 1 : 0);
    tovpro::ClearCapturedLog();
    // All at once, the answers that discard input (to a link reset, to a
    // telegram with bytes lost or added) take what waits behind their frame;
    // piece by piece, every piece is read.
    const bool pieceByPiece = rng.Percent(60);
    Bytes stream;
    Findings findings;
    for (const Bytes &piece : RandomPieces(rng)) {
      const std::size_t from = pieceByPiece ? stream.size() : 0;
      stream.insert(stream.end(), piece.begin(), piece.end());
      if (pieceByPiece) bench_.Feed(stream, from, &findings);
    }
    if (!pieceByPiece) bench_.Feed(stream, 0, &findings);
    bench_.Close();
    if (robust::Report(seed, findings,
                       std::string("line ") + line.driverEnd +
                           (pieceByPiece ? ", piece by piece" : ", all at once") + ", linkBusy " +
                           std::to_string(bench_.instance_->linkBusy.load()) + ", stream:\n" +
                           AsText(stream)) &&
        ++reported == robust::kMaxReportedCases) {
      break;
    }
  }
}

}  // namespace
