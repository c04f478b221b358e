// The installed logger, the control thread, and start-up.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <re2/re2.h>

#include "logger/core.hpp"
#include "logger/process.hpp"
#include "logger/render.hpp"
#include "schema/utf8.hpp"

namespace morvane::log {

// ---------------------------------------------------------------------------------------------
// Target filter

bool TargetFilter::admits(std::string_view target) const {
  switch (kind) {
    case Kind::All: return true;
    // These are plain prefix tests. With module "cache" the targets "cache::disk" and "cached"
    // both pass, and so does "mainline".
    case Kind::ModuleOrMain: return target.starts_with(module) || target.starts_with("main");
    case Kind::Prefixes:
      return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return target.starts_with(p); });
  }
  return false;
}

// Takes the raw variable values, with null for one that is not set; read_target_filter_env
// supplies them. log_all wins over log_targets, and with both null the filter falls back to
// ModuleOrMain.
Result<TargetFilter, std::string> target_filter_from(const char* log_all, const char* log_targets,
                                                     std::string_view module) {
  TargetFilter f;
  f.module = std::string(module);
  // Presence alone decides here; the text of the variable is not looked at.
  if (log_all) {
    f.kind = TargetFilter::Kind::All;
    return f;
  }
  if (log_targets) {
    std::string_view v = log_targets;
    if (v.empty()) return Err{std::string("Empty string for QX_TRACING_LOG_TARGETS, expected non-empty comma separated string")};
    f.kind = TargetFilter::Kind::Prefixes;
    // The module's own prefix goes in first, so a list that names other targets does not silence
    // the module itself.
    f.prefixes.push_back(f.module);
    for (;;) {
      const auto comma = v.find(',');
      // For "a,b" the first pass finds the comma at 1, stores "a" and leaves "b" in v. The second
      // finds no comma, so substr takes the whole rest, stores "b" and the loop ends. Pieces are
      // not trimmed: a space after a comma becomes part of the prefix.
      f.prefixes.emplace_back(v.substr(0, comma));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
    return f;
  }
  f.kind = TargetFilter::Kind::ModuleOrMain;
  return f;
}

namespace {
// A value that is not valid UTF-8 counts as not set, so the callers need to test for null alone.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v && schema::utf8::valid(v) ? v : nullptr;
}
}  // namespace

TargetFilter read_target_filter_env(std::string_view module) {
  auto f = target_filter_from(env_text("QX_TRACING_LOG_ALL"), env_text("QX_TRACING_LOG_TARGETS"), module);
  // A list variable that is set but empty is the one error target_filter_from returns. It stops
  // start-up instead of falling back to the default filter.
  if (!f) rt::fatal(f.error());
  return std::move(*f);
}

// ---------------------------------------------------------------------------------------------
// Console

