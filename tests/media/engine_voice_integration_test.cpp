// Two media engines in two processes talk through the local media server,
// which relays RTP between the members of its session as a media server does
// for a group. Engine A talks a sentence spoken by espeak-ng (its file
// capture device reads the WAV); engine B hears of the talker from its
// endpoint, listens as the console's status thread does, and plays the talk
// into its file playback device. B's output must be the same speech; B's
// hook must have seen the talker start and stop; A's recording (".sil" and
// "json.json", the index read with jq) must play back through the file
// player to the same speech. Then the same talk through a relay that loses,
// duplicates and reorders: the talk still ends, nothing crashes, and the
// loss figure is reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/media/speech_measure.h"
#include "tools/sim/media_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSentence = "The north gate crew reports all clear.";
constexpr uint32_t kTalkerUser = 5001;
constexpr uint32_t kListenerUser = 5002;
constexpr uint32_t kGroup = 0x00112233;
constexpr uint32_t kSsrc = 24680;
// How long a wait for a peer may take before it counts as a fault; a wait
// that is met returns at once.
constexpr std::chrono::seconds kPatience{30};

// A peer process with its stdin and stdout on pipes.
class Peer {
 public:
  Peer(const std::vector<std::string>& args, const std::string& audio) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "PELMORA_AUDIO=", 14) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("PELMORA_AUDIO=" + audio);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Peer() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);  // our own child, by its id
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }

  bool Running() const { return pid_ > 0; }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    [[maybe_unused]] ssize_t n = write(to_, l.data(), l.size());
  }
  // The next line, or "" at end of output or time-out.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      const ssize_t n = read(from_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Lines up to the end of its output (the process has ended or closed it).
  std::vector<std::string> ReadToEnd(std::chrono::milliseconds timeout) {
    return ReadLines(timeout, [](const std::string&) { return false; });
  }
  // Lines up to (and including) one that starts with prefix.
  std::vector<std::string> ReadUntil(const std::string& prefix, std::chrono::milliseconds timeout) {
    return ReadLines(timeout, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // The exit code, or -1 when it did not end within the time-out.
  int Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  // Lines until `last` holds for one (it is kept), the output ends or timeout passes.
  std::vector<std::string> ReadLines(std::chrono::milliseconds timeout,
                                     const std::function<bool(const std::string&)>& last) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      std::string l = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (l.empty()) break;
      lines.push_back(l);
      if (last(lines.back())) break;
    }
    return lines;
  }

  pid_t pid_ = -1;
  bool waited_ = false;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// The peer program is built beside this test.
std::string PeerProgram() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "media_engine_peer").string();
}

bool StartsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// key=value words of a line.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> f;
  std::istringstream in(line);
  std::string w;
  while (in >> w) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return f;
}

// What one talk from A to B produced.
struct TalkRun {
  bool talked = false;
  std::vector<std::string> listener_lines;
  int talker_exit = -1;
  int listener_exit = -1;
  sim::RelayCounts relay;
};

class EngineVoice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A peer that died must fail the test, not end it through a write.
    signal(SIGPIPE, SIG_IGN);
    dir_ = fs::temp_directory_path() / ("engine-voice-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    speech_ = speech_measure::SpeakWav(dir_, kSentence, 8000);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A talks the sentence to B through a relay with the given impairments.
  TalkRun Run(const std::string& name, const sim::RelayImpairment& impairment) {
    TalkRun run;
    const fs::path here = dir_ / name;
    fs::create_directories(here / "rec");
    sim::MediaServer server;
    EXPECT_TRUE(server.Start());
    server.SetRelay(true);
    server.SetImpairment(impairment);
    const std::string port = std::to_string(server.Port());
    const int talk_ms = static_cast<int>(speech_measure::WavSamples(speech_).size() / 8) + 400;

    Peer listener({PeerProgram(), "listen", port, std::to_string(kListenerUser)},
                  "file:," + (here / "b_played.wav").string());
    Peer talker({PeerProgram(), "talk", port, std::to_string(kTalkerUser), std::to_string(kGroup),
                 std::to_string(kSsrc), std::to_string(talk_ms), (here / "rec").string()},
                "file:" + speech_ + "," + (here / "a_played.wav").string());
    EXPECT_TRUE(listener.Running() && talker.Running());
    EXPECT_EQ(listener.ReadLine(kPatience), "ready");
    EXPECT_EQ(talker.ReadLine(kPatience), "ready");
    // Both are members once their heartbeats arrived.
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (server.Members().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server.Members().size(), 2u);
    talker.Send("talk");
    const auto said = talker.ReadUntil("talk-done", std::chrono::milliseconds(talk_ms) + kPatience);
    run.talked = !said.empty() && StartsWith(said.back(), "talk-done");
    // Everything B says, up to its end: its report comes once the talk has
    // been played and reaped, and then it exits.
    run.listener_lines = listener.ReadToEnd(2 * kPatience);
    run.talker_exit = talker.Wait(kPatience);
    run.listener_exit = listener.Wait(kPatience);
    run.relay = server.Counts();
    return run;
  }

  static std::string Find(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines) {
      if (StartsWith(l, prefix)) return l;
    }
    return "";
  }

  static fs::path dir_;
  static std::string speech_;
};
fs::path EngineVoice::dir_;
std::string EngineVoice::speech_;

