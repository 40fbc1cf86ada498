// The demo page's remote control on the service's side: which requests make
// a command and which are refused, the queue the page drains, and the two
// endpoints that fill and drain it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http/http_get.h"
#include "tools/sim/demo_page.h"
#include "tools/sim/demo_service.h"
#include "tools/sim/event_log.h"

namespace {

// Replies of the local web server are small and quick.
const http::HttpLimits kTestLimits{std::chrono::seconds(10), 16u << 20};

// Parse errors are ignored; on failure v keeps whatever the reader left, and the comparison
// against the expected value then fails in the test.
Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

TEST(ParsePageCommand, KnownActionsWithTheirIdsAndNothingElse) {
  struct Case {
    const char* target;
    const char* command;  // compact JSON, or nullptr when refused
  };
  const std::vector<Case> cases = {
      {"/sim/page?action=join&group=3001", R"({"action":"join","group":3001})"},
      {"/sim/page?group=3002&action=join", R"({"action":"join","group":3002})"},
      {"/sim/page?action=leave", R"({"action":"leave"})"},
      {"/sim/page?action=talk-press", R"({"action":"talk-press"})"},
      {"/sim/page?action=talk-release", R"({"action":"talk-release"})"},
      {"/sim/page?action=call&member=2001", R"({"action":"call","member":2001})"},
      {"/sim/page?action=hangup&member=2001", R"({"action":"hangup","member":2001})"},
      {"/sim/page?action=stop-siren&member=7", R"({"action":"stop-siren"})"},  // ids it does not need are dropped
      {"/sim/page?action=close-video", R"({"action":"close-video"})"},
      {"/sim/page?action=video-call&members=2001%3B2002&panes=6",
       R"({"action":"video-call","members":[2001,2002],"panes":6})"},
      {"/sim/page?action=video-call&members=2001,2003", R"({"action":"video-call","members":[2001,2003]})"},
      {"/sim/page?action=video-call&members=2001;2002", R"({"action":"video-call","members":[2001,2002]})"},
      {"/sim/page?action=video-call", nullptr},
      {"/sim/page?action=video-call&members=2001;;2002", nullptr},
      {"/sim/page?action=video-call&members=2001;x", nullptr},
      {"/sim/page?action=video-call&members=1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17", nullptr},
      {"/sim/page?action=video-call&members=2001&panes=5", nullptr},
      {"/sim/page?action=video-call&members=2001&panes=x", nullptr},
      {"/sim/page?action=join", nullptr},
      {"/sim/page?action=join&group=", nullptr},
      {"/sim/page?action=join&group=-1", nullptr},
      {"/sim/page?action=call&member=99999999999", nullptr},
      {"/sim/page?action=call&group=2001", nullptr},
      {"/sim/page?action=Join&group=3001", nullptr},
      {"/sim/page?action=eval", nullptr},
      {"/sim/page", nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::optional<Json::Value> command = sim::ParsePageCommand(c.target, &error);
    if (c.command == nullptr) {
      EXPECT_FALSE(command) << c.target;
      // A refusal must always say why, not only return nothing.
      EXPECT_FALSE(error.empty()) << c.target;
    } else {
      ASSERT_TRUE(command) << c.target << ": " << error;
      // Both sides are compact JSON text, so key order and spacing are decided by JsonText.
      EXPECT_EQ(sim::JsonText(*command), c.command);
    }
  }
}

TEST(PageCommandQueue, HandsOutEachCommandOnceInOrderAndStaysBounded) {
  // Room for three commands.
  sim::PageCommandQueue queue(3);
  // An empty queue gives an empty array, not a null value.
  EXPECT_EQ(queue.TakeAll(), Json::Value(Json::arrayValue));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.Push(Json::Value(i)));
  EXPECT_FALSE(queue.Push(Json::Value(4)));  // full: refused, not overwriting
  EXPECT_EQ(sim::JsonText(queue.TakeAll()), "[1,2,3]");
  // TakeAll drains the queue, so a second call right after gets nothing.
  EXPECT_EQ(queue.TakeAll().size(), 0u);
  // After draining, the queue has room again.
  EXPECT_TRUE(queue.Push(Json::Value(5)));
  EXPECT_EQ(sim::JsonText(queue.TakeAll()), "[5]");
}

class PageRemoteOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::DemoOptions o = sim::DefaultDemoOptions();
    // Port 0 for each server lets each pick a free port; WebPort reports the one web requests go
    // to.
    o.web_port = o.lookup_port = o.ptt_port = 0;
    service_ = std::make_unique<sim::DemoService>(o);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
  }
  Json::Value Web(const std::string& object, const std::string& verb) {
    // A POST carries a one-space body; a GET carries none and passes nullptr with size 0.
    const std::string body = verb == "POST" ? " " : "";
    return ParseJson(http::HttpGet("127.0.0.1", service_->WebPort(), object, verb, kTestLimits,
                                   body.empty() ? nullptr : body.data(), body.size()));
  }
  std::unique_ptr<sim::DemoService> service_;
};

TEST_F(PageRemoteOverHttp, QueuedCommandsReachThePageOnceAndBadOnesAreRefused) {
  struct Refused {
    const char* object;
    const char* verb;
  };
  // Refused in turn: a command sent by GET, an unknown action, and a group, a member or one of
  // several video members that the service does not know.
  for (const Refused& r : std::vector<Refused>{{"/sim/page?action=leave", "GET"},
                                               {"/sim/page?action=fly", "POST"},
                                               {"/sim/page?action=join&group=4711", "POST"},
                                               {"/sim/page?action=call&member=4711", "POST"},
                                               {"/sim/page?action=video-call&members=2001;4711", "POST"}}) {
    const Json::Value answer = Web(r.object, r.verb);
    EXPECT_FALSE(answer["ok"].asBool()) << r.verb << " " << r.object;
    EXPECT_TRUE(answer["error"].isString()) << r.object;
  }
  for (const char* object : {"/sim/page?action=join&group=3002", "/sim/page?action=talk-press",
                             "/sim/page?action=call&member=2001", "/sim/page?action=video-call&members=2002"}) {
    // Each accepted command enters the queue in the order it was posted.
    EXPECT_TRUE(Web(object, "POST")["ok"].asBool()) << object;
  }
  // The page's endpoint hands out the queued commands in push order.
  EXPECT_EQ(sim::JsonText(Web("/sim/page-commands", "GET")),
            R"([{"action":"join","group":3002},{"action":"talk-press"},{"action":"call","member":2001},)"
            R"({"action":"video-call","members":[2002]}])");
  // A second read is empty: each command reaches the page only once.
  EXPECT_EQ(Web("/sim/page-commands", "GET"), Json::Value(Json::arrayValue));
}

}  // namespace
