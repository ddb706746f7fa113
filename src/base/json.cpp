/*
 * Appends JSON text to a string and reads JSON text back into typed values. `parse` lets the
 * nlohmann lexer pull bytes through a counting iterator while `Builder` turns its events into a
 * tree of `Value`s, each carrying the place in the text where it begins and ends. The typed,
 * record and variant readers then walk that tree, and the first failure stops them with a
 * `ReadError` built from those places. When the lexer itself fails, `Builder` looks at the text
 * again to word the error. `Writer` stands apart and shares with the rest little more than the
 * tree it can write back.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace oskavel_core::base::json {
namespace {

// The four characters JSON counts as whitespace. std::isspace would not do: it also takes vertical
// tab and form feed, and it depends on the locale.
bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <typename Integer>
void append_decimal(std::string& out, Integer value) {
    // The longest inputs, 18446744073709551615 and -9223372036854775808, take 20 characters each.
    // to_chars writes no terminator, so the end it returns is what bounds the copy.
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    (void)error;  // 24 bytes hold any 64-bit integer
    out.append(digits, end);
}

// Copies unescaped stretches in one go and breaks them only at a byte that needs an escape. For a,
// line feed, b: at i = 1 the run "a" is copied, then the escape, `plain` becomes 2, and the append
// after the loop brings "b". Bytes from 0x80 up pass through unchanged and unchecked, so text that
// is not UTF-8 gives output that is not UTF-8 either.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, test as below 0x20
        // and index `kHex` with a negative number.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain, i - plain));
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
        plain = i + 1;
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::separate() {
    // `need_comma_` is true right after a complete value and false after an opening bracket or a
    // key. Writing 1 and 2 into an array thus gives "[1,2]": the bracket clears the flag, the 1
    // sets it, and the 2 puts the comma before itself.
    if (need_comma_) out_->push_back(',');
}

Writer& Writer::begin_object() {
    separate();
    out_->push_back('{');
    need_comma_ = false;
    return *this;
}

// No separate() here, since a closing bracket takes no comma. The flag goes up because the
// finished object is itself a value to whatever holds it. Nesting is not checked in these calls:
// the caller has to pair each begin with its own end.
Writer& Writer::end_object() {
    out_->push_back('}');
    need_comma_ = true;
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_->push_back('[');
    need_comma_ = false;
    return *this;
}

Writer& Writer::end_array() {
    out_->push_back(']');
    need_comma_ = true;
    return *this;
}

// The comma belongs before the key, so the flag is cleared after the colon; left set, it would put
// a comma between the colon and the value.
Writer& Writer::key(std::string_view name) {
    separate();
    append_quoted(*out_, name);
    out_->push_back(':');
    need_comma_ = false;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    separate();
    append_quoted(*out_, text);
    need_comma_ = true;
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
    separate();
    append_decimal(*out_, value);
    need_comma_ = true;
    return *this;
}

Writer& Writer::integer(std::int64_t value) {
    separate();
    append_decimal(*out_, value);
    need_comma_ = true;
    return *this;
}

Writer& Writer::boolean(bool value) { return raw(value ? "true" : "false"); }

Writer& Writer::null() { return raw("null"); }

// The text goes out as it is, neither escaped nor checked, so it must be exactly one complete JSON
// value. An empty string would still raise the flag and leave a comma with nothing before it.
Writer& Writer::raw(std::string_view json) {
    separate();
    out_->append(json);
    need_comma_ = true;
    return *this;
}

// Recurses once per level of nesting, so the depth of the tree is the depth of the call stack.
// Members go out in stored order, repeated keys included.
Writer& Writer::value(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return null();
        case Kind::Boolean: return boolean(v.boolean);
        case Kind::Unsigned: return unsigned_integer(v.unsigned_integer);
        case Kind::Negative: return integer(v.negative_integer);
        // A float is written from its stored text, not from `floating`: a parsed 1.50 comes out as
        // 1.50 again. A Value built by hand must therefore fill `text` as well.
        case Kind::Float: return raw(v.text);
        case Kind::String: return string(v.text);
        case Kind::Array:
            begin_array();
            for (const Value& item : v.items) value(item);
            return end_array();
        case Kind::Object:
            begin_object();
            for (const Member& m : v.members) {
                key(m.key);
                value(m.value);
            }
            return end_object();
    }
    return *this;
}

// An empty optional is written as null rather than left out, so a key written just before it still
// gets its value.
Writer& Writer::optional_string(const std::optional<std::string>& text) {
    return text ? string(*text) : null();
}

Writer& Writer::optional_unsigned(const std::optional<std::uint64_t>& value) {
    return value ? unsigned_integer(*value) : null();
}

Writer& Writer::optional_boolean(const std::optional<bool>& value) {
    return value ? boolean(*value) : null();
}

// ---------------------------------------------------------------------------------------------
// Parsing

std::string ReadError::to_string() const {
    return description + " at line " + std::to_string(position.line) + " column " +
           std::to_string(position.column);
}

std::string ReadError::plain() const {
    // Worded from `problem` and `key`, without the parser's `description`. The key may be empty
    // where a value failed outside any object; the cases that can meet this test for it, so that
    // no empty pair of quotes is shown.
    const std::string quoted = "\"" + key + "\"";
    std::string words;
    switch (problem) {
        case Problem::Syntax: words = "it is not well-formed JSON"; break;
        case Problem::TooDeep: words = "its values are nested too deeply"; break;
        case Problem::TooLarge: words = "it holds too much data to read"; break;
        case Problem::MissingKey: words = quoted + " is missing"; break;
        case Problem::UnknownKey: words = quoted + " is not expected"; break;
        case Problem::RepeatedKey: words = quoted + " is given twice"; break;
        case Problem::WrongType:
            words = key.empty() ? "a value is of the wrong kind" : quoted + " is of the wrong kind";
            break;
        case Problem::OutOfRange: words = key.empty() ? "a number is out of range" : quoted + " is out of range"; break;
        case Problem::UnknownValue:
            words = key.empty() ? "a value is not one of those allowed" : quoted + " is not one of the values allowed";
            break;
    }
    return words + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

namespace {

// Line and column of offsets asked in (mostly) increasing order, in one pass over the text.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    Position at(std::size_t offset) {
        offset = std::min(offset, text_.size());
        // A step back starts over from the top, which is correct but costs a second pass. It
        // happens on error paths, as when `string_error` asks for the end of the text first and
        // for an earlier byte afterwards.
        if (offset < scanned_) *this = Lines(text_);
        while (scanned_ < offset) {
            const void* feed = std::memchr(text_.data() + scanned_, '\n', offset - scanned_);
            if (feed == nullptr) {
                scanned_ = offset;
                break;
            }
            ++line_;
            line_start_ = static_cast<std::size_t>(static_cast<const char*>(feed) - text_.data()) + 1;
            scanned_ = line_start_;
        }
        return {offset, line_, offset - line_start_};
    }

private:
    std::string_view text_;
    // Line feeds before this offset are already counted in `line_` and `line_start_`; those two
    // are right for this offset and no earlier one.
    std::size_t scanned_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

// The lexer pulls bytes through this iterator, so at every event we know how far it has read.
struct Progress {
    const char* base = nullptr;
    std::size_t delivered = 0;  // bytes handed to the lexer
    bool exhausted = false;     // the lexer has tried to read past the end
};

class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The library takes and copies iterators by value, so the counts live in a `Progress` that all
    // copies point to. It has to outlive the parse.
    CountingIterator(const char* at, Progress* progress) : at_(at), progress_(progress) {}

    const char& operator*() const {
        // Computed from the address instead of counted up, so reading the same byte twice does not
        // count it twice.
        progress_->delivered = static_cast<std::size_t>(at_ - progress_->base) + 1;
        return *at_;
    }
    CountingIterator& operator++() {
        ++at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++at_;
        return before;
    }
    // The lexer compares with the end before every read; equality means it looked past the text.
    bool operator==(const CountingIterator& other) const {
        const bool same = at_ == other.at_;
        if (same) progress_->exhausted = true;
        return same;
    }

private:
    const char* at_;
    Progress* progress_;
};

// Builds the tree from the lexer's events, and turns a failure into the description a streaming
// reader would give, by looking at the text where the failing token starts.
class Builder {
public:
    using Json = nlohmann::json;

    // Keeps the text as a view and the options and progress as references, so the caller must hold
    // all three until the Builder is done.
    Builder(std::string_view text, const ParseOptions& options, const Progress& progress)
        : text_(text), lines_(text), options_(options), progress_(progress) {}

    // Set by whichever method refuses, before it returns false; false is what makes the library
    // stop sending events.
    std::optional<ReadError> error;
    Value root;

    bool null() {
        // As in the other events, the size bound is checked before the value is placed, so a value
        // that breaks it never enters the tree.
        if (!keep(0)) return false;
        scalar(Kind::Null, false);
        return true;
    }
    bool boolean(bool value) {
        if (!keep(0)) return false;
        scalar(Kind::Boolean, false).boolean = value;
        return true;
    }
    bool number_unsigned(std::uint64_t value) {
        if (!keep(0, true)) return false;
        scalar(Kind::Unsigned, true).unsigned_integer = value;
        return true;
    }
    bool number_integer(std::int64_t value) {
        if (!keep(0, true)) return false;
        if (value == 0) {  // "-0": positive integers arrive as unsigned
            // Kept as a float with its text "-0", so the sign survives being written back and a
            // parsed `Kind::Negative` is below zero without exception.
            Value& v = scalar(Kind::Float, true);
            v.floating = -0.0;
            v.text = written(v);
            return true;
        }
        scalar(Kind::Negative, true).negative_integer = value;
        return true;
    }
    // Integers too large for 64 bits also arrive here, as the lexer falls back to a double.
    // 18446744073709551616 becomes a `Kind::Float`, and `as_u64` then refuses it as a wrong type,
    // not as out of range.
    bool number_float(double value, const std::string& written_as) {
        if (!keep(written_as.size(), true)) return false;
        Value& v = scalar(Kind::Float, true);
        v.floating = value;
        // `written` cuts the number out of the source by `begin` and `end`, so it can run only
        // after `scalar` has set them.
        v.text = written(v);
        return true;
    }
    bool string(std::string& value) {
        if (!keep(value.size())) return false;
        scalar(Kind::String, false).text = std::move(value);
        return true;
    }
    bool binary(Json::binary_t&) { return true; }  // JSON text has no binary values

    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        last_end_ = progress_.delivered;
        last_was_number_ = false;
        // Notes two places: where the closing quote ends and where the whitespace after it ends.
        // For {"a" : 1} these are offsets 4 and 5, the second being the colon's. The key's size is
        // not counted yet; `keep` adds it when the value arrives.
        pending_key_ = Member{std::move(name), lines_.at(last_end_), lines_.at(skip_whitespace(last_end_)), {}};
        return true;
    }

    bool parse_error(std::size_t lexer_position, const std::string&, const nlohmann::detail::exception& ex) {
        // The library's message serves to tell kinds of failure apart; its words do not reach the
        // caller.
        error = syntax_error(lexer_position, ex.what());
        return false;
    }

    // The lexer stops at a NUL byte as if the text ended there; nothing may follow the value.
    bool check_end() {
        const std::size_t s = skip_whitespace(last_end_);
        if (s == text_.size()) return true;
        error = peek(s, "trailing characters");
        return false;
    }

private:
    std::size_t skip_whitespace(std::size_t i) const {
        while (i < text_.size() && is_whitespace(text_[i])) ++i;
        return i;
    }

    // Where the token behind the latest event starts: after whitespace and at most one separator.
    std::size_t token_start() const {
        // The lexer has already accepted what lies between, so skipping is enough and nothing is
        // checked. In "[1 , 2]", `last_end_` is 2 after the 1; the comma is found at 3 and the
        // next token at 5.
        std::size_t i = skip_whitespace(last_end_);
        if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) i = skip_whitespace(i + 1);
        return i;
    }

    // Counts the value about to be placed (and its key, in an object) against the bound; past it,
    // refuses where the value's token ends.
    bool keep(std::size_t text_bytes, bool number = false) {
        const bool member = !stack_.empty() && stack_.back()->kind == Kind::Object;
        // The total only grows, because a placed value stays in the tree until the end.
        // `pending_key_` must still be set here, as the key's bytes are charged together with its
        // value; `place` clears it afterwards.
        kept_ += kept_bytes(member, text_bytes + (member && pending_key_ ? pending_key_->key.size() : 0));
        if (kept_ <= options_.max_kept_bytes) return true;
        std::size_t end = progress_.delivered;
        if (number && !progress_.exhausted) --end;  // the lexer's look past a number
        error = ReadError{"too large to keep", lines_.at(end), Problem::TooLarge};
        return false;
    }

    std::string written(const Value& v) const {
        return std::string(text_.substr(v.begin.offset, v.end.offset - v.begin.offset));
    }

    // Moves the value to its home and returns a reference to it there, so callers can fill in the
    // payload or keep its address. Callers pass the bound first.
    Value& place(Value&& value) {
        if (stack_.empty()) {
            have_root_ = true;
            root = std::move(value);
            return root;
        }
        Value& top = *stack_.back();
        if (top.kind == Kind::Array) return top.items.emplace_back(std::move(value));
        // The grammar guarantees a key event before each value in an object, so a pending key is
        // there to be used.
        Member& member = *pending_key_;
        member.value = std::move(value);
        top.members.push_back(std::move(member));
        // Cleared as soon as the value is placed, even if that value is a container still open.
        // Its own keys need the slot next, and `syntax_error` takes a set key to mean that a value
        // is still awaited.
        pending_key_.reset();
        return top.members.back().value;
    }

    Value& scalar(Kind kind, bool number) {
        Value value;
        value.kind = kind;
        // Has to come before `last_end_` moves on, since the search starts from the end of the
        // previous token.
        const std::size_t begin = token_start();
        std::size_t end = progress_.delivered;
        // The lexer reads one byte past a number (and puts it back) unless the text ends there.
        if (number && !progress_.exhausted) --end;
        value.begin = lines_.at(begin);
        value.end = lines_.at(end);
        // In "[12,3]" the lexer has read 4 bytes when it reports 12, the comma included, so the
        // end is 3. In the bare text "12" it ran into the end instead, and 2 stands as delivered.
        last_end_ = end;
        last_was_number_ = number;
        return place(std::move(value));
    }

    bool open(Kind kind) {
        const std::size_t end = progress_.delivered;
        // `max_depth` containers may be open at once and one more is refused. With a limit of 2,
        // "[[1]]" is read, while "[[[" fails just past its third bracket, at offset 3.
        if (stack_.size() >= options_.max_depth) {
            error = ReadError{"recursion limit exceeded", lines_.at(end), Problem::TooDeep};
            return false;
        }
        if (!keep(0)) return false;
        Value value;
        value.kind = kind;
        value.begin = lines_.at(end - 1);
        last_end_ = end;
        last_was_number_ = false;
        // The address stays good for as long as the container is open: new values go to the
        // innermost container, so the vector this one sits in cannot grow and move it before
        // `close` pops the entry.
        stack_.push_back(&place(std::move(value)));
        return true;
    }

    bool close() {
        last_end_ = progress_.delivered;
        last_was_number_ = false;
        // Until this point the container's `end` has not been set; `begin` was taken at the
        // opening bracket.
        stack_.back()->end = lines_.at(last_end_);
        stack_.pop_back();
        return true;
    }

    ReadError at(std::size_t offset, std::string description) {
        return ReadError{std::move(description), lines_.at(offset)};
    }
    // Pointing at the byte at `i`, as a reader that refuses a token by its first byte does.
    ReadError peek(std::size_t i, std::string description) { return at(i + 1, std::move(description)); }

    // A digit right after a complete number can only follow a leading zero ("01").
    bool glued_digit(std::size_t s) const {
        // Without the test for adjacency "0 1" would be called an invalid number too; it is two
        // values, and gives "trailing characters" at the top level.
        return last_was_number_ && s == last_end_ && s < text_.size() && is_digit(text_[s]);
    }

    // Works out from the innermost open container and the last accepted token what had to come at
    // `s`. In "[1 2]" the array has an item, `s` is 3 and holds no comma, so the error is
    // "expected `,` or `]`" at column 4. Faults inside a token go to `value_error` or `key_error`.
    // The end of the text is tested before `text_[s]` is read.
    ReadError syntax_error(std::size_t lexer_position, std::string_view message) {
        const std::size_t n = text_.size();
        const std::size_t s = skip_whitespace(last_end_);
        if (stack_.empty()) {
            if (!have_root_) return value_error(s, lexer_position, message);
            return peek(s, glued_digit(s) ? "invalid number" : "trailing characters");
        }
        const Value& top = *stack_.back();
        if (top.kind == Kind::Array) {
            if (s == n) return at(n, "EOF while parsing a list");
            if (top.items.empty()) return value_error(s, lexer_position, message);
            if (glued_digit(s)) return peek(s, "invalid number");
            if (text_[s] != ',') return peek(s, "expected `,` or `]`");
            const std::size_t t = skip_whitespace(s + 1);
            if (t < n && text_[t] == ']') return peek(t, "trailing comma");
            return value_error(t, lexer_position, message);
        }
        if (s == n) return at(n, "EOF while parsing an object");
        if (pending_key_) {
            if (text_[s] != ':') return peek(s, "expected `:`");
            return value_error(skip_whitespace(s + 1), lexer_position, message);
        }
        if (top.members.empty()) return key_error(s, lexer_position, message);
        if (glued_digit(s)) return peek(s, "invalid number");
        if (text_[s] != ',') return peek(s, "expected `,` or `}`");
        const std::size_t t = skip_whitespace(s + 1);
        // `key_error` reads its byte without a bounds test, so the end of the text must be settled
        // here. In the array branch `value_error` makes this test itself.
        if (t == n) return at(n, "EOF while parsing a value");
        if (text_[t] == '}') return peek(t, "trailing comma");
        return key_error(t, lexer_position, message);
    }

    static bool contains(std::string_view message, std::string_view part) {
        return message.find(part) != std::string_view::npos;
    }

    // For a complaint of the lexer that does not fit the token found where it failed: the events
    // and the text disagree. Never expected; the fuzz target watches for it.
    ReadError unexplained(std::size_t lexer_position) { return at(lexer_position, "syntax error"); }

    ReadError value_error(std::size_t t, std::size_t lexer_position, std::string_view message) {
        const std::size_t n = text_.size();
        if (t == n) return at(n, "EOF while parsing a value");
        const char c = text_[t];
        if (c == '"') return string_error(t, lexer_position, message);
        // The library adds this phrase when the lexer rejected the bytes of a token; a complaint
        // about a sound token in the wrong place lacks it. This and the other `contains` tests
        // depend on the library's wording: if that changes, the errors fall back to the plain
        // "syntax error".
        const bool lexical = contains(message, "; last read: '");
        if (c == '-' || is_digit(c)) {
            if (contains(message, "number overflow")) return out_of_range(t, lexer_position);
            if (!lexical) return unexplained(lexer_position);
            // The lexer counts its attempt to read past the end as one more byte. A position
            // beyond `n` therefore means the token was cut short, as opposed to holding a wrong
            // byte.
            if (lexer_position > n) return at(n, "EOF while parsing a value");
            return at(lexer_position, "invalid number");
        }
        if (c == 't' || c == 'f' || c == 'n') {
            if (!lexical) return unexplained(lexer_position);
            // "tru" has 3 bytes and fails at position 4, so it is an unfinished value; "trux" also
            // fails at 4 but has 4 bytes, so the "x" is at fault.
            if (lexer_position > n) return at(n, "EOF while parsing a value");
            return at(lexer_position, "expected ident");
        }
        return peek(t, "expected value");
    }

    ReadError key_error(std::size_t t, std::size_t lexer_position, std::string_view message) {
        if (text_[t] != '"') return peek(t, "key must be a string");
        return string_error(t, lexer_position, message);
    }

    // A number too large for a double. An exponent past 2^31-1 is refused at the digit that
    // takes it there; otherwise once the whole number has been read.
    ReadError out_of_range(std::size_t t, std::size_t end) {
        std::size_t i = t;
        while (i < end && text_[i] != 'e' && text_[i] != 'E') ++i;
        if (i < end) ++i;
        if (i < end && (text_[i] == '+' || text_[i] == '-')) ++i;
        std::int64_t exponent = 0;
        for (; i < end && is_digit(text_[i]); ++i) {
            exponent = exponent * 10 + (text_[i] - '0');
            // In 1e99999999999 the tenth 9 passes 2147483647, so the error stands at offset 12,
            // just past that digit. Stopping there also keeps the 64-bit `exponent` from
            // overflowing. 1e400 never passes the limit and is reported at its end, offset 5.
            if (exponent > std::numeric_limits<std::int32_t>::max()) return at(i + 1, "number out of range");
        }
        return at(end, "number out of range");
    }

    // The lexer stops at the first byte that is not UTF-8; the stored format's reader reports a
    // broken escape, a control character or the end of the text further on first, and bad UTF-8
    // only once the closing quote is reached. So the failing string (opening quote at `t`) is
    // walked again to find which of these comes first.
    ReadError string_error(std::size_t t, std::size_t lexer_position, std::string_view message) {
        const std::size_t n = text_.size();
        if (!contains(message, "invalid string")) return unexplained(lexer_position);
        const ReadError eof = at(n, "EOF while parsing a string");
        // The four hex digits of a unicode escape, starting at `i`, which moves past them.
        auto hex4 = [&](std::size_t& i) -> Result<unsigned> {
            // Length comes first, so with fewer than four bytes left the error is the end of the
            // text, even if one of them is no hex digit. `i` moves only when all four digits are
            // good.
            if (i + 4 > n) return fail(eof);
            unsigned code = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                const char c = text_[i + k];
                const int digit = is_digit(c) ? c - '0'
                                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                           : -1;
                if (digit < 0) return fail(at(i + k + 1, "invalid escape"));
                code = code * 16 + static_cast<unsigned>(digit);
            }
            i += 4;
            return code;
        };
        std::size_t i = t + 1;
        while (true) {
            if (i >= n) return eof;
            const auto c = static_cast<unsigned char>(text_[i]);
            if (c == '"') {
                // The walk got to the closing quote and met no other fault, so the lexer's
                // complaint can only be about the encoding. If its message says otherwise, text
                // and message disagree.
                if (contains(message, "ill-formed UTF-8")) return at(i + 1, "invalid unicode code point");
                return unexplained(lexer_position);
            }
            if (c < 0x20) return at(i + 1, "control character (\\u0000-\\u001F) found while parsing a string");
            ++i;
            if (c != '\\') continue;
            if (i >= n) return eof;
            const char escape = text_[i++];
            if (std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos) continue;
            if (escape != 'u') return at(i, "invalid escape");
            const auto first = hex4(i);
            if (!first) return first.error();
            if (*first >= 0xDC00 && *first <= 0xDFFF) return at(i, "lone leading surrogate in hex escape");
            // Units outside the surrogate range stand for a character alone. From here on `first`
            // is the first half of a pair, and the second half must follow directly as another
            // escape.
            if (*first < 0xD800 || *first > 0xDBFF) continue;
            for (const char expected : {'\\', 'u'}) {
                if (i >= n) return eof;
                if (text_[i++] != expected) return at(i, "unexpected end of hex escape");
            }
            const auto second = hex4(i);
            if (!second) return second.error();
            if (*second < 0xDC00 || *second > 0xDFFF) return at(i, "lone leading surrogate in hex escape");
        }
    }

    std::string_view text_;
    Lines lines_;
    const ParseOptions& options_;
    const Progress& progress_;
    std::size_t kept_ = 0;  // what the tree holds, by kept_bytes()
    // The containers still open, outermost first, as pointers into `root`. Empty means that the
    // top-level value is complete or has not begun.
    std::vector<Value*> stack_;
    std::optional<Member> pending_key_;
    std::size_t last_end_ = 0;  // where the token behind the latest event ends
    bool last_was_number_ = false;
    // With `stack_` empty, this tells a text whose value is still to come from one that goes on
    // after its value; a parsed null could not be told apart by looking at `root`.
    bool have_root_ = false;
};

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) {
    // A byte order mark is not whitespace (and the lexer would skip it silently).
    if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
        // The first byte alone decides: no JSON value can begin with 0xEF, whether or not the rest
        // of a mark follows.
        return fail(ReadError{"expected value", Position{.offset = 1, .line = 1, .column = 1}});
    }
    Progress progress{text.data(), 0};
    Builder builder(text, options, progress);
    const bool ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &progress),
                                              CountingIterator(text.data() + text.size(), &progress), &builder);
    // `check_end` runs only after a successful parse, because it relies on `last_end_` standing
    // behind a complete value.
    if (ok && builder.check_end()) return std::move(builder.root);
    if (builder.error) return fail(std::move(*builder.error));
    // A fallback: the Builder methods that return false set `error` before they do.
    return fail(ReadError{"syntax error", {}});
}

// ---------------------------------------------------------------------------------------------
// Error texts

namespace {

// Rust's Display for f64: the shortest digits that read back the same, never an exponent.
std::string float_display(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto [last, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)error;  // 64 bytes hold any double in scientific form
    const std::string_view scientific(buffer, static_cast<std::size_t>(last - buffer));
    const std::size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    // from_chars accepts a minus sign but no plus, and to_chars writes "e+03".
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    std::string out;
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    // The digits without their point, read together with `exponent`, which gives the power of ten
    // of the first digit. 1234.5 is "1.2345e+03", hence "12345" and 3.
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    // When the value lies exactly halfway between two shortest candidates, to_chars takes the even
    // one and Rust the one above: "1052730259603333.25" shows as ...333.3 there.
    char exact[800];
    const auto [exact_end, exact_error] =
        std::to_chars(exact, exact + sizeof exact, std::fabs(value), std::chars_format::scientific, 770);
    (void)exact_error;  // 770 digits hold any double exactly
    std::string all(exact, static_cast<std::size_t>(std::find(exact, exact_end, 'e') - exact));
    all.erase(std::remove(all.begin(), all.end(), '.'), all.end());
    // For zero this removes everything, and the empty string then fails the size test below, so
    // zero is left alone.
    all.erase(all.find_last_not_of('0') + 1);
    // A tie that went down shows as the exact digits being the short ones plus a final 5. In the
    // example above the short form ends in 2 and the exact one in 25, so the 2 is raised to 3.
    // Where the even candidate was the upper one, the digits differ and nothing is done.
    if (all.size() == digits.size() + 1 && all.back() == '5' && all.compare(0, digits.size(), digits) == 0) {
        std::size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        // All digits were nines: "99" has become "00" and now turns into "100", which is one power
        // of ten higher.
        if (i == 0) {
            digits.insert(digits.begin(), '1');
            ++exponent;
        } else {
            ++digits[i - 1];
        }
        // Drops zeros the carry left behind, "200" to "2", but keeps at least one digit. The
        // exponent belongs to the first digit, so it does not change.
        digits.erase(std::max<std::size_t>(digits.find_last_not_of('0') + 1, 1));
    }
    // Three layouts by where the point falls. Digits "123" with exponent -3 get two zeros and give
    // 0.00123; "15" with 3 is padded to 1500; "12345" with 3 is split into 1234.5. A whole number
    // gets no point, so 5.0 shows as 5.
    if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exponent) + 1);
    }
    return out;
}

// The value as an error names what it found instead ("integer `5`", "sequence").
std::string found_text(const Value& value) {
    switch (value.kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_integer) + "`";
        case Kind::Negative: return "integer `" + std::to_string(value.negative_integer) + "`";
        case Kind::Float: return "floating point `" + float_display(value.floating) + "`";
        case Kind::String: return "string " + text::debug_quoted(value.text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() > 2) out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " or " : ", ";
        out.append("`").append(names[i]).append("`");
    }
    return out;
}

// Assumes the byte is not a line feed, which holds for the start of a value; otherwise the line
// would have to change too.
Position after_first_byte(Position begin) { return {begin.offset + 1, begin.line, begin.column + 1}; }

}  // namespace

ReadError invalid_type(const Value& value, std::string_view expected) {
    // An array or object shows its type by its first byte, so the error points there; a scalar is
    // known only once it has been read, so its end is used.
    const bool container = value.kind == Kind::Array || value.kind == Kind::Object;
    return {"invalid type: " + found_text(value) + ", expected " + std::string(expected),
            container ? value.begin : value.end, Problem::WrongType};
}

ReadError invalid_value(const Value& value, std::string_view expected) {
    // Mostly a number past its range; otherwise a value of an allowed type in a shape that is not.
    const bool number = value.kind == Kind::Unsigned || value.kind == Kind::Negative;
    return {"invalid value: " + found_text(value) + ", expected " + std::string(expected), value.end,
            number ? Problem::OutOfRange : Problem::WrongType};
}

ReadError invalid_length(std::size_t length, std::string_view expected, Position at) {
    return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected), at, Problem::WrongType};
}

ReadError missing_field(std::string_view key, Position at) {
    // The key is given twice, inside the text and by itself, because `plain` builds its words from
    // the separate one.
    return {"missing field `" + std::string(key) + "`", at, Problem::MissingKey, std::string(key)};
}

ReadError duplicate_field(std::string_view key, Position at) {
    return {"duplicate field `" + std::string(key) + "`", at, Problem::RepeatedKey, std::string(key)};
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected, Position at) {
    const std::string list = expected.empty() ? "there are no fields" : "expected " + one_of(expected);
    return {"unknown field `" + std::string(key) + "`, " + list, at, Problem::UnknownKey, std::string(key)};
}

ReadError unknown_variant(std::string_view variant, std::span<const std::string_view> expected, Position at) {
    const std::string list = expected.empty() ? "there are no variants" : "expected " + one_of(expected);
    // No key is set, as this function knows just the value; `read_members` adds the key it stands
    // under.
    return {"unknown variant `" + std::string(variant) + "`, " + list, at, Problem::UnknownValue};
}

// Takes a name alone or an object with that name over null. With spellings a and b, both "b" and
// {"b": null} give 1, while {"b": 1} is a wrong type. The checks follow the order of the text:
// name, then its value, then any further member.
Result<std::size_t> variant_index(const Value& value, std::span<const std::string_view> spellings) {
    auto find = [&](const std::string& name, Position at) -> Result<std::size_t> {
        const auto found = std::find(spellings.begin(), spellings.end(), name);
        if (found == spellings.end()) return fail(unknown_variant(name, spellings, at));
        return static_cast<std::size_t>(found - spellings.begin());
    };
    if (value.kind == Kind::String) return find(value.text, value.end);
    // Anything but a string or a map is refused by its first byte.
    if (value.kind != Kind::Object) {
        return fail(ReadError{"expected value", after_first_byte(value.begin), Problem::WrongType});
    }
    if (value.members.empty()) return fail(ReadError{"expected value", value.end, Problem::WrongType});
    const Member& only = value.members.front();
    auto index = find(only.key, only.key_end);
    if (!index) return index;
    if (only.value.kind != Kind::Null) return fail(invalid_type(only.value, "unit"));
    // Placed where the next member's comma starts when nothing separates it from the null.
    if (value.members.size() > 1) return fail(ReadError{"expected value", only.value.end, Problem::WrongType});
    return index;
}

// ---------------------------------------------------------------------------------------------
// Typed readers

namespace {

template <typename T>
Result<T> as_unsigned(const Value& value, std::string_view name) {
    // A number of the right sort but outside the range is an invalid value, any other kind an
    // invalid type. As u8, 300 and -1 are out of range, while 1.0 is a float and so of the wrong
    // type, though it is whole.
    if (value.kind == Kind::Unsigned) {
        if (value.unsigned_integer <= std::numeric_limits<T>::max()) return static_cast<T>(value.unsigned_integer);
        return fail(invalid_value(value, name));
    }
    if (value.kind == Kind::Negative) return fail(invalid_value(value, name));
    return fail(invalid_type(value, name));
}

}  // namespace

Result<std::string> as_string(const Value& value) {
    if (value.kind != Kind::String) return fail(invalid_type(value, "a string"));
    return value.text;
}

Result<std::uint64_t> as_u64(const Value& value) { return as_unsigned<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> as_u32(const Value& value) { return as_unsigned<std::uint32_t>(value, "u32"); }
Result<std::uint16_t> as_u16(const Value& value) { return as_unsigned<std::uint16_t>(value, "u16"); }
Result<std::uint8_t> as_u8(const Value& value) { return as_unsigned<std::uint8_t>(value, "u8"); }

Result<std::int64_t> as_i64(const Value& value) {
    if (value.kind == Kind::Negative) return value.negative_integer;
    if (value.kind == Kind::Unsigned) {
        // The parser stores non-negative integers as unsigned, so both kinds have to be handled.
        // 9223372036854775807 passes and the next number up is refused before the cast could
        // change its value.
        if (value.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(value.unsigned_integer);
        }
        return fail(invalid_value(value, "i64"));
    }
    return fail(invalid_type(value, "i64"));
}

Result<std::int32_t> as_i32(const Value& value) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (value.kind == Kind::Negative) {
        // No lower test is needed in the unsigned branch and no upper one here, as this kind holds
        // the numbers below zero. -2147483648 passes, -2147483649 does not.
        if (value.negative_integer >= kMin) return static_cast<std::int32_t>(value.negative_integer);
        return fail(invalid_value(value, "i32"));
    }
    if (value.kind == Kind::Unsigned) {
        if (value.unsigned_integer <= static_cast<std::uint64_t>(kMax)) {
            return static_cast<std::int32_t>(value.unsigned_integer);
        }
        return fail(invalid_value(value, "i32"));
    }
    return fail(invalid_type(value, "i32"));
}

Result<bool> as_bool(const Value& value) {
    if (value.kind != Kind::Boolean) return fail(invalid_type(value, "a boolean"));
    return value.boolean;
}

Result<std::vector<std::string>> as_strings(const Value& value) { return as_array(value, as_string); }

// ---------------------------------------------------------------------------------------------
// Records

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Returns the first match, so the keys in `fields` must be distinct: a second field with the same
// key would never be found and, unless optional, would be reported missing.
std::size_t find_field(std::span<const Field> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key) return i;
    }
    return kNone;
}

std::vector<std::string_view> field_names(std::span<const Field> fields) {
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const Field& f : fields) names.push_back(f.key);
    return names;
}

// Hands each member to its field's reader in the order of the text, so the error reported is the
// first one met there. Readers of earlier members have run by then; after a failure the caller
// should take its targets as partly filled.
Result<void> read_members(const Value& value, const Record& record, std::span<const Field> fields) {
    const auto& members = value.members;
    // Which member each field takes its value from when repeated keys keep the last.
    std::vector<std::size_t> chosen(fields.size(), kNone);
    // Finds the last copy of each key ahead of time, so that the earlier ones need not be read at
    // all. In {"a":1,"b":2,"a":3} the field a gets `chosen` 2.
    if (record.duplicates == Duplicates::KeepLast) {
        for (std::size_t m = 0; m < members.size(); ++m) {
            const std::size_t f = find_field(fields, members[m].key);
            if (f != kNone) chosen[f] = m;
        }
    }
    std::vector<bool> seen(fields.size(), false);
    for (std::size_t m = 0; m < members.size(); ++m) {
        const Member& member = members[m];
        const std::size_t f = find_field(fields, member.key);
        if (f == kNone) {
            if (record.unknown_keys == UnknownKeys::Refuse) {
                return fail(unknown_field(member.key, field_names(fields), member.before_colon));
            }
            continue;
        }
        if (seen[f] && record.duplicates == Duplicates::Refuse) {
            return fail(duplicate_field(member.key, member.before_colon));
        }
        seen[f] = true;
        // Passed over copies count as seen but are not read, so a wrong type in one of them raises
        // no error.
        if (record.duplicates == Duplicates::KeepLast && chosen[f] != m) continue;
        if (auto read = fields[f].read(member.value); !read) {
            // A value's own reader does not know the key it stands under; the innermost key names it.
            if (read.error().key.empty()) read.error().key = member.key;
            return read;
        }
    }
    // Can be known only after all members have been looked at, hence the place at the object's
    // end. An absent optional field's reader is not called, so its target keeps what the caller
    // put there.
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (!seen[f] && !fields[f].optional) return fail(missing_field(fields[f].key, value.end));
    }
    return {};
}

// What a reader of buffered values expects of an array holding more values than it takes.
std::string elements_in_sequence(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

// The array form of a record: the value at position f belongs to field f, so the order of `fields`
// is part of the format. Errors from the readers get no key here, as there is none in the text.
Result<void> read_elements(const Value& value, const Record& record, std::span<const Field> fields) {
    const auto& items = value.items;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (f < items.size()) {
            if (auto read = fields[f].read(items[f]); !read) return read;
        } else if (!(record.optional_trailing_values && fields[f].optional)) {
            const std::size_t count = fields.size();
            const std::string expected = std::string(record.name) + " with " + std::to_string(count) +
                                         (count == 1 ? " element" : " elements");
            // The length reported is the index of the first field that had to have a value and has
            // none.
            return fail(invalid_length(f, expected, value.end));
        }
    }
    if (items.size() > fields.size()) {
        // A buffered reader knows the whole array and can state its length. The other form points
        // at the first value too many: [1,2,3] read into two fields fails at column 6, where the 3
        // stands.
        if (record.buffered) return fail(invalid_length(items.size(), elements_in_sequence(fields.size()), value.end));
        return fail(ReadError{"trailing characters", after_first_byte(items[fields.size()].begin), Problem::WrongType});
    }
    return {};
}

}  // namespace

Result<void> read_record(const Value& value, const Record& record, std::initializer_list<Field> fields) {
    return read_record(value, record, std::span<const Field>(fields.begin(), fields.size()));
}

Result<void> read_record(const Value& value, const Record& record, std::span<const Field> fields) {
    if (value.kind == Kind::Object) return read_members(value, record, fields);
    if (value.kind == Kind::Array) return read_elements(value, record, fields);
    return fail(invalid_type(value, record.name));
}

// ---------------------------------------------------------------------------------------------
// Buffered values

Result<BufferedVariant> buffered_variant(const Value& value, std::span<const std::string_view> names) {
    auto find = [&](const std::string& name, Position at) -> Result<std::size_t> {
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end()) return fail(unknown_variant(name, names, at));
        return static_cast<std::size_t>(found - names.begin());
    };
    // A bare name has no content, shown by a null pointer; whether that is acceptable is for the
    // caller to decide, as `buffered_unit` does.
    if (value.kind == Kind::String) {
        auto index = find(value.text, value.end);
        if (!index) return fail(std::move(index.error()));
        return BufferedVariant{*index, nullptr};
    }
    if (value.kind != Kind::Object) return fail(invalid_type(value, "string or map"));
    // The count is checked before the name, so an object with two keys gets this error even if
    // neither name is known.
    if (value.members.size() != 1) return fail(invalid_value(value, "map with a single key"));
    const Member& only = value.members.front();
    auto index = find(only.key, only.key_end);
    if (!index) return fail(std::move(index.error()));
    // The content points into `value` and is not a copy: the tree must outlive the result and must
    // not be changed while it is in use.
    return BufferedVariant{*index, &only.value};
}

Result<void> buffered_unit(const BufferedVariant& variant, UnitValue unit) {
    if (variant.content == nullptr) return {};
    const Value& content = *variant.content;
    if (content.kind == Kind::Null) return {};
    // An empty object passes for "no data" under this setting alone; one with members is refused
    // under either.
    if (unit == UnitValue::NullOrEmptyObject && content.kind == Kind::Object && content.members.empty()) return {};
    return fail(invalid_type(content, "unit"));
}

ReadError newtype_variant_without_value(const Value& value) {
    return {"invalid type: unit variant, expected newtype variant", value.end};
}

Result<std::size_t> buffered_variant_index(const Value& value, std::span<const std::string_view> spellings,
                                           UnitValue unit) {
    auto variant = buffered_variant(value, spellings);
    if (!variant) return fail(std::move(variant.error()));
    if (auto data = buffered_unit(*variant, unit); !data) return fail(std::move(data.error()));
    return variant->index;
}

// Finds which variant `value` is and takes the tag out of it, so that what is left can go to
// `read_record` with a field list that does not name the tag. On any error `value` is left as it
// was.
Result<std::size_t> take_tag(Value& value, std::string_view tag_key, std::span<const std::string_view> names,
                             std::string_view expecting, TagSpelling spelling) {
    auto identify = [&](const Value& tag) -> Result<std::size_t> {
        if (tag.kind == Kind::String) {
            const auto found = std::find(names.begin(), names.end(), tag.text);
            if (found == names.end()) return fail(unknown_variant(tag.text, names, tag.end));
            return static_cast<std::size_t>(found - names.begin());
        }
        // With three names, the tag 2 gives index 2 and the tag 3 is out of range. Under the other
        // spelling a number is a wrong type.
        if (spelling == TagSpelling::NameOrPosition && tag.kind == Kind::Unsigned) {
            if (tag.unsigned_integer < names.size()) return static_cast<std::size_t>(tag.unsigned_integer);
            return fail(invalid_value(tag, "variant index 0 <= i < " + std::to_string(names.size())));
        }
        return fail(invalid_type(tag, "variant identifier"));
    };
    if (value.kind == Kind::Array) {
        if (value.items.empty()) return fail(missing_field(tag_key, value.end));
        auto index = identify(value.items.front());
        // Removed only when recognised. The later values move down by one, so the variant's own
        // fields count from position 0.
        if (index) value.items.erase(value.items.begin());
        return index;
    }
    if (value.kind != Kind::Object) return fail(invalid_type(value, expecting));
    std::optional<std::size_t> index;
    std::size_t at = 0;
    for (std::size_t m = 0; m < value.members.size(); ++m) {
        const Member& member = value.members[m];
        if (member.key != tag_key) continue;
        // The search goes on after the first tag for the sake of this test, which is why the
        // removal waits until the loop is over.
        if (index) return fail(duplicate_field(tag_key, member.before_colon));
        auto found = identify(member.value);
        if (!found) {
            found.error().key = std::string(tag_key);
            return found;
        }
        index = *found;
        at = m;
    }
    if (!index) return fail(missing_field(tag_key, value.end));
    value.members.erase(value.members.begin() + static_cast<std::ptrdiff_t>(at));
    return *index;
}

Position after_whitespace(std::string_view text, Position at) {
    while (at.offset < text.size() && is_whitespace(text[at.offset])) {
        if (text[at.offset] == '\n') {
            ++at.line;
            at.column = 0;
        } else {
            ++at.column;
        }
        ++at.offset;
    }
    return at;
}

}  // namespace oskavel_core::base::json
