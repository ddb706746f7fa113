// Engine output as lines a person can read: the engines draw their screens with escape
// sequences, and a warning that quotes their output must not carry those into the window.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace oskavel_core::engines {

// Removes escape sequences (ESC [ … final byte, ESC ( x, ESC ) x, ESC and one byte) and control
// bytes other than tab, line feed and carriage return. Other bytes, UTF-8 included, stay.
std::string strip_terminal_controls(std::string_view bytes);

// The last `max_lines` non-empty lines of `bytes`, in file order: controls stripped, invalid UTF-8
// replaced, carriage returns taken as line breaks, each line trimmed and cut to `max_characters`.
std::vector<std::string> tail_lines(std::string_view bytes, std::size_t max_lines, std::size_t max_characters);

}  // namespace oskavel_core::engines
