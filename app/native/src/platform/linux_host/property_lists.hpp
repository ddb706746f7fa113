// XML property lists as the disk tools print them, built with a well-kept XML library so that
// every name and path the kernel hands us comes out as well-formed XML.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace oskavel_desktop::linux_host::property_lists {

// A <dict> or an <array> of a document. Dictionary members are added with a key, array members
// without; the document owns every node.
class Node {
public:
    explicit Node(pugi::xml_node element) : element_(element) {}

    Node dict(std::string_view key);
    Node array(std::string_view key);
    void string(std::string_view key, std::string_view value);
    void integer(std::string_view key, std::uint64_t value);
    void boolean(std::string_view key, bool value);

    Node add_dict();
    void add_string(std::string_view value);

private:
    void key(std::string_view name);
    pugi::xml_node element_;
};

class Document {
public:
    enum class Root { Dict, Array };
    explicit Document(Root root);
    Node root() { return Node(root_); }
    std::string xml() const;

private:
    std::unique_ptr<pugi::xml_document> document_;
    pugi::xml_node root_;
};

// The text as XML can carry it: invalid UTF-8 and the control characters XML 1.0 forbids become
// U+FFFD.
std::string xml_safe(std::string_view text);

}  // namespace oskavel_desktop::linux_host::property_lists
