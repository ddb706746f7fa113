// A fresh directory under the test temporary directory, removed with everything in it when the
// test ends. Each one records the process that made it, so that what a killed test process left
// (CTest's timeout and a crash run no destructors) is taken down by a later one.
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

// Whether `path` is a TempDir whose process has ended without removing it. One made by a process
// of another PID namespace, or by a build that did not record its process, never is.
bool abandoned(const std::string& path);

// Removes `path` and everything below it, without following links or entering other filesystems;
// directories a test left unreadable are opened up first.
void remove_tree(const std::string& path);

}  // namespace oskavel_tests
