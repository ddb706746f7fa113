// Disk tools that answer from recorded outputs: a machine's property lists, mount table and df
// lines kept as fixtures, with the plutil step answered by our converter. Every call is logged,
// and actions (unmount, mount) are scripted per test.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/volumes/tools.hpp"

namespace oskavel_test {

struct Reply {
    int code = 0;
    std::string out{};
    std::string err{};
    bool cannot_start = false;  // the tool is missing: an error with the system's text
    bool hangs = false;         // runs into its time limit
};

class RecordedTools final : public oskavel_desktop::volumes::tools::ToolRunner {
public:
    // Loads a directory holding list.plist, physical.plist, ioreg.plist, mount.txt and
    // info/<identifier>.plist.
    static std::shared_ptr<RecordedTools> machine(const std::string& directory);

    oskavel_core::base::errors::IoResult<oskavel_desktop::volumes::tools::Output> run(
        const oskavel_desktop::volumes::tools::Invocation& invocation) override;

    // `diskutil info` answers keyed by bare identifier ("disk3s1"); "/dev/disk3s1" and
    // "/dev/rdisk3s1" reach the same entry unless an exact entry exists.
    std::map<std::string, Reply> info;
    Reply list, physical, ioreg, mount, plutil_override;
    bool override_plutil = false;
    std::map<std::string, Reply> df;  // by path
    // unmountDisk and mount -mountPoint: argv after "diskutil" in, a reply out. Unset: success.
    std::function<Reply(const std::vector<std::string>&)> action;

    // Program and arguments of every call, in order, as one text each: "diskutil info -plist disk4".
    // Calls from several threads are logged one at a time; read `calls` itself only once no thread
    // calls any more, and calls_of (calls_of("") for all) while they may.
    std::vector<std::string> calls;
    std::vector<std::string> calls_of(const std::string& prefix) const;
    // For each call made with a directory held open (Invocation::directory_fd), in order: that
    // directory's device and inode, "D:I" in decimal.
    std::vector<std::string> held_directories;
    // Called with each call's text once it is recorded, so a test can act at that moment.
    std::function<void(const std::string&)> on_call;

    // Sets one key of a recorded disk's `diskutil info` answer to the property-list element given
    // ("<true/>", "<string>…</string>"), adding the key when it is missing.
    void set_info(const std::string& identifier, const std::string& key, const std::string& element);

    // Answers `df -P path` with the device and mount point that hold it.
    void place(const std::string& path, const std::string& device, const std::string& mounted_on);

private:
    mutable std::mutex calls_mutex_;
};

// Device nodes from a table: readable, refused with EACCES, or missing.
class TableNodes final : public oskavel_desktop::volumes::tools::DeviceNodes {
public:
    oskavel_core::base::errors::IoResult<oskavel_core::base::files::UniqueFd> open_read_only(const std::string& path) override;
    oskavel_core::base::errors::IoResult<void> examine(const std::string& path) override;

    std::set<std::string> readable;
    std::set<std::string> denied;
    std::set<std::string> present;  // exists for examine() but opens fail (no permission)
    // Every open asked for, in order; concurrent scans open from several threads, so read it only
    // once no thread opens any more.
    std::vector<std::string> opened;

private:
    std::mutex opened_mutex_;
};

struct RecordedMachine {
    std::shared_ptr<RecordedTools> tools;
    std::shared_ptr<TableNodes> nodes;
    oskavel_desktop::volumes::tools::Host host;
};

// The recorded machine of tests/fixtures/inventory/machine.
RecordedMachine recorded_machine();

std::string read_fixture(const std::string& relative);

}  // namespace oskavel_test
