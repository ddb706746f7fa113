/*
 * Turns an XML property list into JSON text inside the process, and answers the one plutil command
 * line that asks for this, passing other invocations to the next runner. The bytes are parsed into
 * a pugixml tree, the single value is picked out, and a recursive writer dispatches on element
 * names and streams into one shared JSON writer. A failure stops the walk at once, so half-written
 * JSON is dropped with the writer. The message then gets its prefix and leaves as error output
 * with exit code 1, just as a failed tool run would.
 */
#include "domain/volumes/plist.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <pugixml.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace oskavel_desktop::volumes::plist {

namespace json = oskavel_core::base::json;
namespace text = oskavel_core::base::text;

namespace {

constexpr std::string_view kPrefix = "<stdin>: ";
constexpr std::string_view kInvalidObject = "invalid object in plist for destination format";

// Carries the message without the "<stdin>: " prefix. xml_to_json adds that once at the top, so
// the helpers below must not add it themselves.
struct Failure {
    std::string message;
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the argument, so the text passed in must outlive it.
std::string_view trim_xml_space(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
    return s;
}

// The text content of a leaf element: every character-data and CDATA child, in order.
std::expected<std::string, Failure> leaf_text(const pugi::xml_node& node) {
    // CDATA sections split the text into several nodes, so the pieces are joined: a<![CDATA[&]]>b
    // gives "a&b". Whitespace is kept here; callers that don't want it trim it.
    std::string out;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
            case pugi::node_pcdata:
            case pugi::node_cdata: out += child.value(); break;
            case pugi::node_comment:
            case pugi::node_pi: break;
            default:
                return std::unexpected(Failure{std::string("Property List error: unexpected element <") +
                                               child.name() + "> inside <" + node.name() + ">"});
        }
    }
    return out;
}

std::expected<void, Failure> expect_empty(const pugi::xml_node& node) {
    auto content = leaf_text(node);
    if (!content) return std::unexpected(content.error());
    if (!trim_xml_space(*content).empty())
        return std::unexpected(Failure{std::string("Property List error: <") + node.name() + "> must be empty"});
    return {};
}

// A property-list integer: optional sign, then decimal digits or 0x and hex digits; as JSON it
// must fit the signed or unsigned 64-bit range.
std::expected<void, Failure> write_integer(std::string_view raw, json::Writer& out) {
    // The sign is taken off by hand because from_chars accepts no plus sign, and no minus sign for
    // an unsigned type. A second sign, as in "--5", is left in place and fails the parse.
    std::string_view s = trim_xml_space(raw);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // Needs at least one character after the prefix. A bare "0x" stays decimal, parsing stops at
    // the "x", and the end check below rejects it. "0x1F" becomes 31.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::unexpected(Failure{"Property List error: invalid integer \"" + text::utf8_lossy(raw) + "\""});
    // Non-negative values use the unsigned writer, which gives them the full range up to
    // 18446744073709551615. "-0" also comes here and is written as 0.
    if (!negative || magnitude == 0) {
        out.unsigned_integer(magnitude);
        return {};
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (magnitude > kMinMagnitude)
        return std::unexpected(Failure{"Property List error: integer out of range \"" + text::utf8_lossy(raw) + "\""});
    // A magnitude of 2^63 does not fit a signed 64-bit integer before negation, so the minimum is
    // written directly. -9223372036854775808 passes; -9223372036854775809 was rejected above.
    out.integer(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude));
    return {};
}

std::expected<void, Failure> write_real(std::string_view raw, json::Writer& out) {
    std::string s(trim_xml_space(raw));
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // An out-of-range number such as "1e999" is well formed, so it gets past this check and is
    // refused below with the other message. Leftover characters or a leading "+" make the text
    // invalid here.
    if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return std::unexpected(Failure{"Property List error: invalid real \"" + text::utf8_lossy(raw) + "\""});
    // from_chars also accepts "inf" and "nan", which JSON cannot express.
    if (!std::isfinite(value) || ec == std::errc::result_out_of_range) return std::unexpected(Failure{std::string(kInvalidObject)});
    char buffer[64];
    // Writes the shortest text that reads back as the same double, independent of locale, and 64
    // bytes are ample for it. A real of 1.0 comes out as "1".
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.raw(std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
    return {};
}

bool is_structural(const pugi::xml_node& child) {
    return child.type() == pugi::node_comment || child.type() == pugi::node_pi;
}

// Whitespace between elements is allowed, other text is an error. An array holding only spaces
// reaches this as a single text node and must still count as empty.
std::expected<void, Failure> stray_text(const pugi::xml_node& child, const pugi::xml_node& parent) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        if (trim_xml_space(child.value()).empty()) return {};
        return std::unexpected(Failure{std::string("Property List error: unexpected text inside <") + parent.name() + ">"});
    }
    return {};
}

std::expected<void, Failure> write_value(const pugi::xml_node& node, json::Writer& out, std::size_t depth);

