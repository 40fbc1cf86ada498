// The main dialog's life cycle, login request, page calls and message
// handlers. Group and call control: pelmoradlg_calls.cpp; recordings, timers
// and the small page methods: pelmoradlg_small.cpp.
#include "pelmora/pelmoradlg.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#include "media/engine_playback.h"
#include "media/engine_talk.h"
#include "media/media_engine.h"
#include "media/shell_hooks.h"
#include "pelmora/call_codes.h"
#include "pelmora/console_settings.h"
#include "pelmora/key_rules.h"
#include "pelmora/language_texts.h"
#include "pelmora/shell_support.h"
#include "pelmora/shell_workers.h"
#include "pelmora/video_wall.h"
#include "pelmora/video_wall_threads.h"
#include "pelmora/welcome_dlg.h"
#include "platform/audio/sound_player.h"
#include "platform/http/http_get.h"
#include "platform/post/window_messages.h"
#include "platform/sys/log.h"
#include "platform/sys/process.h"
#include "platform/sys/start_steps.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/ui.h"
#include "proto/server_discovery.h"
#include "proto/signalling_client.h"

namespace pelmora {

std::atomic<int32_t> CallTypeGlobal{-1};
std::atomic<bool> IncomingCallActive{false};

namespace {

constexpr uint32_t kBrowserControlId = 1002;

std::string Utf8(const std::wstring& text) { return sys::WideToUtf8(text); }

// Whether the dialog that alive is of still lives and is not shut down.
bool StillAlive(const std::weak_ptr<bool>& alive) {
  const std::shared_ptr<bool> live = alive.lock();
  return live && *live;
}

// The caption of the dialog's own boxes: the program's name.
std::wstring AppCaption() {
  std::wstring name = sys::Process().ExecutablePath().stem().wstring();
  return name.empty() ? L"pelmora" : name;
}

}  // namespace

std::filesystem::path SirenPath() {
  const auto& configured = CurrentConsoleSettings().siren_path;
  if (!configured.empty()) return configured;
  return sys::ExecutableDirectory() / "SIREN2.WAV";
}

CPelmoraDlg::CPelmoraDlg(LoginData login)
    : login_(std::move(login)),
      alive_(std::make_shared<bool>(true)),
      answer_event_(std::make_unique<sys::AutoResetEvent>()),
      workers_(std::make_unique<ShellWorkers>(*this)),
      pending_ends_(CurrentConsoleSettings().end_resend_first.count()),
      wall_threads_(std::make_unique<VideoWallThreads>()) {
  SetInitialTitle(L"PTT");
  media::TalkerSsrc.store(0);
  media::CurrentTalkerId.store(0);
  OnMessage(post::WM_TALK_STATUS, [this](intptr_t w, intptr_t l) { return OnTalkStatus(w, l); });
  OnMessage(post::WM_TILE_SHOW_ONE, [this](intptr_t w, intptr_t l) { return OnTalkStatus(w, l); });
  OnMessage(post::WM_MEMBER_STATUS, [this](intptr_t w, intptr_t l) { return OnMemberStatus(w, l); });
  OnMessage(post::WM_SOS_RECEIVED, [this](intptr_t w, intptr_t l) { return OnSosReceived(w, l); });
  OnMessage(post::WM_LOGGED_ELSEWHERE, [this](intptr_t w, intptr_t l) { return OnLoggedElsewhere(w, l); });
  OnMessage(post::WM_PEER_TO_PC, [this](intptr_t w, intptr_t l) { return OnPeerToPc(w, l); });
  OnMessage(post::WM_SOS_VIDEO_REQUEST, [this](intptr_t w, intptr_t l) { return OnSosVideoRequest(w, l); });
  OnMessage(post::WM_TIMER, [this](intptr_t w, intptr_t) { return OnTimer(w); });
  // The caption cannot drag the window.
  OnMessage(ui::WM_NCLBUTTONDOWN, [](intptr_t, intptr_t) -> intptr_t { return 0; });
  // The page fills the window's inside, which a window manager's title bar
  // and panels make smaller than the screen, and follows it.
  OnMessage(ui::WM_SIZE, [this](intptr_t type, intptr_t size) -> intptr_t {
    if (type == ui::SIZE_MINIMIZED || !browser_.IsCreated()) return 0;
    browser_.MoveWindow(ui::Rect{0, 0, static_cast<int>(size & 0xFFFF), static_cast<int>((size >> 16) & 0xFFFF)});
    return 0;
  });
  media::InstallShellHooks(workers_.get());
}

CPelmoraDlg::~CPelmoraDlg() {
  Shutdown();
  *alive_ = false;
  if (media::InstalledShellHooks() == workers_.get()) media::InstallShellHooks(nullptr);
  WipeSecret(login_.password);
}

bool CPelmoraDlg::OnInitDialog() {
  ui::SetMainWindow(Id());
  if (CImpIDispatch* dispatch = ApplicationDispatch()) dispatch->SetPageMethods(this);
  const std::string login_host = Utf8(login_.ip);
  proto::SetLoginAddressSource([login_host] { return login_host; });

  const int width = ui::GetSystemMetrics(ui::SM_CXSCREEN);
  const int height = ui::GetSystemMetrics(ui::SM_CYSCREEN);
  Move(ui::Rect{0, 0, width, height});
  Show(ui::ShowCmd::ShowMaximized);
  sys::LogStartStep("main window shown");
  browser_.Create(L"", WS_CHILD | WS_VISIBLE, ui::Rect{0, 0, width, height}, Id(), kBrowserControlId);
  sys::LogStartStep("browser made");
  browser_.OnDocumentCommitted([this](const std::string&) { OnDocumentCommitted(); });
  browser_.OnDocumentComplete([this](const browser::DocumentCompleteInfo& info) { OnDocumentComplete(info); });

  if (!Login()) return true;  // the process is ending
  NavigateStartPage();
  return true;
}

bool CPelmoraDlg::Login() {
  const ConsoleSettings& settings = CurrentConsoleSettings();
  sys::LogStartStep("login request sent");
  const LoginResult result = SendLoginRequest(login_.ip, settings.web_port, login_.number, login_.password,
                                              settings.password_shift);
  sys::LogStartStep("login answered");
  WipeSecret(login_.password);
  std::string outcome = "accepted";
  if (result.verdict != LoginVerdict::Accepted) {
    outcome = result.reason.empty() ? "refused, HTTP " + std::to_string(result.http_status) : result.reason;
  }
  sys::Log(sys::LogLevel::Info, "console", "login of user %s at %s: %s", Utf8(login_.number).c_str(),
           result.server.c_str(), outcome.c_str());
  const std::wstring text = LoginResultText(result);
  if (text.empty()) return true;
  ui::MessageBox(Id(), text, std::wstring(L"提示"), ui::MB_OK);
  EndProcess(0);
  return false;
}

void CPelmoraDlg::NavigateStartPage() {
  // The login dialog always hands over both start-page codes as 0: the
  // dispatch service's start page on the login address.
  char port[16];
  std::snprintf(port, sizeof port, "%u", CurrentConsoleSettings().web_port);
  browser_.Navigate("http://" + Utf8(login_.ip) + ":" + port + "/home/index/index");
  sys::LogStartStep("start page requested");
}

void CPelmoraDlg::OnDocumentCommitted() {
  // From now on page functions reach the new document (the browser layer
  // calls the current one), which knows of no talker yet. Until its own
  // scripts define its functions it can take nothing; whoever talks when its
  // load ends is told then (OnDocumentComplete).
  talker_reports_.Forget();
  KillTimer(kTimerTalkerReports);
  // The page that pressed the talk key is gone and will never release it;
  // the new one shows the key free and may press it before its own load
  // ends, or its load may never end.
  if (outgoing_ssrc_ != 0) {
    sys::Log(sys::LogLevel::Info, "console", "a new page replaced the old one: the talk the old page held is released");
    m_record_out();
  }
}

void CPelmoraDlg::OnDocumentComplete(const browser::DocumentCompleteInfo& info) {
  if (!info.top_level) return;
  sys::LogStartStep("page loaded");
  // The page's own scripts are there now: it shows whoever talks, whether it
  // could not take the report while it loaded or came after it.
  TellPacedTalkers([this] { return talker_reports_.PageLoaded(); });
}

bool CPelmoraDlg::PreTranslateMessage(const ui::Message& message) {
  return MainDialogSwallows(message, key_swallow_);
}

intptr_t CPelmoraDlg::DefaultProc(uint32_t msg, intptr_t wparam, intptr_t lparam) {
  if (msg == ui::WM_CLOSE) EndTalkAndCall(UserId());
  return ui::Dialog::DefaultProc(msg, wparam, lparam);
}

void CPelmoraDlg::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  EndOwnBoxes();
  KillRetryTimers();
  EndTalkAndCall(UserId());
  StopRecordingPlayback();
  audio::StopSound();
  if (IsCreated()) {
    KillTimer(kTimerVideoStart);
    KillTimer(kTimerVideoDispose);
    KillTimer(kTimerTalkerReports);
    KillTimer(kTimerGroupRejoin);
  }
  // The wall goes before the engine: its threads joined, its stream closed.
  DisposeVideoWall();
  StopWorkersAndEngine();
  RestoreScreenSaver();
  if (CImpIDispatch* dispatch = ApplicationDispatch()) {
    if (dispatch->GetPageMethods() == this) dispatch->SetPageMethods(nullptr);
  }
}

