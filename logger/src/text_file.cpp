// The daily file output.
#include "logger/text_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <vector>
#include <filesystem>
#include <thread>

#include "logger/process.hpp"
#include "logger/render.hpp"
#include "schema/utf8.hpp"

namespace morvane::log {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {
struct QueuedLine {
  std::uint32_t length;
  std::int32_t day;  // days since the epoch, of the line's time
};
struct Queue {
  std::string bytes;
  std::vector<QueuedLine> lines;
  bool empty() const { return lines.empty(); }
  std::size_t size() const { return lines.size(); }
  void swap(Queue& o) noexcept {
    bytes.swap(o.bytes);
    lines.swap(o.lines);
  }
  void clear() {
    bytes.clear();
    lines.clear();
  }
};
}  // namespace

struct FileLogger::Shared {
  std::mutex mu;
  std::condition_variable cv;
  // Queued lines, back to back, and one entry per line. Writer and producers swap these with
  // buffers of the same kind, so steady logging allocates nothing.
  Queue queue;
  bool closed = false;
  bool idle = false;  // the writer sleeps without a time limit
  std::uint64_t flush_requested = 0;
  std::uint64_t flushed = 0;
  std::condition_variable flushed_cv;

  std::mutex name_mu;  // held while the writer switches files, and by retention per removal
  std::string current_name;

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
};

std::string log_file_name(std::string_view host, std::string_view instance, system_clock::time_point day) {
  std::string out;
  out.reserve(host.size() + instance.size() + 16);
  out.append(host).push_back('.');
  out.append(instance).push_back('.');
  out.append(utc_date(day)).append(".log");
  return out;
}

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::size_t kWakeAt = kLogQueueCapacity / 4;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // lost: logging never fails the program
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A new file gets the header; an existing one is appended to.
int open_log_file(const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The non-throwing form: a folder that cannot be made (too long a name, no access) only
  // means no file output.
  if (ec && !fs::is_directory(dir, ec)) return -1;
  const std::string path = join_path(dir, name);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_all(fd, file_header());
    return fd;
  }
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

class RotatingFile {
 public:
  RotatingFile(const FileOutputOptions& o, FileLogger::Shared& sh, int fd, std::chrono::sys_days day)
      : o_(o), sh_(sh), fd_(fd), day_(day) {
    buf_.reserve(kFileBufferSize);
  }
  ~RotatingFile() {
    flush();
    if (fd_ >= 0) ::close(fd_);
  }

  void write_line(std::chrono::sys_days day, std::string_view line) {
    // Any other date, earlier too (a clock set back): each line goes to the file of its own date.
    if (day != day_) rotate(day);
    // A line is never split: it goes whole into the buffer or whole to the file.
    if (buf_.size() + line.size() > kFileBufferSize) flush();
    if (line.size() > kFileBufferSize) write_all(fd_, line);
    else buf_.append(line);
  }

  void flush() {
    if (!buf_.empty() && fd_ >= 0) write_all(fd_, buf_);
    buf_.clear();
  }
  bool empty() const { return buf_.empty(); }

 private:
  void rotate(std::chrono::sys_days day) {
    std::lock_guard lk(sh_.name_mu);
    const std::string name = log_file_name(o_.host, o_.instance, day);
    const int fd = open_log_file(o_.log_dir, name);
    if (fd < 0) return;  // stay on the current file, try again at the next line
    flush();
    ::close(fd_);
    fd_ = fd;
    day_ = day;
    sh_.current_name = name;
  }

  const FileOutputOptions& o_;
  FileLogger::Shared& sh_;
  int fd_;
  std::chrono::sys_days day_;
  std::string buf_;
};

void writer_loop(FileOutputOptions options, std::shared_ptr<FileLogger::Shared> sh, int fd,
                 std::chrono::sys_days day) {
  {
    RotatingFile file(options, *sh, fd, day);
    Queue batch;
    std::chrono::steady_clock::time_point deadline{};
    std::unique_lock lk(sh->mu);
    // Everything queued before a flush request is on disk once flushed reaches its number.
    auto serve_flush = [&](std::uint64_t upto) {
      if (upto == sh->flushed) return;
      lk.unlock();
      file.flush();
      lk.lock();
      sh->flushed = upto;
      sh->flushed_cv.notify_all();
    };
    for (;;) {
      if (sh->queue.empty()) {
        serve_flush(sh->flush_requested);
        if (sh->closed) break;
        auto woken = [&] { return sh->closed || sh->flush_requested != sh->flushed; };
        if (file.empty()) {
          // Nothing pending anywhere: sleep until a producer wakes us.
          sh->idle = true;
          sh->cv.wait(lk, [&] { return !sh->queue.empty() || woken(); });
          sh->idle = false;
        } else {
          // Busy: producers do not signal each record; look again soon, flush on the deadline.
          const auto wake = std::min(deadline, std::chrono::steady_clock::now() + kPollInterval);
          sh->cv.wait_until(lk, wake, [&] { return sh->queue.size() >= kWakeAt || woken(); });
          if (sh->queue.empty() && std::chrono::steady_clock::now() >= deadline) {
            lk.unlock();
            file.flush();
            lk.lock();
          }
        }
        continue;
      }
      batch.swap(sh->queue);
      const std::uint64_t requested = sh->flush_requested;
      lk.unlock();
      std::size_t at = 0;
      for (const QueuedLine& q : batch.lines) {
        const bool was_empty = file.empty();
        file.write_line(std::chrono::sys_days(std::chrono::days(q.day)), std::string_view(batch.bytes).substr(at, q.length));
        at += q.length;
        if (was_empty && !file.empty()) deadline = std::chrono::steady_clock::now() + options.flush_interval;
      }
      batch.clear();
      if (!file.empty() && std::chrono::steady_clock::now() >= deadline) file.flush();
      lk.lock();
      serve_flush(requested);
    }
  }  // the file's destructor writes out the buffer
  std::lock_guard lk(sh->done_mu);
  sh->done = true;
  sh->done_cv.notify_all();
}

}  // namespace

