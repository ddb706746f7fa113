// A fresh directory under the test temporary directory, removed with everything in it when the
// test ends.
#pragma once

#include <string>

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

private:
    std::string path_;
};

}  // namespace oskavel_tests
