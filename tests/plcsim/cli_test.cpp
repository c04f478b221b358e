// The plc-sim program: start-up line, serving, clean stop with counters.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "eip_client.hpp"

using namespace plcsim_test;

namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
};

void spawn(Child& c, std::vector<std::string> args) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  c.pid = fork();
  ASSERT_GE(c.pid, 0);
  if (c.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  c.out = fdopen(fds[0], "r");
}

}  // namespace

// SIGUSR1 writes the counters so far and leaves it serving; SIGTERM stops it and writes them.
TEST(PlcSimCli, ServesAndWritesStatsOnSignals) {
  std::string stats = ::testing::TempDir() + "plcsim_cli_stats.json";
  std::remove(stats.c_str());
  Child c;
  spawn(c, {PLC_SIM_BINARY, "--plc", "controllogix", "--path", "1,0", "--listen", "127.0.0.1:0", "--tag",
            "Counter:DINT", "--tag", "Arr:REAL[10]", "--tag", "Program:Main.Local:INT", "--tag", "N7[10]",
            "--stats", stats});
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, c.out), nullptr);
  std::string first(line);
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  uint16_t port = uint16_t(std::stoi(first.substr(first.rfind(':') + 1)));

  {
    EipClient cl(port);
    cl.register_session();
    auto open = cl.forward_open(true, 4002, Bytes{0x01, 0x00});
    ASSERT_EQ(open.reply.at(2), 0);
    EXPECT_EQ(cl.unit(read_tag("Arr[9]")).at(2), 0);
    EXPECT_EQ(cl.unit(read_tag("Program:Main.Local")).at(2), 0);
    EXPECT_EQ(cl.unit(read_tag("Arr[10]")).at(2), 0xFF);
  }

  ASSERT_GT(c.pid, 0);  // kill(-1, ...) would signal every process of the user
  ASSERT_EQ(kill(c.pid, SIGUSR1), 0);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !std::filesystem::exists(stats) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::ifstream in(stats);
    ASSERT_TRUE(in.good());
    EXPECT_EQ(nlohmann::json::parse(in)["requests"]["read_tag"], 3);
  }
  {
    EipClient cl(port);
    cl.register_session();
    ASSERT_EQ(cl.forward_open(true, 4002, Bytes{0x01, 0x00}).reply.at(2), 0);
    EXPECT_EQ(cl.unit(read_tag("Counter")).at(2), 0);
  }
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
  c.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(stats);
  ASSERT_TRUE(in.good());
  auto j = nlohmann::json::parse(in);
  EXPECT_EQ(j["requests"]["read_tag"], 4);
  EXPECT_EQ(j["forward_opens"], 2);
  EXPECT_EQ(j["sessions"], 2);
}

TEST(PlcSimCli, BadArgumentsFail) {
  for (std::vector<std::string> args : {std::vector<std::string>{PLC_SIM_BINARY, "--plc", "nope"},
                                        {PLC_SIM_BINARY, "--plc", "controllogix", "--tag", "Bad"},
                                        {PLC_SIM_BINARY, "--plc", "controllogix", "--path", "1,x"},
                                        {PLC_SIM_BINARY, "--plc", "controllogix", "--quirk", "polite"}}) {
    Child c;
    spawn(c, args);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    c.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << args[2];
  }
}
