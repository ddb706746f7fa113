/*
 * Pulls JSON values out of a text on demand: nlohmann's lexer scans, and this code decides
 * grammar, positions and error texts. One token of lookahead sits in State, where fetch() scans
 * it, consume() accepts it, and a stack of frames tracks the open arrays and objects. Callers take
 * a whole subtree with value(), or enter() a container and step through it with next_key() or
 * next_element(), reading each value before stepping again, and end with finish(). A refusal by
 * the reader is kept and repeated by later reads. read_record() drives the same calls to fill a
 * record without first building its tree.
 */
#include "base/json_pull.hpp"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace oskavel_core::base::json {

namespace {

using Lexer = nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
using Token = Lexer::token_type;

// The four bytes JSON allows as whitespace. The lexer skips the same set, so the token start that
// fetch() finds is the one the lexer scans next.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// The lexer holds raw pointers into the text and `text` is only a view, so the caller's bytes must
// outlive the reader.
struct PullReader::State {
    // One open container. While `first` is true no comma is looked for; once a key or element has
    // been announced, a comma is required before the next.
    struct Frame {
        bool object;
        bool first = true;
    };

    State(std::string_view t, ParseOptions options)
        : text(t),
          max_depth(options.max_depth),
          max_kept_bytes(options.max_kept_bytes),
          lexer(nlohmann::detail::iterator_input_adapter<const char*>(t.data(), t.data() + t.size())) {}

    std::string_view text;
    std::size_t max_depth;
    std::size_t max_kept_bytes;
    std::size_t kept = 0;  // what the tree being taken by value() holds, by kept_bytes()
    Lexer lexer;
    std::vector<Frame> stack;
    std::optional<ReadError> failed;  // once refused, every later call gives the same refusal

    // The next token, scanned but not consumed.
    bool have_token = false;
    Token token = Token::uninitialized;
    // Offsets of the token's first byte and of the point just past it. They stay valid after
    // consume(), until the next fetch(); keep() relies on that for a container already entered.
    std::size_t token_begin = 0;
    std::size_t token_end = 0;

    std::size_t last_end = 0;  // just after the last token consumed
    bool last_was_number = false;

    // Line and column of offsets asked in increasing order, in one pass over the text.
    std::size_t scanned = 0, line = 1, line_start = 0;

    Position at(std::size_t offset) {
        offset = std::min(offset, text.size());
        if (offset < scanned) scanned = 0, line = 1, line_start = 0;
        while (const void* feed = std::memchr(text.data() + scanned, '\n', offset - scanned)) {
            ++line;
            line_start = static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) + 1;
            scanned = line_start;
        }
        scanned = offset;
        return {offset, line, offset - line_start};
    }

    std::unexpected<ReadError> refuse(std::size_t offset, std::string description) {
        failed = ReadError{std::move(description), at(offset)};
        return std::unexpected(*failed);
    }
    // Pointing at the byte at `i`, as a reader that refuses a token by its first byte does.
    std::unexpected<ReadError> refuse_byte(std::size_t i, std::string description) {
        return refuse(i + 1, std::move(description));
    }
    // Counts one value of the tree being taken against the bound.
    Result<void> keep(bool member, std::size_t text_bytes) {
        // Checked on the running total before the value is stored, so the tree stops growing at
        // the first value that passes the bound.
        kept += kept_bytes(member, text_bytes);
        if (kept <= max_kept_bytes) return {};
        return refuse(ReadError{"too large to keep", at(token_end), Problem::TooLarge});
    }

    // For refusals with a Problem of their own; the overload taking an offset leaves it at Syntax.
    // A copy is returned, so `failed` keeps the error for later calls.
    std::unexpected<ReadError> refuse(ReadError error) {
        failed = std::move(error);
        return std::unexpected(*failed);
    }

