// REQ_WRITE_GATE: the "TIME" gate and command gates become telegrams, sent
// through the link's acknowledged exchange to a scripted gateway on a virtual
// line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gate_fixtures.h"
#include "gates/gate_requests.h"
#include "link/iso1745.h"

namespace gatestest {
namespace {

// ENQ, the telegram, EOT and a link reset: one whole acknowledged exchange.
constexpr std::size_t kExchangeBytes = 1 + tarvo::kTelegramSize + 1 + tarvo::kLinkReset.size();

TEST_F(GateLineTest, CommandSendsTheCodeOfTheLowestBitAndClearsTheValue) {
  ValueRecord record;
  record.words[1] = 0x0006;  // bits 1 and 2
  GateAccess access = Access("W0011A2FCmdC", KIND_COMMAND, &record);

  ASSERT_EQ(Write(&access), RESULT_DONE);
  EXPECT_EQ(gateway_->Texts(), std::vector<std::string>{"W0011A2FQ0001"});
  EXPECT_EQ(gateway_->BadFrames(), 0);
  // The first 32 bits of the record are cleared, the rest belongs to the host.
  EXPECT_EQ(record.words[0], 0);
  EXPECT_EQ(record.words[1], 0);
  EXPECT_EQ(record.words[2], 0x3333);
  EXPECT_EQ(record.words[3], 0x4444);

  const std::vector<uint8_t> written = Written();
  ASSERT_EQ(written.size(), kExchangeBytes);
  EXPECT_EQ(written.front(), tarvo::kEnq);
  EXPECT_EQ(written[1 + tarvo::kTelegramSize], tarvo::kEot);
  EXPECT_TRUE(std::equal(tarvo::kLinkReset.begin(), tarvo::kLinkReset.end(),
                         written.end() - tarvo::kLinkReset.size()));

  // Bit 2, written alone, is the next command.
  record.words[1] = 0x0004;
  ASSERT_EQ(Write(&access), RESULT_DONE);
  EXPECT_EQ(gateway_->Texts(), (std::vector<std::string>{"W0011A2FQ0001", "W0011A2FQ0002"}));
  EXPECT_EQ(record.words[1], 0);
}

TEST_F(GateLineTest, CommandTextKeepsTheAddressPrefixAsWritten) {
  // Lower-case hexadecimal digits and a long section name pass through unchanged.
  const std::string address = "T999abcd" + LongSectionName(192, 'C');
  ValueRecord record;
  record.words[1] = 0x8000;
  GateAccess access = Access(address.c_str(), KIND_COMMAND, &record);
  ASSERT_EQ(Write(&access), RESULT_DONE);
  EXPECT_EQ(gateway_->Texts(), std::vector<std::string>{"T999abcdQ000F"});
}

struct UnsentCommand {
  const char *name;
  const char *address;
  int32_t kind;
  uint16_t word0;
  uint16_t word1;
};

TEST_F(GateLineTest, WritesThatCannotBecomeATelegramSendNothing) {
  const UnsentCommand cases[] = {
      {"no bit set", "W0011A2FCmdC", KIND_COMMAND, 0x1111, 0x0000},
      // Only the word at offset 2 carries the value.
      {"bits only in the first word", "W0011A2FCmdC", KIND_COMMAND, 0xFFFF, 0x0000},
      // Bit 1 has no code, and the code of bit 2 is not taken instead.
      {"no code for the lowest bit", "W0011A2FGapC", KIND_COMMAND, 0x1111, 0x0006},
      {"no code for bit 3", "W0011A2FCmdC", KIND_COMMAND, 0x1111, 0x0008},
      {"an M-section is no C-section", "W0011A2FZoneM", KIND_COMMAND, 0x1111, 0x0002},
      {"unknown section", "W0011A2FNoneC", KIND_COMMAND, 0x1111, 0x0002},
      {"address without a section", "W0011A2F", KIND_COMMAND, 0x1111, 0x0002},
      {"address shorter than a prefix", "W001", KIND_COMMAND, 0x1111, 0x0002},
      {"bit gate", "W0011A2FZoneM", KIND_BIT, 0x1111, 0x0002},
      {"sensor gate", "0021234", KIND_SENSOR, 0x1111, 0x0002},
      {"station gate", "0011234", KIND_STATION, 0x1111, 0x0002},
      {"COMM gate", "COMM", KIND_COMM, 0x1111, 0x0002},
      {"CBUS gate", "CBUS", KIND_CBUS, 0x1111, 0x0002},
      {"unknown kind", "W0011A2FCmdC", 99, 0x1111, 0x0002},
  };
  for (const UnsentCommand &c : cases) {
    ValueRecord record;
    record.words[0] = c.word0;
    record.words[1] = c.word1;
    GateAccess access = Access(c.address, c.kind, &record);
    EXPECT_EQ(Write(&access), RESULT_NOT_SUPPORTED) << c.name;
    EXPECT_EQ(record.words[0], c.word0) << c.name;
    EXPECT_EQ(record.words[1], c.word1) << c.name;
  }
  GateAccess noValue = Access("W0011A2FCmdC", KIND_COMMAND, nullptr);
  EXPECT_EQ(Write(&noValue), RESULT_NOT_SUPPORTED);
  world_.RunFor(10000);
  EXPECT_TRUE(Written().empty());
  EXPECT_TRUE(gateway_->Texts().empty());
  EXPECT_TRUE(Log().empty());
}

TEST_F(GateLineTest, TimeSendsItsTextUnchanged) {
  char text[] = "T250612143000";
  GateAccess access = Access("TIME", KIND_TIME, text);
  ASSERT_EQ(Write(&access), RESULT_DONE);
  EXPECT_EQ(gateway_->Texts(), std::vector<std::string>{"T250612143000"});
  EXPECT_STREQ(text, "T250612143000");
  EXPECT_EQ(Written().size(), kExchangeBytes);
}

TEST_F(GateLineTest, MalformedTimeIsRefused) {
  const char *const values[] = {
      "T25061214300",    // 12 characters
      "T2506121430001",  // 14 characters
      "X250612143000",   // not a T
      "t250612143000",   // lower case
      "T2506121A3000",   // a letter among the digits
      "T25061214300 ",   // a blank at the end
      "",
  };
  for (const char *value : values) {
    std::string copy = value;
    GateAccess access = Access("TIME", KIND_TIME, copy.data());
    EXPECT_EQ(Write(&access), RESULT_NOT_SUPPORTED) << '"' << value << '"';
    EXPECT_EQ(copy, value);
  }
  // A TIME value with a digit string that runs on far past 13 characters.
  std::string longValue = "T" + std::string(5000, '1');
  GateAccess access = Access("TIME", KIND_TIME, longValue.data());
  EXPECT_EQ(Write(&access), RESULT_NOT_SUPPORTED);

  world_.RunFor(10000);
  EXPECT_TRUE(Written().empty());
  EXPECT_TRUE(Log().empty());
}

TEST_F(GateLineTest, UnacknowledgedCommandIsReportedAsFailed) {
  gateway_->KeepSilent(true);
  ValueRecord record;
  record.words[1] = 0x0002;
  GateAccess access = Access("W0011A2FCmdC", KIND_COMMAND, &record);
  const uint64_t start = world_.Now();

  EXPECT_EQ(Write(&access), RESULT_FAILED);
  // Only the ENQ went out; the pause and the wait for its ACK passed.
  EXPECT_EQ(Written(), std::vector<uint8_t>{tarvo::kEnq});
  EXPECT_EQ(world_.Now() - start, tarvo::kPauseBeforeEnqMs + tarvo::kAckWaitMs);
  // The attempt consumed the command all the same.
  EXPECT_EQ(record.words[0], 0);
  EXPECT_EQ(record.words[1], 0);

  char text[] = "T250612143000";
  GateAccess time = Access("TIME", KIND_TIME, text);
  EXPECT_EQ(Write(&time), RESULT_FAILED);
}

TEST_F(GateLineTest, WriteWaitsForTheLineWhileAPollHoldsIt) {
  std::atomic<bool> held{false};
  std::atomic<uint64_t> releasedAt{0};
  tarvo::DriverInstance *instance = instance_.get();
  SeamThread poller([&](const std::atomic<bool> &) {
    platform::LockEnter(&instance->lock);
    held.store(true);
    platform::Sleep(10000);
    releasedAt.store(platform::NowMs());
    platform::LockLeave(&instance->lock);
  });
  ASSERT_TRUE(world_.RunUntil([&] { return held.load(); }, 1000));

  ValueRecord record;
  record.words[1] = 0x0002;
  GateAccess access = Access("W0011A2FCmdC", KIND_COMMAND, &record);
  ASSERT_EQ(Write(&access), RESULT_DONE);
  poller.Stop();

  const std::vector<uint64_t> times = sim::WriteTimes(instance_->port);
  ASSERT_FALSE(times.empty());
  ASSERT_NE(releasedAt.load(), 0u);
  EXPECT_GE(times.front(), releasedAt.load() + tarvo::kPauseBeforeEnqMs);
  EXPECT_EQ(gateway_->Texts(), std::vector<std::string>{"W0011A2FQ0001"});
}

}  // namespace
}  // namespace gatestest
