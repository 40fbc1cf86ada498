// The ptt schema as the runtime sees it: the generated pool and factory must
// hold the whole catalogue with the names, numbers, labels and types the PTT
// server speaks, and the console's messages must encode to the bytes a
// standard protobuf peer expects.
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "proto/protocal_msg.pb.h"
#include "proto/schema_registry.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::util::MessageDifferencer;

// Number of top-level messages in the schema. The last index, the position table and the count of
// messages with neither suffix all depend on it.
constexpr int kMessageCount = 228;

// Looks the schema up by its .proto file name in the generated pool, and returns null if it is not
// there.
const FileDescriptor* SchemaFile() {
  // Naming a generated type keeps its object file, and with it the file's
  // registration, in the link.
  (void)ptt::SKBuiltinString_t::default_instance();
  return DescriptorPool::generated_pool()->FindFileByName("protocal_msg.proto");
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size check runs first, so the compare offset cannot go below zero.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// Request and reply are judged only by name suffix, so a message can match neither.
bool IsRequestName(const std::string& n) { return EndsWith(n, "Req") || EndsWith(n, "Request"); }
bool IsReplyName(const std::string& n) { return EndsWith(n, "Rep") || EndsWith(n, "Response"); }

// Field 1 is a required `BaseRequest` (or `BaseResponse`) named after its type.
bool CarriesBase(const Descriptor* d, const char* base) {
  // Only field(0), the first field in declaration order, is checked. The Counts test separately
  // requires that declaration order and field numbers match.
  if (d->field_count() == 0) return false;
  const FieldDescriptor* f = d->field(0);
  return f->number() == 1 && f->is_required() && f->name() == base &&
         f->message_type() != nullptr && f->message_type()->full_name() == std::string("ptt.") + base;
}

const char* LabelName(const FieldDescriptor* f) {
  // Proto2 labels: a required field is never repeated, so checking required first is enough to
  // tell the three apart.
  if (f->is_required()) return "required";
  if (f->is_repeated()) return "repeated";
  return "optional";
}

// "1 BaseRequest required BaseRequest; 2 cmd required uint32; ..."
std::string RenderFields(const Descriptor* d) {
  // Message fields render as the short message name, and scalars as the lowercase type name such
  // as uint32 or bytes, which is the form the expected strings in ExactFieldLists use.
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (i) out += "; ";
    out += std::to_string(f->number()) + " " + f->name() + " " + LabelName(f) + " " +
           (f->message_type() ? f->message_type()->name() : std::string(f->type_name()));
  }
  return out;
}

// Spaces are dropped before the digits are paired, and a lone trailing digit is ignored.
std::string FromHex(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

// Uppercase pairs separated by single spaces, the same layout as the expected hex strings, so
// results compare as plain text.
std::string ToHex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(PttSchemaFile, IdentityAndOptions) {
  // The last check ties a generated class to this very FileDescriptor object, not just to a file
  // with the same name.
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "ptt");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->options().java_outer_classname(), "ptt");
  EXPECT_TRUE(file->options().has_java_package());
  ASSERT_EQ(file->message_type_count(), kMessageCount);
  EXPECT_EQ(file->message_type(0)->name(), "SKBuiltinString_t");
  EXPECT_EQ(file->message_type(kMessageCount - 1)->name(), "SosRecvResponse");
  EXPECT_EQ(ptt::SosRecvResponse::descriptor()->file(), file);
}

TEST(PttSchemaFile, RegisteredDescriptorLength) {
  // The registered file descriptor is 22,720 bytes with our 11-character
  // java_package; a missing, extra or renamed field changes the length.
  FileDescriptorProto proto;
  // CopyTo rebuilds the descriptor proto from the pool. The java_package length is checked first,
  // so a mismatch in the total points at the schema rather than at the option.
  SchemaFile()->CopyTo(&proto);
  EXPECT_EQ(proto.options().java_package().size(), 11u);
  EXPECT_EQ(proto.SerializeAsString().size(), 22720u);
}

