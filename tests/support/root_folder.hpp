// A folder of root's own below /var/lib: every folder up to "/" root's and closed to others'
// writes, wherever the checkout and the test temporary directory live. For what root only runs or
// trusts from such folders (the installed broker, a FUSE driver). Needs root.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "support/leftovers.hpp"

namespace oskavel_tests {

// Made with mode 0755 and marked as this process's, removed with everything in it. Nothing clears
// /var/lib as a reboot clears the temporary folder: what a killed test process left there (often a
// copy of the program) is taken down by the next process that makes one of these.
class RootFolder {
public:
    static constexpr const char* kParent = "/var/lib";

    RootFolder() {
        static std::once_flag swept;
        std::call_once(swept, [] { oskavel_leftovers::take_down_abandoned(kParent); });
        std::string pattern = std::string(kParent) + "/oskavel-test-root-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "could not make a folder below " << kParent << ": " << std::strerror(errno);
            return;
        }
        path_ = pattern;
        oskavel_leftovers::mark_ours(path_);
        EXPECT_EQ(::chmod(path_.c_str(), 0755), 0);
    }
    ~RootFolder() {
        if (!path_.empty()) oskavel_leftovers::remove_tree(path_);
    }
    RootFolder(const RootFolder&) = delete;
    RootFolder& operator=(const RootFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // A copy of `executable` at `name` below the folder, as scripts/install-broker leaves it:
    // root's, mode 0755.
    std::string install(const std::string& executable, const std::string& name = "oskavel_desktop") const {
        const std::string target = file(name);
        std::error_code error;
        std::filesystem::copy_file(executable, target, std::filesystem::copy_options::overwrite_existing, error);
        EXPECT_FALSE(error) << "could not install " << executable << " as " << target << ": " << error.message();
        EXPECT_EQ(::chown(target.c_str(), 0, 0), 0);
        EXPECT_EQ(::chmod(target.c_str(), 0755), 0);
        return target;
    }

private:
    std::string path_;
};

}  // namespace oskavel_tests
