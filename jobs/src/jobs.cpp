#include "jobs/jobs.hpp"

#include <fmt/format.h>

#include <limits>
#include <random>

#include "runtime/debug.hpp"

namespace morvane::jobs {

Uuid Uuid::new_v4() {
  // random_device reads the kernel's generator: ids stay unique across processes and restarts.
  thread_local std::random_device rd;
  Uuid u;
  for (std::size_t i = 0; i < u.bytes.size(); i += 4) {
    const auto r = rd();
    for (std::size_t k = 0; k < 4; ++k) u.bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0x0f]);
  }
  return s;
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  // The bytes are random already.
  std::uint64_t a = 0, b = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    a = (a << 8) | u.bytes[i];
    b = (b << 8) | u.bytes[8 + i];
  }
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
}

std::optional<SteadyTime::duration> to_steady(Duration d) {
  using Rep = SteadyTime::duration::rep;
  using Period = SteadyTime::duration::period;
  static_assert(Period::num == 1, "steady ticks finer than a second");
  constexpr auto kPerSec = static_cast<std::uint64_t>(Period::den);
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  if (d.secs > max / kPerSec) return std::nullopt;
  const std::uint64_t whole = d.secs * kPerSec;
  const std::uint64_t frac = static_cast<std::uint64_t>(d.nanos) * kPerSec / 1'000'000'000ull;
  if (frac > max - whole) return std::nullopt;
  return SteadyTime::duration(static_cast<Rep>(whole + frac));
}

bool JobOrder::operator()(const JobData& a, const JobData& b) const {
  if (a.uuid != b.uuid) return a.uuid < b.uuid;
  if (a.executed_at != b.executed_at) return a.executed_at < b.executed_at;
  return a.due < b.due;
}

std::string format_utc(UtcTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string debug_job_data(const JobData& j) {
  return fmt::format("JobData {{ executed_at: {}, uuid: {} }}",
                     rt::debug_optional(j.executed_at, format_utc),
                     j.uuid.to_string());
}

std::string JobSchedulerError::to_string() const {
  switch (kind) {
    case Kind::AddFailed:
      return "The job with uid " + (job ? debug_job_data(*job) : std::string()) + " cannot be added in scheduled jobs.";
    case Kind::NotFound:
      return "The job with uid " + (job ? debug_job_data(*job) : std::string()) + " cannot be found in scheduled jobs.";
    case Kind::InitFailed:
      return "Scheduler failed initializing.";
    case Kind::Unknown:
      break;
  }
  return "Unknown error.";
}

}  // namespace morvane::jobs
