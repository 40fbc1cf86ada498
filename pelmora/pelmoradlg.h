// CPelmoraDlg: the console's main window. It hosts the embedded browser that
// shows the dispatch service's pages, logs in to the web server, connects the
// signalling and the media engine when the page names the user, runs the
// page's window.external methods (PageMethods), and turns what the worker
// threads and the media engine report into calls of the page's functions.
//
// Threads and who may touch what:
// - Call state (the current call, CallState, and the media session and
//   texts handed to the engine) belongs to the UI thread. The receive,
//   status, rejoin and download workers never change it themselves: they
//   parse, acknowledge and hand the work to the UI thread (RunOnUi), where
//   it runs in order with the page's calls. The one wait the UI thread does for a worker, the
//   answer to a call or join request, waits on answer_event_ with a time-out.
// - The words the workers read (UserId, PeerId, MediaIp/MediaPort, LinkError,
//   StopFlag, the presence of a media session and of the video wall) are
//   atomics; texts a worker needs are copied under text_mu_.
// - Worker threads are started by Connect (UI thread) after EngineInit and
//   are woken and joined by StopWorkers, which the destructor and every end
//   of the process run before the members go.
//
// Ownership: the login dialog (or a test) creates the dialog and deletes it
// after its modal run; the dialog owns its browser, events and workers.
// Work handed to the UI thread is dropped when the dialog is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelmora/answer_match.h"
#include "pelmora/browser_host.h"
#include "pelmora/current_call.h"
#include "pelmora/page_methods.h"
#include "pelmora/partner_status_queue.h"
#include "pelmora/pending_ends.h"
#include "pelmora/talker_report_pacer.h"
#include "platform/sys/auto_reset_event.h"
#include "platform/ui/dialog.h"
#include "platform/ui/ui.h"
#include "proto/push_signalling.h"

namespace audio {
struct LoadedSound;
}

namespace media {
class Session;
struct MediaLink;
}

namespace pelmora {

class CPanel;
class ShellWorkers;
class VideoWallThreads;

// What the login dialog hands over.
struct LoginData {
  std::wstring ip;        // dotted IPv4 of the dispatcher web server
  std::wstring number;    // user number as typed
  std::wstring password;  // wiped by the dialog once the login request is sent
  int32_t url_code = 0;
  int32_t url_code_vek = 0;
};

// The video wall's life. A closed wall is hidden and waits for its disposal
// timer; it is no call in progress: it keeps no incoming call, SOS question
// or new video call out. An open wall may have outlived its video call (a
// join or a single call took the call's place).
enum class WallState { None, Open, Closed };
// Which wall a video call opens: the tiles the page chose, or the framed
// one-tile window of the video call an SOS question's OK starts.
enum class WallLayout { Tiles, Sos };

// Process-wide words of the shell (the media engine's live in media/shell_hooks.h).
// Both are kept beside the current call, not folded into it:
// - CallTypeGlobal: the kind of the call last started (-1 at first), as the
//   page's talk status calls report it. Ending a call leaves it, and so does
//   the partner's end that sets the kind to single call.
// - IncomingCallActive: an incoming single call was taken and is the current
//   call (mirrored by the call's setter). The UI thread refuses further
//   incoming calls while it holds.
extern std::atomic<int32_t> CallTypeGlobal;
extern std::atomic<bool> IncomingCallActive;

// Timer ids of the main dialog.
inline constexpr uint32_t kTimerSingleRetry = 22;
inline constexpr uint32_t kTimerTempRetry = 55;
inline constexpr uint32_t kTimerVideoStart = 2233;
inline constexpr uint32_t kTimerVideoDispose = 66;
inline constexpr uint32_t kTimerTalkerReports = 77;
inline constexpr uint32_t kTimerGroupRejoin = 88;
inline constexpr uint32_t kTimerEndResend = 99;

// The alarm sound of an SOS: the siren setting, else SIREN2.WAV beside the program.
std::filesystem::path SirenPath();

// What the download thread fetches, copied under the dialog's lock.
struct DownloadRequest {
  std::string url;
  int32_t playing_id = 0;
};

// One SOS alarm as the push carried it; travels with its WM_SOS_RECEIVED.
struct SosRecord {
  uint32_t sender = 0;
  uint32_t lat = 0;
  uint32_t lon = 0;
  uint32_t time = 0;
};

class CPelmoraDlg : public ui::Dialog, public PageMethods {
 public:
  explicit CPelmoraDlg(LoginData login);
  ~CPelmoraDlg() override;

