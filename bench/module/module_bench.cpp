// The whole module between node-sim and plc-sim (--delay-ms 1, one ControlLogix, block size 100),
// alternated in one run with plain-loop: the same tags (the attribute strings the transport
// builds) on the bare libplctag API, linked to the same engine build, against the same plant.
//
// Workloads:  a  100 x DINT[100] at 100 ms        b  1,000 DINT at 100 ms
//             c  10,000 DINT at 1 s                d  100 x DINT[100] + 1,000 mixed scalars at 100 ms
//             e  10,000 DINT at 100 ms
// Each round runs the module and the loop (the order alternating by round); the counters are
// the medians over the rounds. Measuring starts at the first update and lasts whole periods
// and a half, so every period counted has been read in full:
//   *_cpu_pct            CPU, % of one core (perf's task-clock when perf is there, else /proc)
//   cpu_ratio            module CPU / loop CPU
//   *_updates            updates received / tags x periods (module: node-sim's count of them)
//   *_reads_per_block    plc-sim's tag reads after the first update / blocks x periods
//   *_reads_per_exchange tag reads per request frame (how well the engine packs)
//   *_rss_mb             peak resident memory
//   *_syscalls_per_read  syscalls per block read in the window (perf raw_syscalls; -1 without perf)
//   *_cs_per_read        context switches per block read in the window
//   node_sim_cpu_pct     node-sim's CPU in the module's runs (to see it is not the bottleneck)
//   node_sim_rss_mb, plc_sim_rss_mb, *_growth_mb_per_min
//                        the test peers' resident memory at the end of the module's runs and how
//                        fast it grew while measured (flat peers: near 0)
// BM_DeviceInfoRoundTrip: sequential getDeviceInfo calls from node-sim, each sent once the
// previous one was answered; the time between two answers as node-sim prints them (an upper
// bound of the round trip). /idle: one tag polled each second; /polling_a: while polling (a).
//
// Options before Google Benchmark's own: --rounds=N (3), --seconds=S (MORVANE_BENCH_SECONDS, else 5;
// at least ten periods),
// --calls=N (2000), --quick (1 round, 2 s, 500 calls), --module=PATH and --node-sim=PATH (other
// builds, to compare two in one session). Pick workloads with --benchmark_filter.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/core.hpp"
#include "support/process.hpp"
#include "transport/attributes.hpp"
#include "types/block.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

struct Options {
  int rounds = 3;
  double seconds = 5;
  int calls = 2000;
  std::string module = MORVANE_PATH;
  std::string node_sim = NODE_SIM_PATH;
} g_options;

// ---- workloads ----

struct Workload {
  int arrays = 0, array_length = 100, scalars = 0;
  bool mixed = false;  // scalars of DINT, REAL, INT, BOOL in turn; else all DINT
  int rate_ms = 100;
  int tags() const { return arrays * array_length + scalars; }
  int blocks() const { return arrays + scalars; }  // block size 100: one per array, one per scalar
};

const char* plc_type(const Workload& w, int i) {
  static const char* types[] = {"DINT", "REAL", "INT", "BOOL"};
  return w.mixed ? types[i % 4] : "DINT";
}
const char* module_type(const Workload& w, int i) {
  static const char* types[] = {"int32", "float32", "int16", "boolean"};
  return w.mixed ? types[i % 4] : "int32";
}
morvane::tag::DataType data_type(const Workload& w, int i) {
  using morvane::tag::DataType;
  static const DataType types[] = {DataType::Int32, DataType::Float32, DataType::Int16, DataType::Boolean};
  return w.mixed ? types[i % 4] : DataType::Int32;
}

json plant_config(const Workload& w) {
  json plant{{"plc", "controllogix"}, {"path", "1,0"}, {"delay_ms", 1}, {"tags", json::array()}};
  for (int a = 0; a < w.arrays; ++a)
    plant["tags"].push_back(json{{"name", fmt::format("A{}", a)}, {"type", fmt::format("DINT[{}]", w.array_length)}});
  for (int s = 0; s < w.scalars; ++s) plant["tags"].push_back(json{{"name", fmt::format("S{}", s)}, {"type", plc_type(w, s)}});
  return plant;
}

