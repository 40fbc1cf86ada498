// The demo service losing datagrams on each of its UDP ports, both ways, and
// losing none once the loss is taken away through its web control. A probe
// goes out while the loss holds, then a sentinel once it is gone: the
// sentinel's answer must be the first to come, and the service must have
// heard the probe exactly when the loss spared it on the way in. Which way a
// probe is lost comes from the seed: reference streams with the same seed,
// stream numbers and rate tell which seeds lose the probe on its way in and
// which lose the answer on its way out.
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

// Whether the datagram numbered `n` (0: the first) of a stream of the
// service is lost at kRate with `seed`.
bool Loses(uint32_t seed, sim::DemoLossStream stream, size_t n) {
  sim::LossyNetwork network(seed);
  network.SetRate(kRate);
  sim::DatagramLoss loss(network, sim::LossStreamNumber(stream));
  for (size_t i = 0; i < n; ++i) loss.Drop();
  return loss.Drop();
}

// One UDP port of the service and how a test talks to it.
struct Port {
  const char* name;
  std::function<uint16_t(const sim::DemoService&)> number;
  std::string probe, sentinel;
  std::function<bool(const std::string&)> answers_probe, answers_sentinel;
  // How many probes and sentinels the service heard, from its web controls.
  std::function<unsigned(const Json::Value& received, const Json::Value& media)> heard;
  // The port's streams each way (one for both: the answer is its second datagram).
  sim::DemoLossStream received, sent;
};

// The first seed that loses a probe to `port` on its way in (lost_sent
// false), or lets it in and loses its answer on the way out.
uint32_t SeedLosing(const Port& port, bool lost_sent) {
  const size_t answer = port.received == port.sent ? 1 : 0;
  for (uint32_t seed = 1;; ++seed) {
    const bool in = Loses(seed, port.received, 0);
    if (!lost_sent && in) return seed;
    if (lost_sent && !in && Loses(seed, port.sent, answer)) return seed;
  }
}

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
       },
       sim::DemoLossStream::kPttReceived, sim::DemoLossStream::kPttSent},
      {"group media", port_of(&sim::DemoService::MediaPort), Heartbeat(1), Heartbeat(2),
       [](const std::string& d) { return IsHeartbeatReply(d, 1); },
       [](const std::string& d) { return IsHeartbeatReply(d, 2); }, heartbeats("group_heartbeats"),
       sim::DemoLossStream::kGroupMediaReceived, sim::DemoLossStream::kGroupMediaSent},
      {"call media", port_of(&sim::DemoService::CallMediaPort), Heartbeat(1), Heartbeat(2),
       [](const std::string& d) { return IsHeartbeatReply(d, 1); },
       [](const std::string& d) { return IsHeartbeatReply(d, 2); }, heartbeats("call_heartbeats"),
       sim::DemoLossStream::kCallMediaReceived, sim::DemoLossStream::kCallMediaSent},
      {"video media", port_of(&sim::DemoService::VideoMediaPort), Heartbeat(1), Heartbeat(2),
       [](const std::string& d) { return IsHeartbeatReply(d, 1); },
       [](const std::string& d) { return IsHeartbeatReply(d, 2); }, heartbeats("video_heartbeats"),
       sim::DemoLossStream::kVideoMediaReceived, sim::DemoLossStream::kVideoMediaSent},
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
    bool lost_sent;        // false: the probe on its way in; true: the answer on its way out
    unsigned heard;        // probes and sentinels the service heard in the end
  };
  for (const Port& port : Ports()) {
    for (const Way& way : {Way{"received", false, 1}, Way{"sent", true, 2}}) {
      SCOPED_TRACE(std::string(port.name) + ", lost when " + way.what);
      Start(SeedLosing(port, way.lost_sent));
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

// A seed repeats a port's losses whatever another port carries: the group
// media port hears the same of its heartbeats whether or not PTT pings went
// through the loss before them. Each step waits until the service drew for
// every datagram of the one before, so the draws come in one order.
TEST_F(DemoLossTest, APortsLossesRepeatWhateverAnotherPortCarries) {
  constexpr unsigned kHeartbeats = 64;
  const auto drawn = [&] {
    const Json::Value loss = WebJson("/sim/loss");
    return loss["lost"].asUInt() + loss["passed"].asUInt();
  };
  const auto pings_heard = [&] {
    unsigned n = 0;
    for (const Json::Value& c : WebJson("/sim/received")) n += c["name"].asString() == "PingRequest";
    return n;
  };
  const auto heartbeats_heard = [&] { return WebJson("/sim/media")["group_heartbeats"].asUInt(); };
  // Whether every one of `sent` datagrams took its draw on the way in, and
  // each of those heard (counted before it is answered) its answer's draw.
  // The draws are read first: a count read after them is never behind them.
  const auto settled = [&](unsigned before, unsigned sent, const std::function<unsigned()>& heard) {
    const unsigned now = drawn();
    return now == before + sent + heard();
  };
  const auto heard = [&](uint32_t seed, unsigned pings) {
    Start(seed);
    sim_test::Client client;
    for (unsigned i = 0; i < pings; ++i) client.Send(service_->PttPort(), sim_test::Ping());
    EXPECT_TRUE(testing_support::WaitUntil([&] { return settled(0, pings, pings_heard); }))
        << "the pings' draws never settled";
    const unsigned before = drawn();  // no heartbeat heard yet
    for (unsigned i = 0; i < kHeartbeats; ++i) client.Send(service_->MediaPort(), Heartbeat(1));
    EXPECT_TRUE(testing_support::WaitUntil([&] { return settled(before, kHeartbeats, heartbeats_heard); }))
        << "the heartbeats' draws never settled";
    const unsigned n = heartbeats_heard();
    service_->Stop();
    return n;
  };
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const unsigned alone = heard(seed, 0);
    EXPECT_GT(alone, 0u);
    EXPECT_LT(alone, kHeartbeats);
    for (unsigned pings : {1u, 7u, 32u}) EXPECT_EQ(heard(seed, pings), alone) << pings << " pings ahead";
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
