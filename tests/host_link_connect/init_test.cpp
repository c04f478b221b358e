// Initialisation end to end: the probe module runs as a real child process against the node
// stand-in (or against nothing at all).
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "nodesim/node_sim.hpp"
#include "support/process.hpp"

namespace morvane::nodesim {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using TempHome = test::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every log file of the probe (complete once the probe has ended normally).
std::string log_files(const TempHome& home) {
  std::string log;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home.path / "log", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) log += slurp(it->path());
  return log;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string failures_of(const NodeSimReport& r) {
  std::string s;
  for (const auto& f : r.failures) s += f + "\n";
  return s;
}

NodeSimOptions probe_options(const TempHome& home, Transport t) {
  NodeSimOptions o;
  o.module_path = INIT_PROBE_PATH;
  o.home = home.path.string();
  o.instance = "probe1";
  o.transport = t;
  o.duration_s = 30;  // a bound, not a wait: the run ends when the probe ends
  o.config = json::parse(R"({"config": {"dev1": {"enabled": true}}, "tag_model": []})");
  o.module_stdout = (home.path / "stdout.txt").string();
  o.module_stderr = (home.path / "stderr.txt").string();
  o.keep_events = true;
  return o;
}

TEST(Initialisation, ConnectsHandshakesAndServesLogSubscriptions) {
  // TCP on a port; the default pipe with BOOTSTRAP_SOCKET empty, and with a value that is not
  // valid Unicode (which counts as empty).
  struct Variant {
    Transport transport;
    std::optional<std::string> bootstrap;
  } variants[] = {{Transport::Tcp, std::nullopt}, {Transport::Pipe, std::nullopt}, {Transport::Pipe, "\xff\xfe"}};
  for (const auto& [t, bootstrap] : variants) {
    TempHome home;
    auto o = probe_options(home, t);
    if (bootstrap) o.module_env.emplace_back("BOOTSTRAP_SOCKET", *bootstrap);
    o.script = json::parse(R"({
      "handshake": {"subscriptions": [{"id": 1, "level": 2}, {"id": 2, "level": 2, "sprintf": false}]},
      "steps": [
        {"after": "config", "log_subscribe": {"id": 7, "level": 3}, "expect": {"ok": true}},
        {"after": "config", "log_subscribe": {"id": 8, "level": 2, "sprintf": false},
         "expect": {"error": "Native modules only support log subscription with sprintf: true"}},
        {"after": "config", "call": {"method": "getAllDevices", "args": []},
         "expect": {"error": "No request handle registered, request rejected"}},
        {"after": "config", "raw": "00 00 00 00 63 02 00", "expect": {"error": "Unsupported request"}},
        {"after": "log:Waiting for the node", "log_cancel": {"id": 7}, "expect": {"ok": true}},
        {"after": "log:Waiting for the node"},
        {"after": "replies", "stop": true}
      ],
      "expect": {"exit_status": 0,
                 "log_contains": ["Waiting for the node"]}
    })");
    auto r = run_node_sim(o);
    EXPECT_TRUE(r.ok()) << failures_of(r) << slurp(home.path / "stderr.txt");
    EXPECT_TRUE(r.handshake_ok);
    EXPECT_EQ(r.module_exit, 0);
    // Only subscription 1 came from the handshake (2 asked for sprintf off); every forwarded
    // record carries its id, and the config reply reached the probe.
    bool saw_config = false;
    for (const auto& e : r.events) {
      if (!e.contains("log")) continue;
      EXPECT_EQ(e["log"], 1) << e.dump();
      if (e.value("fmt", std::string()).find("Waiting for the node") != std::string::npos) {
        saw_config = true;
        EXPECT_NE(e["fmt"].get<std::string>().find("\"dev1\""), std::string::npos) << e.dump();
      }
    }
    EXPECT_TRUE(saw_config);
    EXPECT_NE(slurp(home.path / "stdout.txt").find("getAllDevices()\n"), std::string::npos);
    EXPECT_EQ(occurrences(log_files(home), "main -> Module initialized correctly [module_type=Morvane, module_name=probe1]"),
              1u);
  }
}

