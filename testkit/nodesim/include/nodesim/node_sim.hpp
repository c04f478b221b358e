#pragma once
// The node stand-in: listens where the module will connect, starts the module as the node
// would (QX_MODULE_NAME, QX_HOME, BOOTSTRAP_SOCKET), checks the hello and the handshake,
// serves the "config" property and the tag model, records tag updates, sends the scripted
// writes, method calls, log subscriptions and the stop event, and checks that each of its
// requests gets exactly one reply.
//
//   NodeSimOptions o;
//   o.config = nlohmann::json::parse(R"({"config": {...}, "tag_model": [...]})");
//   o.module_path = "/path/to/module";  o.home = tmp;  o.script = ...;
//   o.keep_events = true;  // to read r.events afterwards
//   NodeSimReport r = run_node_sim(o);  // r.ok(), r.failures, r.module_exit, r.events
//
// Script (JSON):
//   {"handshake": {"major": 1, "minor": 0,
//                  "close": "after_hello" | "after_version" | "after_request",
//                  "response": "ok" | "bad" | "oversize" | "partial",
//                  "subscriptions": [{"id": 1, "level": 2, "name_filter": "", "message_filter": "",
//                                     "sprintf": true} | {"id": 2, "raw": <options JSON>}]},
//    "steps": [{"after": "handshake" | "config" | "model" | "log:TEXT" | "replies" | "signal:N", "delay_ms": 0,
//               "write": {"path": "a", "value": 1.5}
//             | "call": {"method": "getAllDevices", "args": ["\"dev\"", 5]}
//             | "log_subscribe": {"id": 7, "level": 2, ...} | "log_cancel": {"id": 7}
//             | "tag_model": [...] | "new_model": true | "stop": true | "close": true
//             | "raw": "00 00 00 00 09 02 00",      (a message, hex; kind 0 expects a reply)
//               "expect": {"ok": true, "value": <JSON>, "error": "text"}, "optional": false}],
//    "expect": {"exit_status": 0, "min_updates": 1, "log_contains": ["text"],
//               "connected": true}}
// A step waits for its trigger ("handshake": the response was sent, "config": the module asked
// for "config", "model": the module subscribed to the tag model, "log:TEXT": a forwarded log
// record whose message contains TEXT, "replies": every earlier step has run and each request
// so far has its reply; "signal:N": node-sim received its N-th SIGUSR1), then its delay. A step
// whose trigger never came is a failure unless it is "optional".
// Besides updates, replies and log records, it prints {"request": "LoadConfig", "module": NAME}
// and {"request": "SubscribeModel"} when the module makes those requests, and {"sent": "stop"}
// when it sends the stop event.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::nodesim {

enum class Transport { Tcp, Pipe };

struct NodeSimOptions {
  nlohmann::json config = nlohmann::json::object();  // {"config": ..., "tag_model": [...]}
  nlohmann::json script = nlohmann::json::object();
  std::string module_path;  // empty: wait for a module started elsewhere
  std::vector<std::string> module_args;
  std::vector<std::pair<std::string, std::string>> module_env;
  std::string instance = "nodesim";
  std::string home;  // QX_HOME of the module, and the input of the default pipe name
  Transport transport = Transport::Tcp;
  double duration_s = 30;
  std::ostream* live = nullptr;  // one JSON line per event, as it happens
  std::function<void(const nlohmann::json&)> on_event;  // each event line, as it happens
  // Keep every event line in the report. Off, node-sim holds only the counts and the state
  // its checks need, so its memory stays flat however long the module publishes.
  bool keep_events = false;
  // Tag updates are checked and counted, not printed: after each read of the link that brought
  // updates, one {"updates": N, "good": G} line (totals so far; G of quality 192).
  bool count_updates = false;
  std::string module_stdout;     // file for the module's standard output; empty: our stderr
  std::string module_stderr;     // file for the module's standard error; empty: inherited
  // Called once listening, with the BOOTSTRAP_SOCKET text a module should use.
  std::function<void(const std::string&)> on_listening;
  // A tag model whose ClearIdMap has not come this long before the link ended is a failure.
  std::chrono::milliseconds clear_grace{2000};
};

struct NodeSimReport {
  bool ok() const { return failures.empty(); }
  std::vector<std::string> failures;
  std::optional<int> module_exit;  // exit status, or 128 + signal
  bool handshake_ok = false;
  std::vector<nlohmann::json> events;  // every event line, in order (with keep_events)
};

NodeSimReport run_node_sim(const NodeSimOptions& options);

// The Unix socket path a module with this installation folder connects to by default.
std::string default_socket_path(const std::string& home);

}  // namespace morvane::nodesim