void CPelmoraDlg::ShutdownWithoutDisplay() {
  if (shut_down_) return;
  shut_down_ = true;
  EndTalkAndCall(UserId());
  StopRecordingPlayback();
  audio::StopSound();
  // The wall's threads draw into its buffers only; the engine closes the
  // wall's stream with the rest.
  wall_threads_->Stop();
  StopWorkersAndEngine();
}

void CPelmoraDlg::StopWorkersAndEngine() {
  stop_flag_.store(true);
  workers_->Stop();
  // Work the workers handed over and that has not run yet is dropped: the
  // engine it would use is going. The partner statuses among it are not
  // acted on, but the server is owed one acknowledgement per push all the
  // same, while the socket is still open.
  *alive_ = false;
  AcknowledgePartnerPushes(partner_statuses_.Take().pushes);
  if (connected_) {
    media::EngineCleanup();
    proto::ClosePttSocket();
    media_session_ = nullptr;
    has_session_.store(false);
  }
}

void CPelmoraDlg::EndProcess(int code) {
  Shutdown();
  std::fflush(stderr);
  sys::Process().ExitProcess(code);
}

void CPelmoraDlg::RunOnUi(std::function<void()> fn) {
  ui::RunOnUiThread([alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
    if (StillAlive(alive)) fn();
  });
}

