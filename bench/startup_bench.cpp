// The console's start-up against a bare GTK 3 + WebKitGTK program
// (bare_start_reference) that shows a login dialog of the same size and
// then a window of the screen's size with the same page from the demo
// service's web server.
//
// BM_StartUp: each repetition starts the demo service (pelmora-sim, as
// scripts/run does) and then each program once, in turn (which one goes
// first alternates), each on a private Xvfb display of its own with fresh
// user folders (no web cache, no settings). For each program, as a user
// meets it:
//  - launch -> login dialog: from just before the program is started to the
//    X server's MapNotify of its first top-level window titled "PTT";
//  - Enter -> page loaded: a second after the dialog is up, Return is
//    typed into it; from just before the key to the program's own
//    "start-up: page loaded at T ms" line (the web view's load finished),
//    whose T is on the monotonic clock every process shares;
//  - Enter -> main window shown: from the same key to the first picture of
//    the main window (the largest "PTT" window) that shows the page
//    (many colours and some contrast, as the whole-program tests judge it),
//    read each time the X server reports that it changed (damage).
// The console's login round trip to the server (its "login request sent"
// to "login answered" steps) is the console's own and is taken out of its
// two figures after Enter; it is given apart. The console runs with
// --verbose for those lines and with the null sound device.
//
// Counters: each figure for the console and the bare program, and their
// ratio. After the benchmark, main prints a table with the median and the
// range of every figure over the repetitions, beside its reference, with
// the load average before and after. Flags: Google Benchmark's, and
// --runs=N (5), the repetitions.
//
// Run pinned, e.g. `taskset -c 4,5 build/bench/startup_bench`: the programs,
// their web processes and the X servers all inherit the pinning.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/sys/start_steps.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/console_steps.h"
#include "tests/e2e/sim_web.h"
#include "tests/e2e/x_desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::ChildProcess;

constexpr auto kLimit = 60s;
// What a user takes at least between seeing the dialog and pressing Enter:
// the program's work after the dialog is up is not counted after Enter.
constexpr auto kUserPause = 1s;
// A Return that did not reach the dialog is typed again after this.
constexpr auto kPressAgain = 3s;
constexpr auto kPictureStep = 10ms;

using sys::MonotonicMs;

// The "start-up: STEP at T ms" lines of a program's log: (STEP, T).
std::vector<std::pair<std::string, double>> Steps(const std::string& log) {
  static const std::regex line("start-up: ([^\\n]+?) at ([0-9]+\\.[0-9]+) ms");
  std::vector<std::pair<std::string, double>> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1].str(), std::stod((*it)[2].str()));
  }
  return out;
}

// The first time a program's log gives for step at or after after_ms.
std::optional<double> StepAt(const std::string& log, const std::string& step, double after_ms) {
  for (const auto& [name, at] : Steps(log)) {
    if (name == step && at >= after_ms) return at;
  }
  return std::nullopt;
}

// The X server's word when a top-level window maps, on a connection of its
// own.
class MapWatch {
 public:
  explicit MapWatch(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~MapWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;
  bool Connected() const { return display_ != nullptr; }

  // The time the next top-level map was read; nullopt after limit.
  std::optional<double> NextMap(std::chrono::milliseconds limit) {
    const auto end = e2e::Clock::now() + limit;
    while (e2e::Clock::now() < end) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == MapNotify && !e.xmap.override_redirect) return MonotonicMs();
      }
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 5);
    }
    return std::nullopt;
  }

 private:
  Display* display_;
};

// Whether w shows the page: the whole-program tests' judgement (more than
// 32 colours, brightness spread above 10), read straight off the image.
bool ShowsPage(Display* display, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  std::unordered_set<uint32_t> colours;
  double sum = 0, squares = 0, n = 0;
  if (image->bits_per_pixel == 32) {
    for (int y = 0; y < a.height; y += 2) {
      const auto* row = reinterpret_cast<const uint32_t*>(image->data + static_cast<long>(y) * image->bytes_per_line);
      for (int x = 0; x < a.width; x += 2) {
        const uint32_t p = row[x] & 0xFFFFFF;
        if (colours.size() <= 32) colours.insert(p);
        const double v = 0.299 * (p >> 16) + 0.587 * ((p >> 8) & 0xFF) + 0.114 * (p & 0xFF);
        sum += v;
        squares += v * v;
        n += 1;
      }
    }
  }
  XDestroyImage(image);
  if (n == 0) return false;
  const double mean = sum / n;
  return colours.size() > 32 && std::sqrt(std::max(0.0, squares / n - mean * mean)) > 10.0;
}