TEST(PttSchemaCatalogue, Counts) {
  // Every message must be flat, with no nested types, enums, extensions or oneofs. Each must have
  // at least one field, numbered 1..n in order, with no explicit defaults, and use only the types
  // listed in the switch.
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  int fields = 0, requests = 0, replies = 0, neither = 0, withBaseRequest = 0, withBaseResponse = 0;
  std::set<std::string> repeated;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    fields += d->field_count();
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    EXPECT_EQ(d->extension_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_GT(d->field_count(), 0);
    const bool isRequest = IsRequestName(d->name());
    const bool isReply = IsReplyName(d->name());
    requests += isRequest;
    replies += isReply;
    // 107 requests and 107 replies make 214, so kMessageCount - 214 messages have neither suffix.
    neither += !isRequest && !isReply;
    if (CarriesBase(d, "BaseRequest")) {
      ++withBaseRequest;
      // A message that opens with a BaseRequest but is not named as a request fails here; the same
      // holds for replies below.
      EXPECT_TRUE(isRequest);
    }
    if (CarriesBase(d, "BaseResponse")) {
      ++withBaseResponse;
      EXPECT_TRUE(isReply);
    }
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      SCOPED_TRACE(f->name());
      // Because numbers must equal position plus one, declaration order and numeric order are the
      // same, which CarriesBase and RenderFields rely on.
      EXPECT_EQ(f->number(), j + 1) << "field numbers run 1.. without gaps";
      EXPECT_FALSE(f->has_default_value());
      // The expected set at the end shows that only three repeated fields exist in the whole
      // schema.
      if (f->is_repeated()) repeated.insert(d->name() + "." + f->name());
      switch (f->type()) {
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
          break;
        case FieldDescriptor::TYPE_MESSAGE:
          // Every embedded message type must come from this same file, which fits the file having
          // no dependencies.
          EXPECT_EQ(f->message_type()->file(), file);
          // A base block only ever travels as a message's required field 1.
          if (f->message_type()->name() == "BaseRequest" || f->message_type()->name() == "BaseResponse") {
            EXPECT_EQ(f->number(), 1);
            EXPECT_TRUE(f->is_required());
            EXPECT_EQ(f->name(), f->message_type()->name());
          }
          break;
        default:
          // Any other field type, such as bool, an enum, a double or a zigzag integer, fails the
          // test.
          ADD_FAILURE() << "type " << f->type_name() << " is not used by the schema";
      }
    }
  }
  EXPECT_EQ(fields, 688);
  EXPECT_EQ(requests, 107);
  EXPECT_EQ(replies, 107);
  EXPECT_EQ(neither, kMessageCount - 214);
  EXPECT_EQ(withBaseRequest, 71);
  EXPECT_EQ(withBaseResponse, 93);
  EXPECT_EQ(repeated, (std::set<std::string>{"CmdList.List", "MsgList.List", "PttPushOptionMsgInfo.uinlist"}));
}

TEST(PttSchemaCatalogue, UnaskedPushesAndRecordsCarryNoBase) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Called only to keep the schema linked in and registered before the pool lookups.
  SchemaFile();
  for (const char* name :
       {"UserCalledNotifyReq", "NotifyUserStatusReq", "PushGroupUserStatusReq", "SosRecvRequest", "GroupInfoRep",
        "GroupIDRep", "UserInfoRep", "UserStatusRep", "GPSInfoReq", "GPSInfoRep", "FenceStampRep", "FenceInfoRep",
        "BuddyRep", "GsmTowerInfo", "GsmCeilInfo", "UserCheckRetRep"}) {
    SCOPED_TRACE(name);
    // Pool lookups need the package prefix on the name.
    const Descriptor* d = pool->FindMessageTypeByName(std::string("ptt.") + name);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(CarriesBase(d, "BaseRequest"));
    EXPECT_FALSE(CarriesBase(d, "BaseResponse"));
  }
}

