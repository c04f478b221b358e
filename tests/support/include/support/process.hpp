#pragma once
// Scratch folders and child processes for the tests and benchmarks that run the programs.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace morvane::test {

// A fresh folder under the system's temporary folder, removed with what it holds.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "morvane_test") {
    std::string t = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(t.data()) != nullptr) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Starts args[0] with `args`, the environment inherited; its stdout onto `out_fd` when that
// is not negative, its stderr into `err_file` when one is named (appended to, or truncated
// first). The child's pid, or -1 when it could not start.
inline pid_t spawn_process(const std::vector<std::string>& args, int out_fd, const std::string& err_file = "",
                           bool append = true) {
  if (args.empty()) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (!err_file.empty())
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC),
                                     0644);
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace morvane::test
