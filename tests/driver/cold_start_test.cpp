// Cold start and shutdown of a whole instance, on virtual time.
#include <filesystem>
#include <string>
#include <vector>

#include "config/maps.h"
#include "driver_fixture.h"

namespace tarvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kInitFile[] =
    "MK7022= 017\n"
    "POLLING_TIME=30\n"
    "STATION= 002:A ZWL\n";

class ColdStartTest : public DriverFixture {};

TEST_F(ColdStartTest, DisabledInstanceOnlyLogsTheVersion) {
  EXPECT_EQ(ColdStart("COM1", 0), RESULT_DONE);
  std::vector<std::string> log = LogTexts();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("RUZ EV9 : version compiled on "));
  EXPECT_THAT(log[0], HasSubstr(" at time "));
  EXPECT_EQ(Instance()->portActive, 0);
  // Nothing was opened: the driver's end of the line is still free.
  platform::Handle port = platform::SerialOpen("COM1");
  EXPECT_NE(port, nullptr);
  platform::SerialClose(port);
  // Gate requests on an instance that never started are refused.
  GateDefinition definition{};
  definition.addressString = "COMM";
  EXPECT_EQ(Request(REQ_DECLARE_GATE, &definition), RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Request(REQ_OPEN_PORT, nullptr), RESULT_FAILED);
  EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
}

TEST_F(ColdStartTest, PortThatCannotBeOpenedIsNamedAndNoFileIsRead) {
  WriteFile("ruzEV901.INT", kInitFile);
  EXPECT_EQ(ColdStart("COM9"), RESULT_FAILED);
  std::vector<std::string> log = LogTexts();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "EZOTARVO 9 Fire Alarm System : Fail to open COM9");
}

TEST_F(ColdStartTest, MissingInitFileFailsWithThePortLeftOpen) {
  EXPECT_EQ(ColdStart(), RESULT_FAILED);
  EXPECT_EQ(LogTexts().back(), "RUZEV9>Fail to read init file.");
  EXPECT_NE(Instance()->port.load(), nullptr);
  EXPECT_EQ(platform::SerialOpen("COM1"), nullptr);
  // The port opened before the failure can still be closed.
  EXPECT_EQ(Request(REQ_CLOSE_PORT, nullptr), RESULT_DONE);
  platform::Handle port = platform::SerialOpen("COM1");
  EXPECT_NE(port, nullptr);
  platform::SerialClose(port);
}

// A start that failed on its init file left the port open; a retry must not
// find its own device busy, and nothing may stay open after shutdown.
TEST_F(ColdStartTest, ARetryAfterAMissingInitFileReusesNothingAndLeavesNothingOpen) {
  struct Case {
    const char *what;
    int failedTries;   // starts without the init file before the last one
    bool fileAppears;  // the init file is there for the last start
  };
  for (const Case &c :
       {Case{"file written before the retry", 1, true}, Case{"file still missing", 2, false},
        Case{"file written after two failures", 2, true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("ruzEV901.INT");
    for (int i = 0; i < c.failedTries; ++i) {
      EXPECT_EQ(ColdStart(), RESULT_FAILED);
      EXPECT_EQ(LogTexts().back(), "RUZEV9>Fail to read init file.");
    }
    if (c.fileAppears) WriteFile("ruzEV901.INT", kInitFile);
    EXPECT_EQ(ColdStart(), c.fileAppears ? RESULT_DONE : RESULT_FAILED);
    EXPECT_THAT(
        LogTexts(),
        ::testing::Not(::testing::Contains("EZOTARVO 9 Fire Alarm System : Fail to open COM1")));
    EXPECT_NE(Instance()->port.load(), nullptr);
    EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
    EXPECT_EQ(Instance()->port.load(), nullptr);
    EXPECT_TRUE(Openable("COM1")) << "the port is still open";
    started_ = false;
  }
}

TEST_F(ColdStartTest, RefusedRegistrationGivesOneWithoutAMessage) {
  WriteFile("ruzEV901.INT", kInitFile);
  tovpro::RefuseRegistrations(true);
  EXPECT_EQ(ColdStart(), RESULT_NOT_SUPPORTED);
  std::vector<std::string> log = LogTexts();
  // The last line is the bit configuration reader's: the refusal adds none.
  EXPECT_EQ(log.back(), "RUZEV9>Fail to read Config file.Config01.INT");
  EXPECT_NE(Instance()->port.load(), nullptr);
  for (platform::Handle event : {Instance()->ackEvent, Instance()->commEvent,
                                 Instance()->commReadyEvent, Instance()->pollEvent}) {
    EXPECT_NE(event, nullptr);
  }
}

// A start that failed after it made its events (here the host refused the
// registration) is no running instance: a retry ends and frees what it made,
// and starts.
TEST_F(ColdStartTest, ARetryAfterARefusedRegistrationStarts) {
  WriteFile("ruzEV901.INT", kInitFile);
  tovpro::RefuseRegistrations(true);
  ASSERT_EQ(ColdStart(), RESULT_NOT_SUPPORTED);
  tovpro::RefuseRegistrations(false);
  EXPECT_EQ(ColdStart(), RESULT_DONE);
  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  EXPECT_TRUE(Openable("COM1")) << "the port is still open";
  started_ = false;
}

TEST_F(ColdStartTest, ClientNameCarriesTheInstanceNumber) {
  struct Case {
    int instanceNumber;
    const char *fileName;
    const char *clientName;
  };
  for (const Case &c :
       {Case{7, "ruzEV907.INT", "RuzEV9 No_07"}, Case{123, "ruzEV9123.INT", "RuzEV9 No_123"}}) {
    SCOPED_TRACE(c.instanceNumber);
    WriteFile(c.fileName, "");
    ASSERT_EQ(ColdStart("COM1", 1, c.instanceNumber), RESULT_DONE);
    EXPECT_EQ(tovpro::ClientName(Instance()->clientId), c.clientName);
    EXPECT_EQ(Instance()->instanceNumber, static_cast<uint8_t>(c.instanceNumber));
    // No station declared: no poll cycle is pending.
    EXPECT_EQ(Instance()->pollPending.load(), 0);
    EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr, c.instanceNumber), RESULT_DONE);
  }
}

