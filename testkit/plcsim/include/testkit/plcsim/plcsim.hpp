// A simulated EtherNet/IP controller for tests and demos.
//
// Plays a Logix-family controller (ControlLogix behind a backplane route, a
// Micro800 without route or packing, an Omron NJ/NX) on 127.0.0.1: sessions,
// unconnected messages (with or without Unconnected Send), Forward Open / Large
// Forward Open / Forward Close, connected messages, the Logix tag services, the
// Multiple Service Packet, the symbol listing and the template object.
//
// PCCC seam: Execute PCCC (service 0x4B, class 0x67 instance 1), whether sent
// unconnected, inside Unconnected Send or over a connection, is handed to a
// `PcccHandler`. The handler is taken from `PlcSimConfig::pccc_handler` when set,
// otherwise from `make_pccc_handler(config)` (testkit/plcsim/pccc/). Without a
// handler, 0x4B answers "service not supported" (0x08). The data
// files of the configuration (`pccc_files`) are stored here and handed to the
// handler under the simulator's data lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::testkit {

enum class PlcKind { ControlLogix, Micro800, OmronNjnx, Plc5, Slc500, MicroLogix, LogixPccc };

// Accepts the libplctag `plc` names and their aliases, case-insensitively.
std::optional<PlcKind> parse_plc_kind(std::string_view text);
// The canonical name: controllogix, micro800, omron-njnx, plc5, slc500, micrologix, logixpccc.
std::string_view plc_kind_name(PlcKind kind);
bool is_pccc_kind(PlcKind kind);

// CIP elementary type codes, plus the three string layouts kept as raw element data.
namespace cip_type {
inline constexpr uint16_t kBool = 0xC1, kSint = 0xC2, kInt = 0xC3, kDint = 0xC4, kLint = 0xC5,
                          kUsint = 0xC6, kUint = 0xC7, kUdint = 0xC8, kUlint = 0xC9, kReal = 0xCA,
                          kLreal = 0xCB, kOmronString = 0xD0, kByte = 0xD1, kWord = 0xD2,
                          kDword = 0xD3, kLword = 0xD4, kShortString = 0xDA;
// Pseudo codes for the simulator's own tag specs (never sent as such).
inline constexpr uint16_t kStruct = 0x8000;  // user-defined type, see TagSpec::udt
}  // namespace cip_type

// Template id and structure handle of the Logix STRING (LEN: DINT, DATA: SINT[82], 88 bytes).
inline constexpr uint16_t kLogixStringTemplateId = 0x0FCE;
inline constexpr uint16_t kLogixStringHandle = 0x0FCE;

// One tag of the controller (or of a program).
//
// Type names (TagSpec::type_name, case-insensitive): BOOL SINT INT DINT LINT USINT UINT UDINT
// ULINT REAL LREAL BYTE WORD DWORD LWORD, STRING (the Logix 88-byte structure; on an Omron the
// 2-byte-count string), SHORT_STRING (1-byte length), COUNTED_STRING (2-byte count, ISO 8859-1),
// UTF16_STRING (2-byte byte count, UTF-16LE) — the last three hold raw element data, element size
// `elem_size` (default 84) — or the name of a user-defined type.
struct TagSpec {
  std::string name;
  std::string type_name = "DINT";
  std::vector<uint32_t> dims;          // up to 3; empty = scalar
  std::optional<uint16_t> elem_size;   // override for the raw string layouts
  std::vector<uint8_t> data;           // initial bytes; zero-filled / cut to the tag's size
};

struct UdtMemberSpec {
  std::string name;
  std::string type_name;               // elementary name, STRING, or another UDT's name
  uint32_t array_len = 0;              // 0 = not an array
  std::optional<uint32_t> offset;      // byte offset; laid out automatically when absent
  std::optional<uint8_t> bit;          // BOOL members: bit in the byte at `offset`
};

struct UdtSpec {
  std::string name;
  std::optional<uint16_t> id;          // template instance id (1..0xEFF); assigned when absent
  std::optional<uint16_t> handle;      // structure handle; derived when absent
  std::optional<uint32_t> size;        // instance size in bytes; computed when absent
  std::vector<UdtMemberSpec> members;
};

struct ProgramSpec {
  std::string name;                    // without the "Program:" prefix
  std::vector<TagSpec> tags;
};

// PCCC data file, stored generically: `N7[100]`, `F8[10]`, `B3[4]`, `ST9[2]`, ...
struct PcccFileSpec {
  std::string type;                    // file type letters: N F B ST T C R L S O I A
  uint16_t number = 0;
  uint32_t elements = 0;
  std::vector<uint8_t> data;           // initial bytes (little-endian elements)
};

struct TagErrorFault {
  std::string tag;                     // tag name as addressed, e.g. "Motors" or "Program:P.T"
  uint8_t general_status = 0x04;
  std::vector<uint16_t> extended;
};