// When a window's picture changes, from the X server's damage reports on a
// connection of its own: the window is read only after it has changed, so
// that reading it (megabytes a picture) does not load the X server the
// programs draw through.
class PaintWatch {
 public:
  explicit PaintWatch(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    int error_base = 0;
    if (display_ != nullptr && !XDamageQueryExtension(display_, &event_base_, &error_base)) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }
  ~PaintWatch() {
    if (display_ == nullptr) return;
    if (damage_ != 0) XDamageDestroy(display_, damage_);
    XCloseDisplay(display_);
  }
  PaintWatch(const PaintWatch&) = delete;
  PaintWatch& operator=(const PaintWatch&) = delete;
  bool Connected() const { return display_ != nullptr; }
  bool Watching() const { return damage_ != 0; }

  // Watches w from now on; what it shows already counts as a change now.
  void Watch(Window w) {
    window_ = w;
    damage_ = XDamageCreate(display_, w, XDamageReportNonEmpty);
    XSync(display_, False);
    changed_at_ = MonotonicMs();
    changed_ = true;
  }

  // When the change after which the window first showed the page was seen;
  // nullopt while it does not show it.
  std::optional<double> PageShownAt() {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != event_base_ + XDamageNotify || changed_) continue;
      changed_ = true;
      changed_at_ = MonotonicMs();
    }
    if (!changed_) return std::nullopt;
    changed_ = false;
    XDamageSubtract(display_, damage_, None, None);
    const double at = changed_at_;
    if (ShowsPage(display_, window_)) return at;
    return std::nullopt;
  }

 private:
  Display* display_;
  int event_base_ = 0;
  Damage damage_ = 0;
  Window window_ = 0;
  bool changed_ = false;
  double changed_at_ = 0;
};

struct Program {
  std::string name;
  std::vector<std::string> argv;
  bool console = false;
};

struct Figures {
  double dialog_ms = 0;
  double page_ms = 0;
  double shown_ms = 0;
  double login_ms = 0;  // the console's login round trip, taken out of page_ms and shown_ms
  int presses = 0;
};

class StartRun {
 public:
  StartRun(const Program& program, const fs::path& work, const std::map<std::string, std::string>& ports)
      : program_(program), work_(work), ports_(ports) {}

