#include "tarvik_v1/write_watcher.hpp"

#include <fmt/format.h>

#include "host_link/api/module_service.hpp"
#include "logger/log.hpp"
#include "runtime/task.hpp"

namespace morvane::tarvik_v1 {

namespace mlog = morvane::log;

#define WRITE_TARGET "Morvane::tarvik_v1::write_watcher"

asio::awaitable<void> handle_write_request(const write_request::WriteRequestHandle& writer, host::ReplyHandle reply,
                                           host::IncomingTagWriteRequest request, asio::any_io_executor ex,
                                           rt::TaskSet& tasks) {
  MV_INFO(WRITE_TARGET, mlog::no_span,
          fmt::format("Received write event with value {}.", host::debug_string(request.value)),
          mlog::field("tag", request.path));
  auto [tx, rx] = rt::oneshot<write_request::WriteReply>();
  std::string path = request.path;
  // A closed mailbox drops the message and with it the reply sender: the task then says so.
  (void)co_await writer.send(write_request::Write{std::move(request.path), std::move(request.value), std::move(tx)});
  tasks.spawn(ex, write_reply_task(std::move(rx), std::move(reply), std::move(path)));
}

asio::awaitable<void> write_reply_task(rt::OneshotReceiver<write_request::WriteReply> rx, host::ReplyHandle reply,
                                       std::string path) {
  auto outcome = co_await rx.recv();
  if (!outcome) {
    MV_WARN(WRITE_TARGET, mlog::no_span, "Unexpected write channel closed.", mlog::field("tag", path));
    co_return host::reply_with_error(std::move(reply), "Unexpected write channel closed");
  }
  if (!*outcome) {
    std::string text = outcome->error().to_string();
    MV_WARN(WRITE_TARGET, mlog::no_span, text, mlog::field("tag", path));
    co_return host::reply_with_error(std::move(reply), std::move(text));
  }
  MV_INFO(WRITE_TARGET, mlog::no_span, "Succesfully written.");
  host::reply_ok(std::move(reply));
}

}  // namespace morvane::tarvik_v1