void write_stdout(std::string_view line) {
  // Allocated and never freed, so static destruction at exit cannot take the mutex away from a
  // thread that is still writing.
  static std::mutex* mu = new std::mutex;
  std::lock_guard lk(*mu);
  // write may accept just part of the line. The lock is held until the loop ends, so text from
  // another thread using this function cannot land between two parts.
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      // An interrupted call is repeated with the same remaining text. Another failure drops the
      // rest of the line, and the caller is not told.
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// ---------------------------------------------------------------------------------------------
// The installed logger

LoggerCore::LoggerCore(TargetFilter filter, const rt::Clock& clock, ConsoleWriter console)
    : filter_(std::move(filter)), clock_(clock), console_(std::move(console)) {}

// Offers one event to the subscriptions, the console and the file, in that order. Each output has
// its own lock and its own level, so the level is tested again for each: passing the lowest level
// says nothing about the others.
void LoggerCore::on_event(const EventView& ev) {
  const auto lv = static_cast<std::uint8_t>(ev.level);
  // Built once, on first need.
  std::optional<std::string> component, text;
  auto get_component = [&]() -> const std::string& {
    if (!component) component = component_text(ev.span);
    return *component;
  };
  auto get_text = [&]() -> const std::string& {
    if (!text) text = format_event_fields(ev.message, ev.fields);
    return *text;
  };

  {
    std::shared_lock lk(subs_mu_);
    if (subs_) {
      for (const LogSubscription& s : *subs_) {
        // The level test comes first because it is cheap: the component and message texts are not
        // built until a filter or a send asks for them. PartialMatch is not anchored, so the
        // pattern "disk" matches the component "cache disk<id=1>".
        if (lv < static_cast<std::uint8_t>(s.level_filter)) continue;
        if (s.name_filter && !RE2::PartialMatch(get_component(), *s.name_filter)) continue;
        if (s.message_filter && !RE2::PartialMatch(get_text(), *s.message_filter)) continue;
        s.sender.try_send(LogEvent{get_text(), get_component(), clock_.now(), lv});
      }
    }
  }
  {
    std::shared_lock lk(console_mu_);
    if (console_level_ && lv >= static_cast<std::uint8_t>(*console_level_))
      console_(console_line(clock_.now(), ev.level, ev.span, get_text()));
  }
  {
    std::shared_lock lk(file_mu_);
    if (file_ && lv >= static_cast<std::uint8_t>(file_->level())) {
      // The line is built in a per-thread buffer and copied into the queue: no allocation per event.
      thread_local std::string line;
      line.clear();
      // One clock reading serves the printed time and try_push, so the queue is given the same
      // instant that the line shows.
      const auto now = clock_.now();
      append_file_line_head(line, now, ev.level);
      // Text already built for a subscription is reused; otherwise it is written straight into the
      // line. Both ways give the same characters, because component_text only wraps
      // append_component. The message below works the same way.
      if (component) line.append(*component);
      else append_component(line, ev.span);
      line.append(" -> ");
      if (text) line.append(*text);
      else append_event_text(line, ev.message, ev.fields);
      line.push_back('\n');
      file_->try_push(now, line);
    }
  }
}

// Recomputes the lowest level that some output wants; with no output it stays kLevelOff. Callers
// must release their own lock first, because this method locks all three mutexes in turn and a
// shared_mutex cannot be locked again by its holder. The store comes before refresh_levels, which
// makes the known targets take up the new value.
void LoggerCore::refresh() {
  std::uint8_t m = kLevelOff;
  {
    std::shared_lock lk(subs_mu_);
    if (subs_)
      for (const auto& s : *subs_) m = std::min(m, static_cast<std::uint8_t>(s.level_filter));
  }
  {
    std::shared_lock lk(console_mu_);
    if (console_level_) m = std::min(m, static_cast<std::uint8_t>(*console_level_));
  }
  {
    std::shared_lock lk(file_mu_);
    if (file_) m = std::min(m, static_cast<std::uint8_t>(file_->level()));
  }
  min_level_.store(m, std::memory_order_relaxed);
  refresh_levels();
}

void LoggerCore::set_console_level(std::optional<Level> level) {
  {
    std::unique_lock lk(console_mu_);
    console_level_ = level;
  }
  refresh();
}

// A null pointer turns the file output off. Passing the logger that is already installed closes
// nothing, since file_ still holds it; the call then serves to recompute the levels.
void LoggerCore::set_file(std::shared_ptr<FileLogger> file) {
  std::shared_ptr<FileLogger> old;
  {
    std::unique_lock lk(file_mu_);
    old = std::exchange(file_, std::move(file));
  }
  old.reset();  // a replaced output drains and flushes here, outside the lock
  refresh();
}

// Returns a shared owner, so the logger stays alive for the caller even if set_file replaces it
// meanwhile. The caller may then be the last owner, and the closing work happens when it lets go.
std::shared_ptr<FileLogger> LoggerCore::file() const {
  std::shared_lock lk(file_mu_);
  return file_;
}

void LoggerCore::add_subscription(LogSubscription sub) {
  // A level number above error names no level: such a subscription is not registered.
  if (static_cast<std::uint8_t>(sub.level_filter) > static_cast<std::uint8_t>(Level::Error)) return;
  {
    std::unique_lock lk(subs_mu_);
    // subs_ holds a value only while there is at least one subscription: it is created here on the
    // first one and reset by cancel_subscription when the last one goes.
    if (!subs_) subs_.emplace();
    subs_->push_back(std::move(sub));
  }
  refresh();
}

void LoggerCore::cancel_subscription(std::uint32_t id) {
  std::optional<LogSubscription> dropped;  // its sender goes after the lock is released
  {
    std::unique_lock lk(subs_mu_);
    if (!subs_) return;
    auto it = std::find_if(subs_->begin(), subs_->end(), [&](const LogSubscription& s) { return s.id == id; });
    if (it == subs_->end()) return;
    dropped.emplace(std::move(*it));
    // The last element fills the gap, so nothing else has to shift, but the order is not kept:
    // cancelling 1 in [1, 2, 3] leaves [3, 2]. The test avoids moving an element onto itself when
    // the match is already last.
    if (std::next(it) != subs_->end()) *it = std::move(subs_->back());
    subs_->pop_back();
    if (subs_->empty()) subs_.reset();
  }
  dropped.reset();
  refresh();
}

void LoggerCore::drop_subscriptions() {
  // Declared outside the locked block, so the senders are destroyed after the lock is released and
  // events are not held up meanwhile.
  std::optional<std::vector<LogSubscription>> old;
  {
    std::unique_lock lk(subs_mu_);
    old = std::exchange(subs_, std::nullopt);
  }
  old.reset();
  refresh();
}

std::vector<std::uint32_t> LoggerCore::subscription_ids() const {
  std::shared_lock lk(subs_mu_);
  std::vector<std::uint32_t> ids;
  if (subs_)
    for (const auto& s : *subs_) ids.push_back(s.id);
  return ids;
}

Result<std::shared_ptr<const re2::RE2>, std::string> compile_filter(std::string_view pattern) {
  // Quiet keeps RE2 from logging a bad pattern itself; the parse error goes back to the caller as
  // text instead.
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re->ok()) return Err{re->error()};
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

// ---------------------------------------------------------------------------------------------
// Commands and the handle

bool CommandQueue::push(LoggerCommand c) {
  {
    std::lock_guard lk(mu_);
    // Tested under the same mutex that close_receiver uses, so no command can enter the queue
    // after it has been emptied for good. A false result tells the sender that nobody will read
    // the command.
    if (receiver_gone_) return false;
    q_.push_back(std::move(c));
  }
  cv_.notify_one();
  return true;
}

CommandQueue::Wait CommandQueue::pop_until(std::chrono::steady_clock::time_point deadline,
                                           std::optional<LoggerCommand>& out) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return !q_.empty() || disconnected_; });
  // Waiting commands are handed out before a disconnect is reported, so a subscription sent just
  // before the last handle went is still applied.
  if (!q_.empty()) {
    out.emplace(std::move(q_.front()));
    q_.pop_front();
    return Wait::Command;
  }
  return disconnected_ ? Wait::Disconnected : Wait::Timeout;
}

