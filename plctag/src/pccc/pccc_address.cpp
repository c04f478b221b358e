/*
 * Turns the text of a PCCC data-table address, such as N7:10/3, into its file type, file number,
 * element, sub-element and bit, and supplies the type codes and element sizes that go with the
 * file types. parse_address consumes a string_view from the left, and its helpers match what they
 * are given against constant tables. Any part that does not fit ends the parse with
 * PLCTAG_ERR_BAD_PARAM and no address. Nothing here keeps state between calls.
 */
#include "pccc/pccc_address.hpp"

#include <array>
#include <cctype>
#include <string>

#include "plctag/libplctag_api.h"

namespace morvane::plctag::pccc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which a plain char above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Reads a decimal number of at most 5 digits that fits 16 bits.
std::optional<uint32_t> take_number(std::string_view& s) {
  size_t n = 0;
  uint32_t v = 0;
  while (n < s.size() && is_digit(s[n])) {
    // Stopping before a sixth digit keeps v at 99999 or less, so it cannot wrap before the 16-bit
    // check below. Leading zeros count as digits: 00007 is 7, but 000007 is refused.
    if (n == 5) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(s[n] - '0');
    ++n;
  }
  // On failure the view is left unmoved; only a success consumes the digits.
  if (n == 0 || v > 0xFFFF) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

struct TypeLetters {
  std::string_view letters;
  FileType type;
  int default_file;  // -1: the file number is required
};

// Letters are stored in lower case because parse_address lower-cases the prefix before comparing.
// The whole prefix must match, so "s" and "st" cannot be confused whatever their order.
constexpr std::array<TypeLetters, 12> kTypes{{
    {"st", FileType::String, -1},
    {"o", FileType::Output, 0},
    {"i", FileType::Input, 1},
    {"s", FileType::Status, 2},
    {"b", FileType::Bit, -1},
    {"t", FileType::Timer, -1},
    {"c", FileType::Counter, -1},
    {"r", FileType::Control, -1},
    {"n", FileType::Integer, -1},
    {"f", FileType::Float, -1},
    {"l", FileType::Long, -1},
    {"a", FileType::Ascii, -1},
}};

// A row with kNone as its bit selects a whole word; otherwise it selects that one bit of the word
// in sub_element.
struct Mnemonic {
  std::string_view name;
  int sub_element;
  int bit;
};

// Members of the structured elements: words 1 and 2, and the status bits of word 0.
std::optional<Mnemonic> find_mnemonic(FileType type, std::string_view name) {
  static constexpr std::array<Mnemonic, 5> timer{{
      {"pre", 1, kNone}, {"acc", 2, kNone}, {"en", 0, 15}, {"tt", 0, 14}, {"dn", 0, 13}}};
  static constexpr std::array<Mnemonic, 7> counter{{{"pre", 1, kNone},
                                                    {"acc", 2, kNone},
                                                    {"cu", 0, 15},
                                                    {"cd", 0, 14},
                                                    {"dn", 0, 13},
                                                    {"ov", 0, 12},
                                                    {"un", 0, 11}}};
  static constexpr std::array<Mnemonic, 10> control{{{"len", 1, kNone},
                                                     {"pos", 2, kNone},
                                                     {"en", 0, 15},
                                                     {"eu", 0, 14},
                                                     {"dn", 0, 13},
                                                     {"em", 0, 12},
                                                     {"er", 0, 11},
                                                     {"ul", 0, 10},
                                                     {"in", 0, 9},
                                                     {"fd", 0, 8}}};
  static constexpr std::array<Mnemonic, 1> string{{{"len", 0, kNone}}};
  const std::string key = lower(name);
  // Generic because each table is a std::array of a different length. An empty name matches no
  // row, so T4:0. with nothing after the dot is refused.
  auto look = [&](const auto& table) -> std::optional<Mnemonic> {
    for (const auto& m : table)
      if (m.name == key) return m;
    return std::nullopt;
  };
  switch (type) {
    case FileType::Timer: return look(timer);
    case FileType::Counter: return look(counter);
    case FileType::Control: return look(control);
    case FileType::String: return look(string);
    default: return std::nullopt;
  }
}

bool family_has(Family family, FileType type) {
  // ASCII files are not available on a MicroLogix.
  if (type == FileType::Ascii) return family != Family::MicroLogix;
  return true;
}

ParseResult bad() { return ParseResult{std::nullopt, PLCTAG_ERR_BAD_PARAM}; }

}  // namespace

// Compares the whole name without regard to case, so PLC5 and plc both give Plc5. An unknown or
// empty name gives nullopt.
std::optional<Family> family_from_plc_name(std::string_view plc) {
  const std::string p = lower(plc);
  if (p == "plc" || p == "plc5") return Family::Plc5;
  if (p == "slc" || p == "slc500") return Family::Slc500;
  if (p == "micrologix" || p == "mlgx") return Family::MicroLogix;
  if (p == "lgxpccc" || p == "logixpccc" || p == "lgxplc5" || p == "logixplc5") return Family::LogixPccc;
  return std::nullopt;
}

