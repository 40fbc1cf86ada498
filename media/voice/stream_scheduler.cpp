#include "media/voice/stream_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/sys/thread_name.h"

namespace media {

StreamScheduler& StreamScheduler::Instance() {
  static StreamScheduler* instance = new StreamScheduler();
  return *instance;
}

StreamScheduler::~StreamScheduler() {
  Stop();
  Bury();
  std::lock_guard<std::mutex> hold(state_lock_);
  {
    std::lock_guard<std::mutex> listed(changed_mu_);
    changed_.clear();
  }
  for (StreamPlaySource* s : play_list_) delete s;
  play_list_.clear();
  current_ = pending_ = nullptr;
  delete record_;
  record_ = nullptr;
}

int StreamScheduler::Start() {
  std::lock_guard<std::mutex> hold(start_lock_);
  if (running_.load()) return 1;
  if (worker_.joinable()) worker_.join();  // a worker told to end from inside a pass
  running_.store(true);
  worker_ = std::thread([this] { Worker(); });
  return 1;
}

void StreamScheduler::Stop() {
  std::lock_guard<std::mutex> hold(start_lock_);
  running_.store(false);
  {
    std::lock_guard<std::mutex> hold(wake_mu_);
    wake_pending_.store(true);
  }
  wake_cv_.notify_one();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id()) return;  // ends after this pass
  worker_.join();
}

void StreamScheduler::Wake() {
  // Set before the wake flag: the pass that the flag brings sees it.
  full_pending_.store(true);
  // A pass already due serves this wake too.
  if (wake_pending_.exchange(true)) return;
  // Taken and let go so that the worker is either before its check of the
  // flag or already waiting: the notification cannot fall between.
  { std::lock_guard<std::mutex> hold(wake_mu_); }
  wake_cv_.notify_one();
}

void StreamScheduler::WakeFor(StreamPlaySource* source) {
  if (source == nullptr) return;
  int mark = source->scheduler_mark_.load();
  if (mark == StreamPlaySource::kListed) {
    std::lock_guard<std::mutex> hold(changed_mu_);
    mark = source->scheduler_mark_.load();
    if (mark == StreamPlaySource::kListed) {
      source->scheduler_mark_.store(StreamPlaySource::kChanged);
      changed_.push_back(source);
    }
  }
  if (mark == StreamPlaySource::kNotListed) {
    Wake();
    return;
  }
  if (wake_pending_.exchange(true)) return;
  { std::lock_guard<std::mutex> hold(wake_mu_); }
  wake_cv_.notify_one();
}

void StreamScheduler::Worker() {
  sys::NameThisThread("voice-sched");
  auto last_full = std::chrono::steady_clock::now();
  while (true) {
    const auto next_full = last_full + std::chrono::milliseconds(full_period_ms_.load());
    {
      std::unique_lock<std::mutex> wait(wake_mu_);
      waiting_.store(true);
      wake_cv_.wait_until(wait, next_full, [this] { return wake_pending_.load() || !running_.load(); });
      waiting_.store(false);
    }
    // Cleared before the pass: whatever is asked while it runs brings the next.
    wake_pending_.store(false);
    if (!running_.load()) break;
    // The periodic pass keeps its own time, however often news wakes the worker.
    const auto now = std::chrono::steady_clock::now();
    bool full = full_pending_.exchange(false);
    if (now >= next_full) full = true;
    if (full) last_full = now;
    Pass(full);
  }
}

void StreamScheduler::Pass(bool full) {
  bool now_may_start = false;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    full_pass_ = full;
    TakeChanged();
    if (full) all_.assign(play_list_.begin(), play_list_.end());
    last_served_.store(Served().size());
    if (running_.load()) {
      RecordStep();
      Tick();
    }
    served_.clear();
    all_.clear();
    touched_.clear();
    const bool may_start = current_ == nullptr;
    now_may_start = may_start && !may_start_.load();
    may_start_.store(may_start);
  }
  // Sources left behind by the pass are deleted without the state lock:
  // they close their recordings and leave their endpoints. Nothing can
  // reach them any more; only this thread touches the graveyard.
  Bury();
  if (full) full_passes_.fetch_add(1);
  passes_.fetch_add(1);
  // Sources that held their news back while something played are heard now.
  if (now_may_start) Wake();
}

void StreamScheduler::TakeChanged() {
  std::lock_guard<std::mutex> hold(changed_mu_);
  served_.swap(changed_);
  changed_.clear();
  for (StreamPlaySource* s : served_) s->scheduler_mark_.store(StreamPlaySource::kListed);
  std::sort(served_.begin(), served_.end(),
            [](const StreamPlaySource* a, const StreamPlaySource* b) { return a->play_order_ < b->play_order_; });
}

void StreamScheduler::Unlist(StreamPlaySource* source) {
  std::lock_guard<std::mutex> hold(changed_mu_);
  source->scheduler_mark_.store(StreamPlaySource::kReaped);
  changed_.erase(std::remove(changed_.begin(), changed_.end(), source), changed_.end());
}

