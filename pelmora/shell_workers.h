// ShellWorkers: the main dialog's worker threads and the media engine's way
// into the shell.
//
// Threads, started by Start (the dialog's connect, after EngineInit) and
// woken and joined by Stop (the dialog's shutdown, before the engine is
// released):
// - receive: the only reader of the signalling socket (ReceiveLoop);
// - status: turns talker reports of the media engine into page messages and
//   listens to the new talker;
// - rejoin: hands each lost media link to the UI thread, which judges it;
// - keep-alive: a ping and a heartbeat reset every keep-alive period;
// - download: fetches the recording the page asked to play;
// - member-status pacer: posts the member statuses of group-status pushes
//   one by one with their pauses, so that neither the receive thread nor the
//   UI thread waits.
// Workers change no call state: what needs the dialog's call state runs on
// the UI thread through CPelmoraDlg::RunOnUi. Each thread runs its body
// inside one guard: an exception that leaves the body is logged with its
// text, ends that thread, and has the UI thread show the worker's notice and
// end the console as when the user logged in elsewhere
// (CPelmoraDlg::OnWorkerFailed; the first failure only).
//
// It is also the engine's ShellHooks (installed while the dialog lives):
// NotifyTalkerFromMedia, SignalLinkLost and SoundDeviceFailed come on engine
// threads and only set words, signal events or hand work to the UI thread.
//
// Ownership: owned by the dialog; borrows it. Start and Stop on the UI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/shell_hooks.h"
#include "pelmora/member_status_queue.h"
#include "platform/post/poster.h"
#include "platform/sys/auto_reset_event.h"
#include "proto/signalling_settings.h"

namespace pelmora {

class CPelmoraDlg;

// The threads, in the order Start starts them.
enum class Worker { Receive, Status, Rejoin, KeepAlive, Download, Pacer };

class ShellWorkers : public media::ShellHooks {
 public:
  explicit ShellWorkers(CPelmoraDlg& dialog);
  ~ShellWorkers() override;  // Stop()
  ShellWorkers(const ShellWorkers&) = delete;
  ShellWorkers& operator=(const ShellWorkers&) = delete;

  // Starts the six threads once; false when an event could not be made.
  bool Start();
  // Sets the stop flag, wakes every thread and joins it. Safe to repeat.
  void Stop();
  bool Running() const { return running_; }

  void SignalDownload() { download_event_.Set(); }
  // Queues the members of group, judged for call, for the pacer (UI thread,
  // which chose them and their window). See MemberStatusQueue for how a
  // burst folds.
  void PaceGroupStatus(post::WindowId target, const std::vector<proto::MemberStatus>& members, uint32_t group,
                       uint64_t call);

  // media::ShellHooks (engine threads).
  void NotifyTalkerFromMedia(uint8_t flag, uint32_t talker_id, uint32_t second_word, uint32_t ssrc) override;
  void SignalLinkLost(const media::MediaLink& link) override;
  void SoundDeviceFailed(int code) override;

  // The receive thread's wake descriptor (readable once Stop began).
  int WakeFd() const { return wake_.Fd(); }
  bool Stopping() const { return stop_.load(); }
  // Waits up to how_long, or until Stop began; true when stopping.
  bool WaitForStop(std::chrono::milliseconds how_long);

 private:
  friend class ShellWorkersProbe;  // tests: a worker made to fail

  // Runs body as worker's thread, inside the guard described above.
  void RunGuarded(Worker worker, const std::function<void()>& body);
  void StatusThread();
  void RejoinThread();
  void KeepAliveThread();
  void DownloadThread();
  void PacerThread();

  CPelmoraDlg& dialog_;
  bool running_ = false;
  std::atomic<bool> started_{false};  // events may be signalled
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};  // a worker's failure was handed to the UI thread
  std::atomic<int32_t> talk_status_{0};
  sys::AutoResetEvent wake_;  // the receive thread's socket wait
  sys::AutoResetEvent talker_event_;
  sys::AutoResetEvent link_lost_event_;
  sys::AutoResetEvent download_event_;
  std::mutex lost_mu_;  // guards lost_links_
  std::vector<media::MediaLink> lost_links_;  // for the rejoin thread, in order
  std::mutex mu_;  // guards paced_; with cv_ also the waits for the stop
  std::condition_variable cv_;
  MemberStatusQueue paced_;
  std::vector<std::thread> threads_;
  proto::SignallingSettings saved_signalling_;
  // Run by each thread first, inside its guard (set by tests while no
  // worker runs).
  static inline std::function<void(Worker)> start_probe_;
};

}  // namespace pelmora
