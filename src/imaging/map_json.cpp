/*
 * Turns an extent map into JSON text and back. Writing is one pass over the map, in list order.
 * Reading binds each key to a member of a fresh map: the source, the destination and each extent's
 * state are taken as whole values, while the extents are pulled one by one into a list builder.
 * The keys of the writer and the reader must stay in step, because a record refuses unknown and
 * repeated keys. Only the form is judged here, so a decoded map still needs its own validation.
 */
#include "imaging/map_json.hpp"

#include <array>
#include <vector>

#include "base/json.hpp"
#include "base/json_pull.hpp"

namespace oskavel_core::imaging {

namespace json = base::json;

namespace {

// The order matters: read_state compares the index found in this table with 0 for pending and 1
// for recovered, and takes what is left as unreadable.
constexpr std::string_view kStateNames[] = {"pending", "recovered", "unreadable"};
constexpr std::string_view kUnreadable = "struct variant AcquisitionExtentState::Unreadable";

// Attempts are written for an unreadable extent only, for example {"unreadable":{"attempts":3}}.
// The other two states become bare strings, so any count left in them is dropped, which matches
// how states are compared.
void write_state(json::Writer& out, const AcquisitionExtentState& state) {
    switch (state.kind) {
        case AcquisitionExtentState::Kind::Pending: out.string("pending"); return;
        case AcquisitionExtentState::Kind::Recovered: out.string("recovered"); return;
        case AcquisitionExtentState::Kind::Unreadable:
            out.begin_object().key("unreadable").begin_object().key("attempts").unsigned_integer(state.attempts);
            out.end_object().end_object();
            return;
    }
}

// "pending", "recovered", {"pending":null}, {"recovered":null} or {"unreadable":{"attempts":N}};
// inside the attempts object other keys are skipped.
json::Result<AcquisitionExtentState> read_state(const json::Value& value) {
    // This form is tested first because it alone carries data. Only the first key is looked at, so
    // an object that starts with another key goes on to the name lookup below.
    if (value.kind == json::Kind::Object && !value.members.empty() && value.members.front().key == "unreadable") {
        const json::Member& only = value.members.front();
        // A state names exactly one variant, so a second key is refused, with the error placed
        // where the first value ends.
        if (value.members.size() > 1) return json::fail(json::ReadError{"expected value", only.value.end});
        std::uint16_t attempts = 0;
        if (auto ok = json::read_record(only.value, {kUnreadable, json::Duplicates::Refuse, json::UnknownKeys::Ignore},
                                        {json::field("attempts", attempts)});
            !ok) {
            return json::fail(std::move(ok.error()));
        }
        return AcquisitionExtentState::unreadable(attempts);
    }
    // Numbers, arrays, booleans and null stop here with a type error. Strings and the remaining
    // objects, an empty one included, go on to the lookup.
    if (value.kind != json::Kind::String && value.kind != json::Kind::Object) {
        return json::fail(json::invalid_type(value, "variant identifier"));
    }
    auto index = json::variant_index(value, kStateNames);
    if (!index) return json::fail(std::move(index.error()));
    if (*index == 0) return AcquisitionExtentState::pending();
    if (*index == 1) return AcquisitionExtentState::recovered();
    // The bare name of a state that carries attempts.
    return json::fail(json::ReadError{"invalid type: unit variant, expected " + std::string(kUnreadable), value.end});
}

json::Result<AcquisitionSourceIdentity> read_source(const json::Value& value) {
    AcquisitionSourceIdentity s;
    // Unknown keys are refused here, unlike in the attempts object, so an identity holding
    // something this reader does not know fails instead of losing it silently.
    auto ok = json::read_record(value, {"struct AcquisitionSourceIdentity", json::Duplicates::Refuse, json::UnknownKeys::Refuse},
                                {json::field("mediaId", s.media_id), json::field("capacityBytes", s.capacity_bytes),
                                 json::field("logicalSectorSize", s.logical_sector_size),
                                 json::field("fingerprint", s.fingerprint)});
    if (!ok) return json::fail(std::move(ok.error()));
    return s;
}

json::Result<AcquisitionDestinationIdentity> read_destination(const json::Value& value) {
    AcquisitionDestinationIdentity d;
    auto ok = json::read_record(value,
                                {"struct AcquisitionDestinationIdentity", json::Duplicates::Refuse, json::UnknownKeys::Refuse},
                                {json::field("artifactId", d.artifact_id), json::field("expectedSizeBytes", d.expected_size_bytes)});
    if (!ok) return json::fail(std::move(ok.error()));
    return d;
}

// The extents array, one element at a time into the map's own list.
json::Result<void> read_extents(json::PullReader& reader, std::size_t text_size, ExtentList& out) {
    auto kind = reader.peek();
    if (!kind) return json::fail(std::move(kind.error()));
    // A value of another type is still read whole, because the type error is built from the value
    // itself.
    if (*kind != json::Kind::Array) {
        auto value = reader.value();
        if (!value) return json::fail(std::move(value.error()));
        return json::fail(json::invalid_type(*value, "a sequence"));
    }
    if (auto begin = reader.enter(); !begin) return json::fail(std::move(begin.error()));
    // One extent serves as the landing place for every element. The fields below are bound to its
    // members, so it has to outlive the loop, and push_back stores a copy before the next element
    // overwrites it.
    AcquisitionExtent extent;
    const std::array fields = {json::pulled(json::field("offset", extent.offset)),
                               json::pulled(json::field("length", extent.length)),
                               json::pulled(json::field("state", extent.state, read_state))};
    const json::Record record{"struct AcquisitionExtent", json::Duplicates::Refuse, json::UnknownKeys::Refuse};
    ExtentList::Builder extents;
    // Room for as many extents as the text can hold (16 bytes each at the least), so that the list
    // is never copied while it grows; pages that stay unused are never touched.
    extents.reserve(text_size / 16 + 1);
    while (true) {
        auto more = reader.next_element();
        if (!more) return json::fail(std::move(more.error()));
        if (!*more) break;
        if (auto ok = json::read_record(reader, record, fields); !ok) return ok;
        extents.push_back(extent);
    }
    // The caller's list is assigned only once the whole array has been read, so an error in a
    // later element leaves it as it was. The builder gives its list away here and is not used
    // again.
    out = std::move(extents).finish();
    return {};
}

}  // namespace

// A key added or renamed here needs the same change in decode_map, which otherwise refuses the
// text. The size limit is not applied here; the caller compares the length of the result.
std::string encode_map(const AcquisitionMap& map) {
    std::string text;
    // An estimate that spares most regrowth, not a bound. A recovered extent with offset and
    // length 1048576 takes 55 characters, but the same extent unreadable after 3 attempts takes
    // 73, and the string then grows by itself.
    text.reserve(256 + map.extents.size() * 64);
    json::Writer out(text);
    out.begin_object();
    out.key("formatVersion").unsigned_integer(map.format_version);
    out.key("generation").unsigned_integer(map.generation);
    out.key("source").begin_object();
    out.key("mediaId").string(map.source.media_id);
    out.key("capacityBytes").unsigned_integer(map.source.capacity_bytes);
    out.key("logicalSectorSize").unsigned_integer(map.source.logical_sector_size);
    out.key("fingerprint").string(map.source.fingerprint);
    out.end_object();
    out.key("destination").begin_object();
    out.key("artifactId").string(map.destination.artifact_id);
    out.key("expectedSizeBytes").unsigned_integer(map.destination.expected_size_bytes);
    out.end_object();
    out.key("blockSize").unsigned_integer(map.block_size);
    out.key("minimumRetrySize").unsigned_integer(map.minimum_retry_size);
    out.key("configuredRetryPasses").unsigned_integer(map.configured_retry_passes);
    out.key("completedRetryPasses").unsigned_integer(map.completed_retry_passes);
    out.key("extents").begin_array();
    for (const AcquisitionExtent& extent : map.extents) {
        out.begin_object();
        out.key("offset").unsigned_integer(extent.offset);
        out.key("length").unsigned_integer(extent.length);
        out.key("state");
        write_state(out, extent.state);
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return text;
}

// The map is filled in place and returned only if everything succeeds, so a caller gets no
// half-read map. The format version is read like any other number and not compared here; a text of
// another version with an extra key therefore fails as a JSON error.
MapResult<AcquisitionMap> decode_map(std::string_view text) {
    AcquisitionMap map;
    // Each value taken whole (a record, a state) is small; one padded with ignored keys would cost a
    // tree far larger than its text, and the map lies in a folder the requester writes to.
    json::PullReader reader(text, {.max_kept_bytes = 1 << 20});
    const std::array fields = {
        json::pulled(json::field("formatVersion", map.format_version)),
        json::pulled(json::field("generation", map.generation)),
        json::pulled(json::field("source", map.source, read_source)),
        json::pulled(json::field("destination", map.destination, read_destination)),
        json::pulled(json::field("blockSize", map.block_size)),
        json::pulled(json::field("minimumRetrySize", map.minimum_retry_size)),
        json::pulled(json::field("configuredRetryPasses", map.configured_retry_passes)),
        json::pulled(json::field("completedRetryPasses", map.completed_retry_passes)),
        json::PulledField{"extents", [&map, &text](json::PullReader& r) { return read_extents(r, text.size(), map.extents); }},
    };
    auto ok = json::read_record(reader, {"struct AcquisitionMap", json::Duplicates::Refuse, json::UnknownKeys::Refuse},
                                fields);
    // Runs only after the record was read, so the first error is the one reported.
    if (ok) ok = reader.finish();
    if (!ok) return std::unexpected(AcquisitionMapError::json(ok.error().to_string()));
    return map;
}

}  // namespace oskavel_core::imaging
