// The demo service losing datagrams on each of its UDP ports, both ways, and
// losing none once the loss is taken away through its web control. A probe
// goes out while the loss holds, then a sentinel once it is gone: the
// sentinel's answer must be the first to come, and the service must have
// heard the probe exactly when the loss spared it on the way in. Which way a
// probe is lost comes from the seed: a reference loss with the same seed
// and rate tells which seeds lose the first datagram (the probe on its way
// in) and which lose the second (the answer on its way out).
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_get.h"
#include "platform/json/outside_json.h"
#include "proto/ptt_command.h"
#include "tests/support/wait_until.h"
#include "tests/tools/sim/sim_udp_client.h"
#include "tools/sim/datagram_loss.h"
#include "tools/sim/demo_service.h"

namespace {

using namespace std::chrono_literals;
using proto::PttCommand;
using proto::ToCode;
using sim_test::Heartbeat;
using sim_test::IsHeartbeatReply;
using sim_test::PttCommandOf;

constexpr double kRate = 0.5;

// The first seed whose loss at kRate drops exactly the datagram numbered
// `lost` (0: the first) of the first lost + 1.
uint32_t SeedLosingDatagram(size_t lost) {
  for (uint32_t seed = 1;; ++seed) {
    sim::DatagramLoss loss(seed);
    loss.SetRate(kRate);
    bool fits = true;
    for (size_t i = 0; i <= lost && fits; ++i) fits = loss.Drop() == (i == lost);
    if (fits) return seed;
  }
}

// One UDP port of the service and how a test talks to it.
struct Port {
  const char* name;
  std::function<uint16_t(const sim::DemoService&)> number;
  std::string probe, sentinel;
  std::function<bool(const std::string&)> answers_probe, answers_sentinel;
  // How many probes and sentinels the service heard, from its web controls.
  std::function<unsigned(const Json::Value& received, const Json::Value& media)> heard;
};

std::vector<Port> Ports() {
  const auto heartbeats = [](const char* field) {
    return [field](const Json::Value&, const Json::Value& media) { return media[field].asUInt(); };
  };
  const auto port_of = [](uint16_t (sim::DemoService::*port)() const) {
    return [port](const sim::DemoService& s) { return (s.*port)(); };
  };
  return {
      {"PTT", port_of(&sim::DemoService::PttPort), sim_test::Ping(), sim_test::Join(3001),
       [](const std::string& d) { return PttCommandOf(d) == ToCode(PttCommand::PingResponse); },
       [](const std::string& d) { return PttCommandOf(d) == ToCode(PttCommand::GroupUserActionRep); },
       [](const Json::Value& received, const Json::Value&) {
         unsigned n = 0;
         for (const Json::Value& c : received) {
           n += c["name"].asString() == "PingRequest" || c["name"].asString() == "GroupUserActionReq";
         }
         return n;
       }},
      {"group media", port_of(&sim::DemoService::MediaPort), Heartbeat(1), Heartbeat(2),
       [](const std::string& d) { return IsHeartbeatReply(d, 1); },
       [](const std::string& d) { return IsHeartbeatReply(d, 2); }, heartbeats("group_heartbeats")},
      {"call media", port_of(&sim::DemoService::CallMediaPort), Heartbeat(1), Heartbeat(2),
       [](const std::string& d) { return IsHeartbeatReply(d, 1); },
       [](const std::string& d) { return IsHeartbeatReply(d, 2); }, heartbeats("call_heartbeats")},
      {"video media", port_of(&sim::DemoService::VideoMediaPort), Heartbeat(1), Heartbeat(2),
       [](const std::string& d) { return IsHeartbeatReply(d, 1); },
       [](const std::string& d) { return IsHeartbeatReply(d, 2); }, heartbeats("video_heartbeats")},
  };
}

class DemoLossTest : public ::testing::Test {
 protected:
  void Start(uint32_t seed) {
    sim::DemoOptions o = sim::DefaultDemoOptions();
    o.web_port = o.lookup_port = o.ptt_port = 0;
    o.video_clips = false;
    o.loss = kRate;
    o.loss_seed = seed;
    service_ = std::make_unique<sim::DemoService>(o);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
  }
  std::string Web(const std::string& object, const std::string& verb = "GET") {
    const std::string body = verb == "POST" ? " " : "";
    return http::HttpGet("127.0.0.1", service_->WebPort(), object, verb, {10s, 16u << 20},
                         body.empty() ? nullptr : body.data(), body.size());
  }
  // A control's answer as JSON (null when it is none).
  Json::Value WebJson(const std::string& object, const std::string& verb = "GET") {
    Json::Value v;
    json::ParseOutside(Web(object, verb), &v);
    return v;
  }
  unsigned Heard(const Port& port) { return port.heard(WebJson("/sim/received"), WebJson("/sim/media")); }

  std::unique_ptr<sim::DemoService> service_;
};

TEST_F(DemoLossTest, EachPortLosesBothWaysUntilTheLossIsTakenAway) {
  struct Way {
    const char* what;
    size_t lost_datagram;  // 0: the probe on its way in; 1: the answer on its way out
    unsigned heard;        // probes and sentinels the service heard in the end
  };
  for (const Port& port : Ports()) {
    for (const Way& way : {Way{"received", 0, 1}, Way{"sent", 1, 2}}) {
      SCOPED_TRACE(std::string(port.name) + ", lost when " + way.what);
      Start(SeedLosingDatagram(way.lost_datagram));
      sim_test::Client client;
      client.Send(port.number(*service_), port.probe);
      // The loss struck before it is taken away.
      ASSERT_TRUE(testing_support::WaitUntil([&] { return WebJson("/sim/loss")["lost"].asUInt() == 1; }))
          << "the port never lost a datagram";
      ASSERT_EQ(Web("/sim/loss?p=0", "POST"), "{\"ok\":true}");
      client.Send(port.number(*service_), port.sentinel);

      std::optional<std::string> answer;
      do {
        answer = client.Receive();  // pushes of the service's own pass by
        ASSERT_TRUE(answer) << "the sentinel was not answered";
        EXPECT_FALSE(port.answers_probe(*answer)) << "the probe was answered";
      } while (!port.answers_sentinel(*answer));
      // The service counts a heartbeat after it answered.
      EXPECT_TRUE(testing_support::WaitUntil([&] { return Heard(port) == way.heard; })) << Heard(port);
      service_->Stop();
    }
  }
}

TEST_F(DemoLossTest, WebControlTellsAndChangesTheLoss) {
  Start(42);
  Json::Value loss = WebJson("/sim/loss");
  EXPECT_EQ(loss["p"].asDouble(), kRate);
  EXPECT_EQ(loss["seed"].asUInt(), 42u);
  EXPECT_EQ(Web("/sim/loss?p=0.25", "POST"), "{\"ok\":true}");
  EXPECT_EQ(WebJson("/sim/loss")["p"].asDouble(), 0.25);
  for (const char* bad : {"/sim/loss", "/sim/loss?p=1", "/sim/loss?p=-0.1", "/sim/loss?p=abc"}) {
    const Json::Value answer = WebJson(bad, "POST");
    EXPECT_FALSE(answer["ok"].asBool()) << bad;
    EXPECT_TRUE(answer["error"].isString()) << bad;
  }
  EXPECT_EQ(WebJson("/sim/loss")["p"].asDouble(), 0.25);
}

}  // namespace
