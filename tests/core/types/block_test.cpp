#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/core.hpp"
#include "types/block.hpp"

using namespace morvane;
using tag::DataType;
using tag::StructType;
using types::Block;
using types::Dimension;
using test::array_tag;
using test::single_tag;

namespace {

device::SharedDevice make_device(uint32_t block_size, std::string name = "PLC1",
                                 device::PlcFamily family = device::PlcFamily::ControlLogix) {
  return test::make_device({.family = family, .name = std::move(name), .block_size = block_size, .timeout_ms = 1000});
}

// Blocks as (name, first, last), sorted for comparison.
std::vector<std::tuple<std::string, uint32_t, uint32_t>> shape(const types::BlockSet& set) {
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> out;
  for (const auto& b : *set.blocks) out.emplace_back(b.plc_tag_name, b.dimension.first_index, b.dimension.last_index);
  std::sort(out.begin(), out.end());
  return out;
}

using Shape = std::vector<std::tuple<std::string, uint32_t, uint32_t>>;

}  // namespace

TEST(CreateBlocks, ChunksByBlockSize) {
  auto dev = make_device(10);
  std::vector<tag::Tag> tags;
  for (uint32_t i : {26u, 9u, 0u, 25u, 3u, 10u}) tags.push_back(array_tag(dev, i));
  auto set = types::create_blocks(tags);
  EXPECT_EQ(shape(set), (Shape{{"Motor[0]", 0, 9}, {"Motor[10]", 10, 10}, {"Motor[25]", 25, 26}}));
  ASSERT_EQ(set.tag_blocks.size(), 6u);
  EXPECT_EQ(set.tag_blocks.at(tags[3])->plc_tag_name, "Motor[25]");
  EXPECT_EQ(set.tag_blocks.at(tags[4])->plc_tag_name, "Motor[0]");
  const Block& b = *set.tag_blocks.at(tags[2]);
  EXPECT_EQ(b.struct_type, StructType::array(0));
  EXPECT_EQ(b.type, DataType::Float32);
  EXPECT_EQ(b.device, dev);
  // The map shares one block per chunk.
  EXPECT_EQ(set.tag_blocks.at(tags[1]).get(), set.tag_blocks.at(tags[2]).get());
}

TEST(CreateBlocks, BlockSizeOneAndZero) {
  {
    auto dev = make_device(1);
    std::vector<tag::Tag> tags{array_tag(dev, 5), array_tag(dev, 6)};
    tags.push_back(tags[0]);
    tags.back().id = "other/5";
    EXPECT_EQ(shape(types::create_blocks(tags)), (Shape{{"Motor[5]", 5, 5}, {"Motor[6]", 6, 6}}));
  }
  {
    auto dev = make_device(0);
    std::vector<tag::Tag> tags{array_tag(dev, 5), array_tag(dev, 5), single_tag(dev, "a"), single_tag(dev, "b")};
    tags[1].id = "other/5";
    EXPECT_EQ(shape(types::create_blocks(tags)),
              (Shape{{"Motor", 0, 0}, {"Motor", 0, 0}, {"Motor[5]", 5, 5}, {"Motor[5]", 5, 5}}));
  }
}

TEST(CreateBlocks, ChunkNearTopOfIndexRangeWraps) {
  auto dev = make_device(10);
  std::vector<tag::Tag> tags{array_tag(dev, 4294967290u), array_tag(dev, 4294967291u),
                             array_tag(dev, 4294967295u)};
  EXPECT_EQ(shape(types::create_blocks(tags)), (Shape{{"Motor[4294967290]", 4294967290u, 4294967290u},
                                               {"Motor[4294967291]", 4294967291u, 4294967291u},
                                               {"Motor[4294967295]", 4294967295u, 4294967295u}}));
}

TEST(CreateBlocks, KeepsApartWhatCannotShareATag) {
  auto dev = make_device(10);
  auto twin = make_device(10);  // equal fields, another instance: same group
  auto other = make_device(10, "PLC2");
  std::vector<tag::Tag> tags{
      array_tag(dev, 1),
      array_tag(twin, 2),
      array_tag(other, 3),
      array_tag(dev, 4, "Motor", DataType::Float32, 500),  // another rate
      array_tag(dev, 5, "Motor", DataType::Int16),        // another data type
      single_tag(dev, "single"),                          // another shape
      single_tag(dev, "single2"),                         // same variable read twice
  };
  auto set = types::create_blocks(tags);
  EXPECT_EQ(set.blocks->size(), 5u);
  EXPECT_EQ(set.tag_blocks.at(tags[0]).get(), set.tag_blocks.at(tags[1]).get());
  EXPECT_EQ(set.tag_blocks.at(tags[5]).get(), set.tag_blocks.at(tags[6]).get());
  const Block& single = *set.tag_blocks.at(tags[5]);
  EXPECT_EQ(single.plc_tag_name, "Motor");
  EXPECT_EQ(single.struct_type, StructType::single());
  EXPECT_EQ(single.dimension, (Dimension{0, 0}));
  EXPECT_EQ(set.tag_blocks.at(tags[4])->type, DataType::Int16);
  for (const auto& t : tags) {
    const Block& b = *set.tag_blocks.at(t);
    EXPECT_EQ(b.type, t.type);
    EXPECT_EQ(b.struct_type.is_array(), t.struct_type.is_array());
    EXPECT_EQ(b.rate, t.rate);
  }
}

