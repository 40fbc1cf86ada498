// Fuzzes what the console reads from the network and from the web server:
// the signalling header, every signalling parser on the body behind it, the
// group-status handler, and the server lookup's reply splitting.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/byte_buffer.h"
#include "proto/call_signalling.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_header.h"
#include "proto/push_signalling.h"
#include "proto/server_discovery.h"
#include "proto/signalling_client.h"
#include "proto/signalling_settings.h"

namespace {

// Zero pause and a do-nothing sleep make handlers that wait between members return at once, so
// each input runs at full speed.
bool NoPauses() {
  proto::SignallingSettings s;
  s.member_status_pause = std::chrono::milliseconds(0);
  s.sleep = [](std::chrono::milliseconds) {};
  proto::SetSignallingSettings(s);
  return true;
}

// a, b and c are scratch outputs shared by every parser and never read. Each parser gets the whole
// body, not what the one before left.
void ParseBody(std::string_view body, uint32_t current_id) {
  uint32_t a = 0, b = 0, c = 0;
  proto::ParsePingResponse(body);
  proto::ParseGroupUserActionRep(body, a, b);
  proto::ParseCallUserRep(body, a, b);
  proto::ParseUserCloseCallRep(body);
  proto::ParseUserCloseGroupCallRep(body, a);
  proto::ParseUserCalledNotifyReq(body, a, b, c);
  proto::ParseCallGroupUserRep(body, a, b, c);
  proto::ParseNotifyUserStatusReq(body, a);
  proto::ParsePushVedioStatuReq(body, a, b, c);
  proto::ParseUserVedioReq(body, a, b, c);
  ptt::PushGroupUserStatusReq push;
  // A partial parse accepts messages that lack required fields, so more inputs reach the handler.
  if (push.ParsePartialFromArray(body.data(), static_cast<int>(body.size()))) {
    // No window: posts are dropped, the walk over the items is what counts.
    proto::DispatchGroupUserStatus(0, push, current_id);
  }
  ptt::PushUserStatusReq list;
  if (list.ParsePartialFromArray(body.data(), static_cast<int>(body.size()))) {
    proto::HandlePushUserStatusReq(list, current_id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A function-local static, so the settings are set once per process, before the first input
  // runs.
  static const bool ready = NoPauses();
  (void)ready;
  // Inputs longer than eight receive buffers are skipped.
  if (size > proto::kPttReceiveBufferSize * 8) return 0;

  proto::ByteBuffer datagram;
  datagram.Append(data, static_cast<uint32_t>(size));
  proto::PttHeader header;
  // When the header parses, the body is whatever the buffer holds after it, and its sequence
  // serves as the current id. Otherwise the whole input is the body, with id 9.
  if (header.Parse(datagram)) {
    std::string_view body;
    // An empty buffer leaves the view empty without touching ReadPtr.
    if (!datagram.IsEmpty()) body = {reinterpret_cast<const char*>(datagram.ReadPtr()), datagram.Readable()};
    ParseBody(body, header.Sequence);
  } else {
    ParseBody({reinterpret_cast<const char*>(data), size}, 9);
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  proto::SplitString(text, ";", &entries);
  // An empty separator is an edge case the splitter must survive.
  proto::SplitString(text, "", &entries);
  // Each entry's address is read and discarded.
  for (const std::string& entry : entries) {
    std::string dotted;
    proto::ServerEntryAddress(entry, &dotted);
  }
  return 0;
}