TEST(PttSchemaCatalogue, WhoReferencesTheStandaloneTypes) {
  // Building blocks that other messages embed by type, and records that
  // travel only serialized inside a CmdList (so nothing names their type).
  const FileDescriptor* file = SchemaFile();
  // Maps each message type to the set of messages that have a field of that type.
  std::map<std::string, std::set<std::string>> referencedBy;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j)
      if (const Descriptor* t = d->field(j)->message_type()) referencedBy[t->name()].insert(d->name());
  }
  const std::map<std::string, std::set<std::string>> expected = {
      {"FenceInfoRep", {"PushUserFenceInfo"}},
      {"GsmCeilInfo", {"GetGPSCeilRep"}},
      {"CmdItem", {"CmdList"}},
      {"MsgItem", {"MsgList", "OnlineUserMsgReq", "OnlineGroupMsgReq", "OnlineCustomSvrMsgReq"}},
      {"KeyBuffer", {}},
      {"GroupInfoRep", {}},
      {"GroupIDRep", {}},
      {"UserInfoRep", {}},
      {"UserStatusRep", {}},
      {"GPSInfoReq", {}},
      {"GPSInfoRep", {}},
      {"FenceStampRep", {}},
      {"BuddyRep", {}},
      {"GsmTowerInfo", {}},
      {"UserCheckRetRep", {}},
      {"NotifyGroupUserStatusReq", {}},
  };
  for (const auto& [type, users] : expected) {
    SCOPED_TRACE(type);
    // operator[] inserts an empty set for a type no field names, so a type referenced nowhere
    // matches an expected {}.
    EXPECT_EQ(referencedBy[type], users);
  }
}

// Positions in the file's order (1-based): every message the console uses and
// the first message of each group of the catalogue.
TEST(PttSchemaCatalogue, OrderOfTheFile) {
  // Positions are 1-based and are turned into indexes with index - 1 below.
  const struct {
    int index;
    const char* name;
  } kPositions[] = {
      {1, "SKBuiltinString_t"},        {2, "SKBuiltinBuffer_t"},
      {3, "BaseRequest"},              {4, "BaseResponse"},
      {5, "CmdItem"},                  {6, "CmdList"},
      {7, "KeyBuffer"},                {8, "PingRequest"},
      {9, "PingResponse"},             {10, "UserBaseInfoUpdateReq"},
      {17, "PushTipsRep"},             {18, "UserVedioReq"},
      {19, "UserVedioRep"},            {20, "UserVedioActionReq"},
      {21, "UserVedioActionRep"},      {22, "PushVedioStatuReq"},
      {23, "PushVedioStatuRep"},       {24, "GetOnlineUsersReq"},
      {29, "GroupUserActionReq"},      {30, "GroupUserActionRep"},
      {44, "UserInfoRep"},             {53, "PushUserStatusReq"},
      {61, "GPSInfoReq"},              {66, "CallUserReq"},
      {67, "CallUserRep"},             {68, "UserCalledNotifyReq"},
      {69, "CalledUserActionReq"},     {70, "CalledUserActionRep"},
      {71, "NotifyUserStatusReq"},     {72, "NotifyUserStatusRep"},
      {73, "UserSpeakReq"},            {75, "UserCloseCallReq"},
      {77, "GetUserOutFenceMsgReq"},   {95, "EmailUnbandlingNotify"},
      {96, "GroupIDRep"},              {111, "GetGPSCeilRep"},
      {122, "UserAddBuddyReq"},        {139, "GetUserChangeListRep"},
      {140, "GsmTowerInfo"},           {147, "CheckUserRegisterRep"},
      {148, "SendUserMsgReq"},         {156, "MsgItem"},
      {157, "MsgList"},                {177, "PttPushOptionMsgInfo"},
      {182, "UpdateUserNameRep"},      {183, "CallGroupUserReq"},
      {184, "CallGroupUserRep"},       {185, "UserCalledGroupNotifyReq"},
      {186, "UserCalledGroupNotifyRep"}, {187, "CalledGroupUserActionReq"},
      {189, "NotifyGroupUserStatusReq"}, {193, "UserCloseGroupCallReq"},
      {199, "PushGroupUserStatusReq"}, {200, "PushGroupUserStatusRep"},
      {201, "FirstPingReq"},           {213, "ServerDetectReq"},
      {226, "SosSendResponse"},        {227, "SosRecvRequest"},
      {228, "SosRecvResponse"},
  };
  const FileDescriptor* file = SchemaFile();
  // Checking the count first keeps every listed position within range.
  ASSERT_EQ(file->message_type_count(), kMessageCount);
  for (const auto& p : kPositions) EXPECT_EQ(file->message_type(p.index - 1)->name(), p.name) << "at " << p.index;
}