// Replies spoilt on purpose, each where it applies (others are answered well and not counted).
enum class ReplyFault {
  GeneralStatusFF,     // general status 0xFF, no extended status, no data
  NoData,              // general status 0 and nothing after it
  RandomBytes,         // the CIP reply replaced by as many random bytes
  WrongService,        // the reply names another service
  MspOffset,           // a Multiple Service Packet reply whose first offset points past its end
  MspCount,            // a Multiple Service Packet reply that counts one reply more than it holds
  WrongSequence,       // a connected reply with another sequence count
  EncapLength,         // an encapsulation header declaring 4 bytes less than the frame holds
  Late,                // the reply held back FaultConfig::late_reply
  ForwardOpenZeroIds,  // a successful Forward Open reply with both connection ids 0
};
// "general_status_ff", "no_data", "random_bytes", "wrong_service", "msp_offset", "msp_count",
// "wrong_sequence", "encap_length", "late", "forward_open_zero_ids".
std::optional<ReplyFault> parse_reply_fault(std::string_view name);
std::string_view reply_fault_name(ReplyFault fault);

// Answers the first `count` requests of a kind badly, then well.
struct BadReplies {
  ReplyFault fault = ReplyFault::GeneralStatusFF;
  // A request name as in PlcSimStats::requests (a request inside an Unconnected Send by its
  // own), or "any".
  std::string requests = "any";
  int count = 1;
};

// A controller that answers every Read Tag and Read Tag Fragmented with general status 0x06:
// `Endless` with data at any offset (the tag's bytes over and over), `Bare` with no data at all.
enum class MoreDataFault : uint8_t { None, Endless, Bare };

struct FaultConfig {
  int reject_forward_open = 0;         // refuse this many Forward Opens first (whole simulator)
  uint16_t reject_forward_open_extended = 0x0113;  // extended status of a refusal (general 0x01)
  MoreDataFault more_data = MoreDataFault::None;    // every tag read answered "more data follows"
  int drop_after = 0;                  // close each TCP connection after it answered N requests (0 = never)
  int silent_after = -1;               // stop answering after N answered requests in total (-1 = never)
  std::vector<TagErrorFault> tag_errors;
  int truncate_replies = 0;            // cut the CIP reply of the next N data requests ...
  size_t truncate_keep = 2;            // ... to this many bytes (framing stays consistent)
  int cut_frames = 0;                  // send only half of the next N reply frames, then close
  std::vector<BadReplies> bad_replies;  // the first entry that matches a request (and has count left) spoils it
  std::chrono::milliseconds late_reply{5000};
};

// Deviations from the protocol that some servers (libplctag's own test server among them) show
// and that clients put up with.
struct PeerQuirks {
  bool no_context_echo = false;  // every reply carries the RegisterSession's sender context
  // SendUnitData replies start with the item count (no interface handle, no timeout), carry a
  // sequence count of 0 and 6 stale bytes of the request before the CIP reply (at byte 22).
  bool short_cpf = false;
};
// "no-context-echo", "short-cpf"; false for any other name.
bool set_quirk(PeerQuirks& quirks, std::string_view name);

struct ValueChange {
  std::chrono::milliseconds at{0};     // after start()
  std::string tag;                     // as for get_tag()
  std::vector<uint8_t> data;
};

class PcccHandler;

struct PlcSimConfig {
  PlcKind kind = PlcKind::ControlLogix;
  std::optional<std::string> path;     // route as libplctag writes it ("1,0", "18,10.1.2.3"); unset = any
  std::string host = "127.0.0.1";
  uint16_t port = 0;                   // 0 = a free port
  std::vector<TagSpec> tags;
  std::vector<UdtSpec> udts;
  std::vector<ProgramSpec> programs;
  std::vector<PcccFileSpec> pccc_files;
  std::chrono::milliseconds reply_delay{0};
  std::optional<bool> large_forward_open;   // accept 0x5B; default true
  std::optional<bool> packing;              // accept Multiple Service Packet; default false on Micro800
  std::optional<uint16_t> max_connection_size;  // default 4002 (Omron 1996)
  FaultConfig faults;
  PeerQuirks quirks;
  std::vector<ValueChange> changes;
  std::optional<std::chrono::milliseconds> changes_repeat;  // replay the changes with this period
  int threads = 2;
  std::shared_ptr<PcccHandler> pccc_handler;  // overrides make_pccc_handler()
};

// Counters. `requests` is keyed by service name: "read_tag", "read_tag_fragmented",
// "write_tag", "write_tag_fragmented", "read_modify_write", "multiple_service_packet",
// "get_instance_attribute_list", "get_attribute_list", "read_template", "forward_open",
// "large_forward_open", "forward_close", "unconnected_send", "execute_pccc", "other".
// Services inside a Multiple Service Packet count there too, and in `packed_requests`.
struct PlcSimStats {
  std::map<std::string, uint64_t> requests;
  uint64_t packed_requests = 0;
  uint64_t forward_opens = 0;          // accepted
  uint64_t forward_opens_rejected = 0;
  uint64_t forward_closes = 0;
  uint64_t connections = 0;            // CIP connections opened in total
  uint64_t connections_open = 0;       // CIP connections open now
  uint64_t sessions = 0;               // sessions registered in total
  uint64_t sessions_open = 0;
  uint64_t tcp_accepted = 0;
  uint64_t encap_requests = 0;         // SendRRData + SendUnitData received
  uint64_t malformed = 0;              // requests refused for their form
};
nlohmann::json stats_to_json(const PlcSimStats& stats);

