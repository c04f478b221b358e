// Device browses over listings and templates served from tables: scopes, skipped nodes with
// their warnings, failed listings, one template read per browse, and the template cache.
#include <gtest/gtest.h>


#include <asio/this_coro.hpp>

#include "logger/capture.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "support/runtime.hpp"

using namespace morvane;
using namespace morvane::browse;
using namespace morvane::browse::test;
using namespace std::chrono_literals;

namespace {

using Scopes = std::map<std::string, std::vector<std::string>>;  // scope to node names

struct Warning {
  std::string message, program, plc_tag;
  bool operator==(const Warning&) const = default;
};

struct BrowseCase {
  const char* label;
  std::map<std::string, transport::ListTagsReply> listings;
  std::optional<Scopes> scopes;  // none: the browse fails with `error`
  std::string error;
  std::vector<Warning> warnings;
  std::vector<std::string> asked;  // listings read, in order
  std::map<uint16_t, int> reads;   // template reads; -n: at most n
};

std::vector<SymbolEntry> entries(std::vector<SymbolEntry> e) { return e; }

void add_templates(TemplateTable& t) {
  t.add(udt(12, "Inner", {{"X", 0x00C3}}));
  t.add(udt(13, "Middle", {{"In", struct_type(12)}}));
  t.add(udt(14, "Outer", {{"Mid", struct_type(13)}, {"Also", struct_type(12)}}));
  t.add(udt(16, "Self", {{"Me", struct_type(16)}}));
  t.fail(20, TransportError::timeout());
}

const SymbolEntry kProgram1 = sym("Program:P1", 0x1068);
const SymbolEntry kProgram2 = sym("Program:P2", 0x1068);
const SymbolEntry kProgram3 = sym("Program:P3", 0x1068);

}  // namespace

