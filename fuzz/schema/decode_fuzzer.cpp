// Feeds arbitrary bytes to the self-describing reader and to a byte-driven sequence of typed reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "schema/typed.hpp"
#include "schema/value_codec.hpp"

namespace {

using namespace morvane::schema;

void check(bool cond) {
  if (!cond) std::abort();
}

void fuzz_value(ByteCursor in) {
  const std::size_t before = in.size();
  auto v = read_value(in);
  check(in.size() <= before);
  if (!v) return;
  auto bytes = encode_value(*v);
  check(bytes.has_value());
  auto back = decode_value(*bytes);
  check(back.has_value());
  if (*v == *v) check(*back == *v);  // NaN-free trees compare equal after a round trip
}

// The first byte says how many control bytes follow; each picks the next typed read from the rest.
void fuzz_typed(ByteCursor data) {
  if (data.empty()) return;
  std::size_t n = std::min<std::size_t>(data[0], data.size() - 1);
  ByteCursor ops = data.subspan(1, n);
  ByteCursor in = data.subspan(1 + n);
  SchemaReader r(in);
  for (std::uint8_t op : ops) {
    const std::size_t before = in.size();
    bool ok = true;
    switch (op % 20) {
      case 0: ok = r.read_bool().has_value(); break;
      case 1: ok = r.read_u8().has_value(); break;
      case 2: ok = r.read_i16().has_value(); break;
      case 3: ok = r.read_u32().has_value(); break;
      case 4: ok = r.read_u64().has_value(); break;
      case 5: {
        auto v = r.read_i64();
        ok = v.has_value();
        if (ok) check(*v >= -(1ll << 47) && *v < (1ll << 47));
        break;
      }
      case 6: ok = r.read_f32().has_value(); break;
      case 7: ok = r.read_f64().has_value(); break;
      case 8: ok = r.read_char().has_value(); break;
      case 9: ok = r.read_str().has_value(); break;
      case 10: ok = r.read_byte_string().has_value(); break;
      case 11: ok = r.read_option([](SchemaReader& r) { return r.read_str(); }).has_value(); break;
      case 12: {
        std::size_t count = op / 20 + 1;
        auto i = r.read_variant_index(count);
        ok = i.has_value();
        if (ok) check(*i < count);
        break;
      }
      case 13: ok = r.read_seq([](SchemaReader& r) { return r.read_u64(); }).has_value(); break;
      case 14:
        ok = r.read_pairs([](SchemaReader& r) { return r.read_str(); }, [](SchemaReader& r) { return r.read_value(); })
                 .has_value();
        break;
      case 15: ok = r.read_value().has_value(); break;
      case 16: ok = r.read_seq([](SchemaReader& r) { return r.read_value(); }).has_value(); break;
      case 17:
        ok = r.read_seq([](SchemaReader& r) { return r.read_seq([](SchemaReader& r) { return r.read_bool(); }); })
                 .has_value();
        break;
      case 18: ok = r.read_option([](SchemaReader& r) { return r.read_value(); }).has_value(); break;
      default: ok = r.read_count().has_value(); break;
    }
    check(in.size() <= before);
    if (!ok) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteCursor all(data, size);
  fuzz_value(all);
  fuzz_typed(all);
  return 0;
}
