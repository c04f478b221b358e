#include "nodesim/node_sim.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "host_link/connect/address.hpp"
#include "host_link/connect/handshake_codec.hpp"
#include "host_link/connect/handshake_settings.hpp"
#include "nodesim/wire.hpp"

extern char** environ;

namespace morvane::nodesim {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

std::string default_socket_path(const std::string& home) {
  return host::pipe_socket_path(host::default_pipe_path(home));
}

namespace {

// SIGUSR1 from whoever runs node-sim: the n-th one triggers "signal:n" steps.
std::atomic<int> g_signals{0};
extern "C" void on_usr1(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Bytes parse_hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// What is wrong with one forwarded log record, if anything: an Object of the seven entries
// computedFields "", date (ms), fields null, fmt, level 0-4 (I8), name, params [].
std::optional<std::string> log_record_problem(const Value& rec) {
  if (!rec.is<schema::Object>()) return "not an Object";
  const auto& o = rec.get<schema::Object>();
  if (o.size() != 7) return fmt::format("{} entries instead of 7", o.size());
  auto at = [&](const char* key) -> const Value* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  };
  const Value* computed = at("computedFields");
  if (!computed || !computed->is<std::string>() || !computed->get<std::string>().empty())
    return "computedFields is not an empty String";
  const Value* date = at("date");
  if (!date || !(date->is<double>() || date->is<std::int8_t>() || date->is<std::int16_t>() || date->is<std::int32_t>()))
    return "date is not a number";
  if (!at("fields") || !at("fields")->is<schema::Null>()) return "fields is not Null";
  for (const char* key : {"fmt", "name"})
    if (!at(key) || !at(key)->is<std::string>()) return fmt::format("{} is not a String", key);
  const Value* level = at("level");
  if (!level || !level->is<std::int8_t>() || level->get<std::int8_t>() < 0 || level->get<std::int8_t>() > 4)
    return "level is not an I8 from 0 to 4";
  const Value* params = at("params");
  if (!params || !params->is<schema::Array>() || !params->get<schema::Array>().empty())
    return "params is not an empty Array";
  return std::nullopt;
}

struct Step {
  json def;
  std::string after = "handshake";
  bool after_replies = false;  // after == "replies"
  int delay_ms = 0;
  bool done = false;
};

struct Pending {
  std::size_t step = 0;
  std::string what;
  int replies = 0;
  std::string call_line;                // a method call: the line the module must print for it
  std::string method;                   // a method call: its method
  std::optional<std::uint32_t> cancels;  // a log cancel: the subscription it ends
};

// A forwarded record may still be on its way when the cancel's reply comes.
constexpr auto cancel_grace = std::chrono::seconds(1);
// Updates are stamped by the module's clock, which is ours.
constexpr long long max_ts_skew_ms = 60'000;
// A longer line of the module's standard output is not a method call's.
constexpr std::size_t kMaxStdoutLine = 1 << 20;


class Sim {
 public:
  explicit Sim(const NodeSimOptions& o) : o_(o) {}

  NodeSimReport run() {
    end_ = Clock::now() + std::chrono::milliseconds(static_cast<long>(o_.duration_s * 1000));
    if (o_.script.contains("steps"))
      for (const auto& s : o_.script["steps"]) {
        Step st;
        st.def = s;
        st.after = s.value("after", std::string("handshake"));
        st.after_replies = st.after == "replies";
        st.delay_ms = s.value("delay_ms", 0);
        steps_.push_back(std::move(st));
      }
    for (const auto& want : o_.script.value("expect", json::object()).value("log_contains", json::array()))
      log_wanted_.push_back(want.get<std::string>());
    if (!listen_socket()) return finish();
    if (o_.on_listening) o_.on_listening(o_.transport == Transport::Tcp ? std::to_string(port_) : socket_path_);
    if (!o_.module_path.empty() && !start_module()) return finish();
    if (accept_module()) {
      if (handshake()) api_loop();
    }
    close_conn();
    return finish();
  }

 private:
  // ---- failures and events ----
  void fail(std::string what) { report_.failures.push_back(std::move(what)); }
  void emit(json line) {
    if (o_.live) *o_.live << line.dump() << '\n' << std::flush;
    if (o_.on_event) o_.on_event(line);
    if (o_.keep_events) report_.events.push_back(std::move(line));
  }