const std::vector<StreamPlaySource*>& StreamScheduler::Served() const { return full_pass_ ? all_ : served_; }

void StreamScheduler::SetObserver(StreamPlayObserver* observer) {
  std::lock_guard<std::mutex> hold(state_lock_);
  observer_ = observer;
}

int StreamScheduler::AddPlaySource(StreamPlaySource* source, int preempt) {
  if (source == nullptr || !running_.load()) return 0;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    // Listing a source twice would have it reaped, and deleted, twice.
    if (std::find(play_list_.begin(), play_list_.end(), source) != play_list_.end()) return 1;
    if (preempt == 1) pending_ = source;
    play_list_.push_back(source);
    source->play_order_ = next_order_++;
    {
      std::lock_guard<std::mutex> listed(changed_mu_);
      source->scheduler_mark_.store(StreamPlaySource::kListed);
    }
    source->Open();
  }
  Wake();
  return 1;
}

int StreamScheduler::SetRecordSource(StreamRecordSource* source, const std::function<void()>& started_hook) {
  StreamRecordSource* done = nullptr;
  bool refused = false;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    if (record_ != nullptr && record_->IsQueueDone()) std::swap(done, record_);
    refused = record_ != nullptr || source == nullptr || record_starting_;
    if (!refused) record_starting_ = true;
  }
  // Both without the state lock, also when the new talk is refused: a talk
  // that ends closes its recording, and one that starts asks the sound card
  // and writes the recordings index (file work that must not hold up the
  // passes).
  delete done;
  if (refused) return 0;
  const bool started = source->Start() == 0;
  if (started && started_hook) started_hook();
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    record_starting_ = false;
    if (started) record_ = source;
  }
  if (!started) return 0;
  Wake();
  return 1;
}

int StreamScheduler::StopRecordSource() {
  std::lock_guard<std::mutex> hold(state_lock_);
  if (record_ != nullptr) {
    record_->Pause(1);
    Wake();
  }
  return 1;
}

void StreamScheduler::StopCurrentPlay() {
  std::lock_guard<std::mutex> hold(state_lock_);
  if (current_ == nullptr) return;
  current_->SetState(kPlayDrained);
  Wake();
}

void StreamScheduler::StopPlayByKey(int key) {
  std::lock_guard<std::mutex> hold(state_lock_);
  if (current_ == nullptr || current_->GetKey() != key) return;
  current_->SetState(kPlayDrained);
  Wake();
}

int StreamScheduler::RequestTalk(int keep_playing, int silence_others) {
  std::lock_guard<std::mutex> hold(state_lock_);
  const int state = talk_state_.load();
  if (state == kTalkRequested || state == kTalkGranted) return 1;
  if (state == kTalkReleasing) return 0;
  talk_state_.store(kTalkRequested);
  keep_playing_ = keep_playing;
  silence_others_ = silence_others;
  Wake();
  return 1;
}

int StreamScheduler::ReleaseTalk() {
  std::lock_guard<std::mutex> hold(state_lock_);
  const int state = talk_state_.load();
  if (state == kTalkIdle || state == kTalkReleasing) return 1;
  if (state == kTalkRequested) return 0;
  talk_state_.store(kTalkReleasing);
  keep_playing_ = 0;
  silence_others_ = 1;
  Wake();
  return 1;
}

void StreamScheduler::SetSessionFilter(int key) {
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    session_filter_ = key;
  }
  Wake();
}

void StreamScheduler::ClearSessionFilter() { SetSessionFilter(0); }

void StreamScheduler::PauseCurrentPlay() {
  std::lock_guard<std::mutex> hold(state_lock_);
  if (current_ != nullptr) current_->Pause();
}

void StreamScheduler::ResumeCurrentPlay() {
  std::lock_guard<std::mutex> hold(state_lock_);
  if (current_ != nullptr) current_->Resume();
}

bool StreamScheduler::IsRecordSourceDone() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return record_ == nullptr || record_->IsQueueDone();
}

bool StreamScheduler::IsCurrentPlayFinished() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return current_ == nullptr || current_->IsFinished() != 0;
}

void StreamScheduler::WithRecordSource(const std::function<void(StreamRecordSource*)>& fn) {
  std::lock_guard<std::mutex> hold(state_lock_);
  fn(record_);
}

void StreamScheduler::RecordStep() {
  if (record_ == nullptr) return;
  switch (record_->GetState()) {
    case kRecordStarted:
      if (record_->IsStarted()) record_->Record();
      break;
    case 0:
    case 1:
    case 3:
    case 4:
      if (record_->IsIdle()) record_->Stop();
      break;
    case kRecordStopped:
      if (record_->IsQueueDone()) {
        graveyard_record_ = record_;
        record_ = nullptr;
      }
      break;
    default:
      break;
  }
}

