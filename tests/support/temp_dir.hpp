// A fresh directory under the test temporary directory, removed with everything in it when the
// test ends.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace oskavel_tests