TEST(Initialisation, FatalErrorInTaskEndsOnlyThatTask) {
  TempHome home;
  auto o = probe_options(home, Transport::Tcp);
  o.module_env = {{"INIT_PROBE_MODE", "fatal-task"}};
  o.script = json::parse(R"({
    "handshake": {"subscriptions": [{"id": 1, "level": 2}]},
    "steps": [{"after": "log:task_failed=true", "close": true}],
    "expect": {"exit_status": 0}
  })");
  auto r = run_node_sim(o);
  EXPECT_TRUE(r.ok()) << failures_of(r) << slurp(home.path / "stderr.txt");
  // The hook chained to the previous one, which writes to standard error ...
  EXPECT_NE(slurp(home.path / "stderr.txt").find("probe fatal error in a task"), std::string::npos);
  // ... after logging the error inside its span (the probe ended normally, so its log file is complete).
  std::string log = log_files(home);
  auto hook = log.find("fatal_error_hook");
  ASSERT_NE(hook, std::string::npos) << log;
  EXPECT_NE(log.find("probe fatal error in a task", hook), std::string::npos) << log;
}

TEST(Initialisation, HandshakeFailuresAreFatal) {
  struct Case {
    const char* handshake;
    const char* text;  // in the probe's standard error
  } cases[] = {
      {R"({"major": 2})", "Error connecting to API: unsupported api version: 2.0"},
      {R"({"minor": 3})", "Error connecting to API: unsupported api version: 1.3"},
      {R"({"close": "after_hello"})", "Unable to read major version from API"},
      {R"({"close": "after_request"})", "Server did not send a response to the handshake request: unknown cause"},
      {R"({"response": "bad"})", "Error processing handshake response.: error during ser/de of tarvik-schema"},
      {R"({"response": "oversize"})", "Error processing handshake response.: unable to decode message"},
  };
  for (const auto& c : cases) {
    TempHome home;
    auto o = probe_options(home, Transport::Tcp);
    o.script = json{{"handshake", json::parse(c.handshake)}};
    auto r = run_node_sim(o);
    EXPECT_TRUE(r.ok()) << c.handshake << "\n" << failures_of(r);
    EXPECT_EQ(r.module_exit, 101) << c.handshake;
    EXPECT_NE(slurp(home.path / "stderr.txt").find(c.text), std::string::npos)
        << c.handshake << "\n" << slurp(home.path / "stderr.txt");
  }
}

struct TerminalRun {
  int status = -1;
  std::string out;  // console and standard error, as a terminal shows them
};

// Runs the probe under a terminal, so that the console output is on and shows the events.
TerminalRun run_probe_in_terminal(const TempHome& home, const std::string& bootstrap) {
  TerminalRun r;
  std::string home_text = home.path.string();
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    ::setenv("QX_MODULE_NAME", "probe1", 1);
    ::setenv("QX_HOME", home_text.c_str(), 1);
    ::setenv("BOOTSTRAP_SOCKET", bootstrap.c_str(), 1);
    ::execl(INIT_PROBE_PATH, INIT_PROBE_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

TEST(Initialisation, NothingListening) {
  TempHome home;
  // A port that was just free: bind, read it back, close.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);

  auto r = run_probe_in_terminal(home, std::to_string(ntohs(a.sin_port)));
  const std::string& out = r.out;
  EXPECT_EQ(r.status, 101) << out;
  auto at = [&](const std::string& text) { return out.find(text); };
  ASSERT_NE(at("Connecting to API..."), std::string::npos) << out;
  EXPECT_EQ(at("Connected OK"), std::string::npos);
  ASSERT_NE(at("Error connecting to API"), std::string::npos) << out;
  ASSERT_NE(at("Unable to connect to API"), std::string::npos) << out;
  ASSERT_NE(at("fatal_error_hook"), std::string::npos) << out;  // the hook's event, in its span
  EXPECT_LT(at("Connecting to API..."), at("Error connecting to API"));
  EXPECT_LT(at("Error connecting to API"), at("Unable to connect to API"));
  EXPECT_LT(at("Unable to connect to API"), at("fatal_error_hook"));
  // Both error events and the fatal text carry the same connection error; the previous hook
  // reports it on standard error after ours.
  EXPECT_NE(at("Error connecting to API: api connection error: "), std::string::npos) << out;
}

TEST(Initialisation, BadAddressIsFatalBeforeAnyAttempt) {
  TempHome home;
  auto r = run_probe_in_terminal(home, "localhost:7000");
  EXPECT_EQ(r.status, 101) << r.out;
  EXPECT_NE(r.out.find("Unable to parse API destination address: expected valid IPv4 address, found invalid IPv4 "
                       "address syntax"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fatal_error_hook"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Connecting to API..."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Unable to connect to API"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace morvane::nodesim