TEST_F(EngineVoice, ATalkCrossesTwoEnginesAsTheSameSpeech) {
  ASSERT_FALSE(speech_.empty()) << "espeak-ng and sox make the sentence (scripts/install-deps installs them)";
  const TalkRun run = Run("clean", sim::RelayImpairment{});
  EXPECT_TRUE(run.talked);
  EXPECT_EQ(run.talker_exit, 0);
  EXPECT_EQ(run.listener_exit, 0);

  // B's hook saw A's talk start (its talker id and SSRC) and its end.
  EXPECT_EQ(Find(run.listener_lines, "talker"), "talker " + std::to_string(kTalkerUser) + " " + std::to_string(kSsrc));
  const auto figures = Fields(Find(run.listener_lines, "finished"));
  EXPECT_EQ(figures.count("loss") ? figures.at("loss") : "", "0");
  EXPECT_EQ(figures.count("ended") ? figures.at("ended") : "", "1");
  const std::string talker = std::to_string(kTalkerUser);
  std::vector<std::string> posts;
  for (const auto& l : run.listener_lines) {
    if (StartsWith(l, "post")) posts.push_back(l);
  }
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.front(), "post " + talker + " -1");
  EXPECT_EQ(posts.back(), "post " + talker + " 0");

  // B played the sentence.
  const auto ref = speech_measure::WavSamples(speech_);
  int32_t rate = 0;
  const auto played = speech_measure::WavSamples((dir_ / "clean" / "b_played.wav").string(), &rate);
  EXPECT_EQ(rate, 8000);
  ASSERT_GE(played.size(), ref.size() * 9 / 10);
  const auto heard = speech_measure::Measure(ref, played, 8000, 1000);
  std::printf("B heard the sentence: correlation %.3f, segmental SNR %.1f dB, lag %d ms\n", heard.correlation,
              heard.snr_db, heard.lag / 8);
  EXPECT_GT(heard.correlation, speech_measure::kMinCorrelation);
  EXPECT_GT(heard.snr_db, speech_measure::kMinSegmentalSnrDb);

  // A's recording and its index entry, read by jq.
  const fs::path rec = dir_ / "clean" / "rec";
  const std::string sil = (rec / (std::to_string(kSsrc) + ".sil")).string();
  ASSERT_TRUE(fs::exists(sil));
  const std::string jq = "jq -e '.[0].filename == \"" + std::to_string(kSsrc) + "\" and .[0].uin == " + talker +
                         " and .[0].called == [\"900\"]' '" + (rec / "json.json").string() + "' >/dev/null";
  EXPECT_EQ(std::system(jq.c_str()), 0) << "json.json does not name the recording";

  // The recording plays back through the file player to the same speech.
  const std::string replayed = (dir_ / "clean" / "replayed.wav").string();
  Peer player({PeerProgram(), "play", sil}, "file:," + replayed);
  const std::string played_line = player.ReadLine(2 * kPatience);
  EXPECT_TRUE(StartsWith(played_line, "played")) << played_line;
  EXPECT_EQ(player.Wait(kPatience), 0);
  const auto back = speech_measure::WavSamples(replayed);
  const auto replay = speech_measure::Measure(ref, back, 8000, 1000);
  // What the player said (bytes it wrote) and what it had to play tell a
  // short recording from a player that played nothing.
  std::printf("A's recording played back: correlation %.3f, segmental SNR %.1f dB (%s; %zu samples from a %ju-byte file)\n",
              replay.correlation, replay.snr_db, played_line.c_str(), back.size(),
              static_cast<uintmax_t>(fs::file_size(sil)));
  EXPECT_GT(replay.correlation, speech_measure::kMinCorrelation);
  EXPECT_GT(replay.snr_db, speech_measure::kMinSegmentalSnrDb);
}

TEST_F(EngineVoice, ATalkThroughALossyRelayStillEnds) {
  ASSERT_FALSE(speech_.empty());
  sim::RelayImpairment impairment;
  impairment.loss_percent = 20;
  impairment.duplicate_percent = 5;
  impairment.reorder_percent = 15;
  impairment.seed = 7;
  const TalkRun run = Run("impaired", impairment);
  EXPECT_TRUE(run.talked);
  EXPECT_EQ(run.talker_exit, 0);
  EXPECT_EQ(run.listener_exit, 0);
  EXPECT_FALSE(Find(run.listener_lines, "talker").empty());
  const std::string finished = Find(run.listener_lines, "finished");
  ASSERT_FALSE(finished.empty()) << "the talk did not end at B";
  auto figures = Fields(finished);
  const int loss = std::atoi(figures["loss"].c_str());
  std::printf("relay: %zu relayed, %zu dropped, %zu duplicated, %zu reordered; B's loss figure %d%%\n",
              run.relay.relayed, run.relay.dropped, run.relay.duplicated, run.relay.reordered, loss);
  EXPECT_GT(run.relay.dropped, 0u);
  EXPECT_GE(loss, 0);
  EXPECT_LE(loss, 100);
  EXPECT_EQ(figures["ended"], "1");
  EXPECT_EQ(Find(run.listener_lines, "post " + std::to_string(kTalkerUser) + " 0").empty(), false);
}

}  // namespace