json device_entry(int port) {
  return json{{"enabled", true},
              {"connection", {{"plc", "ControlLogix"}, {"ip", "127.0.0.1"}, {"port", port}, {"path", "1,0"}}},
              {"blockSize", 100},
              {"timeout", 2000},
              {"retries", 1}};
}

json module_config(const Workload& w, int port) {
  json model = json::array();
  auto ext = [&](const std::string& var, const char* type, std::optional<int> index) {
    json e{{"device", "plc1"}, {"variableName", var}, {"type", type}, {"rate", w.rate_ms},
           {"structType", index ? "array" : "single"}};
    if (index) e["index"] = *index;
    return e;
  };
  for (int a = 0; a < w.arrays; ++a)
    for (int i = 0; i < w.array_length; ++i)
      model.push_back(json{{"fullPath", fmt::format("A{}/{}", a, i)}, {"extension", ext(fmt::format("A{}", a), "int32", i)}});
  for (int s = 0; s < w.scalars; ++s)
    model.push_back(json{{"fullPath", fmt::format("S{}", s)}, {"extension", ext(fmt::format("S{}", s), module_type(w, s), {})}});
  return json{{"config", {{"plc1", device_entry(port)}}}, {"tag_model", model}};
}

// The loop's tag file: the module's own blocks of the workload, with the attribute strings its
// transport builds for them.
bool write_loop_tags(const Workload& w, int port, const fs::path& file) {
  using namespace morvane;
  auto dev = test::make_device({.addr = {{127, 0, 0, 1}, static_cast<uint16_t>(port)}, .timeout_ms = 2000, .retries = 1});
  std::vector<tag::Tag> tags;
  for (int a = 0; a < w.arrays; ++a)
    for (int i = 0; i < w.array_length; ++i)
      tags.push_back(test::array_tag(dev, static_cast<uint32_t>(i), fmt::format("A{}", a), tag::DataType::Int32,
                                     static_cast<uint64_t>(w.rate_ms)));
  for (int s = 0; s < w.scalars; ++s)
    tags.push_back(test::single_tag(dev, fmt::format("S{}", s), fmt::format("S{}", s), data_type(w, s),
                                    static_cast<uint64_t>(w.rate_ms)));
  auto set = types::create_blocks(tags);
  std::ofstream out(file);
  for (const auto& block : *set.blocks) {
    const auto req = transport::block_request(block);
    const uint32_t size = tag::element_size(block.type);
    auto attrs = transport::build_attributes(*block.device, req.name, req.elem_count, size);
    if (!attrs) return false;
    out << tag::format_data_type(block.type) << ' ' << block.dimension.count() << ' ' << size << ' ' << *attrs << '\n';
  }
  return static_cast<bool>(out) && static_cast<int>(set.blocks->size()) == w.blocks();
}

// ---- processes and their counters ----

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// utime + stime of every thread of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::string s = read_text(fmt::format("/proc/{}/stat", pid));
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

long status_field(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size() + 1);
}

double status_mb(pid_t pid, const char* key) {
  return double(status_field(read_text(fmt::format("/proc/{}/status", pid)), key)) / 1024.0;
}
double peak_rss_mb(pid_t pid) { return status_mb(pid, "VmHWM"); }
double rss_mb(pid_t pid) { return status_mb(pid, "VmRSS"); }

// Context switches of the threads alive now.
long context_switches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string st = read_text(task.path() / "status");
    n += status_field(st, "voluntary_ctxt_switches") + status_field(st, "nonvoluntary_ctxt_switches");
  }
  return n;
}

pid_t child_of(pid_t parent) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
    std::ifstream in(task.path() / "children");
    pid_t c = 0;
    if (in >> c) return c;
  }
  return -1;
}