  std::optional<Figures> Measure(std::string* error) {
    e2e::FreshRunFolder(work_);
    e2e::PrivateDisplay display(work_ / "xvfb.log");
    if (display.Name().empty()) return Fail(error, "Xvfb did not start");
    e2e::XDesktop desktop(display.Name());
    MapWatch maps(display.Name());
    PaintWatch paints(display.Name());
    if (!desktop.Connected() || !maps.Connected() || !paints.Connected()) return Fail(error, "no X connection");

    std::map<std::string, std::optional<std::string>> changes =
        program_.console ? e2e::DemoConsoleChanges(display.Name(), "null", ports_)
                         : std::map<std::string, std::optional<std::string>>{{"DISPLAY", display.Name()},
                                                                             {"WAYLAND_DISPLAY", std::nullopt}};
    const fs::path log_file = work_ / "program.log";
    Figures f;
    const double launch = launch_ms_ = MonotonicMs();
    ChildProcess child({program_.argv, e2e::EnvironmentWith(work_, changes), log_file, {}});
    if (!child.Started()) return Fail(error, "did not start");

    std::optional<double> dialog;
    std::vector<Window> shown;
    while (!dialog) {
      const std::optional<double> mapped = maps.NextMap(kLimit);
      if (!mapped) return Fail(error, "no login dialog; log:\n" + e2e::ReadFile(log_file));
      if (!(shown = desktop.Viewable(e2e::kConsoleTitle)).empty()) dialog = mapped;
    }
    f.dialog_ms = *dialog - launch;
    const long dialog_area = desktop.Area(shown.front());

    std::this_thread::sleep_for(kUserPause);
    double enter = 0;
    std::optional<double> entered;
    while (!entered) {
      if (f.presses == 5 || !child.Running()) return Fail(error, "Return did not reach the dialog");
      enter = MonotonicMs();
      desktop.PressKey(shown.front(), XK_Return);
      ++f.presses;
      e2e::WaitFor([&] { return (entered = StepAt(e2e::ReadFile(log_file), "Enter", enter)).has_value(); },
                   std::chrono::duration_cast<std::chrono::milliseconds>(kPressAgain), 5ms);
    }

    std::optional<double> loaded, painted;
    const bool done = e2e::WaitFor(
        [&] {
          if (!loaded) loaded = StepAt(e2e::ReadFile(log_file), "page loaded", enter);
          if (!paints.Watching()) {
            const std::vector<Window> now = desktop.Viewable(e2e::kConsoleTitle);
            if (!now.empty() && desktop.Area(now.front()) > dialog_area) paints.Watch(now.front());
          }
          if (paints.Watching() && !painted) painted = paints.PageShownAt();
          return (loaded && painted) || !child.Running();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kLimit), kPictureStep);
    if (!done || !loaded || !painted) return Fail(error, "the page did not come; log:\n" + e2e::ReadFile(log_file));
    if (program_.console) {
      const std::string log = e2e::ReadFile(log_file);
      const std::optional<double> sent = StepAt(log, "login request sent", enter);
      const std::optional<double> answered = sent ? StepAt(log, "login answered", *sent) : std::nullopt;
      if (!answered) return Fail(error, "no login steps in the console's log");
      f.login_ms = *answered - *sent;
    }
    marks_ = {{"[X] login dialog mapped", *dialog}, {"[typed] Return", enter}, {"[X] main window shows the page", *painted}};
    f.page_ms = *loaded - enter - f.login_ms;
    f.shown_ms = *painted - enter - f.login_ms;
    last_log_ = e2e::ReadFile(log_file);
    return f;
  }

  const std::string& Log() const { return last_log_; }
  double Launch() const { return launch_ms_; }
  const std::vector<std::pair<std::string, double>>& Marks() const { return marks_; }

 private:
  static std::optional<Figures> Fail(std::string* error, const std::string& what) {
    *error = what;
    return std::nullopt;
  }

  const Program& program_;
  fs::path work_;
  std::map<std::string, std::string> ports_;
  std::string last_log_;
  double launch_ms_ = 0;
  std::vector<std::pair<std::string, double>> marks_;
};

const fs::path kBin = PELMORA_BENCH_BINARY_DIR;

Program Console() { return {"console", {(kBin / "pelmora" / "pelmora").string(), "--verbose"}, true}; }

Program Bare(int web_port) {
  return {"bare",
          {(kBin / "bench" / "bare_start_reference").string(),
           "http://127.0.0.1:" + std::to_string(web_port) + "/home/index/index"},
          false};
}

struct Sample {
  Figures console;
  Figures bare;
};
std::vector<Sample> g_samples;
fs::path g_work;
// Each program's start-up steps of the last run, for where its time goes.
std::map<std::string, std::string> g_steps;

// The steps of log, each as milliseconds after launch_ms.
// marks: what the benchmark saw, in the same form.
std::string StepsAfterLaunch(const std::string& log, std::vector<std::pair<std::string, double>> marks,
                             double launch_ms) {
  std::vector<std::pair<std::string, double>> steps = Steps(log);
  steps.insert(steps.end(), marks.begin(), marks.end());
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string out;
  for (const auto& [name, at] : steps) {
    char text[160];
    std::snprintf(text, sizeof text, "  %9.1f ms  %s\n", at - launch_ms, name.c_str());
    out += text;
  }
  return out;
}

double Load() {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  return load[0];
}