uint8_t file_type_code(FileType type) {
  switch (type) {
    case FileType::Output: return 0x82;
    case FileType::Input: return 0x83;
    case FileType::Status: return 0x84;
    case FileType::Bit: return 0x85;
    case FileType::Timer: return 0x86;
    case FileType::Counter: return 0x87;
    case FileType::Control: return 0x88;
    case FileType::Integer: return 0x89;
    case FileType::Float: return 0x8A;
    case FileType::String: return 0x8D;
    case FileType::Ascii: return 0x8E;
    case FileType::Long: return 0x91;
  }
  // Reached only by a value that no case lists, which then gets the same code as Integer.
  return 0x89;
}

// Sizes are in bytes: a timer, counter or control element is three 16-bit words, hence 6.
uint16_t file_element_size(FileType type) {
  switch (type) {
    case FileType::Timer:
    case FileType::Counter:
    case FileType::Control: return 6;
    case FileType::Float:
    case FileType::Long: return 4;
    case FileType::String: return 84;
    default: return 2;
  }
}

// Reads type letters, file number, element, then an optional mnemonic and an optional bit, in that
// order. T4:2.ACC gives Timer, file 4, element 2, sub-element 2 and no bit.
ParseResult parse_address(std::string_view text, Family family) {
  std::string_view s = text;
  size_t letters = 0;
  while (letters < s.size() && is_alpha(s[letters])) ++letters;
  if (letters == 0 || letters > 2) return bad();
  const std::string prefix = lower(s.substr(0, letters));
  const TypeLetters* found = nullptr;
  for (const auto& t : kTypes)
    if (t.letters == prefix) found = &t;
  if (found == nullptr || !family_has(family, found->type)) return bad();
  s.remove_prefix(letters);

  Address a;
  a.type = found->type;
  // A written file number takes precedence over the default, so S:1 and S2:1 give the same
  // address, while N:1 is refused because Integer has no default.
  if (!s.empty() && is_digit(s[0])) {
    auto file = take_number(s);
    if (!file) return bad();
    a.file = static_cast<uint16_t>(*file);
  } else if (found->default_file >= 0) {
    a.file = static_cast<uint16_t>(found->default_file);
  } else {
    return bad();
  }

  // Guards the s[0] reads below and refuses an address that names only a file, such as N7.
  if (s.empty()) return bad();
  if (s[0] == ':') {
    s.remove_prefix(1);
    auto element = take_number(s);
    if (!element) return bad();
    a.element = static_cast<uint16_t>(*element);
  } else if (s[0] == '/' && a.type == FileType::Bit) {
    // Bit number counted from the start of the file: B3/37 is B3:2/5.
    s.remove_prefix(1);
    auto bit = take_number(s);
    if (!bit || !s.empty()) return bad();
    // The largest accepted number, 65535, gives element 4095 and bit 15, so the element always
    // fits its 16 bits.
    a.element = static_cast<uint16_t>(*bit / 16);
    a.bit = static_cast<int>(*bit % 16);
    return ParseResult{a, PLCTAG_STATUS_OK};
  } else {
    return bad();
  }

  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && is_alpha(s[n])) ++n;
    // Types without named members get nullopt here, so N7:0.PRE is refused. The name ends at the
    // first non-letter, which leaves the /3 of T4:0.ACC/3 for the bit step.
    auto m = find_mnemonic(a.type, s.substr(0, n));
    if (!m) return bad();
    s.remove_prefix(n);
    a.sub_element = m->sub_element;
    a.bit = m->bit;
  }

  if (!s.empty() && s[0] == '/') {
    // A mnemonic such as DN has already chosen a bit, so T4:0.DN/3 is refused.
    if (a.bit != kNone) return bad();
    if (a.type == FileType::Float || a.type == FileType::String) return bad();
    // A structured element needs a named word before a bit number: T4:0/13 is refused, T4:0.ACC/3
    // is bit 3 of word 2.
    if (a.sub_element == kNone &&
        (a.type == FileType::Timer || a.type == FileType::Counter || a.type == FileType::Control))
      return bad();
    s.remove_prefix(1);
    auto bit = take_number(s);
    // Bits run from 0 to 31 in a Long element and from 0 to 15 elsewhere, so L9:0/31 passes and
    // N7:0/16 does not.
    const uint32_t width = (a.type == FileType::Long && a.sub_element == kNone) ? 32 : 16;
    if (!bit || *bit >= width) return bad();
    a.bit = static_cast<int>(*bit);
  }

  // Leftover text makes the whole address invalid, as in N7:0/3/4 or N7:0 followed by a space.
  if (!s.empty()) return bad();
  return ParseResult{a, PLCTAG_STATUS_OK};
}

}  // namespace morvane::plctag::pccc