std::string perf_path() {
  for (const char* p : {"/usr/bin/perf", "/usr/local/bin/perf"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// perf stat attached to a running process for a given time (perf times it with `sleep`, from
// the moment its counters are attached): task clock, context switches and syscalls. Figures
// stay -1 when perf is missing or cannot count.
class PerfCount {
 public:
  struct Figures {
    double seconds = 0, task_seconds = -1, context_switches = -1, syscalls = -1;
  };
  void start(pid_t pid, double seconds, const fs::path& out) {
    out_ = out;
    seconds_ = seconds;
    const std::string perf = perf_path();
    if (perf.empty() || seconds <= 0) return;
    pid_ = morvane::test::spawn_process({perf, "stat", "-x", ",", "-o", out.string(), "-e",
                                         "task-clock,context-switches,raw_syscalls:sys_enter", "-p",
                                         std::to_string(pid), "--", "sleep", fmt::format("{:.3f}", seconds)},
                                        -1, (out.string() + ".err"), false);
  }
  Figures wait() {
    Figures f;
    f.seconds = seconds_;
    if (pid_ <= 0) return f;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      // value,unit,event,...
      auto c1 = line.find(',');
      if (c1 == std::string::npos || line[0] == '#') continue;
      auto c2 = line.find(',', c1 + 1);
      if (c2 == std::string::npos) continue;
      auto c3 = line.find(',', c2 + 1);
      std::string value = line.substr(0, c1), event = line.substr(c2 + 1, c3 - c2 - 1);
      if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) continue;
      double v = std::atof(value.c_str());
      if (event.rfind("task-clock", 0) == 0) f.task_seconds = v / 1000.0;  // msec
      else if (event.rfind("context-switches", 0) == 0) f.context_switches = v;
      else if (event.rfind("raw_syscalls:sys_enter", 0) == 0) f.syscalls = v;
    }
    return f;
  }
  ~PerfCount() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  double seconds_ = 0;
  fs::path out_;
};

// Lines of a child's standard output, with a deadline on each.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  ~Lines() { ::close(fd_); }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;
  // The next line (without its newline) or nullopt at the deadline or the end.
  std::optional<std::string_view> next(Clock::time_point until) {
    for (;;) {
      if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string_view line(buf_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        return line;
      }
      if (eof_) return std::nullopt;
      if (pos_ > (1u << 20)) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void drain(Clock::time_point until) {
    while (next(until)) {
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

struct Child {
  pid_t pid = -1;
  std::unique_ptr<Lines> out;
};

Child spawn_with_lines(const std::vector<std::string>& args, const fs::path& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  Child c;
  c.pid = morvane::test::spawn_process(args, fds[1], err.string(), false);
  ::close(fds[1]);
  c.out = std::make_unique<Lines>(fds[0]);
  return c;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One plc-sim for one run; its counters on demand.
class Plant {
 public:
  Plant(const json& config, const fs::path& dir) : stats_(dir / "stats.json") {
    std::ofstream(dir / "plant.json") << config.dump();
    sim_ = spawn_with_lines({PLC_SIM_PATH, "--config", (dir / "plant.json").string(), "--listen", "127.0.0.1:0",
                             "--stats", stats_.string(), "--delay-ms", "1"},
                            dir / "plcsim.err");
    if (sim_.pid <= 0) return;
    auto first = sim_.out->next(Clock::now() + std::chrono::seconds(10));
    if (!first || first->rfind(':') == std::string_view::npos) return;
    port_ = std::atoi(std::string(first->substr(first->rfind(':') + 1)).c_str());
  }
  ~Plant() {
    if (sim_.pid <= 0) return;
    ::kill(sim_.pid, SIGTERM);
    wait_exit(sim_.pid);
  }
  int port() const { return port_; }
  pid_t pid() const { return sim_.pid; }
  // Its counters now: {"requests": {...}, "encap_requests": N, ...}.
  json stats() {
    std::error_code ec;
    fs::remove(stats_, ec);
    ::kill(sim_.pid, SIGUSR1);
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
      if (fs::exists(stats_)) {
        std::ifstream in(stats_);
        json j = json::parse(in, nullptr, false);
        if (!j.is_discarded()) return j;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return json::object();
  }
  static double reads(const json& s) {
    if (!s.contains("requests")) return 0;
    return double(s["requests"].value("read_tag", 0) + s["requests"].value("read_tag_fragmented", 0));
  }

 private:
  fs::path stats_;
  Child sim_;
  int port_ = 0;
};

// ---- one run ----

struct Sample {
  std::string error;
  double cpu_pct = 0, updates = 0, good = 0, reads_per_block = 0, reads_per_exchange = 0, rss_mb = 0;
  double syscalls_per_read = -1, cs_per_read = 0, node_sim_cpu_pct = 0;
  double node_sim_rss_mb = 0, node_sim_growth = 0, plc_sim_rss_mb = 0, plc_sim_growth = 0;  // MB, MB/min
};

// The measured span of a run: from the subject's first update (t0, the end of period 0) to half
// a period after period `periods` began, so that periods 1 to `periods` are read in full.
struct Window {
  Clock::time_point t0, end;
  int periods = 0;
};

Window window_for(const Workload& w, Clock::time_point t0) {
  const int periods = std::max(10, static_cast<int>(std::ceil(g_options.seconds * 1000.0 / w.rate_ms)));
  const auto end = t0 + std::chrono::microseconds(static_cast<long long>((periods + 0.5) * w.rate_ms * 1000));
  return Window{t0, end, periods};
}

// Runs `read_lines(end)` over the window of `pid`, filling the counters common to both runs.
void measure(const Workload& w, pid_t pid, Plant& plant, const fs::path& dir, Clock::time_point t0,
             const std::function<void(Clock::time_point)>& read_lines, Sample& s, double& seconds_out,
             Window& win) {
  win = window_for(w, t0);
  const json st0 = plant.stats();
  const double reads0 = Plant::reads(st0);
  const double cpu0 = cpu_seconds(pid);
  const long cs0 = context_switches(pid);
  const double plc_rss0 = rss_mb(plant.pid());
  PerfCount perf;
  const double perf_seconds = Seconds(win.end - Clock::now()).count() - 0.05;
  perf.start(pid, perf_seconds, dir / "perf.txt");
  read_lines(win.end);
  const double seconds = Seconds(Clock::now() - t0).count();
  const double cpu1 = cpu_seconds(pid);
  const long cs1 = context_switches(pid);
  const json st = plant.stats();
  const double reads1 = Plant::reads(st);
  s.rss_mb = peak_rss_mb(pid);
  s.plc_sim_rss_mb = rss_mb(plant.pid());
  s.plc_sim_growth = (s.plc_sim_rss_mb - plc_rss0) * 60.0 / seconds;
  const auto f = perf.wait();
  // Block reads while perf counted: the window's reads at the window's rate.
  const double window_reads = std::max(1.0, reads1 - reads0);
  const double perf_reads = std::max(1.0, window_reads * f.seconds / seconds);
  s.cpu_pct = 100.0 * (f.task_seconds >= 0 ? f.task_seconds / f.seconds : (cpu1 - cpu0) / seconds);
  s.cs_per_read = f.context_switches >= 0 ? f.context_switches / perf_reads : double(cs1 - cs0) / window_reads;
  s.syscalls_per_read = f.syscalls >= 0 ? f.syscalls / perf_reads : -1;
  // Period 0 was read by t0; periods 1 to `periods` lie in the window.
  s.reads_per_block = window_reads / (double(w.blocks()) * win.periods);
  const double exchanges = st.value("encap_requests", 0.0) - st0.value("encap_requests", 0.0);
  s.reads_per_exchange = exchanges > 0 ? window_reads / exchanges : 0;
  seconds_out = seconds;
}

Sample run_module(const Workload& w) {
  Sample s;
  const morvane::test::TempDir scratch("morvane_bench");
  const fs::path& dir = scratch.path;
  Plant plant(plant_config(w), dir);
  if (plant.port() <= 0) return Sample{.error = "plc-sim did not start"};
  std::ofstream(dir / "config.json") << module_config(w, plant.port()).dump();
  std::ofstream(dir / "script.json") << R"({"steps": [{"after": "signal:1", "stop": true}]})";
  Child node = spawn_with_lines({g_options.node_sim, "--config", (dir / "config.json").string(), "--module", g_options.module,
                                 "--instance", "bench", "--home", dir.string(), "--duration", "600", "--script",
                                 (dir / "script.json").string(), "--count-updates"},
                                dir / "nodesim.err");
  if (node.pid <= 0) return Sample{.error = "node-sim did not start"};

  // {"good": G, "updates": N}: node-sim's totals so far.
  std::uint64_t updates = 0, good = 0;
  auto read_count = [&](std::string_view l) {
    auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
      auto at = l.find(key);
      if (at == std::string_view::npos) return std::nullopt;
      return std::strtoull(l.data() + at + key.size(), nullptr, 10);
    };
    auto n = number("\"updates\":"), g = number("\"good\":");
    if (!n || !g) return false;
    updates = *n;
    good = *g;
    return true;
  };
  std::optional<Clock::time_point> t0;
  for (auto give_up = Clock::now() + std::chrono::seconds(120); !t0;) {
    auto l = node.out->next(give_up);
    if (!l) break;
    if (read_count(*l) && updates > 0) t0 = Clock::now();
  }
  const pid_t module = child_of(node.pid);
  if (!t0 || module <= 0) {
    s.error = "the module published no update";
  } else {
    const double node0 = cpu_seconds(node.pid), node_rss0 = rss_mb(node.pid);
    double seconds = 0;
    Window win;
    measure(
        w, module, plant, dir, *t0,
        [&](Clock::time_point end) {
          while (auto l = node.out->next(end)) read_count(*l);
        },
        s, seconds, win);
    s.node_sim_cpu_pct = 100.0 * (cpu_seconds(node.pid) - node0) / seconds;
    s.node_sim_rss_mb = rss_mb(node.pid);
    s.node_sim_growth = (s.node_sim_rss_mb - node_rss0) * 60.0 / seconds;
    const double expected = double(w.tags()) * (win.periods + 1);
    s.updates = double(updates) / expected;
    s.good = double(good) / expected;
  }
  ::kill(node.pid, SIGUSR1);  // the stop event
  node.out->drain(Clock::now() + std::chrono::seconds(60));
  if (wait_exit(node.pid) != 0 && s.error.empty())
    s.error = "node-sim reported a failed check: " + read_text(dir / "nodesim.err").substr(0, 400);
  return s;
}

Sample run_loop(const Workload& w) {
  Sample s;
  const morvane::test::TempDir scratch("morvane_bench");
  const fs::path& dir = scratch.path;
  Plant plant(plant_config(w), dir);
  if (plant.port() <= 0) return Sample{.error = "plc-sim did not start"};
  if (!write_loop_tags(w, plant.port(), dir / "tags.txt")) return Sample{.error = "the module's blocks differ"};
  Child loop = spawn_with_lines({PLAIN_LOOP_PATH, (dir / "tags.txt").string(), std::to_string(w.rate_ms)},
                                dir / "loop.err");
  if (loop.pid <= 0) return Sample{.error = "plain-loop did not start"};

  // "period N END_NS UPDATES ERRORS"
  auto period_updates = [](std::string_view l) -> std::pair<long, long> {
    long n = 0, updates = 0, errors = 0;
    long long end = 0;
    if (std::sscanf(std::string(l).c_str(), "period %ld %lld %ld %ld", &n, &end, &updates, &errors) != 4) return {-1, 0};
    return {updates, errors};
  };
  std::uint64_t updates = 0, good = 0;
  auto first = loop.out->next(Clock::now() + std::chrono::seconds(120));
  if (!first || period_updates(*first).first < 0) {
    s.error = "plain-loop read no period: " + read_text(dir / "loop.err").substr(0, 400);
  } else {
    const auto t0 = Clock::now();
    updates = good = static_cast<std::uint64_t>(period_updates(*first).first);
    double seconds = 0;
    Window win;
    measure(
        w, loop.pid, plant, dir, t0,
        [&](Clock::time_point end) {
          while (auto l = loop.out->next(end)) {
            auto [u, errors] = period_updates(*l);
            if (u < 0) continue;
            updates += static_cast<std::uint64_t>(u);
            good += static_cast<std::uint64_t>(u);
          }
        },
        s, seconds, win);
    const double expected = double(w.tags()) * (win.periods + 1);
    s.updates = double(updates) / expected;
    s.good = double(good) / expected;
  }
  ::kill(loop.pid, SIGTERM);
  loop.out->drain(Clock::now() + std::chrono::seconds(30));
  if (wait_exit(loop.pid) != 0 && s.error.empty()) s.error = "plain-loop failed: " + read_text(dir / "loop.err").substr(0, 400);
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_sample(const char* name, const char* who, int round, const Sample& s) {
  if (!s.error.empty()) {
    fmt::print(stderr, "{} round {} {}: {}\n", name, round, who, s.error);
    return;
  }
  fmt::print(stderr,
             "{} round {} {:6}: cpu {:7.2f}%  updates {:.4f} (good {:.4f})  reads/block/period {:.3f}  "
             "reads/exchange {:6.1f}  rss {:7.1f} MB  syscalls/read {:8.2f}  cs/read {:7.3f}{}\n",
             name, round, who, s.cpu_pct, s.updates, s.good, s.reads_per_block, s.reads_per_exchange, s.rss_mb,
             s.syscalls_per_read, s.cs_per_read,
             s.node_sim_cpu_pct > 0 ? fmt::format("  node-sim cpu {:.1f}% rss {:.1f} MB (+{:.1f}/min)", s.node_sim_cpu_pct,
                                                  s.node_sim_rss_mb, s.node_sim_growth)
                                    : "");
}

void BM_ModuleVsLoop(benchmark::State& state, Workload w, const char* name) {
  std::vector<Sample> module, loop;
  for (auto _ : state) {
    for (int r = 0; r < g_options.rounds; ++r) {
      const bool module_first = r % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        if ((k == 0) == module_first) {
          module.push_back(run_module(w));
          print_sample(name, "module", r + 1, module.back());
        } else {
          loop.push_back(run_loop(w));
          print_sample(name, "loop", r + 1, loop.back());
        }
      }
    }
    state.SetIterationTime(1);
  }
  auto good = [](const std::vector<Sample>& v) {
    std::vector<Sample> g;
    for (const auto& s : v)
      if (s.error.empty()) g.push_back(s);
    return g;
  };
  const auto m = good(module), l = good(loop);
  if (m.empty() || l.empty()) {
    state.SkipWithError(m.empty() ? "no module run succeeded" : "no loop run succeeded");
    return;
  }
  auto med = [](const std::vector<Sample>& v, double Sample::*field) {
    std::vector<double> x;
    for (const auto& s : v) x.push_back(s.*field);
    return median(x);
  };
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(m.size(), l.size()); ++i) ratios.push_back(m[i].cpu_pct / std::max(l[i].cpu_pct, 1e-3));
  auto& c = state.counters;
  c["module_cpu_pct"] = med(m, &Sample::cpu_pct);
  c["loop_cpu_pct"] = med(l, &Sample::cpu_pct);
  c["cpu_ratio"] = median(ratios);
  c["module_updates"] = med(m, &Sample::updates);
  c["module_good"] = med(m, &Sample::good);
  c["loop_updates"] = med(l, &Sample::updates);
  c["module_reads_per_block"] = med(m, &Sample::reads_per_block);
  c["loop_reads_per_block"] = med(l, &Sample::reads_per_block);
  c["module_reads_per_exchange"] = med(m, &Sample::reads_per_exchange);
  c["loop_reads_per_exchange"] = med(l, &Sample::reads_per_exchange);
  c["module_rss_mb"] = med(m, &Sample::rss_mb);
  c["loop_rss_mb"] = med(l, &Sample::rss_mb);
  c["module_syscalls_per_read"] = med(m, &Sample::syscalls_per_read);
  c["loop_syscalls_per_read"] = med(l, &Sample::syscalls_per_read);
  c["module_cs_per_read"] = med(m, &Sample::cs_per_read);
  c["loop_cs_per_read"] = med(l, &Sample::cs_per_read);
  c["node_sim_cpu_pct"] = med(m, &Sample::node_sim_cpu_pct);
  c["node_sim_rss_mb"] = med(m, &Sample::node_sim_rss_mb);
  c["node_sim_growth_mb_per_min"] = med(m, &Sample::node_sim_growth);
  c["plc_sim_rss_mb"] = med(m, &Sample::plc_sim_rss_mb);
  c["plc_sim_growth_mb_per_min"] = med(m, &Sample::plc_sim_growth);
  fmt::print(stderr, "{}: module {:.2f}% / loop {:.2f}% = {:.1f}x (median of {} rounds)\n", name,
             double(c["module_cpu_pct"]), double(c["loop_cpu_pct"]), double(c["cpu_ratio"]), ratios.size());
}

// ---- getDeviceInfo round trip ----

// `polling`: the module polls it meanwhile (the first call waits until that runs).
void BM_DeviceInfoRoundTrip(benchmark::State& state, Workload polling, const char* name) {
  const morvane::test::TempDir scratch("morvane_bench");
  const fs::path& dir = scratch.path;
  Plant plant(plant_config(polling), dir);
  if (plant.port() <= 0) return state.SkipWithError("plc-sim did not start");
  std::ofstream(dir / "config.json") << module_config(polling, plant.port()).dump();
  json steps = json::array();
  const json call{{"method", "getDeviceInfo"}, {"args", {"\"plc1\""}}};
  steps.push_back(json{{"after", "model"}, {"delay_ms", polling.tags() > 1 ? 3000 : 1000}, {"call", call},
                       {"expect", {{"ok", true}}}});
  for (int i = 1; i < g_options.calls; ++i) steps.push_back(json{{"after", "replies"}, {"call", call}});
  steps.push_back(json{{"after", "replies"}, {"stop", true}});
  std::ofstream(dir / "script.json") << json{{"steps", steps}}.dump();

  std::vector<double> gaps_us;
  for (auto _ : state) {
    Child node = spawn_with_lines({g_options.node_sim, "--config", (dir / "config.json").string(), "--module",
                                   g_options.module, "--instance", "bench", "--home", dir.string(), "--duration", "600",
                                   "--script", (dir / "script.json").string()},
                                  dir / "nodesim.err");
    std::optional<Clock::time_point> last;
    const auto start = Clock::now();
    while (auto l = node.out->next(Clock::now() + std::chrono::seconds(60))) {
      if (l->find("\"reply\":\"call\"") == std::string_view::npos) continue;
      const auto now = Clock::now();
      if (last) gaps_us.push_back(std::chrono::duration<double, std::micro>(now - *last).count());
      last = now;
    }
    const int status = wait_exit(node.pid);
    state.SetIterationTime(Seconds(Clock::now() - start).count());
    if (status != 0) return state.SkipWithError("node-sim reported a failed check");
  }
  if (gaps_us.size() + 1 < static_cast<size_t>(g_options.calls)) return state.SkipWithError("answers are missing");
  std::sort(gaps_us.begin(), gaps_us.end());
  state.counters["calls"] = double(gaps_us.size() + 1);
  state.counters["median_us"] = gaps_us[gaps_us.size() / 2];
  state.counters["p99_us"] = gaps_us[static_cast<size_t>(double(gaps_us.size()) * 0.99)];
  state.counters["max_us"] = gaps_us.back();
  fmt::print(stderr, "{}: median {:.1f} us, p99 {:.1f} us over {} calls\n", name, double(state.counters["median_us"]),
             double(state.counters["p99_us"]), gaps_us.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* env = std::getenv("MORVANE_BENCH_SECONDS"); env && std::atof(env) > 0) g_options.seconds = std::atof(env);
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quick") {
      g_options.rounds = 1;
      g_options.seconds = 2;
      g_options.calls = 500;
    }
    else if (a.rfind("--rounds=", 0) == 0) g_options.rounds = std::max(1, std::atoi(argv[i] + 9));
    else if (a.rfind("--seconds=", 0) == 0) g_options.seconds = std::atof(argv[i] + 10);
    else if (a.rfind("--calls=", 0) == 0) g_options.calls = std::max(2, std::atoi(argv[i] + 8));
    else if (a.rfind("--module=", 0) == 0) g_options.module = argv[i] + 9;
    else if (a.rfind("--node-sim=", 0) == 0) g_options.node_sim = argv[i] + 11;
    else rest.push_back(argv[i]);
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (perf_path().empty()) fmt::print(stderr, "perf not found: CPU from /proc, no syscall counts\n");

  auto add = [](const char* name, Workload w) {
    benchmark::RegisterBenchmark(name, BM_ModuleVsLoop, w, name)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  };
  add("BM_ModuleVsLoop/a_100_arrays_100ms", Workload{.arrays = 100});
  add("BM_ModuleVsLoop/b_1000_dint_100ms", Workload{.scalars = 1000});
  add("BM_ModuleVsLoop/c_10000_dint_1s", Workload{.scalars = 10000, .rate_ms = 1000});
  add("BM_ModuleVsLoop/d_mix_100ms", Workload{.arrays = 100, .scalars = 1000, .mixed = true});
  add("BM_ModuleVsLoop/e_10000_dint_100ms", Workload{.scalars = 10000});
  auto round_trip = [](const char* name, Workload w) {
    benchmark::RegisterBenchmark(name, BM_DeviceInfoRoundTrip, w, name)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  round_trip("BM_DeviceInfoRoundTrip/idle", Workload{.scalars = 1, .rate_ms = 1000});
  round_trip("BM_DeviceInfoRoundTrip/polling_a", Workload{.arrays = 100});

  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