void StreamScheduler::Tick() {
  for (StreamPlaySource* s : Served()) s->Poll();
  const int talk = talk_state_.load();
  if (talk == kTalkRequested) {
    if (keep_playing_ != 1 && current_ != nullptr) current_->Pause();
    talk_state_.store(kTalkGranted);
  } else if (talk == kTalkReleasing) {
    if (current_ != nullptr) current_->Resume();
    talk_state_.store(kTalkIdle);
  }
  ClosePlayIfDone();
  if (pending_ != nullptr) StartPending();
  if (talk_state_.load() == kTalkIdle) {
    StartNext(session_filter_ != 0);
  } else if (talk_state_.load() == kTalkGranted && silence_others_ == 1) {
    // A source that opens meanwhile comes with news or in a full pass.
    for (StreamPlaySource* s : Served()) {
      if (s != current_ && s->GetState() == kPlayOpened) {
        s->Stop();
        touched_.push_back(s);
      }
    }
  }
  Reap();
}

void StreamScheduler::ClosePlayIfDone() {
  if (current_ == nullptr) return;
  if (!(current_->GetState() == kPlayDrained || pending_ != nullptr ||
        (session_filter_ != 0 && current_->OwnerKey() != session_filter_)))
    return;
  const int key = current_->GetKey();
  current_->Close();
  touched_.push_back(current_);
  current_ = nullptr;
  scan_all_ = true;
  if (observer_ != nullptr) observer_->OnPlayClosed(key);
}

void StreamScheduler::StartPending() {
  ClosePlayIfDone();
  StreamPlaySource* source = pending_;
  pending_ = nullptr;
  if (source->Start() == 0) {
    current_ = source;
    if (observer_ != nullptr) observer_->OnPlayStarted(source->GetKey());
  } else {
    scan_all_ = true;  // it stays listed and may start later as any other
  }
}

void StreamScheduler::StartNext(bool for_session) {
  if (current_ != nullptr) return;
  // Unless the current source went or a start failed, a source that was not
  // ready when last looked at is ready now only with news of it.
  const bool all = full_pass_ || scan_all_;
  scan_all_ = false;
  auto try_start = [&](StreamPlaySource* s) {
    if (for_session && s->OwnerKey() != session_filter_) return false;
    if (s->GetState() != kPlayOpened || !s->IsReady()) return false;
    if (s->Start() != 0) {
      scan_all_ = true;
      return false;
    }
    current_ = s;
    if (observer_ != nullptr) observer_->OnPlayStarted(s->GetKey());
    return true;
  };
  if (all) {
    for (StreamPlaySource* s : play_list_) {
      if (try_start(s)) return;
    }
    return;
  }
  for (StreamPlaySource* s : served_) {
    if (try_start(s)) return;
  }
}

void StreamScheduler::Reap() {
  if (full_pass_) {
    for (auto it = play_list_.begin(); it != play_list_.end();) {
      StreamPlaySource* s = *it;
      if (s->IsFinished() == 1) {
        it = play_list_.erase(it);
        Retire(s);
      } else {
        ++it;
      }
    }
    return;
  }
  // Only what could have finished: the sources with news, those this pass
  // closed or stopped, and the current and pending ones.
  std::vector<StreamPlaySource*> candidates(served_);
  candidates.insert(candidates.end(), touched_.begin(), touched_.end());
  if (current_ != nullptr) candidates.push_back(current_);
  if (pending_ != nullptr) candidates.push_back(pending_);
  std::sort(candidates.begin(), candidates.end(),
            [](const StreamPlaySource* a, const StreamPlaySource* b) { return a->play_order_ < b->play_order_; });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (StreamPlaySource* s : candidates) {
    if (s->IsFinished() != 1) continue;
    auto it = std::find(play_list_.begin(), play_list_.end(), s);
    if (it == play_list_.end()) continue;
    play_list_.erase(it);
    Retire(s);
  }
}

void StreamScheduler::Retire(StreamPlaySource* s) {
  Unlist(s);
  // A source may finish while it still plays or waits to pre-empt: close
  // it and forget it there first, so that no later pass uses it.
  if (s == current_) {
    const int key = s->GetKey();
    s->Close();
    current_ = nullptr;
    scan_all_ = true;
    if (observer_ != nullptr) observer_->OnPlayClosed(key);
  }
  if (s == pending_) pending_ = nullptr;
  s->Finish();
  if (observer_ != nullptr) {
    StreamPlayStats stats;
    std::memset(&stats, 0, sizeof(stats));
    s->GetStats(&stats);
    observer_->OnPlayFinished(s->GetKey(), &stats);
  }
  graveyard_.push_back(s);
}

void StreamScheduler::Bury() {
  for (StreamPlaySource* s : graveyard_) delete s;
  graveyard_.clear();
  delete graveyard_record_;
  graveyard_record_ = nullptr;
}

}  // namespace media
