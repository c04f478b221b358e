#pragma once
// The module's side of a node's tag write: logs it, hands it to the write-request handler and
// leaves the answer to a small task of its own, so the main loop never waits for a write.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <string>

#include "host_link/api/handle.hpp"
#include "host_link/api/messages.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_set.hpp"
#include "write_request.hpp"

namespace morvane::tarvik_v1 {

// Waits only while the handler's mailbox is full. The answering task runs on `ex` and belongs
// to `tasks` (the caller's).
asio::awaitable<void> handle_write_request(const write_request::WriteRequestHandle& writer, host::ReplyHandle reply,
                                           host::IncomingTagWriteRequest request, asio::any_io_executor ex,
                                           rt::TaskSet& tasks);

// Answers the node once: success, the write error's text, or "Unexpected write channel closed";
// a failure's warning names the tag (`path`).
asio::awaitable<void> write_reply_task(rt::OneshotReceiver<write_request::WriteReply> rx, host::ReplyHandle reply,
                                       std::string path);

}  // namespace morvane::tarvik_v1