    // Does nothing while a token is waiting: the lexer cannot step back, so a second scan would
    // lose that token.
    void fetch() {
        if (have_token) return;
        have_token = true;
        std::size_t b = last_end;
        while (b < text.size() && is_space(text[b])) ++b;
        token_begin = b;
        if (b == text.size()) {
            token = Token::end_of_input;
            token_end = b;
        } else if (text[b] == '\0') {
            token = Token::parse_error;  // the tokenizer would take it for the end of the text
            token_end = b;
        } else {
            token = lexer.scan();
            // The lexer's count runs from the start of the text, so it serves as an offset. It
            // puts back the byte that ended a number, so in "12," the number ends at 2.
            token_end = lexer.get_position().chars_read_total;
        }
    }

    // Scans nothing, so the lexer still holds the token's string or number until the next fetch().
    void consume() {
        have_token = false;
        last_end = token_end;
        last_was_number = token == Token::value_unsigned || token == Token::value_integer || token == Token::value_float;
    }

    bool at_end() const { return token == Token::end_of_input; }

    // A digit right after a complete number can only follow a leading zero ("01").
    bool glued_digit() const { return last_was_number && token_begin == last_end && is_digit(text[token_begin]); }

    // The token cannot start a value: a byte the tokenizer refused, or a separator out of place.
    std::unexpected<ReadError> value_error() {
        const std::size_t n = text.size();
        if (at_end()) return refuse(n, "EOF while parsing a value");
        const std::size_t b = token_begin;
        const char c = text[b];
        // A separator or closing bracket was scanned without fault and a NUL byte was never
        // scanned, so in both cases the lexer has no message to go by.
        if (token != Token::parse_error || c == '\0') return refuse_byte(b, "expected value");
        const std::string_view message = lexer.get_error_message();
        const std::size_t reached = lexer.get_position().chars_read_total;
        if (c == '"') return string_error(message, reached);
        // The lexer also counts its attempt to read past the end: "tru" has n = 3 and reached = 4,
        // so it is cut short rather than misspelled.
        if (reached > n) return refuse(n, "EOF while parsing a value");
        if (c == '-' || is_digit(c)) return refuse(reached, "invalid number");
        // Placed after the byte that broke the literal: "trux" gives reached = 4, thus column 4.
        if (c == 't' || c == 'f' || c == 'n') return refuse(reached, "expected ident");
        return refuse_byte(b, "expected value");
    }

