// The serial trace hook of the seam: it sees exactly the bytes that were
// written and read, with the direction, the port and the time of the call,
// and nothing when it is off; and what the link itself sends and receives
// reads back as its frames.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "link/iso1745.h"
#include "link/link_support.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "trace_decoder.h"

namespace {

using platform::SerialDirection;

struct Record {
  platform::Handle port;
  SerialDirection direction;
  uint64_t ms;
  std::string bytes;
  bool operator==(const Record &) const = default;
};

void PrintTo(const Record &r, std::ostream *out) {
  *out << (r.direction == SerialDirection::kRead ? "read " : "write ") << r.port << " at " << r.ms
       << ":";
  for (unsigned char c : r.bytes) *out << ' ' << static_cast<int>(c);
}

std::mutex recordsLock;
std::vector<Record> records;

void Recorder(platform::Handle port, SerialDirection direction, uint64_t ms, const uint8_t *bytes,
              uint32_t count) {
  std::lock_guard<std::mutex> guard(recordsLock);
  records.push_back({port, direction, ms, std::string(bytes, bytes + count)});
}

std::vector<Record> Records() {
  std::lock_guard<std::mutex> guard(recordsLock);
  return records;
}

class TraceHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records.clear();
    world_.CreateLinePair("COM1", "GW1", 2400);
    a_ = platform::SerialOpen("COM1");
    b_ = platform::SerialOpen("GW1");
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    platform::SerialTimeouts timeouts;
    timeouts.readTotalConstant = 200;
    ASSERT_TRUE(platform::SerialSetTimeouts(b_, timeouts));
  }
  void TearDown() override { platform::SetSerialTrace(nullptr); }

  uint32_t Write(platform::Handle port, const std::string &text) {
    uint32_t written = 0;
    EXPECT_TRUE(
        platform::SerialWrite(port, text.data(), static_cast<uint32_t>(text.size()), &written));
    return written;
  }
  std::string Read(platform::Handle port, uint32_t count) {
    std::string buffer(count, '\0');
    uint32_t got = 0;
    EXPECT_TRUE(platform::SerialRead(port, buffer.data(), count, &got));
    buffer.resize(got);
    return buffer;
  }

  sim::World world_;
  platform::Handle a_ = nullptr;
  platform::Handle b_ = nullptr;
};

TEST_F(TraceHookTest, SeesExactlyTheBytesWrittenAndRead) {
  platform::SetSerialTrace(&Recorder);
  world_.RunFor(7);
  EXPECT_EQ(Write(a_, std::string("\x01T1\x02hello\0x", 10)), 10u);
  // 10 bytes at 2400 baud are all there at 42 ms; a read of 4 takes the first 4.
  world_.RunFor(50);
  EXPECT_EQ(Read(b_, 4), std::string("\x01T1\x02", 4));
  // A read asking more than waits gets the rest when its time-out ends.
  EXPECT_EQ(Read(b_, 20).size(), 6u);
  // A read that gets nothing, and a write that fails, hand nothing over.
  EXPECT_EQ(Read(b_, 3), "");
  sim::InjectFault("COM1", sim::Fault::Write);
  uint32_t written = 99;
  EXPECT_FALSE(platform::SerialWrite(a_, "zz", 2, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Write(b_, "\x06"), 1u);

  const std::vector<Record> expected = {
      {a_, SerialDirection::kWrite, 7, std::string("\x01T1\x02hello\0x", 10)},
      {b_, SerialDirection::kRead, 57, std::string("\x01T1\x02", 4)},
      {b_, SerialDirection::kRead, 257, std::string("hello\0x", 6)},
      {b_, SerialDirection::kWrite, 457, "\x06"},
  };
  EXPECT_EQ(Records(), expected);
}

TEST_F(TraceHookTest, NothingWhenOff) {
  // Never switched on, then switched on and off again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Write(a_, "ENQ"), 3u);
    world_.RunFor(20);
    EXPECT_EQ(Read(b_, 3), "ENQ");
    platform::SetSerialTrace(&Recorder);
    platform::SetSerialTrace(nullptr);
  }
  EXPECT_TRUE(Records().empty());
}

// The link's own exchanges, traced on the driver's port and decoded: a
// command text sent (ENQ, telegram, EOT, each acknowledged, then the link
// reset) and a telegram received in three reads and acknowledged.
class TracedLinkTest : public linktest::LinkTest {
 protected:
  void TearDown() override { platform::SetSerialTrace(nullptr); }
};

TEST_F(TracedLinkTest, TheLinksFramesReadBack) {
  records.clear();
  platform::SetSerialTrace(&Recorder);
  auto gateway = linktest::StartGateway(gateway_, instance_.get(), {});
  auto receiver = linktest::StartReceiver(instance_.get());
  ASSERT_EQ(tarvo::SendTelegramText(instance_.get(), "Z0040000R0086"), 1);
  const tarvo::Telegram incoming = tarvo::BuildTelegram("W0020001M0B0B");
  linktest::Put(gateway_, std::vector<uint8_t>(incoming.begin(), incoming.end()));
  ASSERT_TRUE(world_.RunUntil([] { return linktest::HandedTelegrams().size() == 1; }, 5000));
  world_.RunFor(100);  // its ACK goes out
  receiver.reset();
  gateway.reset();
  platform::SetSerialTrace(nullptr);

  std::vector<std::string> frames;
  tarvo::trace::LineDecoder decoder([&](const std::string &line) {
    frames.push_back(line.substr(11));  // without the time stamp
  });
  int driverReads = 0;
  for (const Record &r : Records()) {
    if (r.port != instance_->port.load()) continue;
    driverReads += r.direction == SerialDirection::kRead;
    decoder.Feed(r.direction == SerialDirection::kRead ? tarvo::trace::Direction::kIn
                                                       : tarvo::trace::Direction::kOut,
                 r.ms, reinterpret_cast<const uint8_t *>(r.bytes.data()), r.bytes.size());
  }
  decoder.Flush();
  // Each direction in its order. Across the two, a write is handed to the
  // trace once it has returned, and by then the answer to it may already
  // have been read and traced by the reading thread: in one instant the
  // order of an "out" and the "in" that answers it is the threads' order.
  auto direction = [&](const std::string &prefix) {
    std::vector<std::string> some;
    for (const std::string &frame : frames) {
      if (frame.rfind(prefix, 0) == 0) some.push_back(frame);
    }
    return some;
  };
  const std::vector<std::string> out = {
      "out ENQ", "out telegram \"Z0040000R0086\", block check right",
      "out EOT", "out LinkReset, block check right",
      "out ACK",
  };
  const std::vector<std::string> in = {
      "in  ACK",
      "in  ACK",
      "in  ACK",
      "in  telegram \"W0020001M0B0B\", block check right",
  };
  EXPECT_EQ(direction("out"), out) << ::testing::PrintToString(frames);
  EXPECT_EQ(direction("in "), in) << ::testing::PrintToString(frames);
  EXPECT_EQ(frames.size(), out.size() + in.size()) << ::testing::PrintToString(frames);
  // Three ACKs, and the telegram in more than one read.
  EXPECT_GT(driverReads, 4);
}

}  // namespace