std::function<void(int)> CPelmoraDlg::BoxAnswer(std::function<void(int)> act) {
  return [alive = std::weak_ptr<bool>(alive_), act = std::move(act)](int answer) {
    if (StillAlive(alive)) act(answer);
  };
}

void CPelmoraDlg::EndOwnBoxes() {
  if (sos_asking_ == SosAsking::BoxOpen) ui::EndMessageBoxById(sos_box_, ui::IDCANCEL);
  for (const RecallPrompt& prompt : recall_prompts_) ui::EndMessageBoxById(prompt.box, ui::IDCANCEL);
}

void CPelmoraDlg::PostLoggedElsewhere() {
  post::PostTo(Id(), post::WM_LOGGED_ELSEWHERE, static_cast<intptr_t>(UserId()), static_cast<intptr_t>(PeerId()));
}

void CPelmoraDlg::QueueAnswer(ServerAnswer answer) {
  inbound_answers_.Add(std::move(answer));
  answer_event_->Set();
  RunOnUi([this] { TakeArrivedAnswers(); });
}

intptr_t CPelmoraDlg::PostSos(const SosRecord& sos) {
  intptr_t key;
  {
    std::lock_guard<std::mutex> lock(sos_mu_);
    key = next_sos_++;
    sos_pending_[key] = sos;
  }
  if (!post::PostTo(Id(), post::WM_SOS_RECEIVED, static_cast<intptr_t>(sos.sender), key)) {
    std::lock_guard<std::mutex> lock(sos_mu_);
    sos_pending_.erase(key);
  }
  return key;
}

intptr_t CPelmoraDlg::LastSosKey() {
  std::lock_guard<std::mutex> lock(sos_mu_);
  return next_sos_ - 1;
}

std::wstring CPelmoraDlg::GroupList() const {
  std::lock_guard<std::mutex> lock(text_mu_);
  return group_list_;
}

// --- Page calls -------------------------------------------------------------------

bool CPelmoraDlg::CallTalkStatusScript(uint32_t id, int32_t status, browser::PageCallDone done) {
  if (!browser_.HasDocument()) return false;
  int32_t type = CallTypeGlobal.load();
  if (type == kCallSingle) type = kPageCallTypeSingle;
  const char* function = (status == 0 || status == -1) ? "uschatStaus" : "usingroupStaus";
  const int32_t state = status == -1 ? 1 : status;
  return browser_.CallPageFunction(function, {static_cast<int32_t>(id), type, state}, std::move(done));
}