    // Tells string faults apart by the wording of the lexer's messages. A message that matches
    // none of these parts ends up as "invalid escape", so this depends on the library's phrasing.
    std::unexpected<ReadError> string_error(std::string_view message, std::size_t reached) {
        const std::size_t n = text.size();
        // The second test catches a text that ends inside an escape or a multi-byte character,
        // where the message does not speak of the closing quote.
        if (contains(message, "missing closing quote") || reached > n) return refuse(n, "EOF while parsing a string");
        if (contains(message, "control character")) {
            return refuse(reached, "control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (contains(message, "UTF-8")) return refuse(reached, "invalid unicode code point");
        if (contains(message, "surrogate")) return refuse(reached, "lone leading surrogate in hex escape");
        return refuse(reached, "invalid escape");
    }

    // Callers rule out the end of input first, so token_begin indexes a real byte.
    std::unexpected<ReadError> key_error() {
        if (token != Token::parse_error || text[token_begin] != '"') return refuse_byte(token_begin, "key must be a string");
        return string_error(lexer.get_error_message(), lexer.get_position().chars_read_total);
    }

    // Leaves the token waiting, so asking again gives the same kind and value() or enter() then
    // takes that same token.
    Result<Kind> peek() {
        if (failed) return std::unexpected(*failed);
        fetch();
        switch (token) {
            case Token::begin_object: return Kind::Object;
            case Token::begin_array: return Kind::Array;
            case Token::literal_null: return Kind::Null;
            case Token::literal_true:
            case Token::literal_false: return Kind::Boolean;
            case Token::value_string: return Kind::String;
            case Token::value_unsigned: return Kind::Unsigned;
            // Digits without a minus sign arrive as unsigned, so a signed token equal to 0 can
            // only be "-0".
            case Token::value_integer: return lexer.get_number_integer() == 0 ? Kind::Float : Kind::Negative;
            case Token::value_float:
                // A number too large for a double, such as 1e999, is scanned as infinity.
                if (!std::isfinite(lexer.get_number_float())) return refuse(token_end, "number out of range");
                return Kind::Float;
            default: return value_error();
        }
    }

    // `kind` must be what peek() gave for the waiting token. The string is moved out of the lexer
    // here, which is why tree() measures its size beforehand.
    Result<Value> scalar(Kind kind) {
        Value v;
        v.kind = kind;
        v.begin = at(token_begin);
        v.end = at(token_end);
        switch (kind) {
            case Kind::Boolean: v.boolean = token == Token::literal_true; break;
            case Kind::Unsigned: v.unsigned_integer = lexer.get_number_unsigned(); break;
            case Kind::Negative: v.negative_integer = lexer.get_number_integer(); break;
            case Kind::Float:
                // "-0" arrives as the integer 0; the tree keeps it as the float it is.
                v.floating = token == Token::value_float ? lexer.get_number_float() : -0.0;
                v.text = std::string(text.substr(token_begin, token_end - token_begin));
                break;
            case Kind::String: v.text = std::move(lexer.get_string()); break;
            default: break;
        }
        consume();
        return v;
    }

    Result<Position> enter() {
        if (failed) return std::unexpected(*failed);
        fetch();
        // A well-formed scalar also lands here and is refused with "expected value".
        if (token != Token::begin_object && token != Token::begin_array) return value_error();
        // The stack does not yet hold this bracket: with max_depth 2 the first two pass at sizes 0
        // and 1, and the third is refused at size 2.
        if (stack.size() >= max_depth) {
            return refuse(ReadError{"recursion limit exceeded", at(token_end), Problem::TooDeep});
        }
        stack.push_back({token == Token::begin_object});
        const Position begin = at(token_begin);
        consume();
        return begin;
    }

    // The enclosing frame needs no update: its `first` was cleared before this container began.
    void close() {
        consume();
        stack.pop_back();
    }

    // Returns nullopt once the closing brace is consumed and the frame popped. Otherwise the colon
    // is consumed too, and the member's value must be read before the next call.
    Result<std::optional<PulledKey>> next_key() {
        if (failed) return std::unexpected(*failed);
        if (stack.empty() || !stack.back().object) return refuse(last_end, "no object is open");
        Frame& frame = stack.back();
        fetch();
        if (token == Token::end_object) {
            close();
            return std::nullopt;
        }
        if (at_end()) return refuse(text.size(), "EOF while parsing an object");
        if (!frame.first) {
            // In {"a":01} the lexer yields 0 and then 1 as two numbers. The 1 starts where the 0
            // ended, so this is a bad number at column 7, not a missing comma.
            if (glued_digit()) return refuse_byte(token_begin, "invalid number");
            if (token != Token::value_separator) return refuse_byte(token_begin, "expected `,` or `}`");
            consume();
            fetch();
            if (at_end()) return refuse(text.size(), "EOF while parsing a value");
            if (token == Token::end_object) return refuse_byte(token_begin, "trailing comma");
        }
        frame.first = false;
        if (token != Token::value_string) return key_error();
        // The name is moved out before the next fetch(), whose scan may reuse the lexer's string
        // buffer.
        PulledKey key{std::move(lexer.get_string()), at(token_end), {}};
        consume();
        fetch();
        if (at_end()) return refuse(text.size(), "EOF while parsing an object");
        if (token != Token::name_separator) return refuse_byte(token_begin, "expected `:`");
        key.before_colon = at(token_begin);
        consume();
        return key;
    }

    Result<bool> next_element() {
        if (failed) return std::unexpected(*failed);
        if (stack.empty() || stack.back().object) return refuse(last_end, "no array is open");
        Frame& frame = stack.back();
        fetch();
        if (token == Token::end_array) {
            close();
            return false;
        }
        if (at_end()) return refuse(text.size(), "EOF while parsing a list");
        if (!frame.first) {
            if (glued_digit()) return refuse_byte(token_begin, "invalid number");
            if (token != Token::value_separator) return refuse_byte(token_begin, "expected `,` or `]`");
            consume();
            fetch();
            if (token == Token::end_array) return refuse_byte(token_begin, "trailing comma");
        }
        frame.first = false;
        // True promises only that a value is due. For "[1," the end of input is left to the read
        // that follows, which reports "EOF while parsing a value".
        return true;
    }

    // The next value as a tree of its own, bounded by max_kept_bytes.
    Result<Value> value() {
        // The bound applies to one call: elements pulled one by one each start from zero.
        kept = 0;
        return tree(false, 0);
    }

    // `member` with the bytes of its key when the value stands in an object.
    Result<Value> tree(bool member, std::size_t key_bytes) {
        auto kind = peek();
        if (!kind) return std::unexpected(std::move(kind.error()));
        // Counted as parse() counts: a string by its decoded bytes, a fraction or exponent as written.
        const std::size_t text_bytes = *kind == Kind::String          ? lexer.get_string().size()
                                       : token == Token::value_float ? token_end - token_begin
                                                                     : 0;
        const bool container = *kind == Kind::Object || *kind == Kind::Array;
        Value v;
        if (container) {
            // Refused for its depth before its size, as parse() does.
            auto begin = enter();
            if (!begin) return std::unexpected(std::move(begin.error()));
            v.begin = *begin;
        }
        // A container is counted when it opens, ahead of its contents: [0,0] adds three values,
        // one for the array and one for each 0.
        if (auto kept_here = keep(member, key_bytes + text_bytes); !kept_here) {
            return std::unexpected(std::move(kept_here.error()));
        }
        if (!container) return scalar(*kind);
        v.kind = *kind;
        if (*kind == Kind::Object) {
            while (true) {
                auto key = next_key();
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) break;
                auto inner = tree(true, (*key)->name.size());
                if (!inner) return std::unexpected(std::move(inner.error()));
                v.members.push_back(Member{std::move((*key)->name), (*key)->key_end, (*key)->before_colon,
                                           std::move(*inner)});
            }
        } else {
            while (true) {
                auto more = next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                auto inner = tree(false, 0);
                if (!inner) return std::unexpected(std::move(inner.error()));
                v.items.push_back(std::move(*inner));
            }
        }
        // The loop ended through close(), so last_end is just past the closing bracket.
        v.end = at(last_end);
        return v;
    }

    // Succeeds only with no container open and nothing but whitespace left.
    Result<void> finish() {
        if (failed) return std::unexpected(*failed);
        if (!stack.empty()) return refuse(last_end, "a value is still open");
        fetch();
        if (at_end()) return {};
        if (glued_digit()) return refuse_byte(token_begin, "invalid number");
        return refuse_byte(token_begin, "trailing characters");
    }
};

// No JSON value starts with byte 0xEF, so testing that one byte is enough. The refusal is stored
// here and returned by the first read.
PullReader::PullReader(std::string_view text, ParseOptions options) : state_(std::make_unique<State>(text, options)) {
    // A byte order mark is not whitespace (and the tokenizer would skip it silently).
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) state_->refuse(1, "expected value");
}

