// The members' own schedule paused and resumed through the demo service's web
// control. A paused schedule acts no more: between the answer to a join sent
// after the pause and the join's member list, pushed 300 ms later by the
// same timed tasks that run the schedule's steps (100 ms apart, so one falls
// due in between), no push of the schedule arrives. Its pushes from before
// the pause all come before that answer: the pause returns once no act is
// under way.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/http_get.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "tests/tools/sim/sim_udp_client.h"
#include "tools/sim/demo_service.h"

namespace {

using namespace std::chrono_literals;
using proto::PttCommand;
using proto::ToCode;

// Whether a PTT datagram is a push the schedule makes: a member's state, an
// incoming call or an SOS (a talk goes to the media servers only).
bool SchedulePush(uint32_t command) {
  return command == ToCode(PttCommand::PushGroupUserStatusReq) || command == ToCode(PttCommand::UserCalledNotifyReq) ||
         command == ToCode(PttCommand::SosRecvRequest) || command == ToCode(PttCommand::NotifyUserStatusReq);
}

// Whether a push lists the members of group 3001, as the answer to a join of it does.
bool JoinedGroupList(const std::string& body) {
  ptt::PushGroupUserStatusReq push;
  if (!push.ParseFromString(body) || push.userstatus().list_size() != 2) return false;
  for (const ptt::CmdItem& item : push.userstatus().list()) {
    ptt::NotifyGroupUserStatusReq entry;
    if (!entry.ParseFromString(item.cmdbuf().buffer()) || entry.gid() != 3001) return false;
  }
  return true;
}

class DemoScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::DemoOptions o = sim::DefaultDemoOptions();
    o.web_port = o.lookup_port = o.ptt_port = 0;
    o.video_clips = false;
    o.sentence = "Over.";
    o.schedule = true;
    o.schedule_period = 100ms;
    service_ = std::make_unique<sim::DemoService>(o);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    // The service pushes to the client it heard from last.
    client_.Send(service_->PttPort(), sim_test::Ping());
  }
  void TearDown() override { service_->Stop(); }

  std::string Web(const std::string& object) {
    return http::HttpGet("127.0.0.1", service_->WebPort(), object, "POST", {10s, 16u << 20}, " ", 1);
  }
  // The command of the next datagram, 0 when none came; *body gets its body.
  uint32_t Next(std::string* body = nullptr) {
    const std::optional<std::string> d = client_.Receive();
    return d ? sim_test::PttCommandOf(*d, body) : 0;
  }
  // Waits for the next push of the schedule, passing by anything else.
  bool SchedulePushes() {
    for (uint32_t command = Next(); command != 0; command = Next()) {
      if (SchedulePush(command)) return true;
    }
    return false;
  }

  sim_test::Client client_;
  std::unique_ptr<sim::DemoService> service_;
};

TEST_F(DemoScheduleTest, APausedScheduleActsNoMoreUntilResumed) {
  ASSERT_TRUE(SchedulePushes()) << "the schedule never acted";
  ASSERT_EQ(Web("/sim/schedule?on=0"), "{\"ok\":true}");

  client_.Send(service_->PttPort(), sim_test::Join(3001));
  uint32_t command = 0;
  do {
    command = Next();  // the schedule's pushes from before the pause
    ASSERT_NE(command, 0u) << "the join was not answered";
  } while (command != ToCode(PttCommand::GroupUserActionRep));
  std::string body;
  for (command = Next(&body); !(command == ToCode(PttCommand::PushGroupUserStatusReq) && JoinedGroupList(body));
       command = Next(&body)) {
    ASSERT_NE(command, 0u) << "the joined group's members never came";
    EXPECT_FALSE(SchedulePush(command)) << "the paused schedule pushed command " << command;
  }

  ASSERT_EQ(Web("/sim/schedule?on=1"), "{\"ok\":true}");
  EXPECT_TRUE(SchedulePushes()) << "the resumed schedule never acted";
}

TEST_F(DemoScheduleTest, ThePauseTakesOnlyOnOrOff) {
  for (const char* bad : {"/sim/schedule", "/sim/schedule?on=2", "/sim/schedule?on=yes"}) {
    EXPECT_NE(Web(bad), "{\"ok\":true}") << bad;
  }
}

}  // namespace
