/*
 * Each body hands its name and arguments to Record, which appends a PageCall to calls_ and then
 * runs on_call if the test set one. Bodies with an answer return the matching field the test set,
 * except m_temp_group_close, which answers 1. Calls are kept in call order, so a test compares
 * Calls() against a list of PageCall values. Nothing is locked.
 */
#include "tests/support/recording_page_methods.h"

#include <utility>

namespace testing_support {

// on_call gets a copy rather than a reference to calls_.back(): if on_call re-enters the bridge
// and records more calls, push_back may reallocate calls_ and a reference into it would dangle.
void RecordingPageMethods::Record(const char* name, std::vector<PageArgValue> args) {
  calls_.push_back(PageCall{name, std::move(args)});
  if (on_call) {
    PageCall copy = calls_.back();  // on_call may record more calls
    on_call(copy);
  }
}

void RecordingPageMethods::I_InitializeOcx(int32_t user_id, int32_t region_code) {
  // Each braced argument becomes a PageArgValue, either int32_t or std::wstring; here two int32_t
  // entries are recorded, user_id first.
  Record("I_InitializeOcx", {user_id, region_code});
}
bool RecordingPageMethods::m_group_in(int32_t user_id, const std::wstring& group_list) {
  Record("m_group_in", {user_id, group_list});
  return group_in_answer;
}
void RecordingPageMethods::m_group_out(int32_t user_id) { Record("m_group_out", {user_id}); }
int32_t RecordingPageMethods::m_temp_group_call(int32_t user_id, const std::wstring& member_list) {
  Record("m_temp_group_call", {user_id, member_list});
  return temp_group_call_answer;
}
// The answer here is always 1; no field lets a test change it.
int32_t RecordingPageMethods::m_temp_group_close(int32_t user_id) {
  Record("m_temp_group_close", {user_id});
  return 1;
}
int32_t RecordingPageMethods::m_record_insome() {
  // An empty list still records the call, as PageCall{"m_record_insome", {}}.
  Record("m_record_insome", {});
  return record_insome_answer;
}
void RecordingPageMethods::m_record_inone(int32_t user_id, int32_t callee_id) {
  Record("m_record_inone", {user_id, callee_id});
}
void RecordingPageMethods::m_record_out() { Record("m_record_out", {}); }
void RecordingPageMethods::m_hang(int32_t user_id, int32_t peer_id) { Record("m_hang", {user_id, peer_id}); }
int32_t RecordingPageMethods::m_canSpeak() {
  Record("m_canSpeak", {});
  return can_speak_answer;
}
void RecordingPageMethods::m_broad_play(const std::wstring& file_name, int32_t kind) {
  Record("m_broad_play", {file_name, kind});
}
// Arguments named unused are still recorded, so a test can check what the caller passed.
void RecordingPageMethods::m_broad_play_stop(const std::wstring& unused) { Record("m_broad_play_stop", {unused}); }
std::wstring RecordingPageMethods::m_getOcxDirectory(int32_t user_id, int32_t kind) {
  Record("m_getOcxDirectory", {user_id, kind});
  // Answers whatever directory_answer holds at the time of the call.
  return directory_answer;
}
void RecordingPageMethods::m_uninitizlizeOcx() { Record("m_uninitizlizeOcx", {}); }
void RecordingPageMethods::m_select_language(const std::wstring& code) { Record("m_select_language", {code}); }
void RecordingPageMethods::m_CHeckVersion(int32_t number) { Record("m_CHeckVersion", {number}); }
void RecordingPageMethods::m_video_member_name(const std::wstring& id_list, const std::wstring& name_list) {
  Record("m_video_member_name", {id_list, name_list});
}
void RecordingPageMethods::m_StopPlayWarn() { Record("m_StopPlayWarn", {}); }
int32_t RecordingPageMethods::m_video_call(int32_t user_id, const std::wstring& member_list) {
  Record("m_video_call", {user_id, member_list});
  return video_call_answer;
}
void RecordingPageMethods::m_CloseVideoWin() { Record("m_CloseVideoWin", {}); }
void RecordingPageMethods::m_ShowVideoWin() { Record("m_ShowVideoWin", {}); }
void RecordingPageMethods::m_HideVideoWin() { Record("m_HideVideoWin", {}); }
int32_t RecordingPageMethods::m_CHeckVideoStatus() {
  Record("m_CHeckVideoStatus", {});
  return video_status_answer;
}
int32_t RecordingPageMethods::m_CHeckSingelVideo() {
  Record("m_CHeckSingelVideo", {});
  return single_video_answer;
}
void RecordingPageMethods::m_CBrushVideoWin(int32_t unused) { Record("m_CBrushVideoWin", {unused}); }
void RecordingPageMethods::m_SetVideoNum(int32_t pane_count) { Record("m_SetVideoNum", {pane_count}); }

}  // namespace testing_support