  // --- Life cycle (UI thread) -------------------------------------------------
  // Maximises, creates the browser, writes the browser settings, sends the
  // login request and navigates to the start page. A refused login shows its
  // message and ends the process.
  bool OnInitDialog() override;
  bool PreTranslateMessage(const ui::Message& message) override;
  intptr_t DefaultProc(uint32_t msg, intptr_t wparam, intptr_t lparam) override;
  // The modal run the login dialog does; ends when the window closes.
  using ui::Dialog::DoModal;

  // Every end of the process goes through here: ends an active talk and
  // leaves the current call (EndTalkAndCall), stops playback, wakes and joins
  // the workers, releases the engine and the socket, restores the screen
  // saver. Safe to repeat. UI thread.
  void Shutdown();
  // The end when the display is gone (the X connection was lost): the same
  // steps as Shutdown without any that touches a window (the video wall is
  // left as it is, the screen saver's hold ended with the connection). Safe
  // to repeat, and after Shutdown. UI thread, from inside the window layer.
  void ShutdownWithoutDisplay();
  // Shutdown, then the process ends with code (ProcessControl).
  void EndProcess(int code);

  // --- Page methods (window.external; UI thread) --------------------------------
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
  // Video call control (pelmoradlg_video.cpp).
  int32_t m_video_call(int32_t user_id, const std::wstring& member_list) override;
  void m_CloseVideoWin() override;
  void m_ShowVideoWin() override;
  void m_HideVideoWin() override;
  int32_t m_CHeckVideoStatus() override;
  int32_t m_CHeckSingelVideo() override;
  void m_CBrushVideoWin(int32_t unused) override;
  void m_SetVideoNum(int32_t pane_count) override;
  // Ends the video call (its stream stays until the wall goes). 1.
  int32_t CloseVideoCall(uint32_t user_id);
  // The page's end of a video (or temporary group) call: the video call and
  // its group closed twice, as the page has it; a call still being placed
  // once, when its answer names its group.
  void CloseVideoAndGroupCall();
  void SetSosVideoCaption();

  // --- Connect and media session (UI thread) ----------------------------------
  void Connect(uint32_t user_id, int32_t region_code);
  bool IsConnected() const { return connected_; }
  bool StartMediaSession(uint32_t user_id, uint32_t media_ip, uint32_t media_port, const std::wstring& dir);
  // Closes the call's media session; a talk still being sent ends first
  // (CutTalk), told to the page.
  bool StopMediaSession();
  // Ends the current call by its kind while it has a session or is being
  // placed (its request may have set it up at the server), own being the
  // user id the requests carry (UserId when not given).
  void EndCurrentCall();
  void EndCurrentCall(uint32_t own);
  // SSRC of the started talk, or 0.
  uint32_t StartTalking(uint32_t ssrc, uint32_t talker, uint32_t target, uint8_t group_flag);

  // --- Page calls (UI thread) --------------------------------------------------
  // done: as browser::WebView::CallFunction's.
  bool CallTalkStatusScript(uint32_t id, int32_t status, browser::PageCallDone done = nullptr);
  bool CallOpenSosScript(const SosRecord& sos);
  bool CallClientToPcScript(uint32_t partner);