// Defined here because State is complete only in this file, and deleting it needs the full type.
PullReader::~PullReader() = default;

Result<Kind> PullReader::peek() { return state_->peek(); }
Result<Value> PullReader::value() { return state_->value(); }
Result<Position> PullReader::enter() { return state_->enter(); }
Result<std::optional<PulledKey>> PullReader::next_key() { return state_->next_key(); }
Result<bool> PullReader::next_element() { return state_->next_element(); }
// The end of the last token consumed; a token merely peeked at does not move it.
Position PullReader::position() const { return state_->at(state_->last_end); }
Result<void> PullReader::finish() { return state_->finish(); }

// ---------------------------------------------------------------------------------------------
// Records

PulledField pulled(Field field) {
    return PulledField{field.key, [read = std::move(field.read)](PullReader& reader) -> Result<void> {
                           auto value = reader.value();
                           if (!value) return fail(std::move(value.error()));
                           return read(*value);
                       }};
}

// Fills the fields straight from the text, all of them required in both the object and the array
// form. Refusals made here, such as a missing field, are not stored in the reader, so the caller
// must stop on failure.
Result<void> read_record(PullReader& reader, const Record& record, std::span<const PulledField> fields) {
    auto kind = reader.peek();
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != Kind::Object && *kind != Kind::Array) {
        // The value is read whole first, so a syntax fault inside it is reported ahead of the
        // wrong type.
        auto value = reader.value();
        if (!value) return fail(std::move(value.error()));
        return fail(invalid_type(*value, record.name));
    }
    auto begin = reader.enter();
    if (!begin) return fail(std::move(begin.error()));
    if (*kind == Kind::Array) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            auto more = reader.next_element();
            if (!more) return fail(std::move(more.error()));
            if (!*more) {
                // `f` elements were read before the array closed: two values for three fields give
                // length 2, expected "… with 3 elements", placed after the bracket.
                const std::size_t count = fields.size();
                const std::string expected = std::string(record.name) + " with " + std::to_string(count) +
                                             (count == 1 ? " element" : " elements");
                return fail(invalid_length(f, expected, reader.position()));
            }
            if (auto read = fields[f].read(reader); !read) return read;
        }
        auto more = reader.next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        // Read whole so that a fault inside the extra value is reported first. The refusal then
        // points just past its first byte: for [1,2,3] with two fields, offset 5 becomes 6.
        auto extra = reader.value();
        if (!extra) return fail(std::move(extra.error()));
        const Position at = extra->begin;
        return fail(ReadError{"trailing characters", {at.offset + 1, at.line, at.column + 1}});
    }
    // Records are read once per element of long lists: no allocation for the usual few fields.
    std::uint64_t seen_few = 0;
    std::vector<bool> seen_many(fields.size() > 64 ? fields.size() : 0, false);
    auto seen = [&](std::size_t f) { return fields.size() > 64 ? bool(seen_many[f]) : ((seen_few >> f) & 1) != 0; };
    auto mark = [&](std::size_t f) {
        if (fields.size() > 64) seen_many[f] = true;
        else seen_few |= std::uint64_t{1} << f;
    };
    while (true) {
        auto key = reader.next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        const PulledKey& k = **key;
        std::size_t f = 0;
        while (f < fields.size() && fields[f].key != k.name) ++f;
        if (f == fields.size()) {
            if (record.unknown_keys == UnknownKeys::Refuse) {
                std::vector<std::string_view> names;
                for (const PulledField& field : fields) names.push_back(field.key);
                return fail(unknown_field(k.name, names, k.before_colon));
            }
            // An ignored value is still parsed in full, so its syntax, depth and size are checked
            // like any other.
            if (auto skipped = reader.value(); !skipped) return fail(std::move(skipped.error()));
            continue;
        }
        // Values are taken as they come, so a repeated key is refused whatever the record says.
        if (seen(f)) return fail(duplicate_field(k.name, k.before_colon));
        mark(f);
        if (auto read = fields[f].read(reader); !read) return read;
    }
    // Runs after the closing brace, so the first absent field in field order is named, placed just
    // past that brace.
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (!seen(f)) return fail(missing_field(fields[f].key, reader.position()));
    }
    return {};
}

}  // namespace oskavel_core::base::json
