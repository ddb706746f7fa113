/*
 * Answers the system-tool calls and device-node opens of the volumes code from stored text and
 * tables, so nothing is spawned and no real disk is opened. Fixture files fill the replies of a
 * RecordedTools; a test may then alter them, and run matches each invocation against them by
 * program and arguments. Each call is logged before it is answered, so a test can check afterwards
 * what was asked, even where the answer was a failure. TableNodes does the same for nodes,
 * deciding by sets of paths.
 */
#include "support/recorded_tools.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "domain/volumes/plist.hpp"

namespace oskavel_test {

namespace tools = oskavel_desktop::volumes::tools;
namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;

// A file that cannot be opened yields an empty string, not an error, so a mistyped name shows up
// later as an empty reply.
std::string read_fixture(const std::string& relative) {
    std::ifstream in(std::string(OSKAVEL_FIXTURES_DIR) + "/" + relative, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::shared_ptr<RecordedTools> RecordedTools::machine(const std::string& directory) {
    auto tools = std::make_shared<RecordedTools>();
    auto read = [&](const std::string& name) { return read_fixture(directory + "/" + name); };
    tools->list.out = read("list.plist");
    tools->physical.out = read("physical.plist");
    tools->ioreg.out = read("ioreg.plist");
    tools->mount.out = read("mount.txt");
    // The file name without its extension becomes the lookup key: info/disk2.plist answers for
    // "disk2". Unlike a missing fixture file, a missing info folder throws here.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(OSKAVEL_FIXTURES_DIR) + "/" + directory + "/info"))
        tools->info[entry.path().stem().string()].out = read("info/" + entry.path().filename().string());
    return tools;
}

// Matches from the start of the logged line, which begins with the tool's bare name: "mount" finds
// calls of the mount tool, but not "diskutil mount".
std::vector<std::string> RecordedTools::calls_of(const std::string& prefix) const {
    std::vector<std::string> out;
    std::lock_guard hold(calls_mutex_);
    for (const auto& call : calls)
        if (call.starts_with(prefix)) out.push_back(call);
    return out;
}

// Edits the reply as text, not as a parsed plist. A missing key is inserted just after the first
// <dict>, so the identifier must already have a reply containing one.
void RecordedTools::set_info(const std::string& identifier, const std::string& key, const std::string& element) {
    std::string& plist = info[identifier].out;
    const auto at = plist.find("<key>" + key + "</key>");
    if (at == std::string::npos) {
        plist.insert(plist.find("<dict>") + 6, "<key>" + key + "</key>" + element);
        return;
    }
    // 11 is the length of "<key>" plus "</key>", so the search starts right behind the closing
    // tag. The old value is taken to run to the end of its line, so it must be a one-line element.
    const auto value_start = plist.find('<', at + key.size() + 11);
    const auto value_end = plist.find('\n', value_start);
    plist.replace(value_start, value_end - value_start, element);
}

// The reply is found only when df is asked for exactly this path.
void RecordedTools::place(const std::string& path, const std::string& device, const std::string& mounted_on) {
    df[path].out = "Filesystem 1024-blocks Used Available Capacity Mounted on\n" + device + " 62366 1 2 1% " +
                   mounted_on + "\n";
}

errors::IoResult<tools::Output> RecordedTools::run(const tools::Invocation& invocation) {
    std::string name = invocation.program.substr(invocation.program.rfind('/') + 1);
    std::string line = name;
    for (const auto& arg : invocation.args) line += " " + arg;
    {
        std::lock_guard hold(calls_mutex_);
        calls.push_back(line);
        struct stat held {};
        // Device and inode are read while the descriptor is still open, and identify the directory
        // itself whatever its path. Calls without a readable descriptor add nothing, so entries
        // here do not line up with those in calls.
        if (invocation.directory_fd && ::fstat(*invocation.directory_fd, &held) == 0)
            held_directories.push_back(std::to_string(held.st_dev) + ":" + std::to_string(held.st_ino));
    }
    // Runs after the lock is released, so the callback may itself use calls_of, which takes the
    // same lock.
    if (on_call) on_call(line);

    auto unknown = [&]() {
        Reply reply;
        reply.code = 64;
        reply.err = "recorded tools: no answer for " + line;
        return reply;
    };
    Reply reply;
    const auto& a = invocation.args;
    if (invocation.program == tools::plutil_path && !override_plutil) {
        return oskavel_desktop::volumes::plist::convert_as_plutil(invocation.input.value_or(""));
    } else if (invocation.program == tools::plutil_path) {
        reply = plutil_override;
    } else if (invocation.program == tools::diskutil_path && a.size() == 3 && a[0] == "info" && a[1] == "-plist") {
        std::string id = a[2];
        // The identifier is tried as given first, then reduced to the fixture's key: "/dev/rdisk2"
        // becomes "rdisk2", then "disk2".
        if (!info.contains(id)) {
            if (id.starts_with("/dev/")) id = id.substr(5);
            if (id.starts_with("rdisk")) id = id.substr(1);
        }
        if (auto it = info.find(id); it != info.end()) {
            reply = it->second;
        } else {
            reply.code = 1;
            reply.err = "Could not find disk: " + a[2] + "\n";
        }
    } else if (invocation.program == tools::diskutil_path && a == std::vector<std::string>{"list", "-plist"}) {
        reply = list;
    } else if (invocation.program == tools::diskutil_path &&
               a == std::vector<std::string>{"list", "-plist", "physical"}) {
        reply = physical;
    } else if (invocation.program == tools::diskutil_path && !a.empty() && (a[0] == "unmountDisk" || a[0] == "mount")) {
        reply = action ? action(a) : Reply{};
    } else if (invocation.program == tools::ioreg_path && a == std::vector<std::string>{"-art", "-c", "IOMedia"}) {
        reply = ioreg;
    } else if (invocation.program == tools::mount_path && a.empty()) {
        reply = mount;
    } else if (invocation.program == tools::df_path && a.size() == 2 && a[0] == "-P") {
        auto it = df.find(a[1]);
        reply = it != df.end() ? it->second : unknown();
    } else {
        reply = unknown();
    }
    // Checked before hangs, so a reply with both set fails to start. The plutil conversion above
    // has already returned and never gets here.
    if (reply.cannot_start) return errors::fail_errno(ENOENT, "spawn " + invocation.program);
    tools::Output out;
    // A hanging tool is reported as timed out and killed by signal 9; the reply's code and output
    // are dropped.
    if (reply.hangs) {
        out.timed_out = true;
        out.status.signal = 9;
        return out;
    }
    out.status.code = reply.code;
    out.stdout_bytes = reply.out;
    out.stderr_bytes = reply.err;
    return out;
}

errors::IoResult<files::UniqueFd> TableNodes::open_read_only(const std::string& path) {
    {
        std::lock_guard lock(opened_mutex_);
        opened.push_back(path);
    }
    // The descriptor is real but reads as empty, since only the success of the opening is
    // simulated.
    if (readable.contains(path)) return files::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (denied.contains(path) || present.contains(path)) return errors::fail_errno(EACCES);
    return errors::fail_errno(ENOENT);
}

// Succeeds for denied and present paths too, which open_read_only refuses with EACCES: a node can
// be seen without being readable. Nothing is logged in opened.
errors::IoResult<void> TableNodes::examine(const std::string& path) {
    if (readable.contains(path) || denied.contains(path) || present.contains(path)) return {};
    return errors::fail_errno(ENOENT);
}

// The host refers to the same tools and nodes as the machine's own members, so replies changed
// through those later reach code that uses the host.
RecordedMachine recorded_machine() {
    RecordedMachine machine;
    machine.tools = RecordedTools::machine("inventory/machine");
    machine.nodes = std::make_shared<TableNodes>();
    machine.host.tools = machine.tools;
    machine.host.nodes = machine.nodes;
    return machine;
}

}  // namespace oskavel_test