  // --- For workers (any thread) ------------------------------------------------
  // Runs fn on the UI thread, in order with posted messages; dropped when the
  // dialog is gone (or shut down) by then.
  void RunOnUi(std::function<void()> fn);
  // Posts WM_LOGGED_ELSEWHERE (UserId, PeerId). Receive thread.
  void PostLoggedElsewhere();
  // Hands an answer to a call or join request to the UI thread, in arrival
  // order, and wakes the UI thread's wait for it. Receive thread.
  void QueueAnswer(ServerAnswer answer);
  // Keeps the record for its WM_SOS_RECEIVED and posts that message; the
  // alarm's key, which its WM_SOS_VIDEO_REQUEST carries too.
  intptr_t PostSos(const SosRecord& sos);
  // Hands a member's status to the UI thread, folded with those still
  // waiting (PartnerStatusQueue) and stamped with the call current as it
  // arrived; acknowledged there. Receive thread.
  void QueuePartnerStatus(uint32_t uin, int32_t status);
  // Hands an incoming call to the UI thread, which judges whether the
  // console is free to take it. Receive thread.
  void QueueIncomingCall(uint32_t caller, uint32_t ip, uint32_t port);
  // Hands a group-status push's members, each with its group, to the UI
  // thread, which keeps those of the current call's group and paces them to
  // the window of that call. Receive thread.
  void QueueGroupStatuses(std::vector<proto::GroupMemberStatus> statuses);
  // Hands a lost media link to the UI thread. Any thread.
  void QueueLinkLost(const media::MediaLink& link);
  // Sounds the siren on the UI thread; however many alarms come at once,
  // one start waits there.
  void RaiseSiren();
  DownloadRequest TakeDownloadRequest();

  // --- Work the workers hand over (UI thread) -----------------------------------
  // Judges the answers that came (JudgeAnswer) and carries each out: the
  // current call's records its media server and sets the call up
  // (OnAnswerTaken); an answer naming a group call no current call is on
  // closes that group; anything else is logged and changes nothing.
  void TakeArrivedAnswers();
  // An incoming call whose push came while call arrived_under was current:
  // taken unless the console is busy (an open wall, an incoming call taken)
  // or the call names no media server, else refused from here.
  void OnIncomingCall(uint32_t caller, uint32_t ip, uint32_t port, uint64_t arrived_under);
  // A member's status that arrived while call was current, acted on only
  // when that call is still current (or is the call a caller placed while
  // it was) and uin is the partner of a single call the partner has not
  // ended; anything else is logged and changes nothing.
  void OnPeerStatus(uint32_t uin, int32_t status, uint64_t call);
  // Acts on the partner statuses that wait, then acknowledges each push.
  void ActOnPartnerStatuses();
  // Sends the acknowledgement (1031) of that many partner status pushes.
  void AcknowledgePartnerPushes(uint32_t pushes);
  // The server answered an end the console sent (a hang-up, a leave, a
  // group call's close): it is not sent again.
  void OnEndAnswered(const EndAnswer& answer);
  // A group-status push's members: those of the current call's group (or
  // the last call's, once it ended) are paced to the window of that call.
  void OnGroupStatuses(const std::vector<proto::GroupMemberStatus>& statuses);
  // A member of group answered (a group status push judged for call): the
  // group or temporary group call on that group may talk while it is current.
  void OnGroupMembersAnswered(uint32_t group, uint64_t call);
  // A media link was lost: when it is the current session's link, a group
  // the page joined is joined again; any other (a video stream's, a session
  // that is gone) changes nothing.
  void OnLinkLost(const media::MediaLink& link);
  // The PTT server handed out a new session key: it no longer knows the
  // console, and a group the page joined is joined again.
  void OnNewSession();
  // The status thread told window (the main window or the wall) that
  // talker has status: a talking talker of ssrc is listened to.
  void OnTalkerReported(int32_t status, uint32_t ssrc, uint32_t talker, post::WindowId window);
  void OnDownloadDone(int32_t playing_id, std::wstring path, std::string error);
  void OnSoundDeviceFailed(int code);
  // A worker thread ended by an exception: the notice in a box without
  // owner, then the end as when logged in elsewhere.
  void OnWorkerFailed(const std::wstring& notice);

