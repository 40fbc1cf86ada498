// StreamScheduler: the one arbiter between the talk being sent (the record
// source) and the streams to play (play sources). It starts one play source
// at a time, closes it when it is drained, pre-empted or filtered out,
// deletes play sources once they report themselves finished, walks the record
// source through its states and keeps the talk-request state.
//
// All arbitration runs on the scheduler's worker thread, which runs a pass
// when woken and at least every 2 seconds, holding the state lock for the
// whole pass. Other threads (the UI and shell threads, sound-card callbacks,
// endpoint threads) only store a request and wake it. Wake never blocks on
// the state lock, so source operations may call it; a wake that comes while a
// pass runs makes another pass follow. Wakes coalesce: while a pass is due,
// another wake costs one atomic exchange, and one pass serves them all.
//
// Two kinds of pass: a full pass serves every listed source (Wake, every
// request of the scheduler's own operations, and the periodic pass at least
// every 2 s, whatever else wakes the worker meanwhile: the sources' time-outs
// run there); a pass for news serves only the sources that reported news
// through WakeFor since the last pass, besides the current and pending
// source, the record source and the talk request. When the current source
// goes, or a ready source could not start, the next start looks at every
// listed source again, so a pass for news decides as a full pass would.
//
// MayStartWaiting tells the sources' own threads whether a waiting source
// could be started now (nothing plays), so that a source whose news cannot
// change any decision need not wake the worker. When it turns true, the
// worker runs one more pass, which sees whatever news was held back.
//
// The scheduler owns the sources it accepted and deletes them itself, always
// without the state lock: a source's deletion closes its recording and
// leaves its endpoint, and may call back into the scheduler.
//
// Lock order: the engine's registry lock -> state_lock_ -> the sources' own
// locks (an incoming talk's table and transaction locks, see
// media/voice/incoming_transaction.h) -> the audio device's locks.
// changed_mu_ and wake_mu_ are the last taken: nothing is called under
// them. start_lock_ serves Start and Stop alone and takes only wake_mu_
// under it. Each lock is taken once per call; the steps of a pass run with
// the state lock held and take no lock of the scheduler but the last two.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "media/voice/stream_sources.h"

namespace media {

class StreamScheduler {
 public:
  // Talk-request states.
  static constexpr int kTalkIdle = 0, kTalkRequested = 1, kTalkGranted = 2, kTalkReleasing = 3;

  // The process-wide scheduler (made on first use, never destroyed).
  static StreamScheduler& Instance();

  StreamScheduler() = default;
  // Stops the worker and deletes every source still held.
  ~StreamScheduler();
  StreamScheduler(const StreamScheduler&) = delete;
  StreamScheduler& operator=(const StreamScheduler&) = delete;

  // Starts the worker; 1 (also when it already runs).
  int Start();
  // Stops the worker and waits for it to end (from the worker itself it only
  // tells it to end).
  void Stop();
  // Asks for a full pass.
  void Wake();
  // source has news (a packet, its end, drained, a player restart asked):
  // it is served by the next pass, which need not look at the others. A
  // source that is not (or no longer) in the play list asks for a full pass
  // instead (nothing of it is kept). Never blocks on the state lock. The
  // source must live through the call: a source calls it from its own
  // threads, which its deletion stops or waits for first.
  void WakeFor(StreamPlaySource* source);
  void SetObserver(StreamPlayObserver* observer);

