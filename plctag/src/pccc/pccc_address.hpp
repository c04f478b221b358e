// Data-table addresses of PCCC controllers (PLC-5, SLC 500, MicroLogix, Logix over PCCC).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvane::plctag::pccc {

enum class Family { Plc5, Slc500, MicroLogix, LogixPccc };

// The libplctag `plc` names of the PCCC kinds (case-insensitive); nullopt for any other kind.
std::optional<Family> family_from_plc_name(std::string_view plc);

enum class FileType : uint8_t {
  Output,
  Input,
  Status,
  Bit,
  Timer,
  Counter,
  Control,
  Integer,
  Float,
  Long,
  String,
  Ascii,
};

// File type code of the typed logical commands.
uint8_t file_type_code(FileType type);
// Bytes of one element of the file as the controller sends it.
uint16_t file_element_size(FileType type);

inline constexpr int kNone = -1;

struct Address {
  FileType type = FileType::Integer;
  uint16_t file = 0;
  uint16_t element = 0;
  int sub_element = kNone;  // word inside a structured element (T4:0.ACC), ST9:0.LEN
  int bit = kNone;          // B3:0/5, N7:2/15, T4:0.DN

  bool operator==(const Address&) const = default;
};

// Parses `N7:0`, `F8:3`, `B3:0/5`, `B3/37`, `ST9:1`, `L10:2`, `T4:0.ACC`, `T4:0.DN`,
// `S:1/5`, `I:0/3`, `O:0`. Letters are case-insensitive; the bracket form `N7[10]` is refused,
// as the library refuses it. Any other text, or a file type the family lacks,
// gives PLCTAG_ERR_BAD_PARAM.
struct ParseResult {
  std::optional<Address> address;
  int status = 0;
};
ParseResult parse_address(std::string_view text, Family family);

}  // namespace morvane::plctag::pccc