  // --- State, readable by tests and workers -------------------------------------
  uint32_t UserId() const { return user_id_.load(); }
  // The current call (UI thread).
  const CallState& CurrentCall() const { return call_; }
  uint32_t PeerId() const { return peer_id_.load(); }
  // The media server of the current call: IPv4 in network byte order, port.
  uint32_t MediaIp() const { return media_ip_.load(); }
  uint32_t MediaPort() const { return media_port_.load(); }
  // The dispatcher web server the user logged in to (dotted IPv4).
  const std::wstring& LoginIp() const { return login_.ip; }
  CallPhase Phase() const { return call_phase_.load(); }
  int32_t CallMode() const { return static_cast<int32_t>(Phase()); }
  // The group the page joined waits for the server's answer to its join:
  // the page's join, or the join sent again while the console is out of the
  // group (CallProgress::Rejoining). UI thread.
  bool GroupJoinAwaited() const;
  bool HasMediaSession() const { return has_session_.load(); }
  int32_t SessionKey() const { return session_key_; }
  uint32_t OutgoingSsrc() const { return outgoing_ssrc_; }
  bool LinkError() const { return link_error_.load(); }
  const std::wstring& Language() const { return language_; }
  int32_t PageState() const { return page_state_; }
  // The recording handed to the player last (UI thread).
  const std::wstring& PlayingFile() const { return playing_file_; }
  std::wstring GroupList() const;
  browser::WebView& BrowserView() { return browser_.View(); }
  // The video wall while it exists (null: none), and the video call's state.
  CPanel* VideoWall() const { return video_wall_.get(); }
  WallState VideoWallState() const { return wall_state_.load(); }
  bool VideoCallActive() const { return video_call_active_.load(); }
  int32_t VideoStreamKey() const { return video_stream_key_; }
  int32_t PaneCount() const { return pane_count_; }
  bool SosVideoPending() const { return sos_video_pending_.load(); }
  bool TileRefresh() const { return tile_refresh_.load(); }
  // Ends of calls sent and not answered by the server yet (UI thread).
  size_t UnansweredEnds() const { return pending_ends_.Count(); }
  // Partner statuses waiting for the UI thread (page calls they will make).
  size_t PendingPartnerStatusCalls() const { return partner_statuses_.Pending(); }

 private:
  friend class ReceiveLoop;
  friend class ShellWorkers;

  // An SOS's video question: whom it offers a video call with.
  struct SosQuestion {
    uint32_t sender = 0;
    int32_t own_id = 0;
    intptr_t sos = 0;  // the alarm's key (PostSos)
  };
  // Where the SOS video question stands: none asked; its box open (until its
  // answer is given, answered or not); or the newest question waits to be
  // asked behind the alarms already queued.
  enum class SosAsking { Idle, BoxOpen, AskQueued };

  // Message handlers.
  intptr_t OnTalkStatus(intptr_t wparam, intptr_t lparam);
  // kTimerTalkerReports: the talker reports that waited are told.
  void OnTalkerReportsInterval();
  // Tells the page what talker_reports_ decided (decide runs now); an
  // interval the decision started runs on kTimerTalkerReports.
  void TellPacedTalkers(const std::function<std::vector<ToldChange>()>& decide);
  // Tells the page of each change; a change the page could not take goes
  // back to talker_reports_.
  void TellTalkers(const std::vector<ToldChange>& changes);
  intptr_t OnMemberStatus(intptr_t wparam, intptr_t lparam);
  intptr_t OnSosReceived(intptr_t wparam, intptr_t lparam);
  intptr_t OnLoggedElsewhere(intptr_t wparam, intptr_t lparam);
  intptr_t OnPeerToPc(intptr_t wparam, intptr_t lparam);
  intptr_t OnSosVideoRequest(intptr_t wparam, intptr_t lparam);
  // Asks the newest SOS's video question (sos_question_, which must be
  // there) in a box that answers through OnSosVideoAnswer.
  void AskSosVideo();
  // The question asked for asked was answered: OK starts its video call,
  // whatever SOS came since; then a newer question waiting is asked.
  void OnSosVideoAnswer(const SosQuestion& asked, int answer);
  // The one setter of where the SOS video question stands.
  void SetSosAsking(SosAsking state);
  intptr_t LastSosKey();
  // Reads the siren file the first time, then loops it unless it sounds.
  void SoundSiren();
  intptr_t OnTimer(intptr_t id);
  // A new top-level document took the old one's place.
  void OnDocumentCommitted();
  void OnDocumentComplete(const browser::DocumentCompleteInfo& info);

