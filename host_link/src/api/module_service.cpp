#include "host_link/api/module_service.hpp"

#include <pthread.h>

#include <csignal>
#include <ctime>

#include <fmt/format.h>

#include "schema/convert.hpp"

namespace morvane::host {

using schema::Value;

Value serialize_load_config_options(const LoadConfigOptions& o) {
  return Value(schema::Object{{"module", Value(o.module)}});
}

Value serialize_load_config_request(const LoadConfigRequest& r) {
  return Value(schema::Object{{"name", Value(r.name)}, {"options", serialize_load_config_options(r.options)}});
}

namespace {
void append_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    // C1 controls (NEL among them) and the Unicode line and paragraph separators, in UTF-8:
    // line breaks to some readers of the output.
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", next(1));
      i += 1;
      continue;
    }
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u{2028}" : "\\u{2029}";
      i += 2;
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  }
}
}  // namespace

std::string call_method_request_text(const IncomingCallMethodRequest& r) {
  std::string out;
  append_escaped(out, r.method);
  out += '(';
  for (std::size_t i = 0; i < r.args.size(); ++i) {
    if (i) out += ',';
    append_escaped(out, r.args[i].text);
  }
  out += ')';
  return out;
}

namespace {
// Holds SIGPIPE back on this thread while standard output is written: a reader that has gone
// away must cost the line, not the process. A SIGPIPE raised by the write is taken off again.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!already_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
  bool already_pending_ = false;
  bool blocked_ = false;
};
}  // namespace

void print_call_method_request(const IncomingCallMethodRequest& r, std::FILE* out) {
  std::string line = call_method_request_text(r);
  line += '\n';
  std::FILE* f = out ? out : stdout;
  SigpipeBlock no_sigpipe;
  // One write call, so the line is not interleaved with console log lines.
  if (std::fwrite(line.data(), 1, line.size(), f) == line.size()) std::fflush(f);
  std::clearerr(f);  // a failed line must not leave the stream failing for the next one
}

HostResult<void> expect_no_arguments(std::vector<JsonArgument> args) {
  if (args.empty()) return ok();
  return Err{HostApiError::call_method_arg_count(0, args.size())};
}

namespace {
void answer_value(ReplyHandle& h, Value v) { h.send(ApiResult(ApiResponse(CallMethodResponse{std::move(v)}))); }
void answer_error(ReplyHandle& h, std::string text) { h.send(ApiResult(Err{std::move(text)})); }
}  // namespace

void reply_with_string_list(ReplyHandle h, morvane::Result<std::vector<std::string>, std::string> r) {
  if (!r) return answer_error(h, std::move(r).error());
  answer_value(h, schema::string_list_to_value(*r));
}

void reply_with_tag_tree(ReplyHandle h, morvane::Result<std::vector<nlohmann::json>, std::string> r) {
  if (!r) return answer_error(h, std::move(r).error());
  answer_value(h, schema::tag_tree_to_value(*r));
}

void reply_with_json(ReplyHandle h, morvane::Result<nlohmann::json, std::string> r) {
  if (!r) return answer_error(h, std::move(r).error());
  answer_value(h, schema::json_to_value(*r));
}

void reply_with_read_value(ReplyHandle h, morvane::Result<Value, std::string> r) {
  if (!r) return answer_error(h, std::move(r).error());
  answer_value(h, std::move(*r));
}

void reply_with_error(ReplyHandle h, std::string text) { answer_error(h, std::move(text)); }
void reply_with_error_text(ReplyHandle h, std::string_view text) { answer_error(h, std::string(text)); }
void reply_ok(ReplyHandle h) { h.send(ApiResult(ApiResponse(TagWriteResponse{}))); }

}  // namespace morvane::host
