// What a device's first bytes say about the filesystem on it: its type, its UUID and its label,
// for the filesystems that keep a UUID of their own (ext2/3/4, XFS, Btrfs), the type and label of
// FAT, the type of exFAT and NTFS (and NTFS's label, from the record its boot sector points to),
// and whether it is a LUKS container. FAT, exFAT and NTFS keep a short serial number instead of a
// UUID, so they have none here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oskavel_desktop::linux_host::superblocks {

// Enough to reach the Btrfs superblock at 64 KiB.
inline constexpr std::size_t head_bytes = 65536 + 4096;

struct Facts {
    std::optional<std::string> type;   // as the kernel names the filesystem: "ext4", "vfat", "xfs"
    std::optional<std::string> uuid;   // 36 lowercase characters with dashes
    std::optional<std::string> label;
    std::optional<std::string> encryption;  // "LUKS" for a LUKS header
};

// Judges the first bytes of a device; `head` may be shorter than head_bytes for a small device.
Facts identify(std::span<const std::uint8_t> head);

// NTFS keeps its volume's name in a file of its own, $Volume, whose record is the fourth of the
// master file table that the boot sector locates. Where that record lies on the device; none for
// another filesystem, or a boot sector whose figures are not NTFS's.
struct Extent {
    std::uint64_t offset = 0;
    std::size_t size = 0;
};
std::optional<Extent> ntfs_volume_record(std::span<const std::uint8_t> head);
// The name held in such a record, as read from the device; none when the volume has no name or
// the bytes are not an intact record of it.
std::optional<std::string> ntfs_volume_name(std::span<const std::uint8_t> record);

// Reads the first bytes of a device node (read-only, no-follow) and judges them; nothing when the
// node cannot be opened or read, which for most users is every disk. Given the disk sequence
// number the caller's look saw, a block device opened with another one gives nothing too: the
// node now stands for another medium (a loop device bound anew, a card swapped), whose facts
// must not be told as the looked-at one's.
std::optional<Facts> read_facts(const std::string& node, std::optional<std::uint64_t> sequence = std::nullopt);

// read_facts with the device's bytes read by `read_at` from the opened node into `into` at
// `offset` (the bytes read, or nothing on an error), so that a test can change the medium in the
// middle of the read.
using ReadAt = std::function<std::optional<std::size_t>(int fd, std::span<std::uint8_t> into, std::uint64_t offset)>;
std::optional<Facts> read_facts_via(const std::string& node, std::optional<std::uint64_t> sequence,
                                    const ReadAt& read_at);

// Reads of device heads under a time limit. A disk that does not answer (a failing drive, a hung
// USB bridge, a suspended device-mapper table) can block a read for as long as it likes, and the
// disk listings that ask must still answer. So each read runs on a worker thread and the
// caller waits at most its limit; past it the read is left to finish alone and the caller goes on
// without facts. Workers live on between reads, since starting a thread costs a caller more than
// a head read does; one held by a hanging read is simply not given another, and a later read gets
// a free worker or a new one. Threads stay bounded: while a read that overran is still running, no
// device of its disk is read again (they would hang the same way; the caller gets no facts at
// once), and at most `max_stuck` such reads are kept; past that, nothing is read until one of them
// returns. A forked child starts workers of its own at its first read; it must not fork while
// another thread is inside the reader.
class BoundedReader {
public:
    // Called by several workers at once.
    using Read = std::function<std::optional<Facts>(const std::string& node, std::optional<std::uint64_t> sequence)>;

    explicit BoundedReader(Read read = read_facts, std::size_t max_stuck = 8);
    // Free workers end; one still in a read ends once the read returns.
    ~BoundedReader();
    BoundedReader(const BoundedReader&) = delete;
    BoundedReader& operator=(const BoundedReader&) = delete;

    // The facts of `node`, which lies on the whole disk `disk` (any text naming one medium, its
    // sequence number `sequence` when known: see read_facts); nothing when the node cannot be
    // read, when the read does not finish within `limit`, or when an earlier read of that disk
    // overran and is still running. Callers asking for the same node of the same disk at the
    // same time share one read.
    std::optional<Facts> read(const std::string& node, const std::string& disk, std::chrono::milliseconds limit,
                              std::optional<std::uint64_t> sequence = std::nullopt);

    // Reads that overran their limit and have not returned yet.
    std::size_t stuck() const;

    // The process's reader. Every disk-tools instance uses it unless given another, so that a
    // listing made through a new instance does not read again what an earlier one left running.
    static std::shared_ptr<BoundedReader> shared();

private:
    struct Pending;
    struct Workers;
    struct Running {
        std::string node;
        std::string disk;
        std::shared_ptr<Pending> pending;
        bool overran = false;
    };
    void forget_finished();  // with mutex_ held
    void leave_inherited();  // with mutex_ held, in a process forked since the workers started
    static void work(std::shared_ptr<Workers> workers);

    std::size_t max_stuck_;
    std::shared_ptr<Workers> workers_;
    mutable std::mutex mutex_;
    std::vector<Running> running_;
};

// What the kernel says of a filesystem's UUID, asked through a descriptor of it, which needs no
// access to the device; for ext2/3/4 the same UUID the superblock holds. An answer of zeros says the
// filesystem has none, as the superblock's zeros do; `answered` is false when the kernel could not
// be asked or did not say.
struct MountedUuid {
    bool answered = false;
    std::optional<std::string> uuid;
};
MountedUuid filesystem_uuid_of(int fd);
// Its label, asked of the kernel in the same way (ext2/3/4, XFS, Btrfs and others whose driver
// answers); none when it has none or the driver does not say. Only for a filesystem the kernel
// itself serves: a FUSE driver answers from a process that may never answer.
std::optional<std::string> mounted_filesystem_label(int directory_fd);

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

}  // namespace oskavel_desktop::linux_host::superblocks
