#include "transport/listing.hpp"

#include <fmt/format.h>

namespace morvane::transport {

Result<CipSymbolType, TransportError> decode_symbol_type(uint16_t w) {
  using tag::DataType;
  if (w & 0x1000) return CipSymbolType::system();
  if (w & 0x8000) return CipSymbolType::structure(static_cast<uint16_t>(w & 0x0FFF));
  const uint8_t b = static_cast<uint8_t>(w & 0xFF);
  switch (b) {
    case 0xC1: return CipSymbolType::atomic(DataType::Boolean);
    case 0xC2: return CipSymbolType::atomic(DataType::Int8);
    case 0xC3: return CipSymbolType::atomic(DataType::Int16);
    case 0xC4: return CipSymbolType::atomic(DataType::Int32);
    case 0xC5: return CipSymbolType::atomic(DataType::Int64);
    case 0xC6: return CipSymbolType::atomic(DataType::UInt8);
    case 0xC7: return CipSymbolType::atomic(DataType::UInt16);
    case 0xC8: return CipSymbolType::atomic(DataType::UInt32);
    case 0xC9: return CipSymbolType::atomic(DataType::UInt64);
    case 0xCA: return CipSymbolType::atomic(DataType::Float32);
    case 0xCB: return CipSymbolType::atomic(DataType::Double64);
    case 0xD1: return CipSymbolType::atomic(DataType::String);
    case 0xD2: return CipSymbolType::atomic(DataType::String2);
    case 0xDA: return CipSymbolType::atomic(DataType::ShortString);
    default: break;
  }
  if (b >= 0xC1 && b <= 0xDE) return Err{TransportError::codec(fmt::format("Unknown code 0x{:02X}", b))};
  return Err{TransportError::codec(fmt::format("Unknown code {}", b))};
}

Result<SymbolEntry, int> read_symbol_entry(const PlcTagApi& api, int32_t tag, uint32_t o) {
  SymbolEntry e;
  auto id = get_u32_checked(api, tag, o);
  if (!id) return Err{id.error()};
  auto type = get_u16_checked(api, tag, o + 4);
  if (!type) return Err{type.error()};
  auto len = get_u16_checked(api, tag, o + 6);
  if (!len) return Err{len.error()};
  for (uint32_t i = 0; i < 3; ++i) {
    auto d = get_u32_checked(api, tag, o + 8 + 4 * i);
    if (!d) return Err{d.error()};
    e.dimensions[i] = *d;
  }
  auto name = read_u16_prefixed_string(api, tag, o + 20);
  if (!name) return Err{name.error()};
  e.instance_id = *id;
  e.symbol_type = *type;
  e.element_length = *len;
  e.name = std::move(name->text);
  return e;
}

namespace {
TransportError status_error(const PlcTagApi& api, int st) { return TransportError::codec(api.decode_error(st)); }
}  // namespace

ListTagsReply parse_symbol_listing(const PlcTagApi& api, int32_t tag) {
  const int size = api.get_size(tag);
  if (size < 0) return Err{status_error(api, size)};
  std::vector<SymbolEntry> out;
  uint32_t o = 0;
  while (o < static_cast<uint32_t>(size)) {
    auto e = read_symbol_entry(api, tag, o);
    if (!e) return Err{status_error(api, e.error())};
    const int total = api.get_string_total_length(tag, static_cast<int>(o + 20));
    if (total < 0) return Err{status_error(api, total)};
    out.push_back(std::move(*e));
    const uint64_t next = static_cast<uint64_t>(o) + 20 + static_cast<uint32_t>(total);
    // An offset past the u32 range cannot be below the size either.
    if (next >= static_cast<uint64_t>(size)) break;
    o = static_cast<uint32_t>(next);
  }
  return out;
}

ListUdtReply parse_udt_definition(const PlcTagApi& api, int32_t tag) {
  UdtDefinition d;
  auto fail = [&](int st) { return Err{status_error(api, st)}; };
  auto id = get_u16_checked(api, tag, 0);
  if (!id) return fail(id.error());
  auto desc = get_u32_checked(api, tag, 2);
  if (!desc) return fail(desc.error());
  auto inst = get_u32_checked(api, tag, 6);
  if (!inst) return fail(inst.error());
  auto count = get_u16_checked(api, tag, 10);
  if (!count) return fail(count.error());
  auto handle = get_u16_checked(api, tag, 12);
  if (!handle) return fail(handle.error());
  d.template_id = *id;
  d.member_desc_size = *desc;
  d.instance_size = *inst;
  d.member_count = *count;
  d.struct_handle = *handle;

  uint32_t o = 14;
  d.members.reserve(d.member_count);
  for (uint16_t i = 0; i < d.member_count; ++i) {
    auto m = read_udt_member(api, tag, o);
    if (!m) return Err{std::move(m).error()};
    d.members.push_back(*m);
  }
  auto name = read_udt_member_name(api, tag, o);
  if (!name) return Err{std::move(name).error()};
  d.name = std::move(*name);
  d.member_names.reserve(d.member_count);
  for (uint16_t i = 0; i < d.member_count; ++i) {
    auto n = read_udt_member_name(api, tag, o);
    if (!n) return Err{std::move(n).error()};
    d.member_names.push_back(std::move(*n));
  }
  return d;
}

std::string listing_tag_name(const std::optional<std::string>& program_name) {
  return program_name ? *program_name + ".@tags" : std::string("@tags");
}

namespace {

// Creates, reads (under the device timeout) and parses one listing tag; the tag is destroyed
// before the answer goes out.
template <class Reply, class Parse>
asio::awaitable<void> run_listing(TransportContext ctx, device::Device dev, std::string name,
                                  rt::OneshotSender<Reply> tx, Parse parse) {
  auto tag = create_value_tag(ctx, dev, name);
  if (!tag) {
    tx.send(Err{std::move(tag).error()});
    co_return;
  }
  PlcTag t = std::move(*tag);
  auto r = co_await read_tag_within(t, dev.timeout.to_chrono());
  if (r.outcome == OpOutcome::TimedOut) {
    t.reset();
    tx.send(Err{TransportError::timeout()});
    co_return;
  }
  if (r.outcome == OpOutcome::Failed) {
    t.reset();
    tx.send(Err{TransportError::codec(tag_error_text(*ctx.api, r.status))});
    co_return;
  }
  Reply reply = parse(*ctx.api, t->id());
  t.reset();
  tx.send(std::move(reply));
}

}  // namespace

asio::awaitable<void> list_tags_task(TransportContext ctx, device::Device dev, std::optional<std::string> program_name,
                                     rt::OneshotSender<ListTagsReply> tx) {
  std::string name = listing_tag_name(program_name);
  co_await run_listing<ListTagsReply>(std::move(ctx), std::move(dev), std::move(name), std::move(tx),
                                      parse_symbol_listing);
}

asio::awaitable<void> read_udt_task(TransportContext ctx, device::Device dev, uint16_t udt_id,
                                    rt::OneshotSender<ListUdtReply> tx) {
  co_await run_listing<ListUdtReply>(std::move(ctx), std::move(dev), fmt::format("@udt/{}", udt_id), std::move(tx),
                                     parse_udt_definition);
}

std::string debug_symbol_entry(const SymbolEntry& e) {
  return fmt::format(
      "SymbolEntry {{ name: {}, instance_id: {}, symbol_type: {}, element_length: {}, dimensions: [{}, {}, {}] }}",
      types::debug_quote(e.name), e.instance_id, e.symbol_type, e.element_length, e.dimensions[0], e.dimensions[1],
      e.dimensions[2]);
}

}  // namespace morvane::transport
