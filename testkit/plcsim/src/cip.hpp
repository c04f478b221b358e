// CIP message handling of the simulated controller (everything inside the encapsulation).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "model.hpp"
#include "testkit/plcsim/plcsim.hpp"

namespace morvane::testkit::detail {

// Largest CIP reply to an unconnected request.
inline constexpr size_t kUnconnectedLimit = 508;

struct CipConnection {
  uint32_t ot_id = 0;  // chosen here, carried by the client's requests
  uint32_t to_id = 0;  // chosen by the client, carried by the replies
  uint16_t serial = 0;
  uint16_t vendor = 0;
  uint32_t orig_serial = 0;
  size_t size = 0;
  std::optional<uint16_t> last_seq;
  std::vector<uint8_t> last_reply;  // CIP reply to last_seq (a repeated sequence count is a retry)
};

struct CipRequest;

// Services counted by name in the stats.
enum class Counted : uint8_t {
  kReadTag, kReadTagFragmented, kWriteTag, kWriteTagFragmented, kReadModifyWrite, kMultipleServicePacket, kGetInstanceAttributeList, kGetAttributeList, kReadTemplate, kForwardOpen, kLargeForwardOpen, kForwardClose, kUnconnectedSend, kExecutePccc, kOther,
  kCount
};


// The stats' name of a service ("read_tag", ...).
std::string_view counted_name(Counted service);
bool is_request_name(std::string_view name);
// What a request is, by the name the stats count it under; a request inside an Unconnected
// Send by its own.
Counted classify_request(std::span<const uint8_t> request);

// Per-TCP-connection CIP state.
struct Link {
  std::map<uint32_t, CipConnection> connections;  // by ot_id
};

// Everything the CIP layer shares across connections.
class Controller {
 public:
  explicit Controller(const PlcSimConfig& config);

  // Executes one CIP request; `limit` is the largest reply the transport carries.
  std::vector<uint8_t> execute(Link& link, std::span<const uint8_t> request, size_t limit,
                               bool connected);
  // A link went away: its connections close.
  void close_link(Link& link);

  PlcSimStats stats() const;
  void count_stat(void (*fn)(PlcSimStats&));
  std::optional<std::vector<uint8_t>> get_tag(std::string_view name) const;
  bool set_tag(std::string_view name, std::span<const uint8_t> bytes);
  std::optional<std::vector<uint8_t>> get_pccc_file(std::string_view name) const;
  bool set_pccc_file(std::string_view name, std::span<const uint8_t> bytes);

  void set_tag_error(std::string_view tag, uint8_t general, std::vector<uint16_t> ext);
  void clear_tag_error(std::string_view tag);
  void reject_forward_opens(int count);

  const PlcSimConfig& config() const { return config_; }

 private:
  std::vector<uint8_t> dispatch(Link& link, CipRequest& req, size_t limit, bool connected, bool in_msp);
  std::vector<uint8_t> tag_service(CipRequest& req, size_t limit);
  std::vector<uint8_t> more_data_reply(uint8_t service, const TypeRef& type, std::span<const uint8_t> payload,
                                       size_t offset, size_t limit) const;
  std::vector<uint8_t> msp(Link& link, CipRequest& req, size_t limit, bool connected);
  std::vector<uint8_t> symbol_list(CipRequest& req, size_t limit);
  std::vector<uint8_t> template_service(CipRequest& req, size_t limit);
  std::vector<uint8_t> forward_open(Link& link, CipRequest& req, bool large);
  std::vector<uint8_t> forward_close(Link& link, CipRequest& req);
  std::vector<uint8_t> unconnected_send(Link& link, CipRequest& req);
  std::vector<uint8_t> execute_pccc(CipRequest& req);
  void count(Counted service);
  const TagErrorFault* tag_fault(const CipRequest& req) const;

  PlcSimConfig config_;
  std::vector<uint8_t> route_;  // configured route, encoded and padded
  bool route_any_ = true;
  bool large_fo_ = true;
  bool packing_ = true;
  size_t max_conn_size_ = 4002;

  mutable std::mutex data_mu_;
  Model model_;
  std::unique_ptr<PcccHandler> owned_pccc_;
  PcccHandler* pccc_ = nullptr;

  mutable std::mutex stats_mu_;
  PlcSimStats stats_;  // all but `requests`
  std::array<uint64_t, size_t(Counted::kCount)> counted_{};

  mutable std::mutex fault_mu_;
  std::unordered_map<std::string, TagErrorFault> tag_errors_;  // lower-case names
  bool any_tag_error_ = false;
  int reject_fo_ = 0;
  uint32_t next_conn_id_;
};

// Encodes a route as libplctag writes it ("1,0", "18,10.0.0.1"), padded to an even length.
std::optional<std::vector<uint8_t>> encode_route(std::string_view path);

}  // namespace morvane::testkit::detail
