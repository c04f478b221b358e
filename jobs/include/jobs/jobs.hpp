#pragma once
// One-shot jobs: their identifiers, their records (a job and also one firing of it) and errors.
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/duration.hpp"

namespace morvane::jobs {

// Wall-clock UTC time: what a firing tells its consumer.
using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// Monotonic time: what slots are ordered and waited on by, so wall-clock steps move nothing.
using SteadyTime = std::chrono::steady_clock::time_point;

// A version-4 UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid new_v4();
  // 36 characters: lower-case hex in groups of 8, 4, 4, 4 and 12 joined by hyphens.
  std::string to_string() const;
  auto operator<=>(const Uuid&) const = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

// The runtime's unsigned duration: whole seconds and nanoseconds.
using Duration = rt::Duration;

// The duration as steady-clock ticks; nullopt when it does not fit.
std::optional<SteadyTime::duration> to_steady(Duration d);

// A job, and also one firing of it.
struct JobData {
  // Absent in a fresh job; in a firing, the UTC time it was due.
  std::optional<UtcTime> executed_at;
  Uuid uuid;
  // In a firing, the monotonic time it was due: rescheduling counts from here, not from the
  // wall-clock stamp, which may have been stepped since.
  std::optional<SteadyTime> due;

  bool operator==(const JobData&) const = default;
};

// Strict order for sets of jobs.
struct JobOrder {
  bool operator()(const JobData& a, const JobData& b) const;
};

// ISO 8601 without zone: 2024-05-01T12:00:00.250000000
std::string format_utc(UtcTime t);
// JobData { executed_at: None, uuid: ... } or JobData { executed_at: Some(...), uuid: ... }
std::string debug_job_data(const JobData& j);

struct JobSchedulerError {
  enum class Kind { AddFailed, NotFound, InitFailed, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<JobData> job;  // AddFailed and NotFound

  static JobSchedulerError add_failed(JobData j) { return {Kind::AddFailed, std::move(j)}; }
  static JobSchedulerError not_found(JobData j) { return {Kind::NotFound, std::move(j)}; }
  static JobSchedulerError init_failed() { return {Kind::InitFailed, std::nullopt}; }
  static JobSchedulerError unknown() { return {Kind::Unknown, std::nullopt}; }

  std::string to_string() const;
  bool operator==(const JobSchedulerError&) const = default;
};

}  // namespace morvane::jobs
