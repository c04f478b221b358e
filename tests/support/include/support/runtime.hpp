#pragma once
// Waiting on state another thread changes, and collecting the fatal reports of a test.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/fatal.hpp"

namespace morvane::test {

// Polls pred() until it holds; false once `limit` passed. The bound only guards against a hang.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Installs a fatal hook that records each report's message; the previous hook comes back on
// destruction.
class FatalRecorder {
 public:
  FatalRecorder()
      : previous_(rt::set_fatal_hook([this](const rt::FatalInfo& info) {
          std::lock_guard lk(m_);
          messages_.push_back(info.message);
        })) {}
  ~FatalRecorder() { rt::set_fatal_hook(std::move(previous_)); }
  FatalRecorder(const FatalRecorder&) = delete;
  FatalRecorder& operator=(const FatalRecorder&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard lk(m_);
    return messages_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> messages_;
  rt::FatalHook previous_;
};

}  // namespace morvane::test
