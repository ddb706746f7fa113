// A fresh directory under the test temporary directory, removed with everything in it when the
// test ends. Each one records the process that made it, so that what a killed test process left
// (CTest's timeout and a crash run no destructors) is taken down by a later one (support/leftovers.hpp).
#pragma once

#include <string>
#include <string_view>

#include "support/leftovers.hpp"

namespace oskavel_tests {

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    // `name` joined below the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `contents` to `name` below the directory, creating its parents; returns the path.
    std::string write(const std::string& name, std::string_view contents) const;
    // Creates `name` and its parents below the directory; returns the path.
    std::string mkdirs(const std::string& name) const;

private:
    std::string path_;
};

using oskavel_leftovers::abandoned;
using oskavel_leftovers::remove_tree;

}  // namespace oskavel_tests
