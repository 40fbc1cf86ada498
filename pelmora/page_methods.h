// The main dialog's page methods: the bodies behind window.external.
//
// CPelmoraDlg implements this; CImpIDispatch::Invoke calls it after reading
// and checking the page's arguments (see impidispatch.h). One virtual per
// method, named as the page calls it, arguments in the page's order: integers
// are the VT_I4 values as the page passed them (ids of 2^31 and above arrive
// as negative numbers: read them back as uint32_t), texts are copies.
// m_video_call_close has no body: Invoke reads its text and drops it.
//
// Thread: every call comes on the UI thread, from the page's script; a body
// may run a modal message box, inside which further page calls arrive.
#pragma once

#include <cstdint>
#include <string>

namespace pelmora {

class PageMethods {
 public:
  virtual ~PageMethods() = default;

  // Group and call control.
  virtual void I_InitializeOcx(int32_t user_id, int32_t region_code) = 0;
  virtual bool m_group_in(int32_t user_id, const std::wstring& group_list) = 0;  // true joined
  virtual void m_group_out(int32_t user_id) = 0;
  virtual int32_t m_temp_group_call(int32_t user_id, const std::wstring& member_list) = 0;
  virtual int32_t m_temp_group_close(int32_t user_id) = 0;
  virtual int32_t m_record_insome() = 0;
  virtual void m_record_inone(int32_t user_id, int32_t callee_id) = 0;
  virtual void m_record_out() = 0;
  virtual void m_hang(int32_t user_id, int32_t peer_id) = 0;
  virtual int32_t m_canSpeak() = 0;  // 0 or 1, handed to the page

  // Recordings, directories, language, restart and small methods.
  virtual void m_broad_play(const std::wstring& file_name, int32_t kind) = 0;
  virtual void m_broad_play_stop(const std::wstring& unused) = 0;
  virtual std::wstring m_getOcxDirectory(int32_t user_id, int32_t kind) = 0;  // handed to the page
  virtual void m_uninitizlizeOcx() = 0;
  virtual void m_select_language(const std::wstring& code) = 0;
  virtual void m_CHeckVersion(int32_t number) = 0;
  virtual void m_video_member_name(const std::wstring& id_list, const std::wstring& name_list) = 0;
  virtual void m_StopPlayWarn() = 0;

  // Video call control.
  virtual int32_t m_video_call(int32_t user_id, const std::wstring& member_list) = 0;
  virtual void m_CloseVideoWin() = 0;
  virtual void m_ShowVideoWin() = 0;
  virtual void m_HideVideoWin() = 0;
  virtual int32_t m_CHeckVideoStatus() = 0;  // 0 or 1, handed to the page
  virtual int32_t m_CHeckSingelVideo() = 0;  // 0 or 1, handed to the page
  virtual void m_CBrushVideoWin(int32_t unused) = 0;
  virtual void m_SetVideoNum(int32_t pane_count) = 0;
};

}  // namespace pelmora
