/*
 * Splits byte paths into components and answers questions about names, parents, prefixes and order
 * from that list, not from the raw text. The views returned point into the caller's buffer, so
 * they are valid only while that text lives. components() does the split; file_name() takes its
 * last entry, and extension() and file_stem() cut that name at its last dot. Apart from
 * canonicalize(), the work is on text alone: ".." is compared as it stands and links are not
 * followed.
 */
#include "base/paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace oskavel_core::base::paths {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back(path.substr(0, 1));
        i = 1;
    }
    bool leading = out.empty();
    // Without a further slash, end is the size and i becomes size + 1, which ends the loop. At i
    // == size substr() is still valid and gives an empty piece, which is dropped.
    while (i <= path.size()) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view piece = path.substr(i, end - i);
        // "./a/./b" gives ".", "a", "b", while "/./a" gives "/", "a", as leading starts false
        // after a root.
        if (!piece.empty() && !(piece == "." && !leading)) out.push_back(piece);
        leading = false;
        i = end + 1;
    }
    return out;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

namespace {

bool is_name(std::string_view component) {
    return component != "/" && component != "." && component != "..";
}

}  // namespace

std::optional<std::string_view> file_name(std::string_view path) {
    const auto parts = components(path);
    if (parts.empty() || !is_name(parts.back())) return std::nullopt;
    return parts.back();
}

std::optional<std::string_view> extension(std::string_view path) {
    const auto name = file_name(path);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

std::optional<std::string_view> file_stem(std::string_view path) {
    const auto name = file_name(path);
    if (!name) return std::nullopt;
    const std::size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name->substr(0, dot);
}

std::optional<std::string_view> parent(std::string_view path) {
    const auto parts = components(path);
    if (parts.empty() || parts.back() == "/") return std::nullopt;
    if (parts.size() == 1) return path.substr(0, 0);
    // The parent ends where the second-to-last component ends in the original text.
    const std::string_view before_last = parts[parts.size() - 2];
    // The views share path's buffer, so the pointer difference is an offset: in "a//./b/" the
    // component "a" ends at 1, giving "a".
    return path.substr(0, static_cast<std::size_t>(before_last.data() + before_last.size() - path.data()));
}

namespace {

int rank(std::string_view component) {
    if (component == "/") return 0;
    if (component == ".") return 1;
    if (component == "..") return 2;
    return 3;
}

std::strong_ordering compare_component(std::string_view a, std::string_view b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra <=> rb;
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

// Whole components put "a/b" before "a-b", though '-' is the lower byte. When one list leads the
// other, the shorter comes first.
std::strong_ordering compare(std::string_view a, std::string_view b) {
    const auto ca = components(a), cb = components(b);
    for (std::size_t i = 0; i < ca.size() && i < cb.size(); ++i)
        if (const auto c = compare_component(ca[i], cb[i]); c != 0) return c;
    return ca.size() <=> cb.size();
}

bool equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

// An empty prefix leads every path; "a" does not start with "./a", whose leading "." counts as a
// component.
bool starts_with(std::string_view path, std::string_view prefix) {
    const auto cp = components(path), cx = components(prefix);
    if (cx.size() > cp.size()) return false;
    for (std::size_t i = 0; i < cx.size(); ++i)
        if (cp[i] != cx[i]) return false;
    return true;
}

std::string join(std::string_view base, std::string_view child) {
    // A slash added to an empty base would turn a relative child into an absolute path.
    if (is_absolute(child) || base.empty()) return std::string(child);
    std::string out(base);
    if (out.back() != '/') out.push_back('/');
    out.append(child);
    return out;
}

errors::IoResult<std::string> canonicalize(std::string_view path) {
    // The system would read such a path only up to its NUL and resolve another directory.
    if (path.find('\0') != std::string_view::npos) return errors::fail_errno(EINVAL);
    const std::string owned(path);
    // Given a null buffer, realpath() allocates its result with malloc, hence free() as the
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr), &std::free);
    if (!resolved) return errors::fail_errno(errno);
    return std::string(resolved.get());
}

}  // namespace oskavel_core::base::paths
