/*
 * Makes a uniquely named directory, marks it as this process's, fills it on request and removes it
 * as a tree.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/loop_devices.hpp"

namespace oskavel_tests {

TempDir::TempDir() {
    static std::once_flag swept;
    // Runs once per process, before its first directory is made, so later ones skip the sweep.
    std::call_once(swept, [] { loop_devices::take_down_abandoned(::testing::TempDir()); });
    std::string pattern = ::testing::TempDir() + "oskavel-XXXXXX";
    // mkdtemp replaces the X's inside `pattern`, which then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
    oskavel_leftovers::mark_ours(path_);
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::write(const std::string& name, std::string_view contents) const {
    const std::filesystem::path target = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Closing flushes the last bytes, so the check below also catches a write that fails only
    // then.
    out.close();
    if (!out) throw std::runtime_error("could not write " + target.string());
    return target.string();
}

std::string TempDir::mkdirs(const std::string& name) const {
    const std::filesystem::path target = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(target);
    return target.string();
}

}  // namespace oskavel_tests