// One repetition: the demo service, then both programs in turn.
void BM_StartUp(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path work = g_work / "run";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);
    ChildProcess sim({{(kBin / "tools" / "sim" / "pelmora-sim").string(), "--ip", "127.0.0.1", "--web-port", "0",
                       "--lookup-port", "0", "--ptt-port", "0", "--user", "1001:demo", "--demo-schedule", "off"},
                      e2e::EnvironmentWith({}),
                      work / "sim.log",
                      {}});
    std::map<std::string, std::string> ports;
    if (!e2e::WaitFor([&] { return !(ports = e2e::SimPorts(e2e::ReadFile(work / "sim.log"))).empty(); }, kLimit)) {
      state.SkipWithError("the demo service did not start");
      return;
    }
    const Program console = Console();
    const Program bare = Bare(std::stoi(ports["web"]));
    const bool console_first = g_samples.size() % 2 == 0;
    Sample sample;
    for (int turn = 0; turn < 2; ++turn) {
      const bool console_turn = (turn == 0) == console_first;
      const Program& program = console_turn ? console : bare;
      StartRun run(program, work / program.name, ports);
      std::string error;
      const std::optional<Figures> f = run.Measure(&error);
      if (!f) {
        state.SkipWithError((program.name + ": " + error).c_str());
        return;
      }
      (console_turn ? sample.console : sample.bare) = *f;
      g_steps[program.name] = StepsAfterLaunch(run.Log(), run.Marks(), run.Launch());
    }
    g_samples.push_back(sample);
    state.SetIterationTime((sample.console.dialog_ms + sample.console.shown_ms) / 1e3);
    const auto pair = [&state](const char* name, double ours, double reference) {
      state.counters[std::string(name) + "_ms"] = ours;
      state.counters[std::string(name) + "_bare_ms"] = reference;
      state.counters[std::string(name) + "_x"] = reference > 0 ? ours / reference : 0;
    };
    pair("dialog", sample.console.dialog_ms, sample.bare.dialog_ms);
    pair("page", sample.console.page_ms, sample.bare.page_ms);
    pair("shown", sample.console.shown_ms, sample.bare.shown_ms);
    state.counters["login_rtt_ms"] = sample.console.login_ms;
    fs::remove_all(work, ec);
  }
}

struct Spread {
  double median, low, high;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

void PrintRow(const char* what, double Figures::*field, double goal) {
  std::vector<double> ours, reference, ratio;
  for (const Sample& s : g_samples) {
    ours.push_back(s.console.*field);
    reference.push_back(s.bare.*field);
    ratio.push_back(s.bare.*field > 0 ? s.console.*field / s.bare.*field : 0);
  }
  const Spread o = SpreadOf(ours), r = SpreadOf(reference), x = SpreadOf(ratio);
  std::printf("%-34s %7.0f (%5.0f-%5.0f) %7.0f (%5.0f-%5.0f)  %5.2f x (%4.2f-%4.2f)  goal %.1f x\n", what, o.median,
              o.low, o.high, r.median, r.low, r.high, x.median, x.low, x.high, goal);
}

void PrintTable(double load_before, double load_after) {
  if (g_samples.empty()) return;
  std::printf("\nStart-up, %zu runs: median (range), ms; load average %.1f before, %.1f after\n", g_samples.size(),
              load_before, load_after);
  std::printf("%-34s %23s %23s  %s\n", "", "console", "bare GTK + WebKitGTK", "console / bare");
  PrintRow("launch -> login dialog", &Figures::dialog_ms, 1.3);
  PrintRow("Enter -> page loaded *", &Figures::page_ms, 1.3);
  PrintRow("Enter -> main window shown *", &Figures::shown_ms, 1.3);
  std::vector<double> login;
  int presses = 0;
  for (const Sample& s : g_samples) {
    login.push_back(s.console.login_ms);
    presses += s.console.presses + s.bare.presses - 2;
  }
  const Spread l = SpreadOf(login);
  std::printf("* less the console's login round trip to the server: %.1f ms (%.1f-%.1f)\n", l.median, l.low, l.high);
  if (presses > 0) std::printf("Return typed again %d times (the first press did not reach a dialog)\n", presses);
  for (const auto& [name, steps] : g_steps) {
    std::printf("\nStart-up steps of the %s, last run, after launch:\n%s", name.c_str(), steps.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::max(1, std::atoi(argv[i] + 7));
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  g_work = kBin / "startup-bench";
  benchmark::RegisterBenchmark("BM_StartUp", BM_StartUp)
      ->Iterations(1)
      ->Repetitions(runs)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  const double load_before = Load();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable(load_before, Load());
  std::error_code ec;
  fs::remove_all(g_work, ec);
  return 0;
}
