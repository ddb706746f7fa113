// What both engine drivers need to start an engine the way the application means it: the
// verified copy of its bytes, the device node the host really has, and a screen the engine
// draws its status on.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "engines/account.hpp"

namespace oskavel_core::engines {

// Turns a disk path as the application names it ("/dev/rdisk4s1") into the node to hand the
// engine. The application supplies it; by default a path stays as it is.
using DeviceNodeMapping = std::function<std::string(const std::string&)>;
DeviceNodeMapping identity_device_nodes();

// The bytes the application verified, held open so that replacing the packaged file after the
// check cannot change what runs. `launch_path` executes those bytes while `keep_alive` lives.
struct SealedImage {
    std::string launch_path;
    std::shared_ptr<const void> keep_alive;
};

using EnvironmentEntry = std::pair<std::string, std::string>;

// The engines' environment: C locale and a plain 80 × 24 vt100 screen. Without cursor addressing
// (TERM=dumb) or with a narrow screen the engines draw no readable status line at all.
std::vector<EnvironmentEntry> engine_environment();

// Our environment with each of `entries` set, replacing an inherited entry of the same name.
std::vector<std::string> environment_with(std::span<const EnvironmentEntry> entries);
// `entries` and a fixed PATH, nothing inherited: for an engine run with rights its requester lacks,
// which would otherwise read files of the requester's choosing by our HOME, TERMINFO_DIRS and the
// like (its terminal description, PhotoRec's settings and signatures).
std::vector<std::string> environment_of(std::span<const EnvironmentEntry> entries);

// Why an engine run with rights its requester lacks may not write into the directory `fd` holds,
// if it may not. The engine follows any link it meets among the entries it creates, so no one else
// may be able to put one there: a volume that ignores ownership (NTFS mounted for one user, a
// network share) lets its user change a folder we made private; FAT and exFAT hold no links (a
// run root starts for a requester refuses them all the same, as LentToEngine cannot lend them).
std::optional<std::string> entries_open_to_others(int fd);

// Where an engine run with rights its requester lacks sees the directory it works in.
//
// TestDisk builds the path of every file it restores from getcwd(), so starting it inside a held
// directory is not enough: getcwd() names that directory through folders the requester can rename,
// and a link put in their place meanwhile would take root's writes anywhere. The engine therefore
// gets a private copy of the mount table, in which a fresh tmpfs covers /tmp and the held directory
// is attached (by descriptor, never by name) at this path; it starts there, so every path it builds
// is resolved through root's own mounts down to that directory. Nothing of it is seen outside the
// engine, and it all goes away with the engine.
//
// Only Linux has mount namespaces. Elsewhere prepare_private_view refuses, so that root's undelete
// fails with that reason rather than write through a name its requester can change.
inline constexpr std::string_view private_view_path = "/tmp/oskavel-output";

// The devices of an engine's private view, whose own /dev is a fresh tmpfs: /dev/fd leads to the
// engine's own descriptors, and the only device is `source`, when given: a node of that disk at the
// path its host's node has (under /dev; the engine is given that path), made for `reader` alone
// to read.
struct ViewDevices {
    EngineAccount reader;
    std::optional<std::string> source;
};

// Makes `command` start in private_view_path, which shows the directory `directory_fd` holds (its
// own working directory fields are replaced), and with `devices` as its /dev when given. The
// child sets up its private mount table itself, before it runs the engine: the starting thread's
// mount table, working directory and umask stay as they are, and a set-up that blocks (a disk
// that stopped answering) blocks only that child.
base::errors::IoResult<void> prepare_private_view(base::process::Command& command, int directory_fd,
                                                  std::optional<ViewDevices> devices = std::nullopt);

// Makes the child, once its private view is set up (call it after prepare_private_view), give up
// everything root has before it runs the engine: it runs as `account` with no supplementary group,
// no capability in any set (the bounding set included), no way to gain one by exec, a network of
// its own with nothing in it, and an empty session keyring of its own. Only root can start it so.
base::errors::IoResult<void> run_as_account(base::process::Command& command, EngineAccount account);

// Files and folders root lends the account an engine runs as, for as long as the engine runs: the
// folder it writes into and the log it opens by name. Each is lent through a descriptor of its own
// to the account's group, which alone may write there besides the owner, who stays (so the engine
// cannot open it to others), and given back with its group and mode by give_back() or when this
// goes; nothing else of root's becomes the account's. A volume that does not keep owners (FAT,
// exFAT) cannot lend a folder so, and is refused: the engine could not write there.
class LentToEngine {
public:
    static base::errors::IoResult<LentToEngine> lend(std::span<const int> descriptors, EngineAccount account);
    LentToEngine(LentToEngine&&) noexcept = default;
    LentToEngine& operator=(LentToEngine&&) = delete;
    ~LentToEngine() { give_back(); }
    // Call it only once the engine and everything in its group are gone.
    void give_back() noexcept;

private:
    struct Lent {
        base::files::UniqueFd fd;
        gid_t group;
        mode_t mode;
        std::optional<std::string> access_list;  // set aside while lent
    };
    LentToEngine() = default;
    std::vector<Lent> lent_;
};

// Root's run of `engine` ("PhotoRec") for a requester, made ready in the order it needs: `lend`
// (its folder and its log) lent to `account`, a private view of `folder` whose only device is
// `source_device` (the source's node, when the source is a device), and the drop to the account.
// Without an account, or where a step fails, nothing runs: the failure says what could not be done.
struct HandOverFailure {
    std::string action;  // "give PhotoRec its folder", ...
    base::errors::IoError error;
};
std::expected<LentToEngine, HandOverFailure> hand_to_engine_account(base::process::Command& command,
                                                                    std::string_view engine,
                                                                    const std::optional<EngineAccount>& account,
                                                                    int folder, std::span<const int> lend,
                                                                    std::optional<std::string> source_device);

// Whatever paths an engine builds from the names a source holds, it may create, change, truncate,
// rename or remove nothing but what lies beneath the directory it starts in, and the files the
// child holds at `writable_files` (descriptors it reopens by name, such as TestDisk's /dev/fd/3
// log), and it makes no device node even there. The kernel enforces it (Landlock) from before the engine's first instruction, so it holds
// for any name, link or "..": no check of names beforehand is needed or trusted. Reading and
// running programs stay as they were. Where the kernel offers it, the engine also controls no
// device but `device` (its source, read through ioctls such as its size), and signals and reaches
// the abstract sockets of no process outside its own run.
//
// Call it once `command`'s working directory and any private view are set: the child confines
// itself last, after its other set-up, where its working directory is the one it runs in.
//
// Fails with Unsupported where the kernel cannot confine the engine this way: none on systems
// other than Linux, and on Linux a Landlock too old to control truncation where `complete` is
// asked for (a run as administrator); without `complete` an older one confines what it can.
base::errors::IoResult<void> confine_writes(base::process::Command& command, std::vector<int> writable_files,
                                            bool complete, std::optional<std::string> device = std::nullopt);

// Has the child run `command.program` through a descriptor of its own, which it holds at exec: an
// engine confined by confine_writes may not look into another process's descriptors (a sealed
// image's /proc/<pid>/fd/N), only into its own. The descriptor returned must stay open until the
// command is started; call it once `command.pass_fds` are set.
base::errors::IoResult<base::files::UniqueFd> run_program_from_own_descriptor(base::process::Command& command);

}  // namespace oskavel_core::engines
