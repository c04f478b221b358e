// Parsing of libplctag attribute strings ("protocol=ab-eip&gateway=...&...").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::plctag {

enum class PlcKind { Logix, Micro800, Omron, Plc5, Slc500, MicroLogix, LogixPccc };

std::optional<PlcKind> parse_plc_kind(std::string_view text);
bool is_pccc_kind(PlcKind kind);

struct Attributes {
  PlcKind kind = PlcKind::Logix;
  std::string host;
  uint16_t port = 44818;
  std::string path;  // as given; empty when absent
  bool has_path = false;
  std::string name;
  int elem_size = 0;  // 0 = not given
  int elem_count = 1;
  bool use_connected_msg = true;
  bool allow_packing = true;
  bool share_session = true;
  int connection_group_id = 0;
  int debug = 0;
  int read_cache_ms = 0;
  int auto_sync_read_ms = 0;
  int auto_sync_write_ms = 0;
};

struct AttributeResult {
  int status = 0;  // PLCTAG_STATUS_OK or a negative status
  Attributes attrs;
};

AttributeResult parse_attributes(std::string_view text);

// Integer in decimal or 0x-hexadecimal; nullopt when malformed or beyond int range.
std::optional<long long> parse_int(std::string_view text);

}  // namespace morvane::plctag