// Exact field lists: all messages the console builds or parses, and a sample
// of the rest where names, types or labels are easy to get wrong.
TEST(PttSchemaCatalogue, ExactFieldLists) {
  // Expected strings in the RenderFields format. A renamed, renumbered, retyped or relabelled
  // field changes its string, so the field names keep the schema's own spelling.
  const std::map<std::string, std::string> kFields = {
      {"SKBuiltinString_t", "1 String optional string"},
      {"SKBuiltinBuffer_t", "1 iLen required uint32; 2 Buffer optional bytes"},
      {"BaseRequest",
       "1 SessionKey required bytes; 2 Uin required uint32; 3 DeviceID required uint32; "
       "4 ClientVersion required SKBuiltinString_t; 5 DeviceType required bytes; 6 Scene optional uint32"},
      {"BaseResponse", "1 Ret required int32; 2 ErrMsg required SKBuiltinString_t"},
      {"CmdItem", "1 CmdId required int32; 2 CmdBuf required SKBuiltinBuffer_t"},
      {"CmdList", "1 Count required uint32; 2 List repeated CmdItem"},
      {"KeyBuffer", "1 synckey required SKBuiltinString_t"},
      {"PingRequest",
       "1 BaseRequest required BaseRequest; 2 UserName optional string; 3 CurrentSynckey required SKBuiltinBuffer_t; "
       "4 Language optional string; 5 Locale optional string; 6 net optional string; 7 channel optional string"},
      {"PingResponse",
       "1 BaseResponse required BaseResponse; 2 CurrentSynckey required SKBuiltinBuffer_t; "
       "3 MaxSynckey required SKBuiltinBuffer_t; 4 AppIP optional uint32; 5 AppPort optional uint32"},
      {"GroupUserActionReq",
       "1 BaseRequest required BaseRequest; 2 cmd required uint32; 3 GroupId required uint32; "
       "4 sampleRate optional uint32; 5 codec optional uint32"},
      {"GroupUserActionRep",
       "1 BaseResponse required BaseResponse; 2 cmd required uint32; 3 GroupId required uint32; "
       "4 ssrc optional uint32; 5 mediaip optional uint32; 6 mediaport optional uint32"},
      {"PushUserStatusReq", "1 userStatus required CmdList; 2 seq required uint32"},
      {"CallUserReq",
       "1 BaseRequest required BaseRequest; 2 uin required uint32; 3 sampleRate optional uint32; "
       "4 codec optional uint32; 5 chanels optional uint32; 6 bits optional uint32; 7 frametime optional uint32; "
       "8 calltype optional uint32"},
      {"CallUserRep",
       "1 BaseResponse required BaseResponse; 2 mediaip optional uint32; 3 mediaport optional uint32; "
       "4 calltype optional uint32"},
      {"UserCalledNotifyReq",
       "1 uin required uint32; 2 mediaip required uint32; 3 mediaport required uint32; 4 sampleRate optional uint32; "
       "5 codec optional uint32; 6 chanels optional uint32; 7 bits optional uint32; 8 frametime optional uint32; "
       "9 calltype optional uint32"},
      {"CalledUserActionReq", "1 BaseRequest required BaseRequest; 2 uin required uint32; 3 action required uint32"},
      {"NotifyUserStatusReq",
       "1 uin required uint32; 2 status required uint32; 3 seq required uint32; 4 ssrc optional uint32"},
      {"NotifyUserStatusRep", "1 uin required uint32; 2 ret required uint32; 3 seq required uint32"},
      {"UserSpeakReq", "1 BaseRequest required BaseRequest; 2 action required uint32"},
      {"UserCloseCallReq", "1 BaseRequest required BaseRequest; 2 uin required uint32"},
      {"UserVedioReq",
       "1 srcuin required uint32; 2 dstuin required uint32; 3 action required uint32; 4 ssrc required uint32"},
      {"UserVedioRep", "1 BaseResponse required BaseResponse; 2 srcuin optional uint32"},
      {"UserVedioActionReq", "1 uin required uint32; 2 srcuin required uint32; 3 action required uint32"},
      {"PushVedioStatuReq", "1 uin required uint32; 2 status required uint32"},
      {"CallGroupUserReq",
       "1 BaseRequest required BaseRequest; 2 calleds required SKBuiltinString_t; 3 type optional uint32"},
      {"CallGroupUserRep",
       "1 BaseResponse required BaseResponse; 2 mediaip optional uint32; 3 mediaport optional uint32; "
       "4 gid optional uint32; 5 calleds optional SKBuiltinString_t"},
      {"UserCalledGroupNotifyRep",
       "1 BaseResponse required BaseResponse; 2 uid required uint32; 3 seq required uint32; 4 gid required uint32"},
      {"CalledGroupUserActionReq",
       "1 BaseRequest required BaseRequest; 2 uin required uint32; 3 action required uint32; 4 gid required uint32"},
      {"PushGroupUserStatusReq", "1 userStatus required CmdList; 2 seq required uint32"},
      {"NotifyGroupUserStatusReq",
       "1 uin required uint32; 2 status required uint32; 3 gid required uint32; 4 seq required uint32"},
      {"PushGroupUserStatusRep", "1 BaseResponse required BaseResponse; 2 seq required uint32; 3 uin required uint32"},
      {"UserCloseGroupCallReq", "1 BaseRequest required BaseRequest; 2 gid required uint32"},
      {"SosRecvRequest",
       "1 senduin required uint32; 2 sendname required SKBuiltinString_t; 3 lat required uint32; "
       "4 lon required uint32; 5 time required uint32"},
      {"SosRecvResponse", "1 BaseResponse required BaseResponse; 2 recvuin required uint32"},
      // A sample of the rest of the catalogue.
      {"PushVersionMsgReq",
       "1 PushId required uint32; 2 DeviceType required bytes; 3 AppName required SKBuiltinString_t; "
       "4 AppCode required SKBuiltinString_t; 5 AppVersion required SKBuiltinString_t; "
       "6 AppMsg required SKBuiltinString_t; 7 AppUrl required SKBuiltinString_t; 8 AppSize required uint32; "
       "9 CheckCode required SKBuiltinString_t; 10 installType required bytes; 11 msgid required uint32; "
       "12 reserve optional SKBuiltinString_t; 13 Channel optional SKBuiltinString_t"},
      {"FenceInfoRep",
       "1 fid required uint32; 2 gps_lat required uint32; 3 gps_lon required uint32; 4 gps_raduis required uint32; "
       "5 trigger_type required uint32; 6 timestamps required CmdList; 7 effect_start required uint32; "
       "8 effect_end required uint32; 9 effect_weekflag required uint32; 10 gps_flag optional uint32; "
       "11 maptype optional uint32"},
      {"PushUserFenceInfo", "1 status required uint32; 2 fenceInfo required FenceInfoRep"},
      {"EmailUnbandlingNotify", "1 uin required uint32"},
      {"GetGPSCeilRep",
       "1 BaseResponse required BaseResponse; 2 MsgId required uint32; 3 ceilInfo optional GsmCeilInfo"},
      {"GsmTowerInfo", "1 lac required SKBuiltinString_t; 2 cell_id required uint32; 3 signal_strength optional int32"},
      {"GsmCeilInfo",
       "1 mcc required SKBuiltinString_t; 2 mnc required SKBuiltinString_t; 3 TowerInfoList required CmdList; "
       "4 up_time required uint32"},
      {"ReportUserCeilReq", "1 BaseRequest required BaseRequest; 2 userCeilList required CmdList"},
      {"MsgItem",
       "1 srcuin required uint32; 2 MsgBuf required SKBuiltinString_t; 3 msgtime required uint64; "
       "4 msgId required uint64; 5 taruin optional uint32; 6 msgtype optional uint32"},
      {"MsgList", "1 Count required uint32; 2 List repeated MsgItem"},
      {"OnlineGroupMsgReq", "1 seq required uint32; 2 usermsg required MsgItem"},
      {"PttPushOptionMsgInfo",
       "1 uinlist repeated uint32; 2 appos optional uint32; 3 apptype optional uint32; "
       "4 version optional SKBuiltinString_t; 5 applanguage optional uint32; 6 district optional SKBuiltinString_t"},
      {"GetOfflineGroupMsgReq",
       "1 BaseRequest required BaseRequest; 2 curcount required uint32; 3 gid required uint32; "
       "4 msgId required uint64"},
      {"GetUserOwnInfoRep",
       "1 BaseResponse required BaseResponse; 2 UserName required SKBuiltinString_t; "
       "3 UserAvatar required SKBuiltinString_t; 4 Phone required SKBuiltinString_t; 5 defaultGid required uint32; "
       "6 ver optional uint32; 7 isVerify optional uint32; 8 isQueryLoc optional uint32; "
       "9 gpsInternal optional uint32; 10 isCauthed optional uint32; 11 Cid optional uint32; "
       "12 Ctype optional uint32; 13 email optional SKBuiltinString_t; 14 gpsIntervalms optional uint32; "
       "15 priority optional uint32"},
      {"ServerDetectRep", "1 key required uint32"},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  SchemaFile();
  // Only the listed messages are compared; a message left out of the map is not checked here.
  for (const auto& [name, fields] : kFields) {
    const Descriptor* d = pool->FindMessageTypeByName("ptt." + name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(RenderFields(d), fields) << name;
  }
}

TEST(PttSchemaRegistration, EveryMessageInPoolAndCreatableByName) {
  // Every message must be found by its full name, resolve to the very same descriptor object, and
  // have a factory prototype whose New() builds an instance of that type.
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  MessageFactory* factory = MessageFactory::generated_factory();
  std::set<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const std::string fullName = file->message_type(i)->full_name();
    SCOPED_TRACE(fullName);
    names.insert(fullName);
    const Descriptor* d = pool->FindMessageTypeByName(fullName);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, file->message_type(i));
    const Message* prototype = factory->GetPrototype(d);
    ASSERT_NE(prototype, nullptr);
    std::unique_ptr<Message> m(prototype->New());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetDescriptor(), d);
    EXPECT_EQ(m->GetTypeName(), fullName);
  }
  // The set size equal to the message count shows that no two messages share a full name.
  EXPECT_EQ(names.size(), static_cast<size_t>(kMessageCount));
  // The factory hands out the generated classes themselves, not dynamic ones.
  EXPECT_EQ(factory->GetPrototype(ptt::PingResponse::descriptor()), &ptt::PingResponse::default_instance());
  // The dynamic_cast succeeds only if the prototype is an object of the generated C++ class.
  EXPECT_NE(dynamic_cast<const ptt::SosRecvRequest*>(
                factory->GetPrototype(pool->FindMessageTypeByName("ptt.SosRecvRequest"))),
            nullptr);
}

