#pragma once
// Typed binary forms of the tag value records (big-endian, fields in order, no tags).
#include "host_link/value/tag_value.hpp"
#include "schema/typed.hpp"

namespace morvane::host {

schema::SchemaResult<void> write_tag_value(schema::SchemaWriter& w, const TagValue& v);
schema::SchemaResult<TagValue> read_tag_value(schema::SchemaReader& r);

// 6 bytes of milliseconds; IntegerTooBig before 1970 or at/after 2^48 ms.
schema::SchemaResult<void> write_timestamp(schema::SchemaWriter& w, const TagTimestamp& ts);
// As an optional part (0, or 1 and the 6 bytes).
schema::SchemaResult<void> write_timestamp(schema::SchemaWriter& w, const std::optional<TagTimestamp>& ts);
schema::SchemaResult<TagTimestamp> read_timestamp(schema::SchemaReader& r);

void write_quality(schema::SchemaWriter& w, TagQuality q);
schema::SchemaResult<TagQuality> read_quality(schema::SchemaReader& r);

schema::SchemaResult<void> write_tag_data(schema::SchemaWriter& w, const TagData& d);
schema::SchemaResult<TagData> read_tag_data(schema::SchemaReader& r);

void write_remote_status(schema::SchemaWriter& w, RemoteStatus s);
schema::SchemaResult<RemoteStatus> read_remote_status(schema::SchemaReader& r);
schema::SchemaResult<void> write_tag_status(schema::SchemaWriter& w, const TagStatus& s);
schema::SchemaResult<TagStatus> read_tag_status(schema::SchemaReader& r);

schema::SchemaResult<void> write_tag_update_data(schema::SchemaWriter& w, const TagUpdateData& d);
schema::SchemaResult<TagUpdateData> read_tag_update_data(schema::SchemaReader& r);

void write_number_type(schema::SchemaWriter& w, NumberType t);
schema::SchemaResult<NumberType> read_number_type(schema::SchemaReader& r);
void write_tag_type(schema::SchemaWriter& w, const TagType& t);
schema::SchemaResult<TagType> read_tag_type(schema::SchemaReader& r);

}  // namespace morvane::host
