#pragma once
// An in-process stand-in for libplctag behind the module's PlcTagApi table: a byte buffer per PLC
// tag name, scripted creation/read/write outcomes and delays (or operations that never complete),
// libplctag's getter bounds and failure markers, and a record of what the module did.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plctag/plctag_api.hpp"

namespace morvane::testkit {

// nullopt: the operation never completes by itself (only an abort ends it).
using FakeDelay = std::optional<std::chrono::milliseconds>;
inline constexpr FakeDelay kNever = std::nullopt;

struct FakeTagScript {
  int create_result = 0;  // a negative value is returned by create_ex at once
  int create_status = PLCTAG_STATUS_OK;
  FakeDelay create_delay = std::chrono::milliseconds(0);
  int read_status = PLCTAG_STATUS_OK;
  FakeDelay read_delay = std::chrono::milliseconds(0);
  int read_start_result = PLCTAG_STATUS_PENDING;  // anything but PENDING is returned by plc_tag_read at once
  int write_status = PLCTAG_STATUS_OK;
  FakeDelay write_delay = std::chrono::milliseconds(0);
  // Getters at or beyond this offset fail with getter_fail_status (and return the marker).
  std::optional<int> fail_getters_from;
  int getter_fail_status = PLCTAG_ERR_OUT_OF_BOUNDS;
  int setter_result = PLCTAG_STATUS_OK;  // a non-zero value makes every setter return it
  // Strings end with a NUL and have no count (the "@udt/" layout); else a 2-byte count.
  std::optional<bool> zero_terminated_strings;
};

struct FakeWrite {
  std::string name;
  std::vector<uint8_t> bytes;
};

class FakePlctag {
 public:
  static FakePlctag& instance();

  // The table to hand to the module.
  static const plctag::PlcTagApi& api();

  // Forgets every tag, script and record; handles still open are dropped without events.
  void reset();

  // The PLC's data of a tag name (what a read copies into the handle's buffer).
  void set_data(const std::string& name, std::vector<uint8_t> bytes);
  std::vector<uint8_t> data(const std::string& name);
  void set_script(const std::string& name, FakeTagScript script);
  // A handle whose creation has already ended well, its buffer holding `bytes`; no callback runs
  // for it. For code that only decodes buffers (fuzzers), without waiting on the worker.
  int32_t open_buffer(const std::string& name, std::vector<uint8_t> bytes, FakeTagScript script = {});
  // Completes now the read or write in flight on every handle of that name (one held by kNever).
  void complete_pending(const std::string& name);

  // Records.
  std::vector<std::string> attributes();          // every attribute string passed to create_ex
  std::vector<std::string> aborted();             // tag names, one per plc_tag_abort
  std::vector<std::string> destroyed();           // tag names, one per plc_tag_destroy of a known id
  std::vector<std::pair<std::string, int>> set_size_calls();
  std::vector<FakeWrite> writes();                // buffers of completed writes
  int reads_started(const std::string& name);
  int writes_started(const std::string& name);
  size_t open_handles();
  // Waits (bounded) until pred holds over the records; true when it did.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

  FakePlctag(const FakePlctag&) = delete;
  FakePlctag& operator=(const FakePlctag&) = delete;
  ~FakePlctag();

  struct Impl;

 private:
  FakePlctag();
  Impl* impl_;
};

}  // namespace morvane::testkit
