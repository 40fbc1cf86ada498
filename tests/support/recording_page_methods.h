// A PageMethods that records every body call, in order, with its arguments,
// and answers what the test set. For tests that drive window.external
// (CImpIDispatch directly, or a page in the browser layer).
// Thread: UI thread, like the real bodies; not locked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "pelmora/page_methods.h"

namespace testing_support {

using PageArgValue = std::variant<int32_t, std::wstring>;

struct PageCall {
  std::string name;  // the method name, e.g. "m_hang"
  std::vector<PageArgValue> args;
  bool operator==(const PageCall&) const = default;
};

class RecordingPageMethods : public pelmora::PageMethods {
 public:
  // Answers of the methods whose answer reaches the page (or a caller).
  bool group_in_answer = true;
  int32_t can_speak_answer = 1;
  int32_t video_status_answer = 1;
  int32_t single_video_answer = 1;
  int32_t temp_group_call_answer = 1;
  int32_t record_insome_answer = 1;
  int32_t video_call_answer = 1;
  std::wstring directory_answer = L"/tmp/pelmora/1234/p2p";
  // Runs after each call is recorded (e.g. to re-enter the bridge).
  std::function<void(const PageCall&)> on_call;

  const std::vector<PageCall>& Calls() const { return calls_; }
  void Clear() { calls_.clear(); }

  void I_InitializeOcx(int32_t user_id, int32_t region_code) override;
  bool m_group_in(int32_t user_id, const std::wstring& group_list) override;
  void m_group_out(int32_t user_id) override;
  int32_t m_temp_group_call(int32_t user_id, const std::wstring& member_list) override;
  int32_t m_temp_group_close(int32_t user_id) override;
  int32_t m_record_insome() override;
  void m_record_inone(int32_t user_id, int32_t callee_id) override;
  void m_record_out() override;
  void m_hang(int32_t user_id, int32_t peer_id) override;
  int32_t m_canSpeak() override;
  void m_broad_play(const std::wstring& file_name, int32_t kind) override;
  void m_broad_play_stop(const std::wstring& unused) override;
  std::wstring m_getOcxDirectory(int32_t user_id, int32_t kind) override;
  void m_uninitizlizeOcx() override;
  void m_select_language(const std::wstring& code) override;
  void m_CHeckVersion(int32_t number) override;
  void m_video_member_name(const std::wstring& id_list, const std::wstring& name_list) override;
  void m_StopPlayWarn() override;
  int32_t m_video_call(int32_t user_id, const std::wstring& member_list) override;
  void m_CloseVideoWin() override;
  void m_ShowVideoWin() override;
  void m_HideVideoWin() override;
  int32_t m_CHeckVideoStatus() override;
  int32_t m_CHeckSingelVideo() override;
  void m_CBrushVideoWin(int32_t unused) override;
  void m_SetVideoNum(int32_t pane_count) override;

 private:
  void Record(const char* name, std::vector<PageArgValue> args);
  std::vector<PageCall> calls_;
};

}  // namespace testing_support
