// The whole console as a user meets it: the real programs pelmora (GTK and
// WebKitGTK on a private Xvfb display, the file sound device) and
// pelmora-sim (the demo dispatch service, its schedule off). The test presses
// Return in the login dialog, waits for the page to start the console, places
// a video call through the page's remote control (the wall must show the
// member's video in its first pane) and closes it, joins a group the same
// way, lets a member speak, and checks
// what the user would hear and see: the played sound is the member's
// sentence, the page is told once that the member talks and once that the
// talk ended, and the window shows the page. Closing the window leaves the
// group and ends the console with 0. Every wait has a deadline, a watchdog
// ends a stuck run, and every child process is ended on the way out.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/console_steps.h"
#include "tests/e2e/sim_web.h"
#include "tests/e2e/x_desktop.h"
#include "tests/media/speech_measure.h"
#include "tests/support/watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ChildProcess;
using e2e::PageEvents;
using e2e::SimJson;
using e2e::SimWeb;
using e2e::WaitFor;

constexpr const char* kSentence = "The fire engine is back at the station.";
constexpr uint32_t kGroup = 3001;
constexpr uint32_t kMember = 2001;  // in kGroup

// One second of silence, 16-bit mono at 8000 Hz: what the console's
// microphone hears.
void WriteSilentWav(const fs::path& path) {
  const uint32_t rate = 8000, bytes = rate * 2;
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::ofstream out(path, std::ios::binary);
  out << "RIFF" << u32(36 + bytes) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(rate) << u32(rate * 2)
      << u16(2) << u16(16) << "data" << u32(bytes) << std::string(bytes, '\0');
}

// "(id,type,state)" of each uschatStaus the page received.
std::vector<std::string> TalkReports(int web_port) {
  std::vector<std::string> out;
  for (const Json::Value& e : PageEvents(web_port, "page", "uschatStaus")) {
    const Json::Value& a = e["args"];
    out.push_back("(" + std::to_string(a[0].asInt()) + "," + std::to_string(a[1].asInt()) + "," +
                  std::to_string(a[2].asInt()) + ")");
  }
  return out;
}

bool ReceivedGroupAction(int web_port, uint32_t action, uint32_t group) {
  for (const Json::Value& c : SimJson(web_port, "/sim/received")) {
    if (c["command"].asUInt() == 20 && c["action"].asUInt() == action && c["group"].asUInt() == group) return true;
  }
  return false;
}

// The first pane of a four-pane wall that covers the picture: right of the
// column a fifth of the width wide, below the header strip.
e2e::Picture FirstPane(const e2e::Picture& wall) {
  e2e::Picture pane;
  const int x0 = wall.width / 5 + 4, y0 = wall.height / 11 + 4;
  pane.width = wall.width * 2 / 5 - 8;
  pane.height = wall.height * 10 / 22 - 8;
  for (int y = y0; y < y0 + pane.height && y < wall.height; ++y) {
    const auto row = wall.rgb.begin() + (static_cast<long>(y) * wall.width + x0) * 3;
    pane.rgb.insert(pane.rgb.end(), row, row + static_cast<long>(pane.width) * 3);
  }
  return pane;
}

