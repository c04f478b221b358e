#include "host_link/value/tag_wire.hpp"

#include "../detail/try.hpp"

namespace morvane::host {

using schema::SchemaReader;
using schema::SchemaResult;
using schema::SchemaWriter;

SchemaResult<void> write_tag_value(SchemaWriter& w, const TagValue& v) {
  return w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    if (v.is_null()) {
      w.write_u8(0);
    } else if (auto f = v.as_float()) {
      w.write_u8(1);
      w.write_f64(*f);
    } else if (auto s = v.as_string()) {
      w.write_u8(2);
      MV_TRY(w.write_str(*s));
    } else {
      w.write_u8(3);
      w.write_bool(*v.as_bool());
    }
    return ok();
  });
}

SchemaResult<TagValue> read_tag_value(SchemaReader& r) {
  MV_TRY_ASSIGN(idx, r.read_variant_index(4));
  switch (idx) {
    case 0: return TagValue();
    case 1: {
      MV_TRY_ASSIGN(f, r.read_f64());
      return TagValue(f);
    }
    case 2: {
      MV_TRY_ASSIGN(s, r.read_str());
      return TagValue(std::move(s));
    }
    default: {
      MV_TRY_ASSIGN(b, r.read_bool());
      return TagValue(b);
    }
  }
}

SchemaResult<void> write_timestamp(SchemaWriter& w, const TagTimestamp& ts) {
  // Overflow-safe range check before the multiplication.
  if (ts.seconds < 0 || ts.seconds > TagTimestamp::kMaxWireMillis / 1000)
    return Err{schema::SchemaCodecError::integer_too_big()};
  std::int64_t ms = ts.millis();
  if (ms > TagTimestamp::kMaxWireMillis) return Err{schema::SchemaCodecError::integer_too_big()};
  return w.write_u64(static_cast<std::uint64_t>(ms));
}

SchemaResult<void> write_timestamp(SchemaWriter& w, const std::optional<TagTimestamp>& ts) {
  if (!ts) {
    w.write_none();
    return ok();
  }
  return w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    w.write_some();
    return write_timestamp(w, *ts);
  });
}

SchemaResult<TagTimestamp> read_timestamp(SchemaReader& r) {
  MV_TRY_ASSIGN(ms, r.read_u64());
  return TagTimestamp::from_millis(static_cast<std::int64_t>(ms));
}

void write_quality(SchemaWriter& w, TagQuality q) { w.write_u8(q.code); }
SchemaResult<TagQuality> read_quality(SchemaReader& r) {
  MV_TRY_ASSIGN(c, r.read_u8());
  return TagQuality{c};
}

SchemaResult<void> write_tag_data(SchemaWriter& w, const TagData& d) {
  return w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    MV_TRY(write_tag_value(w, d.value));
    write_quality(w, d.quality);
    return write_timestamp(w, d.ts);
  });
}

SchemaResult<TagData> read_tag_data(SchemaReader& r) {
  MV_TRY_ASSIGN(v, read_tag_value(r));
  MV_TRY_ASSIGN(q, read_quality(r));
  MV_TRY_ASSIGN(ts, read_timestamp(r));
  return TagData{std::move(v), q, ts};
}

void write_remote_status(SchemaWriter& w, RemoteStatus s) { w.write_u8(static_cast<std::uint8_t>(s)); }
SchemaResult<RemoteStatus> read_remote_status(SchemaReader& r) {
  MV_TRY_ASSIGN(i, r.read_variant_index(2));
  return static_cast<RemoteStatus>(i);
}

SchemaResult<void> write_tag_status(SchemaWriter& w, const TagStatus& s) {
  return w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    write_remote_status(w, s.value);
    return write_timestamp(w, s.ts);
  });
}

SchemaResult<TagStatus> read_tag_status(SchemaReader& r) {
  MV_TRY_ASSIGN(v, read_remote_status(r));
  MV_TRY_ASSIGN(ts, read_timestamp(r));
  return TagStatus{v, ts};
}

SchemaResult<void> write_tag_update_data(SchemaWriter& w, const TagUpdateData& d) {
  return w.write_all([&](SchemaWriter& w) -> SchemaResult<void> {
    if (d.value) {
      w.write_some();
      MV_TRY(write_tag_value(w, *d.value));
    } else {
      w.write_none();
    }
    if (d.quality) {
      w.write_some();
      write_quality(w, *d.quality);
    } else {
      w.write_none();
    }
    return write_timestamp(w, d.ts);
  });
}

SchemaResult<TagUpdateData> read_tag_update_data(SchemaReader& r) {
  TagUpdateData d;
  MV_TRY_ASSIGN(v, r.read_option([](SchemaReader& r) { return read_tag_value(r); }));
  MV_TRY_ASSIGN(q, r.read_option([](SchemaReader& r) { return read_quality(r); }));
  MV_TRY_ASSIGN(ts, r.read_option([](SchemaReader& r) { return read_timestamp(r); }));
  d.value = std::move(v);
  d.quality = q;
  d.ts = ts;
  return d;
}

void write_number_type(SchemaWriter& w, NumberType t) { w.write_u8(static_cast<std::uint8_t>(t)); }
SchemaResult<NumberType> read_number_type(SchemaReader& r) {
  MV_TRY_ASSIGN(i, r.read_variant_index(10));
  return static_cast<NumberType>(i);
}

void write_tag_type(SchemaWriter& w, const TagType& t) {
  w.write_u8(static_cast<std::uint8_t>(t.kind));
  if (t.kind == TagType::Kind::Number) write_number_type(w, t.number);
}

SchemaResult<TagType> read_tag_type(SchemaReader& r) {
  MV_TRY_ASSIGN(i, r.read_variant_index(3));
  TagType t;
  t.kind = static_cast<TagType::Kind>(i);
  if (t.kind == TagType::Kind::Number) {
    MV_TRY_ASSIGN(n, read_number_type(r));
    t.number = n;
  }
  return t;
}

}  // namespace morvane::host