bool CPelmoraDlg::CallOpenSosScript(const SosRecord& sos) {
  if (!browser_.HasDocument()) return false;
  return browser_.CallPageFunction(
      "Open_SOS", {std::wstring(L"abcdefg"), static_cast<int32_t>(sos.time), static_cast<int32_t>(sos.sender),
                   static_cast<int32_t>(sos.lat), static_cast<int32_t>(sos.lon)});
}

bool CPelmoraDlg::CallClientToPcScript(uint32_t partner) {
  if (!browser_.HasDocument()) return false;
  return browser_.CallPageFunction("client2PC", {static_cast<int32_t>(partner)});
}

// --- Message handlers -----------------------------------------------------------

intptr_t CPelmoraDlg::OnTalkStatus(intptr_t wparam, intptr_t lparam) {
  const uint32_t id = static_cast<uint32_t>(wparam);
  const int32_t status = static_cast<int32_t>(lparam);
  if (status != post::kTalkerStopped && status != post::kTalkerTalking) {
    TellTalkers(talker_reports_.TakeWaiting());
    CallTalkStatusScript(id, status);
    return 1;
  }
  // A talk's start and end are reported by several parts of the engine (the
  // new talker, the start and end of its playback, the close of its voice):
  // the page hears of each change of a talker's state once, and of talkers
  // that change faster than it can follow only at the pace's rate.
  TellPacedTalkers([&] { return talker_reports_.Report(id, status); });
  return 1;
}

void CPelmoraDlg::OnTalkerReportsInterval() {
  TellTalkers(talker_reports_.IntervalEnded());
  if (!talker_reports_.Pacing()) KillTimer(kTimerTalkerReports);
}

void CPelmoraDlg::TellPacedTalkers(const std::function<std::vector<ToldChange>()>& decide) {
  const bool pacing = talker_reports_.Pacing();
  TellTalkers(decide());
  if (!pacing && talker_reports_.Pacing()) SetTimer(kTimerTalkerReports, kTalkerReportPaceMs);
}

void CPelmoraDlg::TellTalkers(const std::vector<ToldChange>& changes) {
  for (const ToldChange& c : changes) {
    // The page's answer comes from the loop, perhaps after the dialog began
    // to go.
    std::weak_ptr<bool> alive = alive_;
    auto done = [this, alive = std::move(alive), c](bool called) {
      std::shared_ptr<bool> live = alive.lock();
      if (!called && live && *live) talker_reports_.PageMissed(c);
    };
    if (!CallTalkStatusScript(c.change.talker, c.change.status, std::move(done))) talker_reports_.PageMissed(c);
  }
}

intptr_t CPelmoraDlg::OnMemberStatus(intptr_t wparam, intptr_t lparam) {
  // The server tells each status once, and a member it reports as 0 may
  // never have been seen talking here: nothing of it is dropped. Talkers
  // reported before it are told first.
  TellTalkers(talker_reports_.TakeWaiting());
  CallTalkStatusScript(static_cast<uint32_t>(wparam), static_cast<int32_t>(lparam));
  return 1;
}

intptr_t CPelmoraDlg::OnSosReceived(intptr_t wparam, intptr_t lparam) {
  SosRecord sos;
  sos.sender = static_cast<uint32_t>(wparam);
  {
    std::lock_guard<std::mutex> lock(sos_mu_);
    auto it = sos_pending_.find(lparam);
    if (it != sos_pending_.end()) {
      sos = it->second;
      sos_pending_.erase(it);
    }
  }
  CallOpenSosScript(sos);
  return 1;
}

intptr_t CPelmoraDlg::OnLoggedElsewhere(intptr_t wparam, intptr_t lparam) {
  // The notice names the user the console was signed in as; the call it
  // ends is the current one.
  (void)lparam;
  EndAfterNotice(static_cast<uint32_t>(wparam), Id(), L"该用户已在其他地方登陆", L"提示");
  return 1;
}

void CPelmoraDlg::OnWorkerFailed(const std::wstring& notice) {
  EndAfterNotice(UserId(), 0, notice, L"温馨提示");
}

void CPelmoraDlg::EndAfterNotice(uint32_t own, post::WindowId owner, const std::wstring& text,
                                 const std::wstring& caption) {
  // The call is left before the box, which may stay open for long.
  EndTalkAndCall(own);
  ui::MessageBox(owner, text, caption, ui::MB_OK);
  EndProcess(0);
}

intptr_t CPelmoraDlg::OnPeerToPc(intptr_t wparam, intptr_t) {
  CallClientToPcScript(static_cast<uint32_t>(wparam));
  return 1;
}