void CommandQueue::disconnect() {
  {
    std::lock_guard lk(mu_);
    disconnected_ = true;
  }
  cv_.notify_all();
}

void CommandQueue::close_receiver() {
  // Takes over the unread commands and destroys them when the function returns, after the lock is
  // released. A subscription's sender may be among them.
  std::deque<LoggerCommand> left;
  {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    left.swap(q_);
  }
}

void CommandQueue::mark_finished() {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

// Returns false if the limit passes first. The predicate also covers a control thread that
// finished before this call: the wait then returns true at once.
bool CommandQueue::wait_finished(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return finished_; });
}

// Runs when the last LoggerHandle is gone. disconnect wakes the control thread, which closes the
// file output and calls mark_finished. The wait is limited to three seconds, so a slow disk can
// delay the exit but not block it for ever.
detail::HandleToken::~HandleToken() {
  queue->disconnect();
  // Lines logged before the release reach the file before the program goes on to exit.
  queue->wait_finished(std::chrono::seconds(3));
}

LoggerHandle make_logger_handle(std::shared_ptr<CommandQueue> queue) {
  return LoggerHandle(std::make_shared<detail::HandleToken>(std::move(queue)));
}

// A handle without a token returns false, just like one whose control thread has stopped.
bool LoggerHandle::send(LoggerCommand command) const { return token_ && token_->queue->push(std::move(command)); }

// The weak handle does not keep the token alive, so holding one does not delay shutdown.
WeakLoggerHandle LoggerHandle::weak() const {
  WeakLoggerHandle w;
  w.token_ = token_;
  return w;
}

