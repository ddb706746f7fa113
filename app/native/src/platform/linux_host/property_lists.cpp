/*
 * Builds property lists as a pugixml tree and writes them out as text. Document lays down the
 * declaration, the plist element and its root; Node handles append below that root, and xml()
 * serialises the tree as it stands. A Node only refers into the Document's tree, so it must not be
 * used after the Document is gone.
 */
#include "platform/linux_host/property_lists.hpp"

#include <sstream>

#include "base/text.hpp"

namespace oskavel_desktop::linux_host::property_lists {

namespace text = oskavel_core::base::text;

std::string xml_safe(std::string_view raw) {
    const std::string valid = text::utf8_lossy(raw);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        // Without the cast, a signed char would make every byte from 0x80 up negative and so below
        // 0x20, ruining non-ASCII text.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') text::append_utf8(out, text::replacement_character);
        else out.push_back(c);
    }
    return out;
}

// A dict pairs each key with the element after it, so callers append the value at once. Repeated
// names are not merged. NUL has become U+FFFD by then, so c_str() carries the whole name.
void Node::key(std::string_view name) {
    element_.append_child("key").append_child(pugi::node_pcdata).set_value(xml_safe(name).c_str());
}

Node Node::dict(std::string_view name) {
    key(name);
    return Node(element_.append_child("dict"));
}

Node Node::array(std::string_view name) {
    key(name);
    return Node(element_.append_child("array"));
}

void Node::string(std::string_view name, std::string_view value) {
    key(name);
    add_string(value);
}

void Node::integer(std::string_view name, std::uint64_t value) {
    key(name);
    element_.append_child("integer").append_child(pugi::node_pcdata).set_value(std::to_string(value).c_str());
}

void Node::boolean(std::string_view name, bool value) {
    key(name);
    // Property lists write a boolean as an empty element whose name is the value.
    element_.append_child(value ? "true" : "false");
}

Node Node::add_dict() { return Node(element_.append_child("dict")); }

void Node::add_string(std::string_view value) {
    auto element = element_.append_child("string");
    const std::string safe = xml_safe(value);
    // An empty value still leaves its string element, so the key before it keeps a partner.
    if (!safe.empty()) element.append_child(pugi::node_pcdata).set_value(safe.c_str());
}

// The tree sits on the heap so that root_ stays valid when the Document is moved.
Document::Document(Root root) : document_(std::make_unique<pugi::xml_document>()) {
    auto declaration = document_->append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    auto plist = document_->append_child("plist");
    plist.append_attribute("version") = "1.0";
    root_ = plist.append_child(root == Root::Dict ? "dict" : "array");
}

std::string Document::xml() const {
    std::ostringstream out;
    document_->save(out, "\t", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    // The declaration node was added by hand; format_no_declaration only stops a second one.
    return out.str();
}

}  // namespace oskavel_desktop::linux_host::property_lists