  // ---- sockets ----
  bool listen_socket() {
    if (o_.transport == Transport::Tcp) {
      lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = 0;
      if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 4) != 0) {
        fail(fmt::format("cannot listen on 127.0.0.1: {}", std::strerror(errno)));
        return false;
      }
      socklen_t len = sizeof a;
      ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      return true;
    }
    socket_path_ = socket_path_for_module();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof a.sun_path) {
      fail("socket path too long: " + socket_path_);
      return false;
    }
    std::memcpy(a.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    ::unlink(socket_path_.c_str());
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 4) != 0) {
      fail(fmt::format("cannot listen on {}: {}", socket_path_, std::strerror(errno)));
      return false;
    }
    return true;
  }

  std::string socket_path_for_module() const {
    // The module resolves the pipe with its own TMPDIR.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpdir = tmp ? tmp : "";
    for (const auto& [k, v] : o_.module_env)
      if (k == "TMPDIR") tmpdir = v;
    return host::pipe_socket_path(host::default_pipe_path(o_.home), tmpdir);
  }

  bool start_module() {
    std::vector<std::string> env_store;
    std::set<std::string> overridden;
    auto put = [&](const std::string& k, const std::string& v) {
      env_store.push_back(k + "=" + v);
      overridden.insert(k);
    };
    for (const auto& [k, v] : o_.module_env) put(k, v);
    if (!overridden.count("QX_MODULE_NAME")) put("QX_MODULE_NAME", o_.instance);
    if (!overridden.count("QX_HOME")) put("QX_HOME", o_.home);
    if (!overridden.count("BOOTSTRAP_SOCKET"))
      put("BOOTSTRAP_SOCKET", o_.transport == Transport::Tcp ? std::to_string(port_) : std::string());
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!overridden.count(kv.substr(0, kv.find('=')))) env_store.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args_store{o_.module_path};
    args_store.insert(args_store.end(), o_.module_args.begin(), o_.module_args.end());
    std::vector<char*> argv;
    for (auto& s : args_store) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The module's standard output comes through a pipe: its method-call lines are checked,
    // then passed on (our standard output stays for event lines).
    int out_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      fail(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
      posix_spawn_file_actions_destroy(&fa);
      return false;
    }
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    if (!o_.module_stdout.empty()) {
      out_sink_ = ::open(o_.module_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out_sink_ < 0) out_sink_ = -1;
    } else {
      out_sink_ = 2;
    }
    if (!o_.module_stderr.empty())
      posix_spawn_file_actions_addopen(&fa, 2, o_.module_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&child_, o_.module_path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
    if (rc != 0) {
      fail(fmt::format("cannot start module {}: {}", o_.module_path, std::strerror(rc)));
      child_ = -1;
      return false;
    }
    child_pid_ = child_;
    return true;
  }

  // True when the child has ended (status recorded).
  bool child_ended() {
    if (child_ <= 0) return report_.module_exit.has_value();
    int status = 0;
    pid_t r = ::waitpid(child_, &status, WNOHANG);
    if (r == child_) {
      report_.module_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      child_ = -1;
      return true;
    }
    return false;
  }

  // Takes what the module wrote on its standard output so far; `to_end` waits for its end.
  void drain_stdout(bool to_end = false) {
    auto until = Clock::now() + std::chrono::seconds(2);
    while (out_fd_ >= 0) {
      char buf[8192];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        if (out_sink_ >= 0 && ::write(out_sink_, buf, static_cast<std::size_t>(n)) < 0) out_sink_ = -1;
        out_partial_.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = out_partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
          // Only the lines of the method calls sent are checked, so only those are kept.
          std::string_view l(out_partial_.data() + start, nl - start);
          if (call_lines_.count(l)) out_lines_.emplace(l);
        }
        out_partial_.erase(0, start);
        if (out_partial_.size() > kMaxStdoutLine) out_partial_.clear();  // no call line is this long
        continue;
      }
      if (n == 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        break;
      }
      if (errno == EINTR) continue;
      if (!to_end || Clock::now() >= until) break;
      pollfd p{out_fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  int poll_ms(Clock::time_point until) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 50));
  }

  bool accept_module() {
    while (Clock::now() < end_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, poll_ms(end_)) > 0) {
        fd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ >= 0) {
          // Each request leaves at once, not behind an unacknowledged one (Nagle).
          const int one = 1;
          if (o_.transport == Transport::Tcp) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          connected_ = true;
          return true;
        }
      }
      if (child_ended()) return false;
    }
    return false;
  }

  // Reads exactly n bytes into out (appending). False on end of stream or at the deadline.
  bool read_exact(std::size_t n, Bytes& out) {
    while (in_.size() < n) {
      if (!read_some(end_)) return false;
    }
    out.assign(in_.begin(), in_.begin() + static_cast<long>(n));
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
    return true;
  }

  // One read with a deadline; false on end of stream, error or deadline.
  bool read_some(Clock::time_point until) {
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, poll_ms(until));
      if (r > 0) {
        std::uint8_t buf[65536];
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) {
          eof_ = true;
          return false;
        }
        in_.insert(in_.end(), buf, buf + got);
        return true;
      }
    }
    return false;
  }

  bool send_bytes(const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_conn() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // ---- negotiation and handshake ----
  bool handshake() {
    json hs = o_.script.value("handshake", json::object());
    std::string close = hs.value("close", std::string());
    Bytes hello;
    if (!read_exact(host::version_hello_size, hello)) {
      fail("module sent no hello");
      return false;
    }
    if (!host::is_version_hello(hello)) fail("hello bytes differ");
    if (close == "after_hello") return false;
    std::uint16_t major = hs.value("major", 1), minor = hs.value("minor", 0);
    Writer v;
    v.u16(major).u16(minor);
    send_bytes(v.bytes());
    if (close == "after_version") return false;
    if (major != 1) return false;

    Bytes len_bytes, body;
    if (!read_exact(4, len_bytes)) {
      fail("module sent no handshake request");
      return false;
    }
    std::uint32_t len = Reader(len_bytes).u32().value();
    if (len > 1u << 20) {
      fail(fmt::format("handshake request of {} bytes", len));
      return false;
    }
    if (!read_exact(len, body)) {
      fail("handshake request cut short");
      return false;
    }
    std::string why;
    auto req = host::parse_handshake_request(body, why);
    if (!req) {
      fail("bad handshake request: " + why);
      return false;
    }
    bool good = true;
    if (!host::verify_handshake_tag(*req, unix_now())) {
      fail("handshake tag does not verify");
      good = false;
    }
    const auto& blob = host::build_settings::build_blob;
    if (!std::equal(req->blob.begin(), req->blob.end(), blob.begin(), blob.end())) {
      fail("handshake blob differs from the build blob");
      good = false;
    }
    if (req->name != o_.instance) {
      fail(fmt::format("handshake name \"{}\" is not the instance \"{}\"", req->name, o_.instance));
      good = false;
    }
    if (child_pid_ > 0 && req->process_id != static_cast<std::uint32_t>(child_pid_)) {
      fail("handshake process id is not the module's");
      good = false;
    }
    if (close == "after_request") return false;

    std::string response = hs.value("response", std::string("ok"));
    if (response == "oversize") {
      Writer w;
      w.u32(host::max_handshake_response + 1).u32(0);
      send_bytes(w.bytes());
      return false;
    }
    if (response == "bad") {
      Writer w;
      w.u32(9).u32(1).u32(1).u8(0x0E);  // an entry whose Value has an unknown opcode
      send_bytes(w.bytes());
      return false;
    }
    if (response == "partial") {
      Writer w;
      w.u32(40).u32(0);
      send_bytes(w.bytes());
      return false;
    }
    Writer entries;
    std::uint32_t count = 0;
    for (const auto& s : hs.value("subscriptions", json::array())) {
      entries.u32(s.value("id", 0u)).value(subscribe_options_value(s));
      log_subs_[s.value("id", 0u)] = std::nullopt;
      ++count;
    }
    Writer w;
    Bytes payload = Writer().u32(count).raw(entries.bytes()).bytes();
    w.u32(static_cast<std::uint32_t>(payload.size())).raw(payload);
    if (!send_bytes(w.bytes())) return false;
    if (minor != 0) return false;  // the module refuses the minor version after the exchange
    report_.handshake_ok = good;
    trigger("handshake");
    return good;
  }

  // ---- API phase ----
  void trigger(const std::string& name) {
    if (!triggered_.count(name)) triggered_[name] = Clock::now();
  }

  void api_loop() {
    bool stop_sent = false;
    while (Clock::now() < end_ && !eof_) {
      run_due_steps(stop_sent);
      if (fd_ < 0) break;
      // A step due sooner than the usual tick is not kept waiting for traffic.
      Clock::time_point until = std::min({end_, Clock::now() + std::chrono::milliseconds(50), next_due_});
      if (read_some(until)) handle_frames();
      drain_stdout();
      if (child_ended() && in_.empty()) break;
    }
    handle_frames();
    link_end_ = Clock::now();
  }

  // Runs the steps whose trigger and delay have passed, and notes when the next one is due.
  // A "replies" step can only be the first step not done, so a long script of them costs
  // little per pass.
  void run_due_steps(bool& stop_sent) {
    for (int n = g_signals.load(std::memory_order_relaxed); signals_seen_ < n;)
      trigger("signal:" + std::to_string(++signals_seen_));
    next_due_ = Clock::time_point::max();
    while (first_undone_ < steps_.size() && steps_[first_undone_].done) ++first_undone_;
    for (std::size_t i = first_undone_; i < steps_.size(); ++i) {
      Step& s = steps_[i];
      if (s.done) continue;
      std::string key = s.after;
      if (s.after_replies) {
        // every earlier step has run and every request so far has its reply
        if (i != first_undone_) continue;
        key = "replies:" + std::to_string(i);
        if (!triggered_.count(key) && unanswered_ == 0) triggered_[key] = Clock::now();
      }
      auto t = triggered_.find(key);
      if (t == triggered_.end()) continue;
      const auto due = t->second + std::chrono::milliseconds(s.delay_ms);
      if (Clock::now() < due) {
        next_due_ = std::min(next_due_, due);
        continue;
      }
      s.done = true;
      while (first_undone_ < steps_.size() && steps_[first_undone_].done) ++first_undone_;
      run_step(i, stop_sent);
      if (fd_ < 0) return;
    }
  }

  // A request now awaiting its reply (one with the same id is replaced).
  void add_pending(std::uint32_t id, Pending p) {
    if (auto it = pending_.find(id); it != pending_.end() && it->second.replies == 0) --unanswered_;
    pending_[id] = std::move(p);
    ++unanswered_;
  }

  void send_request(std::size_t step, std::string what, std::uint8_t ns, std::uint8_t sub, const Bytes& payload) {
    while (pending_.count(next_id_)) ++next_id_;  // a raw request may have taken it
    std::uint32_t id = next_id_++;
    add_pending(id, Pending{step, std::move(what), 0});
    send_bytes(frame(request_message(id, ns, sub, payload)));
  }

  void run_step(std::size_t i, bool& stop_sent) {
    const json& s = steps_[i].def;
    if (s.contains("write")) {
      Writer w;
      w.text(s["write"].value("path", std::string()));
      write_tag_value(w, s["write"].contains("value") ? s["write"]["value"] : json(nullptr));
      send_request(i, "write", ns::NodeTag, 0, w.bytes());
    } else if (s.contains("call")) {
      const json& c = s["call"];
      Writer w;
      w.text(c.value("method", std::string()));
      json args = c.value("args", json::array());
      w.u32(static_cast<std::uint32_t>(args.size()));
      std::string line = c.value("method", std::string()) + "(";
      for (std::size_t k = 0; k < args.size(); ++k) {
        std::string text = args[k].is_string() ? args[k].get<std::string>() : args[k].dump();
        w.text(text);
        line += (k ? "," : "") + text;
      }
      send_request(i, "call", ns::NodeModule, 0, w.bytes());
      pending_[next_id_ - 1].call_line = line + ")";
      pending_[next_id_ - 1].method = c.value("method", std::string());
      call_lines_.insert(line + ")");
    } else if (s.contains("log_subscribe")) {
      const json& l = s["log_subscribe"];
      schema::Object req;
      req.emplace("id", json_to_value(l.value("id", 0)));
      req.emplace("options", subscribe_options_value(l));
      if (l.value("id", json(0)).is_number_unsigned()) log_subs_[l["id"].get<std::uint32_t>()] = std::nullopt;
      send_request(i, "log_subscribe", ns::NodeLog, 0, Writer().value(Value{std::move(req)}).bytes());
    } else if (s.contains("log_cancel")) {
      schema::Object req;
      req.emplace("id", json_to_value(s["log_cancel"].value("id", 0)));
      send_request(i, "log_cancel", ns::NodeLog, 1, Writer().value(Value{std::move(req)}).bytes());
      if (s["log_cancel"].value("id", json(0)).is_number_unsigned())
        pending_[next_id_ - 1].cancels = s["log_cancel"]["id"].get<std::uint32_t>();
    } else if (s.contains("tag_model")) {
      send_tag_model(s["tag_model"].is_array() ? s["tag_model"] : o_.config.value("tag_model", json::array()));
    } else if (s.contains("new_model")) {
      send_bytes(frame(event_message(ns::NodeTag, 2, {})));
      models_uncleared_.push_back(Clock::now());
    } else if (s.contains("stop")) {
      send_bytes(frame(event_message(ns::NodeModule, 0, {})));
      emit(json{{"sent", "stop"}});
      stop_sent = true;
      stop_sent_ = true;
    } else if (s.contains("close")) {
      close_conn();
    } else if (s.contains("raw")) {
      Bytes m = parse_hex(s["raw"].get<std::string>());
      if (m.size() >= 5 && m[0] == 0) {
        std::uint32_t id = Reader(std::span(m).subspan(1)).u32().value();
        add_pending(id, Pending{i, "raw", 0});
      }
      send_bytes(frame(m));
    }
  }

  void send_tag_model(const json& model) {
    Writer w;
    w.u32(static_cast<std::uint32_t>(model.size()));
    for (const auto& e : model) write_tag_model_entry(w, e);
    send_bytes(frame(event_message(ns::NodeTag, 4, w.bytes())));
    models_uncleared_.push_back(Clock::now());
  }

  void handle_frames() {
    handle_frame_run();
    if (o_.count_updates && updates_ != counted_) {
      counted_ = updates_;
      emit(json{{"updates", updates_}, {"good", good_updates_}});
    }
  }

  void handle_frame_run() {
    // The frames read so far are handled first, then dropped in one go: erasing each from the
    // front would move the rest of the buffer once per update.
    std::size_t pos = 0;
    while (in_.size() - pos >= 4) {
      std::span<const std::uint8_t> rest(in_.data() + pos, in_.size() - pos);
      std::uint32_t len = Reader(rest).u32().value();
      if (len > (64u << 20)) {
        fail(fmt::format("module announced a frame of {} bytes", len));
        in_.clear();
        close_conn();
        return;
      }
      if (rest.size() < 4 + std::size_t{len}) break;
      Bytes msg(rest.begin() + 4, rest.begin() + 4 + len);
      pos += 4 + std::size_t{len};
      auto m = parse_module_message(msg);
      if (!m) {
        fail("module sent an undecodable message");
        continue;
      }
      handle_message(*m);
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(pos));
  }

  // Bytes left after a message's payload are a fault of the module's encoder.
  void check_end(const Reader& r, std::string_view what) {
    if (!r.empty()) fail(fmt::format("{} has {} stray bytes after its payload", what, r.rest().size()));
  }

  void handle_message(const ModuleMessage& m) {
    Reader r(m.body);
    if (m.kind == ModuleMessage::Reply) return handle_reply(m);
    if (m.kind == ModuleMessage::Request) {
      if (m.ns == ns::ModModule && m.sub == 0) {
        auto v = r.value();
        if (!v) return fail("undecodable LoadConfig");
        check_end(r, "LoadConfig");
        const Value* name = nullptr;
        const Value* module = nullptr;
        if (v->is<schema::Object>()) {
          const auto& o = v->get<schema::Object>();
          if (auto it = o.find("name"); it != o.end()) name = &it->second;
          if (auto it = o.find("options"); it != o.end() && it->second.is<schema::Object>()) {
            const auto& opts = it->second.get<schema::Object>();
            if (auto jt = opts.find("module"); jt != opts.end()) module = &jt->second;
          }
        }
        if (!name || !name->is<std::string>() || name->get<std::string>() != "config") {
          send_bytes(frame(reply_error(m.id, "Unknown property")));
          return;
        }
        if (++config_requests_ == 2) fail("LoadConfig sent twice");
        emit(json{{"request", "LoadConfig"}, {"module", module && module->is<std::string>() ? module->get<std::string>() : ""}});
        if (!module || !module->is<std::string>() || module->get<std::string>() != o_.instance)
          fail("config request does not name the instance");
        Value config = json_to_value(o_.config.value("config", json::object()));
        send_bytes(frame(reply_ok(m.id, &config)));
        trigger("config");
        return;
      }
      if (m.ns == ns::ModTag && m.sub == 4) {
        check_subscribe_model(r);
        emit(json{{"request", "SubscribeModel"}});
        send_bytes(frame(reply_ok(m.id, nullptr)));
        send_tag_model(o_.config.value("tag_model", json::array()));
        trigger("model");
        return;
      }
      if (m.ns == ns::ModTag && m.sub == 8) {
        send_bytes(frame(reply_ok(m.id, nullptr)));
        return;
      }
      send_bytes(frame(reply_error(m.id, "Not served by node-sim")));
      return;
    }
    // events
    if (m.ns == ns::ModTag && m.sub == 3) {
      auto id = r.u32();
      auto path = r.text();
      if (!id || !path) return fail("undecodable AddIdMap");
      check_end(r, "AddIdMap");
      if (*id != ids_.size()) fail(fmt::format("AddIdMap gave id {} where {} was next", *id, ids_.size()));
      ids_[*id] = *path;
      return;
    }
    if (m.ns == ns::ModTag && m.sub == 2) {
      check_end(r, "ClearIdMap");
      ids_.clear();
      if (!models_uncleared_.empty()) models_uncleared_.pop_front();
      return;
    }
    if (m.ns == ns::ModTag && m.sub == 0) {
      auto id = r.u32();
      if (!id) return fail("undecodable tag update");
      // Counting, the checks stay and the line is not built.
      const bool lines = !o_.count_updates;
      json line;
      auto it = ids_.find(*id);
      if (it == ids_.end()) return fail(fmt::format("tag update for unannounced id {}", *id));
      if (lines) {
        line["path"] = it->second;
        line["value"] = nullptr;
        line["quality"] = nullptr;
        line["ts"] = nullptr;
      }
      std::optional<std::uint8_t> quality;
      auto opt = r.u8();
      if (!opt || *opt > 1) return fail("undecodable tag update value");
      if (*opt == 1) {
        auto v = read_tag_value(r);
        if (!v) return fail("undecodable tag update value");
        if (lines) line["value"] = *v;
      }
      opt = r.u8();
      if (!opt || *opt > 1) return fail("undecodable tag update quality");
      if (*opt == 1) {
        auto q = r.u8();
        if (!q) return fail("undecodable tag update quality");
        if (*q != 192 && *q != 24 && *q != 4 && *q != 0)
          fail(fmt::format("tag update for {} with quality {} (not 192, 24, 4 or 0)", it->second, *q));
        quality = *q;
        if (lines) line["quality"] = *q;
      }
      opt = r.u8();
      if (!opt || *opt > 1) return fail("undecodable tag update timestamp");
      if (*opt == 1) {
        auto ts = r.u48();
        if (!ts) return fail("undecodable tag update timestamp");
        auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
        long long skew = static_cast<long long>(*ts) - now_ms;
        if (skew > max_ts_skew_ms || skew < -max_ts_skew_ms)
          fail(fmt::format("tag update for {} with timestamp {} ms, {} s from now", it->second, *ts, skew / 1000));
        if (lines) line["ts"] = *ts;
      }
      check_end(r, "tag update");
      ++updates_;
      if (!lines) {
        good_updates_ += quality == 192;
        return;
      }
      emit(std::move(line));
      return;
    }
    if (m.ns == ns::ModLog && m.sub == 0) {
      auto id = r.u32();
      auto batch = r.value();
      if (!id || !batch || !batch->is<schema::Array>()) return fail("undecodable log event");
      check_end(r, "log event");
      auto sub = log_subs_.find(*id);
      if (sub == log_subs_.end()) {
        fail(fmt::format("log event for subscription {}, which does not exist", *id));
      } else if (sub->second && Clock::now() > *sub->second + cancel_grace) {
        fail(fmt::format("log event for subscription {}, which was cancelled", *id));
      }
      // Every record travels in its own event.
      if (batch->get<schema::Array>().size() != 1)
        fail(fmt::format("log event for {} holds {} records", *id, batch->get<schema::Array>().size()));
      for (const auto& rec : batch->get<schema::Array>()) {
        if (auto problem = log_record_problem(rec)) {
          fail(fmt::format("log record for {}: {}", *id, *problem));
          continue;
        }
        json line = value_to_json(rec);
        line["log"] = *id;
        std::string text = line.value("fmt", std::string());
        for (const auto& st : steps_)
          if (st.after.rfind("log:", 0) == 0 && text.find(st.after.substr(4)) != std::string::npos) trigger(st.after);
        for (const auto& want : log_wanted_)
          if (!log_found_.count(want) && text.find(want) != std::string::npos) log_found_.insert(want);
        emit(std::move(line));
      }
      return;
    }
    fail(fmt::format("module sent an unknown event ({}, {})", m.ns, m.sub));
  }

  // The module subscribes to its own tags with both flags false: 01 00 01 00.
  void check_subscribe_model(Reader& r) {
    auto flag_part = [&](const char* what) -> std::optional<std::string> {
      auto present = r.u8();
      if (!present || *present > 1) return std::nullopt;
      if (*present == 0) return std::string(what[0] == 'f' ? "no flag" : "All");
      auto f = r.u8();
      if (!f || *f > 1) return std::nullopt;
      return fmt::format("{} {}", what, *f == 1);
    };
    auto flag = flag_part("flag");
    auto subscription = flag ? flag_part("Own") : std::nullopt;
    if (!flag || !subscription) return fail("undecodable SubscribeModel");
    check_end(r, "SubscribeModel");
    if (*flag != "flag false" || *subscription != "Own false")
      fail(fmt::format("SubscribeModel asks for {} with {}, more than its own tags with both flags false",
                       *subscription, *flag));
  }

  void handle_reply(const ModuleMessage& m) {
    auto it = pending_.find(m.id);
    if (it == pending_.end()) return fail(fmt::format("reply to unknown request id {}", m.id));
    Pending& p = it->second;
    if (++p.replies == 1) --unanswered_;
    if (p.replies > 1) return fail(fmt::format("request {} ({}) answered twice", m.id, p.what));
    Reader r(m.body);
    json line;
    line["reply"] = p.what;
    line["id"] = m.id;
    if (p.what == "call") line["method"] = p.method;
    auto first = r.u8();
    if (!first || *first > 1) {
      fail(fmt::format("undecodable reply to request {}", m.id));
      return;
    }
    line["ok"] = *first == 1;
    if (*first == 0) {
      auto text = r.text();
      if (!text) fail(fmt::format("undecodable error text in the reply to request {}", m.id));
      line["error"] = text.value_or("");
      check_end(r, fmt::format("reply to request {}", m.id));
    } else if (!r.empty()) {
      auto v = r.value();
      if (!v) fail(fmt::format("undecodable reply value for request {}", m.id));
      else line["value"] = value_to_json(*v);
      if (v) check_end(r, fmt::format("reply to request {}", m.id));
      if (p.what == "write") fail(fmt::format("write reply to request {} carries a value", m.id));
    }
    if (p.cancels && *first == 1)
      if (auto sub = log_subs_.find(*p.cancels); sub != log_subs_.end()) sub->second = Clock::now();
    const json& step = steps_[p.step].def;
    if (step.contains("expect")) {
      const json& e = step["expect"];
      if (e.contains("ok") && e["ok"] != line["ok"])
        fail(fmt::format("request {} ({}): reply {} differs from the expected", m.id, p.what, line.dump()));
      if (e.contains("error") && line.value("error", std::string()) != e["error"].get<std::string>())
        fail(fmt::format("request {} ({}): error {} is not {}", m.id, p.what, line.dump(), e["error"].dump()));
      if (e.contains("value") && (!line.contains("value") || line["value"] != e["value"]))
        fail(fmt::format("request {} ({}): value {} is not {}", m.id, p.what, line.dump(), e["value"].dump()));
    }
    emit(std::move(line));
  }

  // ---- end ----
  NodeSimReport finish() {
    // A module that still runs gets the connection closed, then a grace period.
    close_conn();
    auto grace = Clock::now() + std::chrono::seconds(5);
    while (child_ > 0 && !child_ended() && Clock::now() < grace) {
      drain_stdout();
      ::usleep(20'000);
    }
    if (child_ > 0 && !child_ended()) {
      ::kill(child_, SIGKILL);
      int status = 0;
      ::waitpid(child_, &status, 0);
      report_.module_exit = 128 + SIGKILL;
      child_ = -1;
      fail("module did not end; killed");
    }
    if (lfd_ >= 0) ::close(lfd_);
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
    drain_stdout(true);
    if (out_fd_ >= 0) ::close(out_fd_);
    if (out_sink_ > 2) ::close(out_sink_);

    if (!o_.module_path.empty()) {
      std::multiset<std::string> printed(out_lines_.begin(), out_lines_.end());
      for (const auto& [id, p] : pending_) {
        if (p.call_line.empty() || p.replies == 0) continue;
        auto at = printed.find(p.call_line);
        if (at == printed.end()) fail(fmt::format("method call {} was not printed on the module's standard output", p.call_line));
        else printed.erase(at);
      }
    }
    for (auto sent : models_uncleared_)
      if (link_end_ && sent + o_.clear_grace < *link_end_)
        fail(fmt::format("no ClearIdMap after the tag model sent {} ms after the start",
                         std::chrono::duration_cast<std::chrono::milliseconds>(sent - start_).count()));

    for (const auto& [id, p] : pending_)
      if (p.replies == 0) fail(fmt::format("request {} ({}) got no reply", id, p.what));
    for (const auto& s : steps_)
      if (!s.done && !s.def.value("optional", false)) fail("step not run (its trigger never came): " + s.def.dump());

    json expect = o_.script.value("expect", json::object());
    json hs = o_.script.value("handshake", json::object());
    bool failure_mode = hs.contains("close") || hs.value("major", 1) != 1 || hs.value("minor", 0) != 0 ||
                        hs.value("response", std::string("ok")) != "ok";
    std::optional<int> want_exit;
    if (expect.contains("exit_status")) want_exit = expect["exit_status"].get<int>();
    else if (failure_mode) want_exit = 101;
    else if (stop_sent_) want_exit = 0;
    if (want_exit && !o_.module_path.empty() && report_.module_exit != want_exit)
      fail(fmt::format("module exit status {} where {} was expected",
                       report_.module_exit ? std::to_string(*report_.module_exit) : "none", *want_exit));
    if (expect.value("connected", true) && !connected_ && !o_.module_path.empty()) fail("module never connected");
    if (expect.contains("min_updates") && updates_ < expect["min_updates"].get<std::size_t>())
      fail(fmt::format("{} tag updates where at least {} were expected", updates_, expect["min_updates"].dump()));
    for (const auto& w : log_wanted_)
      if (!log_found_.count(w)) fail("no log record contains " + w);
    return std::move(report_);
  }

  const NodeSimOptions& o_;
  NodeSimReport report_;
  Clock::time_point end_;
  int lfd_ = -1, fd_ = -1;
  std::uint16_t port_ = 0;
  std::string socket_path_;
  pid_t child_ = -1;
  pid_t child_pid_ = -1;
  bool connected_ = false, eof_ = false, stop_sent_ = false;
  Bytes in_;
  std::vector<Step> steps_;
  std::map<std::string, Clock::time_point> triggered_;
  std::map<std::uint32_t, Pending> pending_;
  std::size_t unanswered_ = 0;      // requests in pending_ without a reply yet
  std::size_t first_undone_ = 0;    // steps before it have all run
  Clock::time_point next_due_ = Clock::time_point::max();
  std::uint32_t next_id_ = 0;
  std::map<std::uint32_t, std::string> ids_;
  std::size_t updates_ = 0;
  std::size_t good_updates_ = 0;  // of quality 192
  std::size_t counted_ = 0;       // updates_ when the last count was printed
  std::vector<std::string> log_wanted_;  // the script's log_contains
  std::set<std::string> log_found_;
  std::size_t config_requests_ = 0;
  int signals_seen_ = 0;
  std::map<std::uint32_t, std::optional<Clock::time_point>> log_subs_;  // id -> time of its cancel
  std::deque<Clock::time_point> models_uncleared_;                      // models awaiting ClearIdMap
  std::optional<Clock::time_point> link_end_;
  Clock::time_point start_ = Clock::now();
  int out_fd_ = -1, out_sink_ = -1;
  std::string out_partial_;
  std::set<std::string, std::less<>> call_lines_;  // of the method calls sent
  std::multiset<std::string> out_lines_;           // the module printed, of call_lines_
};

}  // namespace

NodeSimReport run_node_sim(const NodeSimOptions& options) {
  struct sigaction sa{};
  sa.sa_handler = on_usr1;
  ::sigaction(SIGUSR1, &sa, nullptr);
  return Sim(options).run();
}

}  // namespace morvane::nodesim