// Sets every required field of BaseRequest and leaves the optional Scene unset, so the encoded
// block has no field 6.
ptt::BaseRequest* FillBaseRequest(ptt::BaseRequest* b) {
  b->set_sessionkey("12345");
  b->set_uin(1001);
  b->set_deviceid(1001);
  b->mutable_clientversion()->set_string("test");
  b->set_devicetype("5");
  return b;
}

// Sets both required fields of BaseResponse, so the message stays initialized.
void FillOkResponse(ptt::BaseResponse* r, int32_t ret) {
  r->set_ret(ret);
  r->mutable_errmsg()->set_string("0");
}

// Encodings worked out by hand from the protobuf wire format: they pin field
// numbers, wire types and the signedness of `Ret` independently of the
// generated code.
struct WireCase {
  const char* what;
  // Returns a fresh message through a base-class pointer, so cases of different types can share
  // one table.
  std::unique_ptr<Message> (*build)();
  const char* hex;
};

const WireCase kWireCases[] = {
    {"NotifyUserStatusRep acknowledgement",
     [] {
       auto m = std::make_unique<ptt::NotifyUserStatusRep>();
       m->set_uin(1001);
       m->set_ret(0);
       m->set_seq(7);
       return std::unique_ptr<Message>(std::move(m));
     },
     "08 E9 07 10 00 18 07"},
    {"PingResponse with Ret -4 (ten-byte varint) and empty synckeys",
     [] {
       auto m = std::make_unique<ptt::PingResponse>();
       FillOkResponse(m->mutable_baseresponse(), -4);
       // iLen is required. Setting it to 0 makes it present and encoded, while an unset field
       // would leave the message uninitialized.
       m->mutable_currentsynckey()->set_ilen(0);
       m->mutable_maxsynckey()->set_ilen(0);
       return std::unique_ptr<Message>(std::move(m));
     },
     "0A 10 08 FC FF FF FF FF FF FF FF FF 01 12 03 0A 01 30 12 02 08 00 1A 02 08 00"},
    {"GroupUserActionReq join with a BaseRequest and no Scene",
     [] {
       auto m = std::make_unique<ptt::GroupUserActionReq>();
       FillBaseRequest(m->mutable_baserequest());
       m->set_cmd(3);
       m->set_groupid(20);
       return std::unique_ptr<Message>(std::move(m));
     },
     "0A 18 0A 05 31 32 33 34 35 10 E9 07 18 E9 07 22 06 0A 04 74 65 73 74 2A 01 35 10 03 18 14"},
    {"PushGroupUserStatusReq holding one serialized NotifyGroupUserStatusReq",
     [] {
       // The member is serialized first and travels only as bytes inside the CmdItem buffer, so
       // the push never names its type.
       ptt::NotifyGroupUserStatusReq member;
       member.set_uin(1002);
       member.set_status(1);
       member.set_gid(20);
       member.set_seq(9);
       auto m = std::make_unique<ptt::PushGroupUserStatusReq>();
       m->mutable_userstatus()->set_count(1);
       ptt::CmdItem* item = m->mutable_userstatus()->add_list();
       item->set_cmdid(0);
       item->mutable_cmdbuf()->set_buffer(member.SerializeAsString());
       // iLen is taken from the buffer after it is filled, so it matches the real encoded length.
       item->mutable_cmdbuf()->set_ilen(static_cast<uint32_t>(item->cmdbuf().buffer().size()));
       m->set_seq(9);
       return std::unique_ptr<Message>(std::move(m));
     },
     "0A 15 08 01 12 11 08 00 12 0D 08 09 12 09 08 EA 07 10 01 18 14 20 09 10 09"},
    {"SKBuiltinBuffer_t with iLen 0 and no Buffer",
     [] {
       auto m = std::make_unique<ptt::SKBuiltinBuffer_t>();
       m->set_ilen(0);
       return std::unique_ptr<Message>(std::move(m));
     },
     "08 00"},
};

