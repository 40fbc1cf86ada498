// The video receive path, measured against ffmpeg on the same streams.
//
// BM_VideoWall/<sources>/<width>/<height>: ffmpeg (libx264) encodes 16
// streams of the test pattern per picture size once (a key frame every two
// seconds, slices of one packet each, as the tests' streams); our sender cuts
// them into datagrams beforehand. Each repetition then, back to back:
//  - ours: a media server socket sends the datagrams over loopback to a
//    stream opened with the engine's functions, at 25 pictures per second per
//    source, the sources spread evenly over each 40-ms period. The stream
//    receives, reassembles, decodes, converts to BGR24 and puts each picture
//    into its pane of a wall board whose panes have the console's tile size
//    on a 1920x1080 screen; a painter thread standing for the UI thread
//    paints every changed pane with gfx::PaintPane into an image surface of
//    the tile's size. The first picture of every source (decoder start) is
//    not measured.
//  - ffmpeg: `ffmpeg -threads 1 -i s<n>.h264 -filter_threads 1 -pix_fmt
//    bgr24 -f rawvideo -` on each of the same streams, one process at a
//    time, its output read and dropped; then the same with `-f null -`,
//    which converts every picture but copies none out (the raw muxer's copy
//    into the pipe is much of ffmpeg's CPU at these sizes). With fewer than
//    16 sources each stream is played over again (16 / sources times, as
//    one input), so that ffmpeg's start is small against its pictures. Each
//    also runs with -frames:v 1, whose CPU (start, probing, first picture)
//    is taken off, as ours leaves out the first picture.
//
// Counters: CPU per picture (ours: the process's CPU time less the sending
// thread's, so the receive, decode, convert and paint threads and the
// engine's own; of which draw: the painter thread's, and idle: what the
// process spends over the same time with the stream open and no video;
// ffmpeg: the children's rusage); the ratio of ours to ffmpeg to a pipe, and of ours without the
// painting to ffmpeg to the null muxer (the same work on both sides:
// decode and convert); latency, from the send of a frame's last packet to
// the first paint of its picture (median and 95th percentile); the share of
// frames shown; and the load of the real-time stream in cores of CPU.
//
// BM_VideoWallLive/<sources>/<width>/<height>: the cases a dispatcher meets,
// 16 sources of 1280x720 and 4 of 1920x1080 at 25 fps for --live_seconds
// (60) each repetition: frames shown of frames sent, latency in the first and in
// the last 10 s (a wall that falls behind shows it here), CPU in cores and
// the painter's time per pane, and CPU per picture against ffmpeg decoding
// the same frames and scaling them to the tile with as many threads as ours
// decodes on. The streams loop (each copy starts with a key frame), every
// frame sent carrying its own RTP timestamp so that a pane's picture names
// its frame. Each run is printed, then the median and range of the runs.
//
// After the benchmarks, main prints the medians as a table and measures the
// peak memory of a 16-pane wall for each picture size, in a child process
// that runs only the receiving side (this program started again with
// --wall-memory) for --memory_seconds (20) of video from the wall's opening:
// its VmHWM against its VmRSS before the stream opened, and the pictures it
// showed against the frames sent (a pane that loses its first seconds shows
// here).
//
// The machine may be shared: repetitions default to 5 and the figures are
// medians. Flags: Google Benchmark's, and --wall_memory_repetitions=N (3; 0
// skips the memory runs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/video/send_video_transaction.h"
#include "media/video/video_decode_pool.h"
#include "media/video/video_slots.h"
#include "media/video/video_stream.h"
#include "media/video/video_stream_helper.h"
#include "pelmora/video_wall.h"
#include "platform/gfx/pane_buffer.h"
#include "platform/gfx/pane_painter.h"
#include "tests/media/video/h264_reference.h"
#include "tests/media/video/video_test_util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using video_test::Datagram;