// Storage handed to a PCCC handler (under the simulator's data lock).
struct PcccDataFile {
  std::string type;
  uint16_t number = 0;
  uint16_t elem_size = 2;
  uint32_t elements = 0;
  std::vector<uint8_t> data;
};
struct PcccContext {
  PlcKind kind;
  std::vector<PcccDataFile>& files;
};

class PcccHandler {
 public:
  virtual ~PcccHandler() = default;
  // `request`: the Execute PCCC request data (after the CIP request path): requester id
  // (its first byte is its length) and the PCCC command. Returns the reply data that
  // follows the CIP reply header (requester id echoed, then the PCCC reply); the CIP
  // general status of the reply is 0. Return nullopt for a request too malformed to answer
  // (the simulator then answers general status 0x13).
  virtual std::optional<std::vector<uint8_t>> execute(std::span<const uint8_t> request,
                                                      PcccContext& ctx) = 0;
};

// Defined under testkit/plcsim/pccc/; returns nullptr for a kind it does not serve.
std::unique_ptr<PcccHandler> make_pccc_handler(const PlcSimConfig& config);

class PlcSim {
 public:
  // Builds the controller's data; throws std::runtime_error with the reason when the
  // configuration does not make one (unknown type, duplicate name, bad path, ...).
  explicit PlcSim(PlcSimConfig config);
  ~PlcSim();
  PlcSim(const PlcSim&) = delete;
  PlcSim& operator=(const PlcSim&) = delete;

  // Binds and starts accepting; throws std::runtime_error when it cannot listen.
  void start();
  uint16_t port() const;
  std::string host() const;
  // Closes the listener and every connection, joins the threads. Idempotent.
  void stop();

  // Thread-safe tag access. `name` as a client addresses it: "Counter", "Arr[3]", "Arr[1,2]",
  // "M1.Speed", "Program:Main.Local[2]". get_tag returns the bytes of that element, member or
  // whole tag (nullopt if unknown). set_tag writes bytes at that position (false when unknown
  // or too long; a shorter span writes a prefix).
  std::optional<std::vector<uint8_t>> get_tag(std::string_view name) const;
  bool set_tag(std::string_view name, std::span<const uint8_t> bytes);

  // PCCC data files by name ("N7", "F8", "ST9"): the whole file's bytes, or written from the start.
  std::optional<std::vector<uint8_t>> get_pccc_file(std::string_view name) const;
  bool set_pccc_file(std::string_view name, std::span<const uint8_t> bytes);

  // Fault switches while running.
  void set_tag_error(std::string_view tag, uint8_t general_status, std::vector<uint16_t> extended = {});
  void clear_tag_error(std::string_view tag);
  void set_silent(bool silent);        // stop (true) or resume (false) answering
  void set_reply_delay(std::chrono::milliseconds delay);
  void reject_forward_opens(int count);
  void drop_connections();             // closes every open TCP connection now

  PlcSimStats stats() const;
  const PlcSimConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Configuration loading (the `--config FILE.json` format of plc-sim).
// Throws std::runtime_error with a message naming the offending key.
PlcSimConfig load_config_json(const nlohmann::json& json);
PlcSimConfig load_config_file(const std::filesystem::path& file);
// Merges a JSON document into an existing configuration (plc-sim loads the file, then applies
// its command-line options over it).
void apply_config_json(PlcSimConfig& config, const nlohmann::json& json);

// "FAULT[:REQUESTS[:COUNT]]" (plc-sim's --bad-reply); REQUESTS defaults to any, COUNT to 1.
// Throws std::invalid_argument.
BadReplies parse_bad_replies(std::string_view text);

// Command-line tag specs: "Name:TYPE", "Name:TYPE[d1]", "Name:TYPE[d1,d2,d3]" for CIP kinds;
// PCCC data files "N7[100]", "F8[10]", "B3[4]", "ST9[2]". Throws std::invalid_argument.
TagSpec parse_tag_spec(std::string_view text);
PcccFileSpec parse_pccc_file_spec(std::string_view text);
bool looks_like_pccc_file_spec(std::string_view text);
// "HOST:PORT" (port 0 to 65535). Throws std::invalid_argument.
std::pair<std::string, uint16_t> parse_listen(std::string_view text);

// Encodes a JSON value ("value"/"values" of the config) into the raw bytes of a tag of that
// spec (numbers, booleans, strings for the string types, objects for UDT members).
std::vector<uint8_t> encode_tag_value(const PlcSimConfig& config, const TagSpec& tag,
                                      const nlohmann::json& value);

}  // namespace morvane::testkit