TEST(PttSchemaWire, EncodesAndDecodesTheConsolesMessages) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Message> built = c.build();
    // IsInitialized confirms that every required field was set before bytes are compared; proto2
    // serialization of a message missing required fields would fail.
    ASSERT_TRUE(built->IsInitialized());
    std::string bytes;
    ASSERT_TRUE(built->SerializeToString(&bytes));
    EXPECT_EQ(ToHex(bytes), c.hex);

    // New() gives an empty message of the same concrete type, ready to parse the expected bytes
    // into.
    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(FromHex(c.hex)));
    EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *built));
    // Serializing the parsed copy must give the same bytes again, so decoding loses nothing and
    // adds nothing.
    EXPECT_EQ(ToHex(parsed->SerializeAsString()), c.hex);
  }
}

TEST(PttSchemaWire, PushBodyDecodesToItsMember) {
  ptt::PushGroupUserStatusReq push;
  // Parses the push from its hex text alone, without the builder, and then parses the nested
  // buffer as a message of its own.
  ASSERT_TRUE(push.ParseFromString(FromHex("0A 15 08 01 12 11 08 00 12 0D 08 09 12 09 08 EA 07 10 01 18 14 20 09 10 09")));
  ASSERT_EQ(push.userstatus().list_size(), 1);
  ptt::NotifyGroupUserStatusReq member;
  ASSERT_TRUE(member.ParseFromString(push.userstatus().list(0).cmdbuf().buffer()));
  EXPECT_EQ(member.uin(), 1002u);
  EXPECT_EQ(member.status(), 1u);
  EXPECT_EQ(member.gid(), 20u);
  EXPECT_EQ(member.seq(), 9u);
}

