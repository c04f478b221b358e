// Encode/decode throughput of a typical tag-update payload: 1,000 values of mixed kinds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "schema/typed.hpp"
#include "schema/value_codec.hpp"

namespace {

using namespace morvane::schema;

// One update as the tag service sends it: id, value (Null, Float, String or Bool), quality, time.
struct Update {
  std::uint32_t id;
  std::uint8_t kind;
  double number;
  std::string text;
  bool flag;
  std::uint16_t quality;
  std::uint64_t ts_ms;
};

std::vector<Update> make_updates() {
  std::vector<Update> out;
  out.reserve(1000);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    Update u{i, static_cast<std::uint8_t>(i % 4), i * 1.25, {}, (i % 2) == 0, 192, 1766300000000ull + i};
    if (u.kind == 2) u.text = "Line" + std::to_string(i) + ".Status";
    out.push_back(std::move(u));
  }
  return out;
}

SchemaResult<void> write_updates(SchemaWriter& w, const std::vector<Update>& ups) {
  return w.write_seq(ups, [](SchemaWriter& w, const Update& u) -> SchemaResult<void> {
    w.write_u32(u.id);
    if (auto r = w.begin_newtype_variant(u.kind); !r) return r;
    switch (u.kind) {
      case 1: w.write_f64(u.number); break;
      case 2:
        if (auto r = w.write_str(u.text); !r) return r;
        break;
      case 3: w.write_bool(u.flag); break;
      default: break;
    }
    w.write_u16(u.quality);
    return w.write_u64(u.ts_ms);
  });
}

SchemaResult<Update> read_update(SchemaReader& r) {
  Update u{};
  auto id = r.read_u32();
  if (!id) return morvane::Err{id.error()};
  u.id = *id;
  auto kind = r.read_variant_index(4);
  if (!kind) return morvane::Err{kind.error()};
  u.kind = *kind;
  if (u.kind == 1) {
    auto d = r.read_f64();
    if (!d) return morvane::Err{d.error()};
    u.number = *d;
  } else if (u.kind == 2) {
    auto s = r.read_str();
    if (!s) return morvane::Err{s.error()};
    u.text = std::move(*s);
  } else if (u.kind == 3) {
    auto b = r.read_bool();
    if (!b) return morvane::Err{b.error()};
    u.flag = *b;
  }
  auto q = r.read_u16();
  if (!q) return morvane::Err{q.error()};
  u.quality = *q;
  auto ts = r.read_u64();
  if (!ts) return morvane::Err{ts.error()};
  u.ts_ms = *ts;
  return u;
}

// The same payload as a free-form Value (an Array of Objects), as method replies and logs travel.
Value make_value_payload() {
  Array items;
  items.reserve(1000);
  for (std::int32_t i = 0; i < 1000; ++i) {
    Object o;
    o.emplace("id", Value(i));
    switch (i % 5) {
      case 0: o.emplace("value", Value(i * 1.25)); break;
      case 1: o.emplace("value", Value("Line" + std::to_string(i) + ".Status")); break;
      case 2: o.emplace("value", Value(i % 2 == 0)); break;
      case 3: o.emplace("value", Value(static_cast<std::int16_t>(i))); break;
      default: o.emplace("value", Value(Null{})); break;
    }
    o.emplace("quality", Value(static_cast<std::int16_t>(192)));
    items.emplace_back(std::move(o));
  }
  return Value(std::move(items));
}

void BM_TypedEncode(benchmark::State& state) {
  const auto ups = make_updates();
  Bytes out;
  for (auto _ : state) {
    out.clear();
    SchemaWriter w(out);
    if (!write_updates(w, ups)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_TypedEncode);

void BM_TypedDecode(benchmark::State& state) {
  const auto ups = make_updates();
  Bytes bytes;
  SchemaWriter w(bytes);
  (void)write_updates(w, ups);
  for (auto _ : state) {
    ByteCursor cur = bytes;
    SchemaReader r(cur);
    auto list = r.read_seq(read_update);
    if (!list || list->size() != 1000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TypedDecode);

void BM_ValueEncode(benchmark::State& state) {
  const Value payload = make_value_payload();
  Bytes out;
  for (auto _ : state) {
    out.clear();
    if (!write_value(payload, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ValueEncode);

void BM_ValueDecode(benchmark::State& state) {
  Bytes bytes;
  (void)write_value(make_value_payload(), bytes);
  for (auto _ : state) {
    auto v = decode_value(bytes);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ValueDecode);

}  // namespace

BENCHMARK_MAIN();