std::optional<LoggerHandle> WeakLoggerHandle::upgrade() const {
  // The upgraded handle is a full owner. If the other handles go while it exists, dropping it is
  // what ends the control thread.
  if (auto t = token_.lock()) return LoggerHandle(std::move(t));
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Control thread

void apply_logger_config(LoggerCore& core, const LoggerConfig& config, const FileOutputOptions& file_options,
                         bool stdout_is_terminal) {
  // Console lines are written only when standard output is a terminal, whatever the configuration
  // says; redirected output gets none.
  core.set_console_level(config.console.enabled && stdout_is_terminal ? std::optional<Level>(config.console.level)
                                                                      : std::nullopt);
  if (!config.file.enabled) {
    core.set_file(nullptr);
  } else if (auto running = core.file()) {
    running->set_level(config.file.level);  // folder, file, queue and days stay
    // Installs the same logger again. Nothing is closed, but set_file calls refresh, and without
    // that the targets would go on using the old level.
    core.set_file(std::move(running));
  } else {
    core.set_file(FileLogger::open(file_options, config.file.level, config.file.days));
  }
}

void run_retention_cleanup(LoggerCore& core) {
  // Only the pointer is taken under the lock; the disk work runs without it.
  if (auto f = core.file()) (void)delete_old_log_files(*f, core.clock().now());
}

// The thread owns the queue but no LoggerHandle. A handle kept here would hold the token alive,
// and the disconnect that ends the loop would never come.
void log_config_check_thread(std::shared_ptr<LoggerCore> core, LoggerConfig config, FileOutputOptions file_options,
                             std::shared_ptr<CommandQueue> queue, ControlOptions options) {
  pthread_setname_np(pthread_self(), "LogConfigCheck");
  using clock = std::chrono::steady_clock;
  auto last_retention = clock::now();
  auto last_check = clock::now();
  for (;;) {
    // Wakes for whichever job is due first. With a retention period of 60 s and a check period of
    // 3 s, the first wake without a command is at 3 s, and the first cleanup comes a full 60 s
    // after the start.
    const auto due = std::min(last_retention + options.retention_period, last_check + options.config_check_period);
    std::optional<LoggerCommand> cmd;
    // A due deadline gives a wait that returns at once, and the due work below runs: no spin.
    const auto got = queue->pop_until(due, cmd);
    if (got == CommandQueue::Wait::Disconnected) break;
    if (got == CommandQueue::Wait::Command) {
      if (auto* s = std::get_if<SubscribeCommand>(&*cmd)) core->add_subscription(std::move(s->subscription));
      else core->cancel_subscription(std::get<CancelCommand>(*cmd).id);
    }
    // Reached after a command as well as after a timeout, so a steady flow of commands cannot put
    // off the periodic work.
    if (clock::now() >= last_retention + options.retention_period) {
      run_retention_cleanup(*core);
      last_retention = clock::now();
    }
    if (clock::now() >= last_check + options.config_check_period) {
      if (logger_config_changed(config)) {
        (void)reload_logger_config(config);
        // Logged before the new settings are applied, so this line still goes to the outputs as
        // they were.
        MV_INFO("main", no_span, "Logger config updated", field("new_config", debug_form(config.file)));
        apply_logger_config(*core, config, file_options, options.stdout_is_terminal);
      }
      last_check = clock::now();
    }
  }
  // The order matters. Closing the queue first means no later subscription is accepted and then
  // forgotten. The file is closed before mark_finished, because HandleToken's destructor takes
  // that call as the sign that the lines are written.
  queue->close_receiver();
  core->drop_subscriptions();
  core->set_file(nullptr);  // drains the queue and flushes the file, bounded
  queue->mark_finished();
}

// ---------------------------------------------------------------------------------------------
// Process values and start-up

namespace {
struct ProcessValues {
  std::mutex mu;
  std::optional<std::string> instance, installation, host;
};
ProcessValues& values() {
  static ProcessValues* v = new ProcessValues;
  return *v;
}
const std::string& value_or_empty(const std::optional<std::string>& v) {
  static const std::string empty;
  return v ? *v : empty;
}
// The first value stays. A false result is how init_logger notices that the process was already
// initialized.
bool store_once(std::optional<std::string>& slot, std::string v) {
  std::lock_guard lk(values().mu);
  if (slot) return false;
  slot = std::move(v);
  return true;
}
LoggerInitError multiple() { return LoggerInitError{LoggerInitError::Kind::Multiple, {}, {}, {}}; }
// Null until init_logger has installed the core, so an earlier flush_logs returns without doing
// anything.
std::atomic<std::shared_ptr<LoggerCore>*>& installed_core() {
  static std::atomic<std::shared_ptr<LoggerCore>*> c{nullptr};
  return c;
}
}  // namespace

void flush_logs(std::chrono::milliseconds limit) {
  auto* core = installed_core().load();
  if (!core) return;
  if (auto f = (*core)->file()) f->flush(limit);
}

const std::string& instance_name() { return value_or_empty(values().instance); }
const std::string& installation_path() { return value_or_empty(values().installation); }
const std::string& host_name() { return value_or_empty(values().host); }

Result<LoggerHandle, LoggerInitError> init_logger(std::string_view module_type, int argc, const char* const* argv,
                                                  const LoggerOptions& options) {
  auto instance = resolve_instance_name(std::getenv("QX_MODULE_NAME"), argc, argv);
  if (!instance) return Err{instance.error()};
  if (!store_once(values().instance, *instance)) return Err{multiple()};

  std::string installation;
  // A usable QX_HOME skips the folder search altogether and is taken as it stands.
  if (const char* home = env_text("QX_HOME")) {
    installation = home;
  } else {
    auto found = find_installation_path();
    if (!found) return Err{found.error()};
    installation = *found;
  }
  if (!store_once(values().installation, installation)) return Err{multiple()};

  auto host = read_host_name();
  if (!host) return Err{host.error()};
  if (!store_once(values().host, *host)) return Err{multiple()};

  const bool tty = stdout_is_terminal();
  LoggerConfig config = load_logger_config(config_file_path(installation, *instance), tty);

  // The file options keep just the address of this clock, so a clock passed in by the caller has
  // to outlive the logger. The system clock is used when none is given.
  const rt::Clock& clock = options.clock ? *options.clock : rt::SystemClock::instance();
  FileOutputOptions file_options;
  file_options.log_dir = log_folder_path(installation, *instance);
  file_options.host = *host;
  file_options.instance = *instance;
  file_options.clock = &clock;
  file_options.flush_interval = options.flush_interval;

  TargetFilter filter = read_target_filter_env(module_type);
  // Lives for the rest of the process: events may arrive from any thread until exit.
  auto core = std::make_shared<LoggerCore>(std::move(filter), clock);
  // The outputs are set before the core is installed as a sink, so the first event that reaches it
  // already finds them.
  core->set_console_level(config.console.enabled && tty ? std::optional<Level>(config.console.level) : std::nullopt);
  if (config.file.enabled) core->set_file(FileLogger::open(file_options, config.file.level, config.file.days));

  auto queue = std::make_shared<CommandQueue>();
  LoggerHandle handle = make_logger_handle(queue);
  ControlOptions control{options.config_check_period, options.retention_period, tty};
  try {
    // The thread gets its own copies of the configuration and options, and shares ownership of the
    // core and queue, so it depends on no local variable of this function after detach.
    std::thread t(log_config_check_thread, core, config, file_options, queue, control);
    pthread_setname_np(t.native_handle(), "LogConfigCheck");  // named before start-up returns
    t.detach();
  } catch (const std::system_error&) {
    rt::fatal("Unable to start the LogConfigCheck thread");
  }

  if (!install_primary_sink(core.get())) return Err{multiple()};  // the handle goes: the thread ends
  installed_core().store(new std::shared_ptr<LoggerCore>(core));  // never destroyed: threads log until exit

  // A fatal exit skips every destructor: the hook installed later chains to this one, so the
  // "Unhandled panic" line reaches the file before the process ends.
  auto previous = std::make_shared<rt::FatalHook>();
  *previous = rt::set_fatal_hook([previous](const rt::FatalInfo& info) {
    // The lambda captures the shared box while it is still empty; the assignment then fills it
    // with the hook that was active before. Flushing comes first because the earlier hook may not
    // return.
    flush_logs();
    if (*previous) (*previous)(info);
  });

  MV_INFO("main", no_span, "Logger initialized correctly", field("config", debug_form(config.file)));
  return handle;
}

}  // namespace morvane::log