TEST(PttSchemaWire, MissingRequiredFieldFailsTheCheckButKeepsWhatWasRead) {
  // A PingResponse without MaxSynckey (field 3).
  const std::string body = FromHex("0A 10 08 FC FF FF FF FF FF FF FF FF 01 12 03 0A 01 30 12 02 08 00");
  ptt::PingResponse strict;
  // A strict parse rejects the bytes because a required field is absent.
  EXPECT_FALSE(strict.ParseFromString(body));
  ptt::PingResponse partial;
  // A partial parse succeeds and keeps every field it did read, which is what the checks below
  // rely on.
  ASSERT_TRUE(partial.ParsePartialFromString(body));
  EXPECT_FALSE(partial.IsInitialized());
  EXPECT_FALSE(partial.has_maxsynckey());
  EXPECT_EQ(partial.baseresponse().ret(), -4);
  EXPECT_EQ(partial.baseresponse().errmsg().string(), "0");
}

TEST(PttSchemaWire, UnknownFieldsAreKeptAsideAndDoNotFailTheParse) {
  // NotifyUserStatusRep followed by field 99 (varint 1), a number the schema
  // does not know.
  const std::string body = FromHex("08 E9 07 10 00 18 07 98 06 01");
  ptt::NotifyUserStatusRep m;
  ASSERT_TRUE(m.ParseFromString(body));
  EXPECT_EQ(m.uin(), 1001u);
  EXPECT_EQ(m.seq(), 7u);
  // The unknown number is kept aside as one unknown field instead of failing the parse.
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
  // The kept field is written back on serialization, so the output equals the input byte for byte.
  EXPECT_EQ(m.SerializeAsString(), body);
}

// The whole life of the schema in a fresh process: messages work before any
// descriptor was asked for, and the runtime is released once at the end.
TEST(PttSchemaLifecycleDeathTest, WorksBeforeReflectionAndShutsDownOnce) {
  // The threadsafe style runs the death test child in a freshly started process, so no descriptor
  // has been requested there before the block runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The round trip runs before any descriptor is asked for. Shutdown is called twice and must not
  // crash, and the child exits with 0 only if both checks held. The empty pattern accepts any
  // stderr output.
  EXPECT_EXIT(
      {
        ptt::NotifyUserStatusRep ack;
        ack.set_uin(1001);
        ack.set_ret(0);
        ack.set_seq(7);
        ptt::NotifyUserStatusRep back;
        const bool ok = back.ParseFromString(ack.SerializeAsString()) && back.seq() == 7;
        const bool described = ptt::SosRecvResponse::descriptor()->index() == kMessageCount - 1;
        ptt_schema::Shutdown();
        ptt_schema::Shutdown();
        std::exit(ok && described ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
