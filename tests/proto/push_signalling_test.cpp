// Parsers and handlers of the server's pushes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/post/window_messages.h"
#include "proto/protocal_msg.pb.h"
#include "proto/push_signalling.h"
#include "proto/signalling_settings.h"
#include "tests/support/recording_poster.h"

namespace {

using testing_support::PostedMessage;
using testing_support::RecordingPoster;

// One member entry for GroupPush. When garbage is set, bytes that do not parse as a member take
// the place of the serialized member.
struct Member {
  uint32_t uin, status, gid;
  bool garbage = false;
};

// Each member is serialized into its own CmdItem buffer, and iLen is set to that buffer's byte
// count. Count defaults to the list size, but it can be given a value that disagrees with the
// list, to test which of the two limits the loops follow.
ptt::PushGroupUserStatusReq GroupPush(const std::vector<Member>& members, std::optional<uint32_t> count = {}) {
  ptt::PushGroupUserStatusReq push;
  push.set_seq(77);
  push.mutable_userstatus()->set_count(count.value_or(static_cast<uint32_t>(members.size())));
  for (const Member& m : members) {
    ptt::NotifyGroupUserStatusReq item;
    item.set_uin(m.uin);
    item.set_status(m.status);
    item.set_gid(m.gid);
    item.set_seq(1);
    // These bytes are only meant to fail parsing as a NotifyGroupUserStatusReq.
    const std::string bytes = m.garbage ? std::string("\x0a\xff") : item.SerializeAsString();
    ptt::CmdItem* entry = push.mutable_userstatus()->add_list();
    entry->set_cmdid(0);
    entry->mutable_cmdbuf()->set_ilen(static_cast<uint32_t>(bytes.size()));
    entry->mutable_cmdbuf()->set_buffer(bytes);
  }
  return push;
}

class PushSignallingTest : public ::testing::Test {
 protected:
  // Swaps the signalling sleep for one that adds up durations and counts calls, so the pauses can
  // be checked without waiting. TearDown restores the settings so later tests see the defaults.
  void SetUp() override {
    proto::SignallingSettings s;
    s.sleep = [this](std::chrono::milliseconds d) { paused_ += d; ++pauses_; };
    proto::SetSignallingSettings(s);
  }
  void TearDown() override { proto::ResetSignallingSettings(); }
  RecordingPoster poster_;
  std::chrono::milliseconds paused_{0};
  int pauses_ = 0;
};

TEST_F(PushSignallingTest, GroupStatusPostsOneMessagePerMatchingMember) {
  // A status of 0xFFFFFFFF arrives as lparam -1, because the unsigned status is read back as a
  // signed value.
  const intptr_t kTalking = -1;
  struct Case {
    const char* name;
    ptt::PushGroupUserStatusReq push;
    post::WindowId target;
    std::vector<std::pair<intptr_t, intptr_t>> posts;
    bool answer;
  };
  // Items visited are the first min(Count, list size). Unparsable items, uin 0 and groups other
  // than the one passed (9) are skipped. Each remaining item posts uin as wparam and status as
  // lparam. In these cases the answer is true only when a posted member has status 2.
  const Case cases[] = {
      {"members of other groups and user 0 skipped",
       GroupPush({{5, 2, 9}, {0, 1, 9}, {6, 1, 8}}), RecordingPoster::kMainWindow, {{5, 2}}, true},
      {"Count beyond the list visits the list", GroupPush({{5, 1, 9}, {6, 1, 9}}, 3), RecordingPoster::kMainWindow,
       {{5, 1}, {6, 1}}, false},
      {"Count 1 visits only the first", GroupPush({{5, 1, 9}, {6, 2, 9}, {7, 2, 9}}, 1),
       RecordingPoster::kMainWindow, {{5, 1}}, false},
      {"Count 0 visits nothing", GroupPush({{5, 2, 9}}, 0), RecordingPoster::kMainWindow, {}, false},
      {"all status 1 answers false", GroupPush({{5, 1, 9}, {6, 1, 9}}), RecordingPoster::kMainWindow,
       {{5, 1}, {6, 1}}, false},
      {"unparsable item skipped", GroupPush({{5, 2, 9, true}, {6, 3, 9}}), RecordingPoster::kMainWindow,
       {{6, 3}}, false},
      {"status all ones reads back as -1", GroupPush({{5, 0xFFFFFFFF, 9}}), RecordingPoster::kMainWindow,
       {{5, kTalking}}, false},
      {"to the video wall", GroupPush({{5, 2, 9}}), RecordingPoster::kFirstChild, {{5, 2}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole loop, so the recorder and the pause counters must be
    // reset for each case.
    poster_.Clear();
    paused_ = std::chrono::milliseconds(0);
    pauses_ = 0;
    EXPECT_EQ(proto::DispatchGroupUserStatus(c.target, c.push, 9), c.answer);
    std::vector<PostedMessage> expected;
    for (auto [w, l] : c.posts) expected.push_back({c.target, post::WM_MEMBER_STATUS, w, l});
    EXPECT_EQ(poster_.Messages(), expected);
    // 100 ms before and after each post; skipped items cost nothing.
    EXPECT_EQ(pauses_, static_cast<int>(2 * c.posts.size()));
    // Each post costs 200 ms in all, in two pauses of 100 ms.
    EXPECT_EQ(paused_, std::chrono::milliseconds(200) * c.posts.size());
  }
}

// Every member item of a push, each with the group it names, in order: the
// console judges against its own call which group's members to show.
TEST_F(PushSignallingTest, AGroupStatusPushNamesEachMembersGroup) {
  // Count 4 stops before the last item. Of the four visited, uin 0 and the unparsable item drop
  // out, which leaves 5 in group 9 and 6 in group 8.
  const ptt::PushGroupUserStatusReq push = GroupPush({{5, 2, 9}, {0, 1, 9}, {6, 1, 8}, {7, 3, 9, true}, {8, 1, 9}}, 4);
  const std::vector<proto::GroupMemberStatus> all = proto::AllGroupMemberStatuses(push);
  // Unlike DispatchGroupUserStatus, this does not filter by group: each kept entry carries the gid
  // from its own item.
  EXPECT_EQ(all, (std::vector<proto::GroupMemberStatus>{{9, {5, 2}}, {8, {6, 1}}}));
  EXPECT_EQ(proto::MembersOfGroup(all, 8), (std::vector<proto::MemberStatus>{{6, 1}}));
  // A group with no entries gives an empty list rather than an error.
  EXPECT_EQ(proto::MembersOfGroup(all, 7), std::vector<proto::MemberStatus>{});
}

// The status and the member it is about, or -1 and no member.
TEST_F(PushSignallingTest, MemberStatusOrMinusOne) {
  ptt::NotifyUserStatusReq full;
  full.set_uin(2002);
  full.set_status(7);
  full.set_seq(77);
  ptt::NotifyUserStatusReq other;
  other.set_uin(2001);
  other.set_status(2);
  other.set_seq(3);
  // seq is required, so this message can only be built with SerializePartialAsString. Parsing it
  // fails even though uin and status are present.
  ptt::NotifyUserStatusReq no_seq;
  no_seq.set_uin(2002);
  no_seq.set_status(2);
  struct Case {
    const char* name;
    std::string body;
    int answer;
    uint32_t uin;
  };
  const Case cases[] = {
      {"status 7 of 2002", full.SerializeAsString(), 7, 2002},
      {"status 2 of 2001", other.SerializeAsString(), 2, 2001},
      {"required seq missing", no_seq.SerializePartialAsString(), -1, 0},
      {"garbage", "\xff\xfe\xfd", -1, 0},
      {"empty", "", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value 12345 shows that a failed parse overwrites uin with 0 instead of leaving it alone.
    uint32_t uin = 12345;
    EXPECT_EQ(proto::ParseNotifyUserStatusReq(c.body, uin), c.answer);
    EXPECT_EQ(uin, c.uin);
  }
}

TEST_F(PushSignallingTest, VideoPushesAndUserStatusListAreTakenWithoutEffect) {
  ptt::PushVedioStatuReq status;
  status.set_uin(5);
  status.set_status(3);
  uint32_t a = 11, b = 12, c = 13;
  // ParsePushVedioStatuReq leaves all three out values as they were.
  proto::ParsePushVedioStatuReq(status.SerializeAsString(), a, b, c);
  EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({11, 12, 13}));

  ptt::PushUserStatusReq list;
  // An empty status list is answered true and posts nothing.
  EXPECT_TRUE(proto::HandlePushUserStatusReq(list, 9));
  EXPECT_TRUE(poster_.Messages().empty());

  ptt::UserVedioReq req;
  req.set_srcuin(1);
  req.set_dstuin(2);
  req.set_action(3);
  req.set_ssrc(4);
  uint32_t src = 0, action = 0, ssrc = 0;
  // Only srcuin, action and ssrc come out; dstuin is not returned. Success is 0.
  EXPECT_EQ(proto::ParseUserVedioReq(req.SerializeAsString(), src, action, ssrc), 0);
  EXPECT_EQ(std::vector<uint32_t>({src, action, ssrc}), std::vector<uint32_t>({1, 3, 4}));
  EXPECT_EQ(proto::ParseUserVedioReq("", src, action, ssrc), -1);
}

}  // namespace