  // Takes source into the play list (and as the pending source with
  // preempt 1) and opens it; 1. 0 when source is null or the worker is not
  // running: the caller keeps it. A source already listed is not listed
  // again: 1, nothing changes.
  int AddPlaySource(StreamPlaySource* source, int preempt);
  // Installs a started talk; 1. 0 while an earlier talk is held and not done
  // or another is being started, or when source does not start: the caller
  // keeps it. The source is started without the state lock. started, when
  // given, runs on the caller's thread once the source started and before
  // the scheduler holds it: the last moment the caller may read the source,
  // since a pass may reap and delete it as soon as it is installed.
  int SetRecordSource(StreamRecordSource* source, const std::function<void()>& started = {});
  // Asks the record source to pause (the talk was released); 1.
  int StopRecordSource();
  // Marks the current play source drained, so the next pass closes it.
  void StopCurrentPlay();
  void StopPlayByKey(int key);
  int RequestTalk(int keep_playing, int silence_others);
  int ReleaseTalk();
  int TalkState() const { return talk_state_.load(); }
  void SetSessionFilter(int key);
  void ClearSessionFilter();
  void PauseCurrentPlay();
  void ResumeCurrentPlay();
  bool IsRecordSourceDone();
  bool IsCurrentPlayFinished();
  // Runs fn on the record source (null when none) with the state lock held,
  // so that the source cannot be deleted meanwhile. fn may call the source
  // and Wake, nothing else of the scheduler.
  void WithRecordSource(const std::function<void(StreamRecordSource*)>& fn);

  // False while a play source is current: a waiting source cannot start
  // before it is closed (which happens in a pass, followed by another).
  bool MayStartWaiting() const { return may_start_.load(); }

  bool IsRunning() const { return running_.load(); }
  // Passes run so far, for whoever waits for the worker to have run one.
  uint64_t PassCount() const { return passes_.load(); }

 private:
  // Tests read the pass figures and set the full pass's period through it.
  friend class StreamSchedulerProbe;

  void Worker();
  // Runs one pass (full or for news); the worker, state lock not held.
  void Pass(bool full);
  // All with the state lock held.
  void RecordStep();
  void Tick();
  void ClosePlayIfDone();
  void StartPending();
  void StartNext(bool for_session);
  void Reap();
  // Takes a finished source out: closed if current, finished, reported, and
  // left for Bury.
  void Retire(StreamPlaySource* source);
  // The sources a step of this pass looks at: every listed one in a full
  // pass, else those with news (in play-list order).
  const std::vector<StreamPlaySource*>& Served() const;
  // Takes the sources with news (their marks back to listed).
  void TakeChanged();
  // A source leaves the play list for good: no news of it is kept.
  void Unlist(StreamPlaySource* source);
  // Deletes what the last pass reaped; worker thread, no lock held.
  void Bury();

  // Wake flag (set without a lock; wake_mu_ only orders it against the
  // worker's wait), never held while calling out.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> waiting_{false};  // the worker is in its wait
  std::atomic<bool> full_pending_{false};
  std::atomic<bool> may_start_{true};

  std::mutex state_lock_;
  std::mutex start_lock_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> full_passes_{0};
  std::atomic<int64_t> full_period_ms_{2000};
  std::atomic<size_t> last_served_{0};

  // Sources with news since the last pass (marked kChanged); own lock, held
  // only to list or take them, never while calling out.
  std::mutex changed_mu_;
  std::vector<StreamPlaySource*> changed_;

  StreamRecordSource* record_ = nullptr;
  bool record_starting_ = false;  // a SetRecordSource is starting its source
  // Reaped by the pass under the state lock, deleted after it without.
  std::vector<StreamPlaySource*> graveyard_;
  StreamRecordSource* graveyard_record_ = nullptr;
  std::list<StreamPlaySource*> play_list_;
  uint64_t next_order_ = 1;
  // This pass: whether it is full, and the sources it serves.
  bool full_pass_ = true;
  std::vector<StreamPlaySource*> served_;
  std::vector<StreamPlaySource*> all_;
  // Sources this pass closed or stopped: Reap looks at them too.
  std::vector<StreamPlaySource*> touched_;
  // The next start looks at every listed source: the current one went, or a
  // ready one could not start.
  bool scan_all_ = true;
  StreamPlaySource* current_ = nullptr;
  StreamPlaySource* pending_ = nullptr;
  StreamPlayObserver* observer_ = nullptr;
  std::atomic<int> talk_state_{kTalkIdle};
  int keep_playing_ = 0;
  int silence_others_ = 0;
  int session_filter_ = 0;
};

}  // namespace media
