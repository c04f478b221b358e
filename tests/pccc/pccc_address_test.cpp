/*
 * Pins down which data-table addresses the parser takes and what it makes of them. Accepted texts
 * are compared field by field with an expected row, and refused ones must come back without an
 * address and with the bad-parameter status. The last test maps controller names to the family
 * that the parser takes as its second argument. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "pccc/pccc_address.hpp"
#include "plctag/libplctag_api.h"

using namespace morvane::plctag::pccc;

namespace {

// One accepted address and the fields it must yield. kNone differs from 0: T4:2.DN gives sub 0,
// the first word of the element, while N7:0 gives kNone.
struct Good {
  const char* text;
  FileType type;
  uint16_t file;
  uint16_t element;
  int sub;
  int bit;
};

TEST(PcccAddress, ParsesDataTableForms) {
  const Good cases[] = {
      {"N7:0", FileType::Integer, 7, 0, kNone, kNone},
      {"n7:12", FileType::Integer, 7, 12, kNone, kNone},
      {"F8:3", FileType::Float, 8, 3, kNone, kNone},
      {"B3:0/5", FileType::Bit, 3, 0, kNone, 5},
      {"B3/37", FileType::Bit, 3, 2, kNone, 5},
      {"ST9:1", FileType::String, 9, 1, kNone, kNone},
      {"ST9:1.LEN", FileType::String, 9, 1, 0, kNone},
      {"T4:2.ACC", FileType::Timer, 4, 2, 2, kNone},
      {"T4:2.pre", FileType::Timer, 4, 2, 1, kNone},
      {"T4:2.DN", FileType::Timer, 4, 2, 0, 13},
      {"C5:0.CU", FileType::Counter, 5, 0, 0, 15},
      {"R6:1.POS", FileType::Control, 6, 1, 2, kNone},
      {"S:1/5", FileType::Status, 2, 1, kNone, 5},
      {"S2:4", FileType::Status, 2, 4, kNone, kNone},
      {"I:0/3", FileType::Input, 1, 0, kNone, 3},
      {"O:0", FileType::Output, 0, 0, kNone, kNone},
      {"N7:2/15", FileType::Integer, 7, 2, kNone, 15},
      {"N300:999", FileType::Integer, 300, 999, kNone, kNone},
  };
  for (const auto& c : cases) {
    auto r = parse_address(c.text, Family::Slc500);
    // Stops here on a refusal, because the checks below dereference the address.
    ASSERT_TRUE(r.address.has_value()) << c.text;
    EXPECT_EQ(r.status, PLCTAG_STATUS_OK);
    EXPECT_EQ(r.address->type, c.type) << c.text;
    EXPECT_EQ(r.address->file, c.file) << c.text;
    EXPECT_EQ(r.address->element, c.element) << c.text;
    EXPECT_EQ(r.address->sub_element, c.sub) << c.text;
    EXPECT_EQ(r.address->bit, c.bit) << c.text;
  }
}

TEST(PcccAddress, RefusesMalformedAddresses) {
  // Besides broken syntax, the list holds well-formed texts that break a rule: bit 16 of a 16-bit
  // word, element 65536, a bit of a float.
  const char* cases[] = {
      "",        "N",       "N7",      "N7:",      "7:0",      "N:0",      "X7:0",    "N7:0/16",
      "F8:0/1",  "ST9:0/1", "N7:0.ACC", "T4:0.XYZ", "T4:0/3",  "N7:0 ",    " N7:0",   "N7:-1",
      "N7:65536", "N7:0:1",  "N7[10",   "N7[]",     "B3/",      "N7:0/",    "N7;0",    "N7:1x",
      "NN7:0",   "T4:0.DN/1", "N123456:0",
      // The bracket form is refused, as the library refuses it.
      "N7[10]",  "F8[0]",     "ST9[1]",
  };
  for (const char* text : cases) {
    auto r = parse_address(text, Family::Slc500);
    EXPECT_FALSE(r.address.has_value()) << text;
    EXPECT_EQ(r.status, PLCTAG_ERR_BAD_PARAM) << text;
  }
}

TEST(PcccAddress, LongFilesOnEveryFamily) {
  // The library takes L files on SLC 500 and PLC-5 as well as on MicroLogix.
  for (Family f : {Family::MicroLogix, Family::LogixPccc, Family::Slc500, Family::Plc5})
    EXPECT_TRUE(parse_address("L10:0", f).address) << static_cast<int>(f);
  // A long has 32 bits, so bit 31 passes here although N7:0/16 is refused.
  EXPECT_TRUE(parse_address("L10:0/31", Family::MicroLogix).address);
  EXPECT_EQ(parse_address("A9:0", Family::MicroLogix).status, PLCTAG_ERR_BAD_PARAM);
}

TEST(PcccAddress, FamilyNames) {
  // Upper and lower case both pass, but a known name with extra characters, such as mlgx800, gives
  // no family.
  EXPECT_EQ(family_from_plc_name("PLC5"), Family::Plc5);
  EXPECT_EQ(family_from_plc_name("plc"), Family::Plc5);
  EXPECT_EQ(family_from_plc_name("slc"), Family::Slc500);
  EXPECT_EQ(family_from_plc_name("MicroLogix"), Family::MicroLogix);
  EXPECT_EQ(family_from_plc_name("mlgx"), Family::MicroLogix);
  EXPECT_EQ(family_from_plc_name("lgxplc5"), Family::LogixPccc);
  EXPECT_EQ(family_from_plc_name("logixpccc"), Family::LogixPccc);
  EXPECT_EQ(family_from_plc_name("controllogix"), std::nullopt);
  EXPECT_EQ(family_from_plc_name("mlgx800"), std::nullopt);
}

}  // namespace