TEST(DeviceBrowse, TreeCases) {
  const BrowseCase cases[] = {
      {"no programs", {{"", entries({sym("A", 0x00C4), sym("B", 0x20CA, {4, 0, 0})})}}, Scopes{{"Global", {"A", "B"}}},
       "", {}, {""}, {}},
      {"programs only",
       {{"", entries({kProgram1, kProgram2})}, {"Program:P1", entries({sym("X", 0x00C4)})}, {"Program:P2", entries({sym("Y", 0x00C1)})}},
       Scopes{{"Global", {}}, {"P1", {"X"}}, {"P2", {"Y"}}}, "", {}, {"", "Program:P1", "Program:P2"}, {}},
      {"an empty program",
       {{"", entries({sym("A", 0x00C4), kProgram1})}, {"Program:P1", entries({})}},
       Scopes{{"Global", {"A"}}, {"P1", {}}}, "", {}, {"", "Program:P1"}, {}},
      {"unknown type codes are logged and skipped",
       {{"", entries({sym("A", 0x00C4), sym("B", 0x00D3), sym("C", 0x00C3), kProgram1})},
        {"Program:P1", entries({sym("D", 0x00A0), sym("E", 0x00C1)})}},
       Scopes{{"Global", {"A", "C"}}, {"P1", {"E"}}}, "",
       {{"Transport error Codec error Unknown code 0xD3", "Global", "B"},
        {"Transport error Codec error Unknown code 160", "P1", "D"}},
       {"", "Program:P1"}, {}},
      {"a program entry inside a program is an ordinary symbol",
       {{"", entries({kProgram1})}, {"Program:P1", entries({sym("Program:Odd", 0x00C4)})}},
       Scopes{{"Global", {}}, {"P1", {"Program:Odd"}}}, "", {}, {"", "Program:P1"}, {}},
      {"a time-out on one program fails the tree",
       {{"", entries({sym("A", 0x00C4), kProgram1, kProgram2, kProgram3})},
        {"Program:P1", entries({sym("X", 0x00C4)})},
        {"Program:P2", Err{TransportError::timeout()}},
        {"Program:P3", entries({})}},
       std::nullopt, "Transport error Timeout error", {}, {"", "Program:P1", "Program:P2"}, {}},
      {"the controller listing fails", {{"", Err{TransportError::codec("TagError - PLCTAG_ERR_NOT_FOUND")}}},
       std::nullopt, "Transport error Codec error TagError - PLCTAG_ERR_NOT_FOUND", {}, {""}, {}},
      {"three nested levels, each template read once",
       {{"", entries({sym("O1", struct_type(14)), sym("I1", struct_type(12)), kProgram1})},
        {"Program:P1", entries({sym("O2", struct_type(14)), sym("M", static_cast<uint16_t>(0x2000 | struct_type(13)), {2, 0, 0})})}},
       Scopes{{"Global", {"O1", "I1"}}, {"P1", {"O2", "M"}}}, "", {}, {"", "Program:P1"}, {{12, 1}, {13, 1}, {14, 1}}},
      // Read once or twice: a failed read made ahead of time is not kept, the browse's own is.
      {"a failed template read fails every node of its type",
       {{"", entries({sym("T1", struct_type(20)), sym("A", 0x00C4), sym("T2", struct_type(20))})}},
       Scopes{{"Global", {"A"}}}, "",
       {{"Transport error Timeout error", "Global", "T1"}, {"Transport error Timeout error", "Global", "T2"}}, {""},
       {{20, -2}}},
      {"a template that contains itself",
       {{"", entries({sym("S", struct_type(16)), sym("A", 0x00C4)})}}, Scopes{{"Global", {"A"}}}, "",
       {{"Transport error Codec error Template 16 contains itself", "Global", "S"}}, {""}, {{16, 1}}},
      {"a program named Global keeps the controller's tags",
       {{"", entries({sym("A", 0x00C4), sym("Program:Global", 0x1068)})},
        {"Program:Global", entries({sym("L", 0x00C4)})}},
       Scopes{{"Global", {"A"}}, {"Program:Global", {"L"}}}, "", {}, {"", "Program:Global"}, {}},
  };

  rt::Runtime runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log::ScopedCapture cap(log::Level::Warn);
    ListingTable listings;
    listings.listings = c.listings;
    TemplateTable table;
    add_templates(table);
    CachedUdtSource udts(new_udt_cache(), table.reader());
    auto r = runtime.block_on(browse_device(listings, udts, "PLC1", log::no_span));
    if (c.scopes) {
      ASSERT_TRUE(r) << r.error().to_string();
      Scopes got;
      for (const auto& [scope, nodes] : *r) {
        auto& names = got[scope];
        for (const auto& n : nodes) names.push_back(n.name);
      }
      EXPECT_EQ(got, *c.scopes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    std::vector<Warning> warnings;
    for (const auto& e : cap.events()) {
      EXPECT_EQ(e.target, "Morvane::transport::tag_listing");
      EXPECT_EQ(e.field("device"), "PLC1");
      warnings.push_back({e.message.value_or(""), e.field("program"), e.field("plc_tag")});
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(listings.asked, c.asked);
    int expected_total = 0;
    for (const auto& [id, n] : c.reads) {
      if (n < 0) {
        EXPECT_LE(table.reads(id), -n) << id;
        continue;
      }
      EXPECT_EQ(table.reads(id), n) << id;
      expected_total += n;
    }
    if (std::none_of(c.reads.begin(), c.reads.end(), [](const auto& r) { return r.second < 0; }))
      EXPECT_EQ(table.total_reads(), expected_total);
  }
}

TEST(DeviceBrowse, ProgramNames) {
  std::vector<SymbolEntry> listing = {sym("A", 0x00C4), sym("Program:Main", 0x1068), sym("Program", 0x00C4),
                                      sym("Program:", 0x1068), sym("program:low", 0x00C4)};
  EXPECT_EQ(collect_program_names(listing), (std::vector<std::string>{"Program:Main", "Program:"}));
  drop_program_entries(listing);
  std::vector<std::string> left;
  for (const auto& e : listing) left.push_back(e.name);
  EXPECT_EQ(left, (std::vector<std::string>{"A", "Program", "program:low"}));
  EXPECT_EQ(program_scope_name("Program:Main"), "Main");
  EXPECT_EQ(program_scope_name("Program:Global"), "Program:Global");
  EXPECT_EQ(program_scope_name("Program:global"), "global");
}

// Reads that can be held open, to make lookups overlap.
class HeldReads {
 public:
  HeldReads() = default;
  TemplateReader reader() {
    return [this](uint16_t id) { return read(id); };
  }
  void open() {
    opened_ = true;
    release_.notify();
  }
  std::atomic<int> reads{0};
  std::atomic<bool> fail_first{false};

 private:
  asio::awaitable<transport::ListUdtReply> read(uint16_t id) {
    ++reads;
    while (!opened_) co_await release_.wait();
    if (fail_first.exchange(false)) throw std::runtime_error("read gone");
    co_return udt(id, "T", {});
  }
  std::atomic<bool> opened_{false};
  rt::Notify release_;
};

using morvane::test::eventually;

TEST(UdtCache, OverlappingLookupsShareOneRead) {
  rt::Runtime runtime(3);
  auto cache = new_udt_cache();
  HeldReads held;
  const TemplateReader reader = held.reader();
  auto a = rt::spawn(runtime.executor(), cache->get(7, reader));
  ASSERT_TRUE(eventually([&] { return held.reads == 1; }));
  auto b = rt::spawn(runtime.executor(), cache->get(7, reader));
  auto c = rt::spawn(runtime.executor(), cache->get(7, reader));
  ASSERT_TRUE(eventually([&] { return cache->waiting(7) == 2; }));
  held.open();
  auto ra = runtime.block_on(a.join());
  auto rb = runtime.block_on(b.join());
  auto rc = runtime.block_on(c.join());
  ASSERT_TRUE(ra && rb && rc);
  ASSERT_TRUE(*ra);
  EXPECT_EQ((*ra)->template_id, 7);
  EXPECT_EQ(*rb, *ra);
  EXPECT_EQ(*rc, *ra);
  EXPECT_EQ(held.reads, 1);
  // A later lookup answers from the cache without reading.
  EXPECT_EQ(runtime.block_on(cache->get(7, reader)), *ra);
  EXPECT_EQ(held.reads, 1);
  EXPECT_FALSE(cache->requested(8));
}

TEST(UdtCache, AReadThatEndsWithoutAnOutcomeHandsItsDutyOn) {
  auto previous = rt::set_fatal_hook([](const rt::FatalInfo&) {});
  {
    rt::Runtime runtime(3);
    auto cache = new_udt_cache();
    HeldReads held;
    held.fail_first = true;
    const TemplateReader reader = held.reader();
    auto a = rt::spawn(runtime.executor(), cache->get(7, reader));
    ASSERT_TRUE(eventually([&] { return held.reads == 1; }));
    auto b = rt::spawn(runtime.executor(), cache->get(7, reader));
    ASSERT_TRUE(eventually([&] { return cache->waiting(7) == 1; }));
    held.open();
    EXPECT_FALSE(runtime.block_on(a.join()));
    auto rb = runtime.block_on(b.join());
    ASSERT_TRUE(rb && *rb);
    EXPECT_EQ(held.reads, 2);
  }
  rt::set_fatal_hook(previous);
}

TEST(UdtCache, ErrorsAreKeptUnlessAskedOtherwise) {
  rt::Runtime runtime(1);
  TemplateTable table;
  table.fail(5, TransportError::timeout());
  UdtCache cache;
  auto ahead = runtime.block_on(cache.get(5, table.reader(), false));
  ASSERT_FALSE(ahead);
  EXPECT_FALSE(cache.requested(5)) << "the failure was not stored";
  auto kept = runtime.block_on(cache.get(5, table.reader()));
  EXPECT_EQ(kept.error().to_string(), "Transport error Timeout error");
  auto again = runtime.block_on(cache.get(5, table.reader()));
  EXPECT_EQ(again, kept);
  EXPECT_EQ(table.reads(5), 2);
}

TEST(UdtCache, ReadAheadReadsWhatTheBuildNeedsOnce) {
  rt::Runtime runtime(2);
  TemplateTable table;
  table.add(udt(21, "Host", {{"ZZZZZZZZZZHidden", struct_type(22)}, {"A", struct_type(23)}, {"B", struct_type(23)}}));
  table.add(udt(23, "Leaf", {{"X", 0x00C4}}));
  table.fail(20, TransportError::timeout());
  CachedUdtSource source(new_udt_cache(), table.reader());
  auto prefetch = [&](std::vector<uint16_t> ids) {
    runtime.block_on([&]() -> asio::awaitable<void> { source.prefetch(co_await asio::this_coro::executor, ids); }());
    ASSERT_TRUE(eventually([&] { return !source.reading_ahead(); }));
  };
  prefetch({21, 20, 21});
  // The hidden member's template is never built, so never read; the failure is not kept.
  EXPECT_EQ(table.reads(21), 1);
  EXPECT_EQ(table.reads(23), 1);
  EXPECT_EQ(table.reads(22), 0);
  EXPECT_EQ(table.reads(20), 1);
  EXPECT_FALSE(source.cache()->requested(20));
  // An id is read ahead once per browse: the browse's own lookup is the one more try.
  prefetch({20});
  EXPECT_EQ(table.reads(20), 1);
  auto own = runtime.block_on(source.get_udt_definition(20));
  EXPECT_EQ(own.error().to_string(), "Transport error Timeout error");
  EXPECT_EQ(runtime.block_on(source.get_udt_definition(20)), own);
  EXPECT_EQ(table.reads(20), 2);
}