  bool Login();  // false: refused (message shown, the process ends)
  void NavigateStartPage();
  void ShowMessage(const std::wstring& text);
  void ShowLanguageMessage(int message);  // LanguageMessage
  bool RefusedForConference();
  void StopRecordingPlayback();  // m_broad_play_stop when something plays
  void KillRetryTimers();
  // Waits up to answer_wait for the answer to call's request while call is
  // current and placed, taking the answers that come meanwhile (TakeArrivedAnswers).
  void WaitForAnswer(uint64_t call);
  void TellTalkFailed(const std::wstring& why);
  // The one place where the console ends the talk being sent by itself (its
  // call ends or changes its media server, the group is lost, the console
  // ends): the talk is released and the page, which shows the key held, is
  // told that the dispatcher no longer talks, unless the console is shutting
  // down. Nothing without a talk.
  void CutTalk(const char* why);

  // --- The current call (pelmoradlg_calls.cpp) ---
  // A new call of kind, with the next number; and the "no call" that an end
  // leaves (a new number too, the last partner kept for PeerId).
  CallState NewCall(CallPhase kind);
  CallState EndedCall();
  // The one setter of the current call: logs each change of kind, progress
  // or number, mirrors the words the workers read, kills the timers of a
  // call that went, and ends the prompts that ask nothing any more.
  void SetCall(CallState next);
  void ForgetEndedCall();
  // Ends the recall prompts that ask nothing any more (RecallWanted).
  void CloseMootPrompts();
  // The current call is one timer's recall prompt offers to place again: a
  // single call placed without a media server (22), a temporary group or
  // video call no member answered (55).
  bool RecallWanted(uint32_t timer) const;
  // A timer of the current call; a tick that comes once another call is
  // current kills it (CallTimerIsCurrent answers false).
  void SetCallTimer(uint32_t timer, uint32_t period_ms);
  void KillCallTimer(uint32_t timer);
  bool CallTimerIsCurrent(uint32_t timer);
  // The current call has something to end at the server: a media session,
  // or a request that may have set it up there.
  bool CallIsOpen() const;
  // Starts: each ends the current call first and places the new one.
  void PlaceSingleCall(uint32_t own, uint32_t callee);
  void PlaceGroupCall(uint32_t own, const std::wstring& member_list);
  // Ends of the current call, each for its kind (the page's methods check
  // the kind first): the leave, the hang-up, and the group call's close
  // (sent again with second_own when not 0; a call still being placed is
  // closed once its answer names its group).
  void LeaveGroup(uint32_t own);
  void HangUp(uint32_t own);
  void EndGroupCall(uint32_t own, uint32_t second_own);
  // Sends the end of key to the server with own (and a second copy with
  // second_own when not 0), and sends it again until the server answers
  // (PendingEnds).
  void SendEnd(EndKey key, uint32_t own, uint32_t second_own);
  // The datagrams of one end; false when nothing went out (no session key).
  bool SendEndDatagrams(const EndKey& key, uint32_t own, uint32_t second_own);
  // A start stops the resends of the ends it names, before its request goes out.
  void StopEndResends(const CallStart& start);
  // kTimerEndResend: the ends due are sent again; then the timer follows the next one.
  void OnEndResendTimer();
  void ScheduleEndResends();
  // The answer JudgeAnswer took for the current call; in_doubt: it may be an
  // earlier call's, and a later answer naming another media server replaces it.
  void OnAnswerTaken(const ServerAnswer& answer, bool in_doubt);
  // Out of the group the page joined, for why (in the log): its media goes,
  // its join is sent again now and then at the keep-alive's pace
  // (kTimerGroupRejoin) until the server answers. Logged once per loss.
  void RejoinGroup(const char* why);
  // kTimerGroupRejoin: a join still unanswered is sent again; else the timer ends.
  void OnGroupRejoinTimer();
  // The recall prompts of an unanswered call (timers 22 and 55). AskRecall
  // shows the prompt of the current call for timer, unless that call's
  // prompt is already open; act gets the button when it is pressed, unless
  // the call ended, was replaced or was answered while the box was open.
  void OnSingleRecallTimer();
  void OnGroupRecallTimer();
  void AskRecall(uint32_t timer, std::function<void(int)> act);
  // The prompt of call for timer was answered.
  void OnRecallAnswered(uint64_t call, uint32_t timer, int answer, const std::function<void(int)>& act);
  // What a box the dialog opens gives its answer to: act, unless the dialog
  // is gone (or shut down) by the time the box is answered.
  std::function<void(int)> BoxAnswer(std::function<void(int)> act);
  // Ends the boxes the dialog opened that are still open (Cancel): what
  // they ask about goes with the dialog.
  void EndOwnBoxes();
  // The first step of every end: an active talk ends as the talk key's
  // release ends it (CutTalk); it, or a talk the page released just before,
  // records what it captured and sends its end packets; then the current
  // call is left, so that listeners hear the talk end before the leave.
  void EndTalkAndCall(uint32_t own);
  // Leaves (EndTalkAndCall), tells the user in a box, ends the process.
  void EndAfterNotice(uint32_t own, post::WindowId owner, const std::wstring& text, const std::wstring& caption);
  // Wakes and joins the workers, releases the engine and the socket.
  void StopWorkersAndEngine();
  // The video timers' bodies (video call start and wall disposal).
  void OnVideoTimer(uint32_t id);
  void OnVideoStartTick();
  void OnWallDisposal();
  // m_video_call with the wall of the layout.
  int32_t PlaceVideoCall(int32_t user_id, const std::wstring& member_list, WallLayout layout);
  // Sends the video call's request and starts its timers (the video start
  // and the recall prompt of a temporary group call).
  void RequestVideoCall(int32_t user_id, const std::wstring& member_list);
  // The recall prompt of an unanswered video call was answered: OK places
  // it again on the same wall, Cancel closes the video as the page's close.
  void AnswerVideoRecall(bool again);
  // Ends the video call at the server (its group's close, sent again with
  // second_own when not 0) as the video's close and the wall's close do.
  void CloseVideoCallAtServer(uint32_t own, uint32_t second_own);
  // Creates, places and lays out the wall of a new video call.
  void OpenVideoWall(WallLayout layout);
  // The wall's own close (WM_CLOSE, e.g. the SOS window's title bar).
  void OnWallClose();
  // An open wall is hidden and closed; the disposal timer destroys it.
  void CloseVideoWall();
  // The one setter of the wall's state.
  void SetWallState(WallState state);
  // Stops the wall's threads, closes the stream that draws into the wall and
  // destroys the wall. Safe without a wall.
  void DisposeVideoWall();

