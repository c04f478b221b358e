#pragma once
// The three processes of an end-to-end run: plc-sim, node-sim and, started by node-sim, the
// module. Waits are on conditions over what the processes print, with generous limits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using morvane::test::TempDir;

// A child whose standard output is read line by line on a thread of its own.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool start(const std::vector<std::string>& args, const std::string& stderr_file = "") {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    pid_ = morvane::test::spawn_process(args, p[1], stderr_file);
    ::close(p[1]);
    if (pid_ < 0) {
      ::close(p[0]);
      return false;
    }
    reader_ = std::thread([this, fd = p[0]] {
      FILE* f = ::fdopen(fd, "r");
      char* line = nullptr;
      size_t cap = 0;
      ssize_t n;
      while ((n = ::getline(&line, &cap, f)) > 0) {
        std::string s(line, static_cast<size_t>(n));
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::lock_guard lk(m_);
        lines_.push_back(std::move(s));
        cv_.notify_all();
      }
      std::free(line);
      ::fclose(f);
      std::lock_guard lk(m_);
      eof_ = true;
      cv_.notify_all();
    });
    return true;
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Waits until pred holds over the lines so far (true) or the limit passed / output ended.
  bool wait_lines(const std::function<bool(const std::vector<std::string>&)>& pred,
                  std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return pred(lines_) || eof_; }) && pred(lines_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

  // The exit status (128 + signal when killed); nullopt when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) {
    if (pid_ <= 0) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// Peer quirks for every plc-sim of the run, from MORVANE_PLCSIM_QUIRKS ("no-context-echo,short-cpf"),
// so the same scenarios run against a simulator that behaves like those servers.
inline std::vector<std::string> quirks_from_environment() {
  std::vector<std::string> out;
  const char* env = std::getenv("MORVANE_PLCSIM_QUIRKS");
  std::string_view rest = env ? env : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (std::string_view q = rest.substr(0, comma); !q.empty()) out.emplace_back(q);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

// plc-sim on 127.0.0.1; `port` 0 picks one, which then stays for restarts.
class PlcSim {
 public:
  PlcSim(std::vector<std::string> args, fs::path dir, int port = 0)
      : args_(std::move(args)), dir_(std::move(dir)), port_(port) {}
  bool start() {
    child_ = std::make_unique<Child>();
    ++runs_;
    std::vector<std::string> a{PLC_SIM_PATH};
    a.insert(a.end(), args_.begin(), args_.end());
    a.push_back("--listen");
    a.push_back("127.0.0.1:" + std::to_string(port_));
    a.push_back("--stats");
    a.push_back(stats_path().string());
    for (const auto& q : quirks_from_environment()) {
      a.push_back("--quirk");
      a.push_back(q);
    }
    if (!child_->start(a, (dir_ / "plcsim.err").string())) return false;
    std::string first;
    bool ok = child_->wait_lines([&](const auto& l) { return !l.empty(); }, 30s);
    if (!ok) return false;
    first = child_->lines()[0];
    auto colon = first.rfind(':');
    if (first.rfind("listening on ", 0) != 0 || colon == std::string::npos) return false;
    port_ = std::stoi(first.substr(colon + 1));
    return true;
  }
  // SIGTERM, then the counters it wrote.
  json stop() {
    if (!child_) return json();
    child_->signal(SIGTERM);
    child_->wait_exit(30s);
    child_.reset();
    std::ifstream in(stats_path());
    json j = json::parse(in, nullptr, false);
    return j;
  }
  int port() const { return port_; }
  fs::path stats_path() const { return dir_ / ("plcsim_stats_" + std::to_string(runs_) + ".json"); }

 private:
  std::vector<std::string> args_;
  fs::path dir_;
  int port_ = 0;
  int runs_ = 0;
  std::unique_ptr<Child> child_;
};

inline json parse_line(const std::string& s) { return json::parse(s, nullptr, false); }

// Every event line of node-sim as JSON (lines that are not JSON are skipped).
inline std::vector<json> events(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) {
    auto j = parse_line(l);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// node-sim with the module, its configuration and its script written into `dir`.
class NodeSim {
 public:
  NodeSim(fs::path dir, json config, json script, std::string instance = "e2e1")
      : dir_(std::move(dir)), instance_(std::move(instance)) {
    std::ofstream(dir_ / "config.json") << config.dump(2);
    std::ofstream(dir_ / "script.json") << script.dump(2);
  }
  bool start(double duration_s = 90) {
    return child_.start({NODE_SIM_PATH, "--config", (dir_ / "config.json").string(), "--module", MORVANE_PATH,
                         "--instance", instance_, "--home", dir_.string(), "--duration", std::to_string(duration_s),
                         "--script", (dir_ / "script.json").string()},
                        (dir_ / "nodesim.err").string());
  }
  Child& child() { return child_; }
  // Waits until pred holds over the JSON events so far.
  bool wait_events(const std::function<bool(const std::vector<json>&)>& pred, std::chrono::milliseconds limit = 60s) {
    return child_.wait_lines([&](const std::vector<std::string>& l) { return pred(events(l)); }, limit);
  }
  std::vector<json> all_events() { return events(child_.lines()); }
  // node-sim's failed checks and the module's output (its stderr file).
  std::string errors() const {
    std::ifstream in(dir_ / "nodesim.err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The module's process id: node-sim's child; -1 when it has none (yet).
  pid_t module_pid() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const auto name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat(std::istreambuf_iterator<char>(in), {});
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == child_.pid())
        return static_cast<pid_t>(std::stoi(stat));
    }
    return -1;
  }
  // Text of the module's log files.
  std::string module_log() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "log", ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

 private:
  fs::path dir_;
  std::string instance_;
  Child child_;
};

}  // namespace e2e