TEST_F(ColdStartTest, StartsRunsAndShutsDownCleanly) {
  WriteFile("ruzEV901.INT", kInitFile);
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  DriverInstance *instance = Instance();
  EXPECT_EQ(instance->commOk.load(), 1);
  EXPECT_EQ(instance->pollPending.load(), 1);
  EXPECT_EQ(instance->pollTimerArmed.load(), 1);
  EXPECT_EQ(instance->gateResetPending.load(), 1);
  EXPECT_EQ(instance->portActive, 1);
  ASSERT_NE(instance->mSections, nullptr);
  EXPECT_TRUE(instance->mSections->empty());  // no bit configuration file
  const uint8_t clientId = instance->clientId;
  EXPECT_TRUE(tovpro::ClientRegistered(clientId));
  auto reports = tovpro::CommStatusReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].instanceNumber, 1);
  EXPECT_EQ(reports[0].a, 0);
  EXPECT_EQ(reports[0].b, 1);
  EXPECT_EQ(reports[0].c, 1);

  world_->RunFor(1500);
  std::vector<std::string> log = LogTexts();
  EXPECT_THAT(log, ::testing::Contains("RUZEV9>Fail to read Config file.Config01.INT"));
  EXPECT_THAT(log, ::testing::Contains("RuzEV9> : Start Unsoliceted Thread"));
  EXPECT_THAT(log, ::testing::Contains("RuzEV9> : Start COMM Thread"));

  // A second cold start of the running block is refused and changes nothing.
  EXPECT_EQ(ColdStart(), RESULT_FAILED);
  EXPECT_EQ(instance->clientId, clientId);
  EXPECT_TRUE(tovpro::ClientRegistered(clientId));

  const uint64_t before = world_->Now();
  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  // The unsolicited thread pauses 1000 ms before it unregisters.
  EXPECT_LE(world_->Now() - before, 1200u);
  EXPECT_FALSE(tovpro::ClientRegistered(clientId));
  EXPECT_EQ(LogTexts().back(), "RuzEV9> : UNSOL_Thread ShutDown !");
  EXPECT_EQ(instance->port.load(), nullptr);
  EXPECT_EQ(instance->mSections, nullptr);
  // A second shutdown is harmless; gate requests are refused from now on.
  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  GateDefinition definition{};
  definition.addressString = "COMM";
  EXPECT_EQ(Request(REQ_DECLARE_GATE, &definition), RESULT_NOT_SUPPORTED);

  // The block can be started again after its shutdown.
  ASSERT_EQ(ColdStart(), RESULT_DONE);
  EXPECT_NE(instance->clientId, clientId);
  EXPECT_EQ(Request(REQ_SHUTDOWN, nullptr), RESULT_DONE);
  started_ = false;
}

}  // namespace
}  // namespace tarvo::testing