constexpr int kKey = 4321;
constexpr int kFrames = 100;  // 4 s at 25 fps
constexpr int kKeyInterval = 50;
constexpr int kMaxSources = 16;
constexpr auto kFramePeriod = std::chrono::milliseconds(40);
constexpr auto kIdleWindow = std::chrono::milliseconds(500);
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds of every thread of the process but the caller's.
double OtherThreadsCpu() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [lowest-highest]" of the runs' figures, each printed with format.
std::string MedianRange(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char median[32], low[32], high[32];
  std::snprintf(median, sizeof(median), format, Median(v));
  std::snprintf(low, sizeof(low), format, *std::min_element(v.begin(), v.end()));
  std::snprintf(high, sizeof(high), format, *std::max_element(v.begin(), v.end()));
  return std::string(median) + " [" + low + "-" + high + "]";
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

pelmora::TileSize Tile(int panes) {
  return pelmora::TileSizeFor(panes, kScreenWidth, kScreenHeight).value_or(pelmora::TileSize{1, 640, 480});
}

// ---- the streams -----------------------------------------------------------

// The test streams of one picture size: the files ffmpeg decodes and the
// datagrams our sender made of them, [source][frame].
struct StreamSet {
  int width = 0;
  int height = 0;
  std::vector<std::string> files;
  std::vector<std::vector<std::vector<Datagram>>> datagrams;
  bool ok = false;
};

std::vector<std::vector<Datagram>> CutStream(const std::vector<std::vector<uint8_t>>& frames, uint32_t member) {
  uint8_t extension[12];
  media::BuildVideoExtension(member, 100, 0, extension);
  media::SendVideoTransaction sender(INADDR_LOOPBACK, 1, nullptr, &media::VideoPacketPool, kKey, extension, 12, 0);
  std::vector<std::vector<Datagram>> out;
  for (size_t f = 0; f < frames.size(); ++f) {
    const uint32_t ts = static_cast<uint32_t>(f * 40);
    if (sender.SendFrame(frames[f].data(), static_cast<int32_t>(frames[f].size()), &ts, nullptr, nullptr) != 0) {
      return {};
    }
    out.push_back(video_test::TakeDatagrams(sender));
  }
  return out;
}

class StreamLibrary {
 public:
  ~StreamLibrary() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // count streams of that size, made on first use; a set whose ok is false
  // could not be made.
  const StreamSet& Get(int width, int height, int count = kMaxSources) {
    StreamSet& set = sets_[{width, height, count}];
    if (set.width != 0) return set;
    set.width = width;
    set.height = height;
    if (dir_.empty()) dir_ = video_test::MakeTempDir();
    const std::string dir =
        dir_ + "/" + std::to_string(width) + "x" + std::to_string(height) + "-" + std::to_string(count);
    std::filesystem::create_directories(dir);
    if (!video_test::EncodeTestStreams(dir, count, width, height, kFrames, kKeyInterval)) return set;
    for (int s = 0; s < count; ++s) {
      const std::string file = dir + "/s" + std::to_string(s) + ".h264";
      const auto frames = video_test::SplitAccessUnits(video_test::ReadAll(file));
      if (frames.size() != static_cast<size_t>(kFrames)) return set;
      set.files.push_back(file);
      set.datagrams.push_back(CutStream(frames, static_cast<uint32_t>(500 + s)));
      if (set.datagrams.back().size() != static_cast<size_t>(kFrames)) return set;
    }
    set.ok = true;
    return set;
  }

 private:
  std::string dir_;
  std::map<std::tuple<int, int, int>, StreamSet> sets_;
};

StreamLibrary& Streams() {
  static StreamLibrary library;
  return library;
}

// Sends frames [first, last) of sources 0..sources-1 from the server, frame
// f of source s at start + (f - first) periods + s / sources of a period.
// Frame f is the stream's frame f mod kFrames (each copy starts with a key
// frame), its RTP timestamp rewritten to f * 40 so that every frame sent is
// told apart in the panes. sent[s][f] gets the moment the frame's last
// packet went out.
void SendPaced(video_test::LoopbackServer& server, const StreamSet& set, int sources, int first, int last,
               std::vector<std::vector<int64_t>>* sent) {
  const Clock::time_point start = Clock::now();
  Datagram copy;
  for (int f = first; f < last; ++f) {
    for (int s = 0; s < sources; ++s) {
      std::this_thread::sleep_until(start + (f - first) * kFramePeriod + s * kFramePeriod / sources);
      for (const Datagram& d : set.datagrams[s][f % kFrames]) {
        copy = d;
        media::StoreBe32(copy.data() + 4, static_cast<uint32_t>(f) * 40);
        server.Send(copy);
      }
      if (sent != nullptr) (*sent)[s][f] = NowNs();
    }
  }
}

// ---- the receiving side ------------------------------------------------------

// A video stream of the engine drawing into a wall board of panes tiles, and
// a painter thread standing for the UI thread: it paints a pane when the
// board asks, as the wall's tiles do, and notes when each frame (told by its
// stamp) was painted first. The log is read once the wall is closed.
class WallUnderTest {
 public:
  struct Painted {
    int frame;     // the sender's frame index (stamp / 40)
    int64_t at_ns;
  };

  WallUnderTest(int panes, uint16_t server_port)
      : tile_(Tile(panes)),
        board_(std::make_shared<gfx::PaneBoard>(panes)),
        painted_(static_cast<size_t>(panes)),
        last_stamp_(static_cast<size_t>(panes), UINT32_MAX) {
    media::VideoSlots().ClearSlots();
    media::VideoSlots().ClearCaptionSources();
    painter_ = std::thread([this] { Paint(); });
    board_->SetRepaintHandler([this](int pane) { OnRepaint(pane); });
    opened_ = media::OpenVideoStream(kKey, htonl(INADDR_LOOPBACK), server_port, 100, 200, 0) == 0 &&
              media::SetVideoDisplay(kKey, 1, board_) == 0 &&
              media::SetVideoDisplaySize(kKey, tile_.width, tile_.height) == 0 &&
              media::SetVideoEnabled(kKey, 0) == 0 && media::SetVideoRawMode(kKey, 0, 0) == 0;
  }
  ~WallUnderTest() { Close(); }
  WallUnderTest(const WallUnderTest&) = delete;
  WallUnderTest& operator=(const WallUnderTest&) = delete;

  bool Opened() const { return opened_; }
  media::VideoStreamHelper* Helper() const { return media::FindVideoStream(kKey); }

  uint64_t Pictures() const {
    uint64_t n = 0;
    for (int p = 0; p < board_->PaneCount(); ++p) n += board_->Pane(p)->Pictures();
    return n;
  }
  // True once every pane shows each pictures, false when no picture came
  // for quiet (frames were lost or skipped, or the run is over).
  bool WaitForPictures(uint64_t each, std::chrono::milliseconds quiet) const {
    uint64_t last = Pictures();
    Clock::time_point progress = Clock::now();
    for (;;) {
      bool all = true;
      for (int p = 0; p < board_->PaneCount(); ++p) all = all && board_->Pane(p)->Pictures() >= each;
      if (all) return true;
      const uint64_t now = Pictures();
      if (now != last) {
        last = now;
        progress = Clock::now();
      } else if (Clock::now() - progress > quiet) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The painter's CPU and paints count from here on.
  void StartMeasuring() { measuring_.store(true); }
  double DrawCpuSeconds() const { return static_cast<double>(draw_cpu_ns_.load()) * 1e-9; }
  uint64_t MeasuredPaints() const { return measured_paints_.load(); }

  // Closes the stream (its threads joined), then stops the painter.
  void Close() {
    if (closed_) return;
    closed_ = true;
    media::CloseVideoStream(kKey);
    board_->SetRepaintHandler(nullptr);
    {
      std::lock_guard<std::mutex> hold(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    painter_.join();
    media::VideoSlots().ClearSlots();
    media::VideoSlots().ClearCaptionSources();
  }

  // After Close: the frames of pane p as they were first painted.
  const std::vector<Painted>& PaintedFrames(int pane) const { return painted_[static_cast<size_t>(pane)]; }

 private:
  void OnRepaint(int pane) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      queue_.push_back(pane);
    }
    wake_.notify_one();
  }

  // What the wall's tile does on a repaint, into an image surface of the
  // tile's size.
  void PaintOne(int pane, cairo_surface_t* surface) {
    board_->MarkPainted(pane);
    const gfx::PaneSnapshot snapshot = board_->Pane(pane)->Snapshot();
    cairo_t* cr = cairo_create(surface);
    gfx::PaintPane(cr, snapshot, tile_.width, tile_.height, nullptr);
    cairo_destroy(cr);
    if (snapshot.pictures > 0 && snapshot.stamp != last_stamp_[pane]) {
      last_stamp_[pane] = snapshot.stamp;
      painted_[pane].push_back({static_cast<int>(snapshot.stamp / 40), NowNs()});
    }
  }

  void Paint() {
    std::vector<cairo_surface_t*> surfaces;
    for (int p = 0; p < board_->PaneCount(); ++p) {
      surfaces.push_back(cairo_image_surface_create(CAIRO_FORMAT_RGB24, tile_.width, tile_.height));
    }
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      const int pane = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const double before = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      PaintOne(pane, surfaces[pane]);
      if (measuring_.load()) {
        draw_cpu_ns_.fetch_add(static_cast<int64_t>((CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before) * 1e9));
        measured_paints_.fetch_add(1);
      }
      lock.lock();
    }
    for (cairo_surface_t* s : surfaces) cairo_surface_destroy(s);
  }

  const pelmora::TileSize tile_;
  std::shared_ptr<gfx::PaneBoard> board_;
  std::vector<std::vector<Painted>> painted_;  // painter thread, then after Close
  std::vector<uint32_t> last_stamp_;           // painter thread
  bool opened_ = false;
  bool closed_ = false;
  std::atomic<bool> measuring_{false};
  std::atomic<int64_t> draw_cpu_ns_{0};
  std::atomic<uint64_t> measured_paints_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<int> queue_;
  bool stopping_ = false;
  std::thread painter_;
};

// Latencies (ms) from the send of a frame's last packet to its first paint,
// of the frames sent in [from_ns, to_ns).
std::vector<double> PaintLatencies(const WallUnderTest& wall, int sources,
                                   const std::vector<std::vector<int64_t>>& sent, int64_t from_ns, int64_t to_ns) {
  std::vector<double> out;
  for (int s = 0; s < sources; ++s) {
    for (const WallUnderTest::Painted& p : wall.PaintedFrames(s)) {
      if (p.frame < 1 || p.frame >= static_cast<int>(sent[s].size())) continue;
      const int64_t at = sent[s][p.frame];
      if (at != 0 && at >= from_ns && at < to_ns) out.push_back(static_cast<double>(p.at_ns - at) * 1e-6);
    }
  }
  return out;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Where the frames went, on the stream's own counters: taken while the
// stream is open (closing it destroys them).
struct FrameCounts {
  uint64_t received = 0;  // complete frames taken from the receiver
  uint64_t broken = 0;    // frames the receiver gave up
  media::VideoDecodePool::Counts pool;
  uint64_t failed = 0;  // decoded or converted without a picture
  uint64_t shown = 0;   // pictures put into a pane
  uint64_t painted = 0;
  long page_faults = 0;  // the process's minor page faults while the video ran

  static FrameCounts Of(const media::VideoStreamHelper& helper) {
    FrameCounts c;
    c.received = helper.FramesReceived();
    c.broken = helper.FramesBroken();
    c.pool = helper.DecodeCounts();
    c.failed = helper.DecodeFailures();
    c.shown = helper.PicturesShown();
    return c;
  }
  void Print(const char* indent, FILE* out = stdout) const {
    std::fprintf(out,
        "%sframes received %llu, broken %llu; handed over %llu, queued %llu, decoded %llu, dropped late %llu (unserved %llu), "
        "dropped full %llu, skipped to a key frame %llu, refused %llu; failed %llu; shown %llu, painted %llu; page faults %ld\n",
        indent, U(received), U(broken), U(pool.submitted), U(pool.queued), U(pool.decoded), U(pool.dropped_late),
        U(pool.dropped_unserved), U(pool.dropped_full),
        U(pool.skipped_to_key), U(pool.refused), U(failed), U(shown), U(painted), page_faults);
  }
  static unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
};

// ---- child processes -----------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int to_child = -1;    // its stdin, or -1
  int from_child = -1;  // its stdout
};

// Starts argv[0] (looked up in PATH) with its stdout on a pipe and, when
// with_stdin, its stdin on another; arguments go as they are, no shell.
std::optional<Child> Spawn(const std::vector<std::string>& argv, bool with_stdin) {
  int out[2];
  int in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (with_stdin && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (with_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  const int failed = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (with_stdin) close(in[0]);
  if (failed != 0) {
    close(out[0]);
    if (with_stdin) close(in[1]);
    return std::nullopt;
  }
  child.from_child = out[0];
  child.to_child = in[1];
  return child;
}

// Waits for the child; its CPU seconds and peak RSS (kB), or nullopt when it
// failed.
struct ChildEnd {
  double cpu_seconds = 0;
  long max_rss_kb = 0;
};
std::optional<ChildEnd> Reap(const Child& child) {
  if (child.to_child >= 0) close(child.to_child);
  close(child.from_child);
  int status = 0;
  rusage usage{};
  if (wait4(child.pid, &status, 0, &usage) != child.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return ChildEnd{seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

// Where ffmpeg's BGR24 pictures go: raw to its stdout (read and dropped
// here), or to its null muxer (converted, never copied out).
enum class Sink { kPipe, kNull };

// ffmpeg decoding and converting one stream, played loops times over, to
// BGR24, single threaded; its CPU seconds, or nullopt when it failed or did
// not turn out the pictures asked for (all, or only the first).
// With a tile, ffmpeg scales each picture to that size instead (fast
// bilinear, 32-bit BGR, the null muxer): the picture a pane paints.
struct ScaleTo {
  int width = 0;
  int height = 0;
};
std::optional<double> FfmpegCpu(const StreamSet& set, int source, int loops, Sink sink, bool first_only,
                                std::optional<ScaleTo> tile = std::nullopt) {
  // An Annex B stream joined to itself is a longer stream of the same
  // pictures (each copy starts with a key frame).
  std::string input = "concat:" + set.files[source];
  for (int i = 1; i < loops; ++i) input += "|" + set.files[source];
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", input,
                                   "-filter_threads", "1"};
  if (tile) {
    sink = Sink::kNull;
    argv.insert(argv.end(), {"-vf",
                             "scale=" + std::to_string(tile->width) + ":" + std::to_string(tile->height) +
                                 ":flags=fast_bilinear",
                             "-pix_fmt", "bgr0"});
  } else {
    argv.insert(argv.end(), {"-pix_fmt", "bgr24"});
  }
  if (first_only) argv.insert(argv.end(), {"-frames:v", "1"});
  if (sink == Sink::kPipe) {
    argv.insert(argv.end(), {"-f", "rawvideo", "-"});
  } else {
    argv.insert(argv.end(), {"-progress", "pipe:1", "-f", "null", "-"});
  }
  const std::optional<Child> child = Spawn(argv, false);
  if (!child) return std::nullopt;
  std::vector<char> buffer(1 << 20);
  uint64_t bytes = 0;
  std::string progress;
  for (;;) {
    const ssize_t n = read(child->from_child, buffer.data(), buffer.size());
    if (n > 0) {
      bytes += static_cast<uint64_t>(n);
      if (sink == Sink::kNull) progress.append(buffer.data(), static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  const std::optional<ChildEnd> end = Reap(*child);
  if (!end) return std::nullopt;
  const int pictures = first_only ? 1 : loops * kFrames;
  if (sink == Sink::kPipe) {
    if (bytes != static_cast<uint64_t>(pictures) * set.width * set.height * 3) return std::nullopt;
  } else {
    // The null muxer's progress report ends with the count of pictures.
    const size_t at = progress.rfind("frame=");
    if (at == std::string::npos || std::atoi(progress.c_str() + at + 6) != pictures) return std::nullopt;
  }
  return end->cpu_seconds;
}

// ---- the benchmark ---------------------------------------------------------------

struct Figures {
  double ours_us = 0;    // CPU per picture
  double draw_us = 0;    // of which painting
  double idle_us = 0;    // of which the engine would spend with no video
  double ffmpeg_us = 0;       // CPU per picture, pictures to a pipe
  double ffmpeg_null_us = 0;  // the same, pictures to the null muxer
  double latency_p50_ms = 0;
  double latency_p95_ms = 0;
  double shown = 0;      // share of the measured frames shown
  double cores = 0;      // CPU of ours per second of video
  FrameCounts counts;    // the whole run, the first frame included

  // Ours against ffmpeg as it was asked, and the two without what only one
  // of them does (painting; copying the pictures out).
  double Ratio() const { return ffmpeg_us > 0 ? ours_us / ffmpeg_us : 0; }
  double UndrawnRatio() const { return ffmpeg_null_us > 0 ? (ours_us - draw_us) / ffmpeg_null_us : 0; }
};

std::map<std::tuple<int, int, int>, std::vector<Figures>>& Collected() {
  static std::map<std::tuple<int, int, int>, std::vector<Figures>> figures;
  return figures;
}

// Ours: one run of the stream on frames 1.. after frame 0 was shown. False
// (with a message) when the stream could not run.
bool RunOurs(const StreamSet& set, int sources, Figures* fig, std::string* error) {
  video_test::LoopbackServer server;
  WallUnderTest wall(sources, server.Port());
  if (!wall.Opened() || wall.Helper() == nullptr || !server.LearnClient(wall.Helper()->Endpoint())) {
    *error = "the video stream did not open";
    return false;
  }
  std::vector<std::vector<int64_t>> sent(static_cast<size_t>(sources), std::vector<int64_t>(kFrames, 0));
  SendPaced(server, set, sources, 0, 1, &sent);
  if (!wall.WaitForPictures(1, std::chrono::seconds(5))) {
    *error = "the first pictures did not show: " + std::to_string(wall.Pictures()) + " of " +
             std::to_string(sources) + ", " + std::to_string(wall.Helper()->DecodeFailures()) + " failed, " +
             std::to_string(wall.Helper()->FramesSkipped()) + " skipped, idle " +
             std::to_string(wall.Helper()->DecodeIdle()) + ", frames received " +
             std::to_string(wall.Helper()->Endpoint()->BytesReceived());
    return false;
  }
  // For scale: what the process spends while the stream is open and
  // nothing arrives (the engine's timers and keep-alives), once the first
  // pictures are painted.
  std::this_thread::sleep_for(kIdleWindow);
  const double idle0 = OtherThreadsCpu();
  std::this_thread::sleep_for(kIdleWindow);
  const double idle_per_second = (OtherThreadsCpu() - idle0) / std::chrono::duration<double>(kIdleWindow).count();
  wall.StartMeasuring();
  const Clock::time_point start = Clock::now();
  const double busy0 = OtherThreadsCpu();
  const long faults0 = MinorFaults();
  SendPaced(server, set, sources, 1, kFrames, &sent);
  wall.WaitForPictures(kFrames, std::chrono::seconds(2));
  const double busy = OtherThreadsCpu() - busy0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t shown = wall.Pictures() - static_cast<uint64_t>(sources);
  const double draw = wall.DrawCpuSeconds();
  fig->counts = FrameCounts::Of(*wall.Helper());
  fig->counts.page_faults = MinorFaults() - faults0;
  wall.Close();
  for (int s = 0; s < sources; ++s) fig->counts.painted += wall.PaintedFrames(s).size();
  if (shown == 0) {
    *error = "no picture was shown";
    return false;
  }
  const std::vector<double> latency_ms = PaintLatencies(wall, sources, sent, 1, INT64_MAX);
  const double measured = static_cast<double>(sources) * (kFrames - 1);
  fig->ours_us = busy * 1e6 / static_cast<double>(shown);
  fig->draw_us = draw * 1e6 / static_cast<double>(shown);
  fig->idle_us = idle_per_second * elapsed * 1e6 / static_cast<double>(shown);
  fig->latency_p50_ms = Percentile(latency_ms, 0.5);
  fig->latency_p95_ms = Percentile(latency_ms, 0.95);
  fig->shown = static_cast<double>(shown) / measured;
  fig->cores = busy / ((kFrames - 1) * 0.04);
  return true;
}

// ffmpeg on the same streams: CPU per picture past the first, with either
// sink. ffmpeg's start costs as much as tens of pictures and varies from run
// to run, so each stream plays as often as makes kMaxSources x kFrames
// pictures in all, which keeps that variation small against them.
bool RunFfmpeg(const StreamSet& set, int sources, Figures* fig, std::string* error) {
  const int loops = kMaxSources / sources;
  for (const Sink sink : {Sink::kPipe, Sink::kNull}) {
    double total = 0;
    for (int s = 0; s < sources; ++s) {
      const auto all = FfmpegCpu(set, s, loops, sink, false);
      const auto first = FfmpegCpu(set, s, loops, sink, true);
      if (!all || !first) {
        *error = "ffmpeg failed on " + set.files[s];
        return false;
      }
      total += *all - *first;
    }
    const double us = total * 1e6 / (static_cast<double>(sources) * (loops * kFrames - 1));
    (sink == Sink::kPipe ? fig->ffmpeg_us : fig->ffmpeg_null_us) = us;
  }
  return true;
}

void BM_VideoWall(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  const int width = static_cast<int>(state.range(1));
  const int height = static_cast<int>(state.range(2));
  const StreamSet& set = Streams().Get(width, height);
  if (!set.ok) {
    state.SkipWithError("ffmpeg could not make the test streams");
    return;
  }
  Figures fig;
  for (auto _ : state) {
    std::string error;
    const auto start = Clock::now();
    if (!RunOurs(set, sources, &fig, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!RunFfmpeg(set, sources, &fig, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  Collected()[{sources, width, height}].push_back(fig);
  state.counters["ours_us_per_frame"] = fig.ours_us;
  state.counters["draw_us_per_frame"] = fig.draw_us;
  state.counters["idle_us_per_frame"] = fig.idle_us;
  state.counters["ffmpeg_us_per_frame"] = fig.ffmpeg_us;
  state.counters["ffmpeg_null_us_per_frame"] = fig.ffmpeg_null_us;
  state.counters["cpu_ratio"] = fig.Ratio();
  state.counters["cpu_ratio_nodraw_null"] = fig.UndrawnRatio();
  state.counters["latency_p50_ms"] = fig.latency_p50_ms;
  state.counters["latency_p95_ms"] = fig.latency_p95_ms;
  state.counters["shown"] = fig.shown;
  state.counters["cores"] = fig.cores;
}

BENCHMARK(BM_VideoWall)
    ->ArgNames({"sources", "width", "height"})
    ->ArgsProduct({{1, 4, 16}, {640}, {480}})
    ->ArgsProduct({{1, 4, 16}, {1280}, {720}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the live wall: a minute of video, as a dispatcher watches it -------------------

// Seconds of video the live cases send (--live_seconds=N).
int g_live_seconds = 60;
// Seconds of video the memory runs send (--memory_seconds=N).
int g_memory_seconds = 20;

// The threads ours decodes and converts on: the stream's decode workers.
int WallDecodeThreads() { return media::VideoDecodeThreads(); }

double LoadAverage() {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  return load[0];
}

struct LiveFigures {
  double seconds = 0;   // of video sent
  int threads = 0;      // ours decodes on, and ffmpeg runs side by side
  uint64_t sent = 0;     // frames sent (the first of each source not counted)
  uint64_t reached = 0;  // pictures put into the panes
  uint64_t painted = 0;  // frames painted at least once
  double p50_first = 0, p95_first = 0, p50_last = 0, p95_last = 0;  // ms, frames sent in the first / last 10 s
  double cores = 0;        // ours while the video ran, painting included
  double paint_cores = 0;  // of which the painter
  double paint_ms = 0;     // painter CPU per paint of one pane
  double drain_s = 0;      // from the last frame sent to the last picture
  double ours_us = 0;      // ours per picture, painting left out (decode, convert, the rest)
  double ffmpeg_us = 0;    // ffmpeg per picture, decoding and scaling to the tile
  double load_start = 0, load_end = 0;
  FrameCounts counts;  // the whole run, the first frame included
  double Ratio() const { return ffmpeg_us > 0 ? ours_us / ffmpeg_us : 0; }
};

std::map<std::tuple<int, int, int>, std::vector<LiveFigures>>& LiveCollected() {
  static std::map<std::tuple<int, int, int>, std::vector<LiveFigures>> figures;
  return figures;
}

bool RunLiveOurs(const StreamSet& set, int sources, int frames, LiveFigures* fig, std::string* error) {
  video_test::LoopbackServer server;
  WallUnderTest wall(sources, server.Port());
  if (!wall.Opened() || wall.Helper() == nullptr || !server.LearnClient(wall.Helper()->Endpoint())) {
    *error = "the video stream did not open";
    return false;
  }
  std::vector<std::vector<int64_t>> sent(static_cast<size_t>(sources), std::vector<int64_t>(frames, 0));
  SendPaced(server, set, sources, 0, 1, &sent);
  if (!wall.WaitForPictures(1, std::chrono::seconds(5))) {
    *error = "the first pictures did not show";
    return false;
  }
  const uint64_t pictures0 = wall.Pictures();
  wall.StartMeasuring();
  const Clock::time_point start = Clock::now();
  const int64_t start_ns = NowNs();
  const double busy0 = OtherThreadsCpu();
  const long faults0 = MinorFaults();
  SendPaced(server, set, sources, 1, frames, &sent);
  const int64_t end_ns = NowNs();
  const double sending_s = std::chrono::duration<double>(Clock::now() - start).count();
  const double sending_busy = OtherThreadsCpu() - busy0;
  const double sending_draw = wall.DrawCpuSeconds();
  // Whatever is still queued shows now, or never.
  constexpr auto kQuiet = std::chrono::seconds(2);
  wall.WaitForPictures(UINT64_MAX, kQuiet);
  fig->drain_s = std::max(0.0, std::chrono::duration<double>(Clock::now() - start).count() - sending_s -
                                   std::chrono::duration<double>(kQuiet).count());
  const double busy = OtherThreadsCpu() - busy0;
  const double draw = wall.DrawCpuSeconds();
  const uint64_t paints = wall.MeasuredPaints();
  fig->reached = wall.Pictures() - pictures0;
  fig->counts = FrameCounts::Of(*wall.Helper());
  fig->counts.page_faults = MinorFaults() - faults0;
  wall.Close();
  fig->sent = static_cast<uint64_t>(sources) * static_cast<uint64_t>(frames - 1);
  fig->painted = 0;
  for (int s = 0; s < sources; ++s) {
    for (const WallUnderTest::Painted& p : wall.PaintedFrames(s)) fig->painted += p.frame >= 1 ? 1 : 0;
    fig->counts.painted += wall.PaintedFrames(s).size();
  }
  constexpr int64_t kWindowNs = 10'000'000'000;
  const std::vector<double> first = PaintLatencies(wall, sources, sent, start_ns, start_ns + kWindowNs);
  const std::vector<double> last = PaintLatencies(wall, sources, sent, end_ns - kWindowNs, end_ns);
  fig->p50_first = Percentile(first, 0.5);
  fig->p95_first = Percentile(first, 0.95);
  fig->p50_last = Percentile(last, 0.5);
  fig->p95_last = Percentile(last, 0.95);
  fig->seconds = sending_s;
  fig->cores = sending_busy / sending_s;
  fig->paint_cores = sending_draw / sending_s;
  fig->paint_ms = paints > 0 ? draw * 1e3 / static_cast<double>(paints) : 0;
  fig->ours_us = fig->reached > 0 ? (busy - draw) * 1e6 / static_cast<double>(fig->reached) : 0;
  return fig->reached > 0 || (*error = "no picture was shown", false);
}

// ffmpeg on the same streams, as many frames, threads processes side by
// side (each -threads 1), scaling each picture to the tile as ours does.
// CPU per picture past each process's first.
bool RunLiveFfmpeg(const StreamSet& set, int sources, int frames, int threads, ScaleTo tile, LiveFigures* fig,
                   std::string* error) {
  const int loops = (frames + kFrames - 1) / kFrames;
  std::vector<double> cpu(static_cast<size_t>(sources), -1);
  std::vector<std::thread> workers;
  std::atomic<int> next{0};
  for (int t = 0; t < std::max(1, threads); ++t) {
    workers.emplace_back([&] {
      for (int s = next.fetch_add(1); s < sources; s = next.fetch_add(1)) {
        const auto all = FfmpegCpu(set, s, loops, Sink::kNull, false, tile);
        const auto one = FfmpegCpu(set, s, loops, Sink::kNull, true, tile);
        if (all && one) cpu[static_cast<size_t>(s)] = *all - *one;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  double total = 0;
  for (int s = 0; s < sources; ++s) {
    if (cpu[static_cast<size_t>(s)] < 0) {
      *error = "ffmpeg failed on " + set.files[static_cast<size_t>(s)];
      return false;
    }
    total += cpu[static_cast<size_t>(s)];
  }
  fig->ffmpeg_us = total * 1e6 / (static_cast<double>(sources) * (loops * kFrames - 1));
  return true;
}

void BM_VideoWallLive(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  const int width = static_cast<int>(state.range(1));
  const int height = static_cast<int>(state.range(2));
  const StreamSet& set = Streams().Get(width, height, sources <= 4 ? 4 : kMaxSources);
  if (!set.ok) {
    state.SkipWithError("ffmpeg could not make the test streams");
    return;
  }
  const int frames = g_live_seconds * 25;
  LiveFigures fig;
  for (auto _ : state) {
    std::string error;
    fig.load_start = LoadAverage();
    const auto start = Clock::now();
    if (!RunLiveOurs(set, sources, frames, &fig, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    fig.threads = WallDecodeThreads();
    const pelmora::TileSize tile = Tile(sources);
    if (!RunLiveFfmpeg(set, sources, frames, fig.threads, ScaleTo{tile.width - 4, tile.height - 8}, &fig, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    fig.load_end = LoadAverage();
  }
  LiveCollected()[{sources, width, height}].push_back(fig);
  state.counters["shown_of_sent"] = fig.sent > 0 ? static_cast<double>(fig.reached) / fig.sent : 0;
  state.counters["p95_first_ms"] = fig.p95_first;
  state.counters["p95_last_ms"] = fig.p95_last;
  state.counters["cores"] = fig.cores;
  state.counters["cpu_ratio"] = fig.Ratio();
  state.counters["paint_ms"] = fig.paint_ms;
}

BENCHMARK(BM_VideoWallLive)
    ->ArgNames({"sources", "width", "height"})
    ->Args({16, 1280, 720})
    ->Args({4, 1920, 1080})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void PrintLiveTable() {
  if (LiveCollected().empty()) return;
  std::printf("\nLive wall, 25 fps per source, panes of a 1920x1080 wall; ffmpeg with as many threads as ours\n");
  for (const auto& [key, runs] : LiveCollected()) {
    const auto [sources, width, height] = key;
    std::vector<double> shown, ratio, ours, ffmpeg, p95_first, p95_last, cores, paint;
    for (const LiveFigures& f : runs) {
      std::printf("%d x %dx%d, %.0f s (load %.1f -> %.1f)\n", sources, width, height, f.seconds, f.load_start,
                  f.load_end);
      std::printf("  frames sent %llu, put into panes %llu (%.1f%%), painted %llu (%.1f%%), skipped %llu, drain %.1f s\n",
                  static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.reached),
                  f.sent ? 100.0 * f.reached / f.sent : 0, static_cast<unsigned long long>(f.painted),
                  f.sent ? 100.0 * f.painted / f.sent : 0,
                  static_cast<unsigned long long>(f.sent > f.reached ? f.sent - f.reached : 0), f.drain_s);
      std::printf("  latency send->paint: first 10 s p50 %.1f ms p95 %.1f ms; last 10 s p50 %.1f ms p95 %.1f ms\n",
                  f.p50_first, f.p95_first, f.p50_last, f.p95_last);
      std::printf("  CPU %.2f cores (painter %.2f); paint %.3f ms per pane; threads %d\n", f.cores, f.paint_cores,
                  f.paint_ms, f.threads);
      std::printf("  per picture: ours %.0f us (painting left out), ffmpeg %.0f us; ratio %.2f\n", f.ours_us,
                  f.ffmpeg_us, f.Ratio());
      f.counts.Print("  ");
      shown.push_back(f.sent ? 100.0 * f.reached / f.sent : 0);
      ratio.push_back(f.Ratio());
      ours.push_back(f.ours_us);
      ffmpeg.push_back(f.ffmpeg_us);
      p95_first.push_back(f.p95_first);
      p95_last.push_back(f.p95_last);
      cores.push_back(f.cores);
      paint.push_back(f.paint_ms);
    }
    std::printf("%d x %dx%d, %zu runs, median [range]:\n", sources, width, height, runs.size());
    std::printf("  CPU per picture ours %s us, ffmpeg %s us, ours / ffmpeg %s\n", MedianRange(ours, "%.0f").c_str(),
                MedianRange(ffmpeg, "%.0f").c_str(), MedianRange(ratio, "%.3f").c_str());
    std::printf("  shown of sent %s%%; p95 first 10 s %s ms, last 10 s %s ms; %s cores; paint %s ms per pane\n",
                MedianRange(shown, "%.2f").c_str(), MedianRange(p95_first, "%.1f").c_str(),
                MedianRange(p95_last, "%.1f").c_str(), MedianRange(cores, "%.2f").c_str(),
                MedianRange(paint, "%.3f").c_str());
  }
}

void PrintCpuTable() {
  if (Collected().empty()) return;
  std::printf("\nVideo receive path against ffmpeg -threads 1 (medians of the repetitions)\n");
  std::printf("%-7s %-9s %9s %9s %9s %11s %12s %6s %13s %9s %9s %7s %5s\n", "sources", "size",
              "ours_us/f", "draw_us/f", "idle_us/f", "ffmpeg_us/f", "ff_null_us/f", "ratio", "ratio_undrawn", "lat_p50", "lat_p95", "shown",
              "cores");
  for (const auto& [key, runs] : Collected()) {
    const auto [sources, width, height] = key;
    std::vector<double> ours, draw, idle, ffmpeg, ffmpeg_null, ratio, undrawn_ratio, p50, p95, shown, cores;
    for (const Figures& f : runs) {
      ours.push_back(f.ours_us);
      draw.push_back(f.draw_us);
      idle.push_back(f.idle_us);
      ffmpeg.push_back(f.ffmpeg_us);
      ffmpeg_null.push_back(f.ffmpeg_null_us);
      ratio.push_back(f.Ratio());
      undrawn_ratio.push_back(f.UndrawnRatio());
      p50.push_back(f.latency_p50_ms);
      p95.push_back(f.latency_p95_ms);
      shown.push_back(f.shown * 100);
      cores.push_back(f.cores);
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::printf("%-7d %-9s %9.0f %9.0f %9.0f %11.0f %12.0f %6.2f %13.2f %7.1fms %7.1fms %6.1f%% %5.2f\n",
                sources, size.c_str(), Median(ours), Median(draw), Median(idle), Median(ffmpeg), Median(ffmpeg_null), Median(ratio),
                Median(undrawn_ratio), Median(p50), Median(p95), Median(shown), Median(cores));
    for (const Figures& f : runs) f.counts.Print("    ");
  }
}

// ---- peak memory of a 16-pane wall ------------------------------------------------

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// The child: receives into a wall of panes until its stdin closes, then
// reports "<VmRSS before the stream> <VmHWM> <pictures shown> <frames
// dropped late> <dropped full> <skipped to a key frame>".
int WallMemoryChild(uint16_t server_port, int panes) {
  const long before = StatusKb("VmRSS");
  uint64_t pictures = 0;
  long peak = 0;
  media::VideoDecodePool::Counts counts;
  {
    WallUnderTest wall(panes, server_port);
    if (!wall.Opened() || media::StartVideoHeartbeat(kKey, 100) != 0) return 1;
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    wall.WaitForPictures(UINT64_MAX, std::chrono::seconds(2));
    pictures = wall.Pictures();
    peak = StatusKb("VmHWM");
    counts = wall.Helper()->DecodeCounts();
    // Where the frames went, beside the figures (the parent reads stdout only).
    FrameCounts::Of(*wall.Helper()).Print("  wall-memory run: ", stderr);
  }
  std::printf("%ld %ld %llu %llu %llu %llu\n", before, peak, static_cast<unsigned long long>(pictures),
              static_cast<unsigned long long>(counts.dropped_late), static_cast<unsigned long long>(counts.dropped_full),
              static_cast<unsigned long long>(counts.skipped_to_key));
  return 0;
}

struct MemoryFigures {
  double before_mb = 0;
  double peak_mb = 0;
  double pictures = 0;
  double dropped = 0;  // frames the decode pool dropped or skipped
};

std::optional<MemoryFigures> RunWallMemory(const StreamSet& set, int panes) {
  video_test::LoopbackServer server;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return std::nullopt;
  self[n] = 0;
  std::optional<Child> child =
      Spawn({self, "--wall-memory", std::to_string(server.Port()), std::to_string(panes)}, true);
  if (!child) return std::nullopt;
  if (server.AwaitClient()) SendPaced(server, set, panes, 0, g_memory_seconds * 25, nullptr);
  close(child->to_child);
  child->to_child = -1;
  std::string report;
  char buf[256];
  ssize_t got;
  while ((got = read(child->from_child, buf, sizeof(buf))) > 0) report.append(buf, static_cast<size_t>(got));
  if (!Reap(*child)) return std::nullopt;
  long before = 0;
  long peak = 0;
  unsigned long long pictures = 0, late = 0, full = 0, key = 0;
  if (std::sscanf(report.c_str(), "%ld %ld %llu %llu %llu %llu", &before, &peak, &pictures, &late, &full, &key) != 6) {
    return std::nullopt;
  }
  return MemoryFigures{before / 1024.0, peak / 1024.0, static_cast<double>(pictures),
                       static_cast<double>(late + full + key)};
}

void MeasureWallMemory(int repetitions) {
  if (repetitions <= 0) return;
  std::printf("\nPeak memory of a %d-pane wall, own process, %d s of video from the wall's opening (medians of %d runs;"
              " pictures shown of frames sent: median [range])\n", kMaxSources, g_memory_seconds, repetitions);
  std::printf("%-9s %14s %12s %12s %6s %21s %15s %13s\n", "size", "before_open_MB", "peak_MB", "wall_MB", "sent",
              "pictures", "dropped", "load");
  const double sent = static_cast<double>(kMaxSources) * g_memory_seconds * 25;
  for (const auto& [width, height] : {std::pair{640, 480}, std::pair{1280, 720}}) {
    const StreamSet& set = Streams().Get(width, height);
    const double load_start = LoadAverage();
    std::vector<double> before, peak, wall, pictures, dropped;
    for (int r = 0; r < repetitions && set.ok; ++r) {
      const std::optional<MemoryFigures> m = RunWallMemory(set, kMaxSources);
      if (!m) continue;
      before.push_back(m->before_mb);
      peak.push_back(m->peak_mb);
      wall.push_back(m->peak_mb - m->before_mb);
      pictures.push_back(m->pictures);
      dropped.push_back(m->dropped);
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (before.empty()) {
      std::printf("%-9s (no run succeeded)\n", size.c_str());
      continue;
    }
    char load[32];
    std::snprintf(load, sizeof(load), "%.1f -> %.1f", load_start, LoadAverage());
    std::printf("%-9s %14.1f %12.1f %12.1f %6.0f %21s %15s %13s\n", size.c_str(), Median(before), Median(peak),
                Median(wall), sent, MedianRange(pictures, "%.0f").c_str(), MedianRange(dropped, "%.0f").c_str(), load);
  }
}

bool HasFlag(int argc, char** argv, const char* prefix) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--wall-memory") == 0) {
    return WallMemoryChild(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
  }
  int memory_repetitions = 3;
  std::vector<std::string> storage;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--wall_memory_repetitions=", 26) == 0) {
      memory_repetitions = std::atoi(argv[i] + 26);
      continue;
    }
    if (std::strncmp(argv[i], "--live_seconds=", 15) == 0) {
      g_live_seconds = std::max(20, std::atoi(argv[i] + 15));
      continue;
    }
    if (std::strncmp(argv[i], "--memory_seconds=", 17) == 0) {
      g_memory_seconds = std::max(4, std::atoi(argv[i] + 17));
      continue;
    }
    args.push_back(argv[i]);
  }
  if (!HasFlag(argc, argv, "--benchmark_repetitions")) storage.push_back("--benchmark_repetitions=5");
  if (!HasFlag(argc, argv, "--benchmark_display_aggregates_only")) {
    storage.push_back("--benchmark_display_aggregates_only=true");
  }
  for (std::string& s : storage) args.push_back(s.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%u processors, load average %.1f %.1f %.1f\n", std::thread::hardware_concurrency(), load[0], load[1],
              load[2]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintCpuTable();
  PrintLiveTable();
  std::fflush(stdout);
  MeasureWallMemory(memory_repetitions);
  getloadavg(load, 3);
  std::printf("load average at the end %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  return 0;
}