std::expected<void, Failure> write_dict(const pugi::xml_node& node, json::Writer& out, std::size_t depth) {
    // Keys in order of first appearance, each with the last value given for it.
    std::vector<std::pair<std::string, pugi::xml_node>> entries;
    // Empty while a <key> is expected, set while its value is. A second <key> in a row is
    // therefore taken as the value and fails later in write_value as an unknown element.
    std::optional<std::string> pending_key;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (is_structural(child)) continue;
        if (child.type() != pugi::node_element) {
            if (auto ok = stray_text(child, node); !ok) return ok;
            continue;
        }
        if (!pending_key) {
            if (std::string_view(child.name()) != "key")
                return std::unexpected(Failure{std::string("Property List error: found <") + child.name() +
                                               "> where a dictionary expects <key>"});
            auto key = leaf_text(child);
            if (!key) return std::unexpected(key.error());
            pending_key = text::utf8_lossy(*key);
            continue;
        }
        bool replaced = false;
        for (auto& entry : entries) {
            if (entry.first == *pending_key) {
                // The repeated key keeps its first position and takes the new node: a=1, b=2, a=3
                // gives {"a":3,"b":2}. Writing waits until all entries are collected, so a
                // replaced value is never converted and cannot cause a failure.
                entry.second = child;
                replaced = true;
                break;
            }
        }
        if (!replaced) entries.emplace_back(std::move(*pending_key), child);
        // Moving the string out leaves the optional engaged, so only this reset makes the loop
        // expect a key again.
        pending_key.reset();
    }
    if (pending_key)
        return std::unexpected(Failure{"Property List error: dictionary key \"" + *pending_key + "\" has no value"});
    out.begin_object();
    for (const auto& [key, value] : entries) {
        out.key(key);
        if (auto ok = write_value(value, out, depth + 1); !ok) return ok;
    }
    out.end_object();
    return {};
}

std::expected<void, Failure> write_array(const pugi::xml_node& node, json::Writer& out, std::size_t depth) {
    out.begin_array();
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (is_structural(child)) continue;
        if (child.type() != pugi::node_element) {
            if (auto ok = stray_text(child, node); !ok) return ok;
            continue;
        }
        if (auto ok = write_value(child, out, depth + 1); !ok) return ok;
    }
    out.end_array();
    return {};
}

std::expected<void, Failure> write_value(const pugi::xml_node& node, json::Writer& out, std::size_t depth) {
    const std::string_view name = node.name();
    if (name == "dict" || name == "array") {
        // Bounds the recursion through write_dict and write_array. The outermost value has depth
        // 1, and only containers are checked, so a scalar inside the deepest permitted container
        // still passes.
        if (depth > max_depth) return std::unexpected(Failure{"Property List error: nesting is too deep"});
        return name == "dict" ? write_dict(node, out, depth) : write_array(node, out, depth);
    }
    if (name == "string") {
        auto content = leaf_text(node);
        if (!content) return std::unexpected(content.error());
        out.string(text::utf8_lossy(*content));
        return {};
    }
    if (name == "integer" || name == "real") {
        auto content = leaf_text(node);
        if (!content) return std::unexpected(content.error());
        return name == "integer" ? write_integer(*content, out) : write_real(*content, out);
    }
    if (name == "true" || name == "false") {
        if (auto ok = expect_empty(node); !ok) return ok;
        out.boolean(name == "true");
        return {};
    }
    // JSON has no binary or date type, so a single such value fails the whole conversion.
    if (name == "data" || name == "date") return std::unexpected(Failure{std::string(kInvalidObject)});
    return std::unexpected(Failure{"Property List error: unknown element <" + text::utf8_lossy(name) + ">"});
}

}  // namespace

std::expected<std::string, std::string> xml_to_json(std::string_view bytes) {
    auto fail = [](std::string message) { return std::unexpected(std::string(kPrefix) + message); };
    if (bytes.starts_with("bplist")) return fail("Property List error: only XML property lists can be read here");
    pugi::xml_document document;
    // Keeps whitespace-only text when it is an element's sole content, so <string> </string> stays
    // " " rather than becoming empty.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
    pugi::xml_parse_result parsed = document.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_auto);
    if (!parsed)
        return fail("Property List error: " + std::string(parsed.description()) + " at offset " +
                    std::to_string(parsed.offset));
    pugi::xml_node root = document.document_element();
    if (!root) return fail("Property List error: no property list found");
    // The <plist> wrapper is optional: a bare <dict> or other value element as the root is
    // converted directly.
    if (std::string_view(root.name()) == "plist") {
        pugi::xml_node only;
        for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
            if (is_structural(child)) continue;
            if (child.type() != pugi::node_element) {
                if (auto ok = stray_text(child, root); !ok) return fail(ok.error().message);
                continue;
            }
            if (only) return fail("Property List error: <plist> holds more than one value");
            only = child;
        }
        if (!only) return fail("Property List error: <plist> holds no value");
        root = only;
    }
    json::Writer out;
    if (auto ok = write_value(root, out, 1); !ok) return fail(ok.error().message);
    return out.take();
}

// The arguments must match in number and order. The last two dashes stand for standard output and
// standard input, which is why the answer can be built from the invocation's input alone.
bool is_json_conversion(const tools::Invocation& invocation) {
    return invocation.program == tools::plutil_path &&
           invocation.args == std::vector<std::string>{"-convert", "json", "-o", "-", "-"};
}

tools::Output convert_as_plutil(std::string_view bytes) {
    tools::Output output;
    auto converted = xml_to_json(bytes);
    if (converted) {
        output.status.code = 0;
        output.stdout_bytes = std::move(*converted);
    } else {
        // A conversion error is reported as an unsuccessful exit, not as a failure to start, so
        // callers handle it through the exit status and error output.
        output.status.code = 1;
        output.stderr_bytes = std::move(converted.error()) + "\n";
    }
    return output;
}

oskavel_core::base::errors::IoResult<tools::Output> PlutilAnsweringRunner::run(const tools::Invocation& invocation) {
    // Absent input is treated as empty, which fails to parse and yields exit code 1.
    if (is_json_conversion(invocation)) return convert_as_plutil(invocation.input.value_or(std::string()));
    return next_->run(invocation);
}

}  // namespace oskavel_desktop::volumes::plist