std::shared_ptr<FileLogger> FileLogger::open(const FileOutputOptions& options, Level level, std::uint64_t days) {
  const rt::Clock& clock = options.clock ? *options.clock : rt::SystemClock::instance();
  const auto now = clock.now();
  const std::string name = log_file_name(options.host, options.instance, now);
  const int fd = open_log_file(options.log_dir, name);
  if (fd < 0) return nullptr;

  std::shared_ptr<FileLogger> out(new FileLogger());
  out->options_ = options;
  out->level_.store(static_cast<std::uint8_t>(level));
  out->days_ = days;
  out->shared_ = std::make_shared<Shared>();
  out->shared_->current_name = name;
  try {
    std::thread t(writer_loop, out->options_, out->shared_, fd, std::chrono::floor<std::chrono::days>(now));
    pthread_setname_np(t.native_handle(), "FileLogger");  // named before open returns
    t.detach();
  } catch (const std::system_error&) {
    ::close(fd);
    return nullptr;
  }
  return out;
}

FileLogger::~FileLogger() {
  {
    std::lock_guard lk(shared_->mu);
    shared_->closed = true;
  }
  shared_->cv.notify_all();
  // The writer owns a reference to the shared state, so giving up after the limit is safe.
  std::unique_lock lk(shared_->done_mu);
  shared_->done_cv.wait_for(lk, options_.join_limit, [&] { return shared_->done; });
}

bool FileLogger::try_push(FileRecord record) { return try_push(record.time, record.line); }

bool FileLogger::try_push(system_clock::time_point time, std::string_view line) {
  const auto day = static_cast<std::int32_t>(std::chrono::floor<std::chrono::days>(time).time_since_epoch().count());
  bool wake;
  {
    std::lock_guard lk(shared_->mu);
    Queue& q = shared_->queue;
    if (shared_->closed || q.size() >= kLogQueueCapacity) return false;
    q.bytes.append(line);
    q.lines.push_back({static_cast<std::uint32_t>(line.size()), day});
    // One wake-up per idle period or per quarter-full queue: a signal per record costs a system call.
    wake = shared_->idle ? q.size() == 1 : q.size() == kWakeAt;
  }
  if (wake) shared_->cv.notify_one();
  return true;
}

bool FileLogger::flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(shared_->mu);
  const std::uint64_t mine = ++shared_->flush_requested;
  shared_->cv.notify_all();
  return shared_->flushed_cv.wait_for(lk, limit, [&] { return shared_->flushed >= mine; });
}

std::string FileLogger::current_file_name() const {
  std::lock_guard lk(shared_->name_mu);
  return shared_->current_name;
}

bool FileLogger::remove_unless_current(const std::string& name) {
  std::lock_guard lk(shared_->name_mu);
  if (name == shared_->current_name) return false;
  std::error_code ec;
  return fs::remove(join_path(options_.log_dir, name), ec);
}

namespace {
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}
std::optional<std::chrono::sys_days> parse_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) return std::nullopt;
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))));
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}
}  // namespace

Result<void, std::string> delete_old_log_files(FileLogger& output, system_clock::time_point now) {
  const auto& o = output.options();
  std::error_code ec;
  fs::directory_iterator it(o.log_dir, ec);
  if (ec) return Err{ec.message()};
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  const auto today = std::chrono::floor<std::chrono::days>(now);
  for (const std::string& name : names) {
    if (!schema::utf8::valid(name) || !name.starts_with(o.host) || name.find(o.instance) == std::string::npos) continue;
    if (name.size() < 14) continue;
    const std::size_t from = name.size() - 14, to = name.size() - 4;
    // The date must stand on character boundaries.
    using schema::utf8::is_continuation;
    if (is_continuation(static_cast<unsigned char>(name[from])) || is_continuation(static_cast<unsigned char>(name[to])))
      continue;
    const auto date = parse_date(std::string_view(name).substr(from, 10));
    if (!date) continue;
    const auto age = (today - *date).count();
    if (age >= 0 && static_cast<std::uint64_t>(age) >= output.days()) output.remove_unless_current(name);
  }
  return ok();
}

}  // namespace morvane::log