TEST(ConsoleProgram, LogsInPlacesAVideoCallHearsAMemberShowsThePageAndLeavesTheGroupOnClose) {
  testing_support::Watchdog watchdog(600s, e2e::KillAllChildGroups);
  // Each step with the time it was reached, for a look at a slow or failed run.
  const auto t0 = e2e::Clock::now();
  auto step = [&t0](const char* what) {
    std::printf("%7.3f s  %s\n", std::chrono::duration<double>(e2e::Clock::now() - t0).count(), what);
    std::fflush(stdout);
  };
  const fs::path bin = PELMORA_TEST_BINARY_DIR;
  const fs::path console = bin / "pelmora" / "pelmora";
  const fs::path simulator = bin / "tools" / "sim" / "pelmora-sim";
  ASSERT_TRUE(fs::exists(console) && fs::exists(simulator)) << "build pelmora and pelmora-sim first";

  // Everything of this run (and nothing of the user's) lives here; it stays
  // after the run for a look at the logs and the screenshot.
  const fs::path work = bin / "console-program-e2e";
  e2e::FreshRunFolder(work, {"speech"});
  const fs::path silent = work / "silent.wav", played = work / "played.wav";
  WriteSilentWav(silent);
  const std::string speech = speech_measure::SpeakWav(work / "speech", kSentence, 8000);
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the sentence (scripts/install-deps installs them)";

  e2e::PrivateDisplay display(work / "xvfb.log");
  ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start: " << e2e::ReadFile(work / "xvfb.log");
  e2e::XDesktop desktop(display.Name());
  ASSERT_TRUE(desktop.Connected());

  ChildProcess sim({{simulator.string(), "--ip", "127.0.0.1", "--web-port", "0", "--lookup-port", "0", "--ptt-port",
                     "0", "--user", "1001:demo", "--demo-schedule", "off", "--sentence", kSentence},
                    e2e::EnvironmentWith({}),
                    work / "sim.log",
                    {}});
  ASSERT_TRUE(sim.Started());
  std::map<std::string, std::string> ports;
  auto sim_ports = [&] { return ports = e2e::SimPorts(e2e::ReadFile(work / "sim.log")); };
  ASSERT_TRUE(WaitFor([&] { return !sim_ports().empty() || !sim.Running(); }, 30s) && !ports.empty())
      << e2e::ReadFile(work / "sim.log");
  const int web = std::stoi(ports["web"]);

  ChildProcess pelmora({{console.string()},
                        e2e::EnvironmentWith(work, e2e::DemoConsoleChanges(display.Name(), "file:" + silent.string() + "," + played.string(), ports)),
                        work / "console.log",
                        {}});
  ASSERT_TRUE(pelmora.Started());
  auto console_log = [&] { return e2e::ReadFile(work / "console.log"); };

  // The login dialog comes up filled in; Return logs in.
  ASSERT_TRUE(e2e::LogIn(desktop, [&] { return pelmora.Running(); })) << "no login; console log:\n" << console_log();
  ASSERT_TRUE(WaitFor([&] { return !PageEvents(web, "external", "I_InitializeOcx").empty() || !pelmora.Running(); },
                      60s) &&
              pelmora.Running())
      << "the page did not start the console; console log:\n" << console_log();

  step("the page started the console");
  // A video call to the member, placed as the page's Video call button does:
  // the wall covers the window and the member's clip plays in its first pane.
  ASSERT_EQ(SimWeb(web, "/sim/page?action=video-call&members=" + std::to_string(kMember), "POST"), "{\"ok\":true}");
  ASSERT_TRUE(WaitFor([&] { return SimJson(web, "/sim/media")["video_stream_port"].asUInt() != 0; }, 30s))
      << "the video server never heard the console's stream; console log:\n" << console_log();
  step("the video server streams to the console");
  std::optional<e2e::Picture> pane;
  EXPECT_TRUE(WaitFor(
      [&] {
        Window w = 0;
        const std::optional<e2e::Picture> wall = e2e::LookAtConsole(desktop, &w);
        if (!wall) return false;
        pane = FirstPane(*wall);
        return e2e::ShowsSomething(*pane);
      },
      30s))
      << "the first pane stays empty: " << (pane ? e2e::DistinctColours(*pane) : 0) << " colours";
  step("the wall shows the member's video");
  if (pane) {
    EXPECT_TRUE(e2e::SavePng(*pane, work / "video-pane.png"));
  }
  ASSERT_EQ(SimWeb(web, "/sim/page?action=close-video", "POST"), "{\"ok\":true}");
  ASSERT_TRUE(WaitFor([&] { return SimJson(web, "/sim/media")["video_stream_port"].asUInt() == 0; }, 30s))
      << "the video went on after the call's close";
  step("the video call ended");
  // Joining a group as the page's Join button does; the console's media
  // endpoint then makes itself known to the group's media server.
  ASSERT_EQ(SimWeb(web, "/sim/page?action=join&group=" + std::to_string(kGroup), "POST"), "{\"ok\":true}");
  ASSERT_TRUE(WaitFor([&] { return ReceivedGroupAction(web, 3, kGroup); }, 30s)) << console_log();
  ASSERT_TRUE(WaitFor([&] { return SimJson(web, "/sim/media")["group_members"].asUInt() >= 1; }, 30s))
      << "the console's media endpoint never reached the group's media server; console log:\n" << console_log();

  step("the console joined the group");
  // The member talks; the talk is over for the service once its recording is listed.
  const Json::Value::ArrayIndex recordings = SimJson(web, "/sim/recordings").size();
  ASSERT_EQ(SimWeb(web, "/sim/talk?member=" + std::to_string(kMember), "POST"), "{\"ok\":true}");
  const std::string started = "(" + std::to_string(kMember) + ",1,1)";
  const std::string stopped = "(" + std::to_string(kMember) + ",1,0)";
  // Every look at the page's talk reports prints the new ones with their time.
  size_t reports_seen = 0;
  auto look_at_reports = [&] {
    const std::vector<std::string> r = TalkReports(web);
    for (; reports_seen < r.size(); ++reports_seen) step(("the page got uschatStaus" + r[reports_seen]).c_str());
    return r;
  };
  auto reported = [&](const std::string& what) {
    const std::vector<std::string> r = look_at_reports();
    return std::find(r.begin(), r.end(), what) != r.end();
  };
  EXPECT_TRUE(WaitFor([&] { return reported(started); }, 30s)) << "the page never heard that the member talks";

  step("the page heard the talk start");
  // The window shows the page (taken while the member talks).
  Window console_window = 0;
  const std::optional<e2e::Picture> picture = e2e::LookAtConsole(desktop, &console_window);
  ASSERT_TRUE(picture) << "no console window";
  const fs::path shot = work / "console.png";
  EXPECT_TRUE(e2e::SavePng(*picture, shot));
  std::printf("screenshot of the console: %s (%dx%d)\n", shot.c_str(), picture->width, picture->height);
  EXPECT_GE(picture->width, 640);
  EXPECT_GE(picture->height, 400);
  EXPECT_TRUE(e2e::ShowsSomething(*picture)) << "the window looks blank: " << e2e::DistinctColours(*picture)
                                             << " colours, brightness spread " << e2e::BrightnessSpread(*picture);
  step("screenshot taken");
  ASSERT_TRUE(WaitFor(
      [&] {
        look_at_reports();
        return SimJson(web, "/sim/recordings").size() > recordings;
      },
      60s))
      << "the talk never ended";
  step("the service sent the whole talk");
  EXPECT_TRUE(WaitFor([&] { return reported(stopped); }, 30s)) << "the page never heard that the talk ended";

  step("the talk ended");
  // Closing the window as a window manager's close button does.
  desktop.RequestClose(console_window);
  step("asked the window to close");
  const std::optional<int> exit_code = pelmora.WaitExit(60s);
  ASSERT_TRUE(exit_code) << "the console did not end after its window was closed; log:\n" << console_log();
  EXPECT_EQ(*exit_code, 0) << console_log();
  step("the console ended");
  // The web engine's helper processes end with it.
  EXPECT_TRUE(WaitFor([&] { return !pelmora.GroupAlive(); }, 30s)) << "a process of the console outlived it";
  // The leave went out before the console ended; the service's PTT side
  // records it on a thread of its own.
  EXPECT_TRUE(WaitFor([&] { return ReceivedGroupAction(web, 4, kGroup); }, 30s))
      << "the console did not leave the group on close";

  // Exactly one report that the member talks, then exactly one that the talk
  // ended: the page is gone with the console, and the service's web side
  // serves one request at a time in the order they came, so this request is
  // answered after every report the page made.
  const std::vector<std::string> talk = TalkReports(web);
  std::string sequence;
  for (const std::string& t : talk) sequence += t + " ";
  std::printf("uschatStaus calls the page received: %s\n", sequence.c_str());
  EXPECT_EQ(talk, (std::vector<std::string>{started, stopped})) << "the page's log: " << SimWeb(web, "/sim/events");

  // The console played the member's sentence.
  const std::vector<int16_t> ref = speech_measure::WavSamples(speech);
  int32_t rate = 0;
  const std::vector<int16_t> heard = speech_measure::WavSamples(played.string(), &rate);
  EXPECT_EQ(rate, 8000);
  std::printf("played: %zu samples (the sentence: %zu)\n", heard.size(), ref.size());
  ASSERT_GE(heard.size(), ref.size() * 9 / 10) << "the console played less than the sentence";
  const speech_measure::Score score = speech_measure::Measure(ref, heard, 8000, 2000);
  std::printf("the console played the sentence: correlation %.3f, segmental SNR %.1f dB, lag %d ms\n",
              score.correlation, score.snr_db, score.lag / 8);
  EXPECT_GE(score.correlation, speech_measure::kMinCorrelation);

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.WaitExit(30s), std::optional<int>(0));
}

}  // namespace