  LoginData login_;
  CWebBrowser2 browser_;
  std::shared_ptr<bool> alive_;  // false once the dialog goes; UI thread only

  // Connection.
  bool connected_ = false;
  std::atomic<uint32_t> user_id_{0};
  std::atomic<uint32_t> directories_user_id_{0};
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> link_error_{false};
  std::unique_ptr<sys::AutoResetEvent> answer_event_;
  std::unique_ptr<ShellWorkers> workers_;

  // The current call (UI thread; set by SetCall only), and its words that
  // workers and tests read, mirrored by SetCall.
  CallState call_;
  uint64_t last_call_id_ = 0;
  std::atomic<uint32_t> media_ip_{0};
  std::atomic<uint32_t> media_port_{0};
  std::atomic<uint32_t> peer_id_{0};
  std::atomic<CallPhase> call_phase_{CallPhase::NoCall};
  std::atomic<uint64_t> call_number_{0};  // call_.id, with which the receive thread stamps what arrives
  // The call each running call timer belongs to (timer id -> call number).
  std::map<uint32_t, uint64_t> call_timers_;
  // The recall prompts open (until their answer is given), oldest first; a
  // list, so that each box's id can be written into its entry as the box
  // opens. SetCall ends those whose call ended, was replaced or was answered.
  struct RecallPrompt {
    uint64_t call = 0;
    uint32_t timer = 0;
    ui::MessageBoxId box = 0;
  };
  std::list<RecallPrompt> recall_prompts_;
  std::atomic<bool> has_session_{false};
  media::Session* media_session_ = nullptr;
  int32_t session_key_ = 0;
  uint32_t session_ip_ = 0;
  uint32_t session_port_ = 0;
  uint32_t outgoing_ssrc_ = 0;
  // Answers on their way from the receive thread, and what is remembered of
  // earlier calls' requests and answers to judge them (UI thread).
  InboundAnswers inbound_answers_;
  AnswerBook answer_book_;
  // Ends sent and not answered yet; they outlive the calls they ended.
  PendingEnds pending_ends_;
  std::atomic<bool> video_call_active_{false};  // the current call is a video call (mirror)
  std::atomic<post::WindowId> video_wall_window_{0};  // 0: no video wall
  bool key_swallow_ = false;
  int32_t page_state_ = 0;
  std::wstring language_;
  std::wstring p2p_directory_;
  std::wstring temp_call_directory_;