TEST(CreateBlocks, EmptyInputAndBlockIdentity) {
  auto set = types::create_blocks({});
  EXPECT_TRUE(set.blocks->empty());
  EXPECT_TRUE(set.tag_blocks.empty());

  auto dev = make_device(10);
  Block x{"Motor[3]", StructType::array(3), DataType::Float32, dev, rt::Duration::from_millis(1000), {3, 3}};
  Block y = x;
  y.device = make_device(10);
  EXPECT_EQ(x, y);
  EXPECT_EQ(types::hash_block(x, 7), types::hash_block(y, 7));
  y.rate = rt::Duration::from_millis(1001);
  EXPECT_FALSE(x == y);
  EXPECT_EQ(debug_block(x).rfind("Block { plc_tag_name: \"Motor[3]\", struct_type: Array { index: 3 }, type: Float32", 0),
            0u);
}

// PCCC blocks are named by data-table address and never ask for more than one read carries.
TEST(CreateBlocks, PcccBlocksUseAddressesAndFitOneRead) {
  using device::PlcFamily;
  struct Case {
    const char* what;
    PlcFamily family;
    const char* file;
    DataType type;
    uint32_t block_size;
    std::vector<uint32_t> indexes;
    Shape blocks;
  };
  const std::vector<Case> cases = {
      {"integers, within the block size", PlcFamily::Slc500, "N7", DataType::Int16, 10, {10, 12, 19, 20},
       {{"N7:10", 10, 19}, {"N7:20", 20, 20}}},
      {"integers: 116 fit", PlcFamily::MicroLogix, "N7", DataType::Int16, 200, {0, 115, 116},
       {{"N7:0", 0, 115}, {"N7:116", 116, 116}}},
      {"floats of block size 100: 58 fit", PlcFamily::Slc500, "F8", DataType::Float32, 100, {0, 57, 58, 99},
       {{"F8:0", 0, 57}, {"F8:58", 58, 99}}},
      {"PLC-5 floats", PlcFamily::Plc5, "F8", DataType::Float32, 100, {3, 60, 61},
       {{"F8:3", 3, 60}, {"F8:61", 61, 61}}},
      {"longs by their file letter", PlcFamily::MicroLogix, "L9", DataType::Int16, 100, {0, 57, 58},
       {{"L9:0", 0, 57}, {"L9:58", 58, 58}}},
      {"strings: two fit", PlcFamily::Slc500, "ST9", DataType::String, 100, {0, 1, 2},
       {{"ST9:0", 0, 1}, {"ST9:2", 2, 2}}},
      {"timers", PlcFamily::Plc5, "T4", DataType::Int16, 100, {0, 37, 38}, {{"T4:0", 0, 37}, {"T4:38", 38, 38}}},
      {"logix over PCCC", PlcFamily::LogixPccc, "N7", DataType::Int16, 100, {0, 99}, {{"N7:0", 0, 99}}},
      {"logix over PCCC: 109 integers fit", PlcFamily::LogixPccc, "N7", DataType::Int16, 200, {0, 108, 109},
       {{"N7:0", 0, 108}, {"N7:109", 109, 109}}},
      {"logix over PCCC: 54 floats fit", PlcFamily::LogixPccc, "F8", DataType::Float32, 100, {0, 53, 54},
       {{"F8:0", 0, 53}, {"F8:54", 54, 54}}},
      {"logix over PCCC: 54 longs fit", PlcFamily::LogixPccc, "L9", DataType::Int32, 100, {0, 53, 54},
       {{"L9:0", 0, 53}, {"L9:54", 54, 54}}},
      {"block size 0 still one per tag", PlcFamily::Slc500, "N7", DataType::Int16, 0, {1, 2},
       {{"N7:1", 1, 1}, {"N7:2", 2, 2}}},
      {"CIP names keep brackets and the block size", PlcFamily::ControlLogix, "F8", DataType::Float32, 100, {0, 99},
       {{"F8[0]", 0, 99}}},
      {"Omron too", PlcFamily::OmronNjNx, "Temps", DataType::Float32, 100, {2, 99}, {{"Temps[2]", 2, 99}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = make_device(c.block_size, "PLC1", c.family);
    std::vector<tag::Tag> tags;
    for (uint32_t i : c.indexes) tags.push_back(array_tag(dev, i, c.file, c.type));
    EXPECT_EQ(shape(types::create_blocks(tags)), c.blocks);
  }
  // A single PCCC tag keeps its address as it is.
  auto slc = make_device(10, "PLC1", PlcFamily::Slc500);
  EXPECT_EQ(shape(types::create_blocks({single_tag(slc, "a", "B3:0/5", DataType::Boolean)})),
            (Shape{{"B3:0/5", 0, 0}}));
}

TEST(CreateBlocks, PcccElementBytes) {
  EXPECT_EQ(types::pccc_element_bytes("st9", DataType::Int16), 84u);
  EXPECT_EQ(types::pccc_element_bytes("F8", DataType::Int16), 4u);
  EXPECT_EQ(types::pccc_element_bytes("N7", DataType::Int32), 2u);
  EXPECT_EQ(types::pccc_element_bytes("R6", DataType::Int16), 6u);
  // A name without file letters is measured by its data type.
  EXPECT_EQ(types::pccc_element_bytes("7", DataType::Double64), 8u);
  EXPECT_EQ(types::pccc_element_bytes("", DataType::Boolean), 2u);
  EXPECT_EQ(types::pccc_element_bytes("", DataType::String), 84u);
}