intptr_t CPelmoraDlg::OnSosVideoRequest(intptr_t wparam, intptr_t lparam) {
  const intptr_t sos = lparam;
  // An open wall is busy with its video: the alarm and the page's SOS panel
  // are all. A closed wall only waits for its disposal: the question's OK
  // replaces it.
  if (VideoWallState() == WallState::Open) {
    sys::Log(sys::LogLevel::Info, "console", "the SOS of %u offers no video: a video wall is open",
             static_cast<uint32_t>(wparam));
    return 1;
  }
  sos_video_pending_.store(true);
  sos_question_ = SosQuestion{static_cast<uint32_t>(wparam), static_cast<int32_t>(UserId()), sos};
  switch (sos_asking_) {
    case SosAsking::Idle:
      AskSosVideo();
      break;
    case SosAsking::BoxOpen:
      // The open question is for an older SOS: it goes, and its answer (this
      // Cancel, or the one given before) asks the newest.
      ui::EndMessageBoxById(sos_box_, ui::IDCANCEL);
      break;
    case SosAsking::AskQueued:
      break;  // the ask that waits takes the newest
  }
  return 1;
}

void CPelmoraDlg::SetSosAsking(SosAsking state) {
  sos_asking_ = state;
  if (state != SosAsking::BoxOpen) sos_box_ = 0;
}

void CPelmoraDlg::AskSosVideo() {
  const SosQuestion asked = *sos_question_;
  sos_question_.reset();
  const std::wstring question = LanguageTexts::Lookup(LanguageMessage::SosCallRequest, language_);
  SetSosAsking(SosAsking::BoxOpen);
  ui::ShowMessageBox(0, question, std::wstring(L"Warn"), ui::MB_OKCANCEL, 0x0409,
                     BoxAnswer([this, asked](int answer) { OnSosVideoAnswer(asked, answer); }), &sos_box_);
}

void CPelmoraDlg::OnSosVideoAnswer(const SosQuestion& asked, int answer) {
  SetSosAsking(SosAsking::Idle);
  if (answer == ui::IDOK) {
    // Only this call gets the SOS window; a call the page places meanwhile gets the wall.
    PlaceVideoCall(asked.own_id, std::to_wstring(asked.sender), WallLayout::Sos);
  } else if (!sos_question_) {
    // Declined: the next wall is an ordinary one again.
    sos_video_pending_.store(false);
  }
  // A question the call's start asked meanwhile (its refusal's box runs a
  // loop) asks the newest with its own answer.
  if (!sos_question_ || sos_asking_ != SosAsking::Idle) return;
  // A newer SOS came while the box was open: its question is asked behind
  // the alarms already queued, so that a burst ends in the newest.
  SetSosAsking(SosAsking::AskQueued);
  RunOnUi([this] {
    SetSosAsking(SosAsking::Idle);
    if (sos_question_) AskSosVideo();
  });
}

void CPelmoraDlg::RaiseSiren() {
  if (siren_requested_.exchange(true)) return;
  RunOnUi([this] {
    siren_requested_.store(false);
    SoundSiren();
  });
}

void CPelmoraDlg::SoundSiren() {
  if (!siren_loaded_) {
    siren_loaded_ = true;
    const std::string path = SirenPath().string();
    siren_ = audio::LoadSound(path);
    if (!siren_) sys::Log(sys::LogLevel::Warning, "console", "the alarm sound %s could not be read", path.c_str());
  }
  // A siren that still sounds goes on: it loops until the page stops it.
  if (!siren_ || audio::SoundPlaying()) return;
  if (!audio::PlaySoundAsync(siren_, /*loop=*/true)) {
    sys::Log(sys::LogLevel::Warning, "console", "the alarm sound could not be played");
  }
}

void CPelmoraDlg::ShowMessage(const std::wstring& text) {
  ui::MessageBox(Id(), text, AppCaption(), ui::MB_OK);
}

void CPelmoraDlg::ShowLanguageMessage(int message) {
  ShowMessage(LanguageTexts::Lookup(static_cast<LanguageMessage>(message), language_));
}

void CPelmoraDlg::OnSoundDeviceFailed(int code) {
  sys::Log(sys::LogLevel::Warning, "console",
           "the sound card could not be opened (%d); the console goes on without sound", code);
  if (sound_failure_told_) return;
  sound_failure_told_ = true;
  ShowMessage(L"The sound card could not be opened. The console goes on without sound.");
}

}  // namespace pelmora