  // Texts workers copy (under text_mu_).
  mutable std::mutex text_mu_;
  std::wstring group_list_;
  std::string called_party_;
  std::string download_url_;

  // Recording playback.
  int32_t playing_id_ = 0;
  std::atomic<int32_t> pending_download_id_{0};  // playing_id_ as the download thread takes it
  std::wstring playing_file_;

  // Partner statuses on their way from the receive thread.
  PartnerStatusQueue partner_statuses_;

  // What the page was told of who talks, and what waits to be told
  // (paced on kTimerTalkerReports).
  TalkerReportPacer talker_reports_;

  // SOS alarm (UI thread unless marked). The siren file is read once and
  // played from memory. At most one SOS video question is open: an SOS that
  // comes while it is open replaces it (its box is ended, whatever boxes
  // are open), and the newest question is asked once the box's answer is
  // given and the alarms queued meanwhile are in. An answer given is acted
  // on, whatever SOS came after it. Nothing else ends a question: it
  // belongs to no call, and the page's calls and closes leave it open.
  std::atomic<bool> siren_requested_{false};  // a siren start waits for the UI thread (any thread)
  bool siren_loaded_ = false;                  // the siren file was read (siren_ null: unreadable)
  std::shared_ptr<const audio::LoadedSound> siren_;
  std::optional<SosQuestion> sos_question_;    // the newest SOS's question, not asked yet
  SosAsking sos_asking_ = SosAsking::Idle;     // set by SetSosAsking only
  ui::MessageBoxId sos_box_ = 0;               // the open question's box (SosAsking::BoxOpen)

  // SOS records waiting for their WM_SOS_RECEIVED (key: lParam).
  std::mutex sos_mu_;
  std::map<intptr_t, SosRecord> sos_pending_;
  intptr_t next_sos_ = 1;

  // Media address of the last incoming call taken, kept beside the phase: a
  // call from that address again is taken without a change of phase and
  // without telling the page. A hang-up (m_hang) forgets it.
  uint32_t last_incoming_ip_ = 0;
  uint32_t last_incoming_port_ = 0;

  bool sound_failure_told_ = false;
  bool shut_down_ = false;

  // Video call (UI thread unless marked). video_wall_window_ mirrors the
  // wall's id for the workers; video_call_active_ (above) runs the wall's
  // threads. The wall is destroyed only by DisposeVideoWall, after its
  // threads are joined and its stream is closed.
  std::unique_ptr<CPanel> video_wall_;
  std::atomic<WallState> wall_state_{WallState::None};  // set by SetWallState only; read by the receive thread
  bool sos_wall_ = false;               // the wall is the SOS window (WallLayout::Sos)
  std::unique_ptr<VideoWallThreads> wall_threads_;
  int32_t video_list_split_ = 0;        // first ";" of the last member list; -1 for one member
  std::atomic<bool> tile_refresh_{false};  // read by the wall's refresh thread
  int32_t video_stream_key_ = 0;        // the open stream's key; 0: none
  int32_t pane_count_ = 4;              // pane count of the last normal wall
  int32_t pane_count_setting_ = 4;      // as the page last set it
  uint32_t video_call_owner_id_ = 0;    // the user id the video call was placed with
  std::atomic<bool> sos_video_pending_{false};  // an SOS's video question waits
};

}  // namespace pelmora
