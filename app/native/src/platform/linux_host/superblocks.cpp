#include "platform/linux_host/superblocks.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace oskavel_desktop::linux_host::superblocks {

namespace files = oskavel_core::base::files;
namespace text = oskavel_core::base::text;

namespace {

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

bool has(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
    return at + magic.size() <= b.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// A UUID of all zero bytes means "none was set".
std::optional<std::string> uuid_at(std::span<const std::uint8_t> b, std::size_t at) {
    if (at + 16 > b.size()) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 16, bytes.begin());
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t v) { return v == 0; })) return std::nullopt;
    return format_uuid(bytes);
}

// A fixed-size label field, padded with NUL bytes (or spaces, for FAT).
std::optional<std::string> label_at(std::span<const std::uint8_t> b, std::size_t at, std::size_t size) {
    if (at + size > b.size()) return std::nullopt;
    std::string_view raw(reinterpret_cast<const char*>(b.data() + at), size);
    raw = raw.substr(0, raw.find('\0'));
    while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
    if (raw.empty()) return std::nullopt;
    return text::utf8_lossy(raw);
}

constexpr std::size_t ext_base = 1024;

std::string ext_type(std::span<const std::uint8_t> b) {
    const std::uint32_t compat = le32(b, ext_base + 0x5C);
    const std::uint32_t incompat = le32(b, ext_base + 0x60);
    const std::uint32_t ro_compat = le32(b, ext_base + 0x64);
    // Features that only ext4 knows: extents, 64bit, mmp, flex_bg, and the newer read-only ones.
    constexpr std::uint32_t ext4_incompat = 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x8000 | 0x10000;
    constexpr std::uint32_t ext4_ro_compat = 0x8 | 0x10 | 0x20 | 0x40 | 0x200 | 0x400;
    if ((incompat & ext4_incompat) != 0 || (ro_compat & ext4_ro_compat) != 0) return "ext4";
    if ((compat & 0x4) != 0) return "ext3";  // has_journal
    return "ext2";
}

}  // namespace

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
    std::string hex = oskavel_core::base::digest::hex_lower(std::span<const std::uint8_t>(bytes));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

Facts identify(std::span<const std::uint8_t> b) {
    Facts facts;
    if (has(b, 0, "LUKS\xba\xbe")) {
        facts.encryption = "LUKS";
        return facts;
    }
    if (b.size() >= ext_base + 0x88 && le16(b, ext_base + 0x38) == 0xEF53) {
        // A journal device carries the magic too but holds no files.
        if ((le32(b, ext_base + 0x60) & 0x8) != 0) return facts;
        facts.type = ext_type(b);
        facts.uuid = uuid_at(b, ext_base + 0x68);
        facts.label = label_at(b, ext_base + 0x78, 16);
        return facts;
    }
    if (has(b, 0, "XFSB")) {
        facts.type = "xfs";
        facts.uuid = uuid_at(b, 32);
        facts.label = label_at(b, 108, 12);
        return facts;
    }
    constexpr std::size_t btrfs_base = 65536;
    if (has(b, btrfs_base + 0x40, "_BHRfS_M")) {
        facts.type = "btrfs";
        facts.uuid = uuid_at(b, btrfs_base + 0x20);
        facts.label = label_at(b, btrfs_base + 0x12B, 256);
        return facts;
    }
    if (has(b, 3, "EXFAT   ")) {
        facts.type = "exfat";
        return facts;
    }
    if (has(b, 3, "NTFS    ")) {
        facts.type = "ntfs";
        return facts;
    }
    if (b.size() >= 512 && b[510] == 0x55 && b[511] == 0xAA) {
        std::optional<std::string> label;
        if (has(b, 0x52, "FAT32   ")) label = label_at(b, 0x47, 11);
        else if (has(b, 0x36, "FAT12   ") || has(b, 0x36, "FAT16   ") || has(b, 0x36, "FAT     "))
            label = label_at(b, 0x2B, 11);
        else return facts;
        facts.type = "vfat";
        if (label != "NO NAME") facts.label = label;
    }
    return facts;
}

namespace {

bool power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The figures of the boot sector (as ntfs-3g and the kernel read them): sectors of 256 to 4096
// bytes, clusters of at most 2 MiB, records of 512 to 4096 bytes, all powers of two.
constexpr std::uint64_t max_cluster_bytes = 2 << 20;
constexpr std::size_t min_record_bytes = 512, max_record_bytes = 4096;
// Fix-ups guard every 512 bytes of a record, whatever the sector size.
constexpr std::size_t fixup_stride = 512;
constexpr std::uint32_t volume_name_type = 0x60, end_of_attributes = 0xFFFFFFFF;
constexpr std::uint32_t volume_file = 3;
// 128 UTF-16 code units: the longest name NTFS allows.
constexpr std::size_t max_name_bytes = 256;

}  // namespace

std::optional<Extent> ntfs_volume_record(std::span<const std::uint8_t> b) {
    if (b.size() < 512 || !has(b, 3, "NTFS    ")) return std::nullopt;
    const std::uint64_t sector = le16(b, 0x0B);
    if (!power_of_two(sector) || sector < 256 || sector > 4096) return std::nullopt;
    // Up to 128 sectors a cluster are counted; a larger count is written as a negative power of two.
    const std::uint8_t per_cluster = b[0x0D];
    std::uint64_t cluster = 0;
    if (per_cluster <= 0x80) {
        if (!power_of_two(per_cluster)) return std::nullopt;
        cluster = sector * per_cluster;
    } else {
        const unsigned shift = 256u - per_cluster;
        if (shift > 16) return std::nullopt;
        cluster = sector << shift;
    }
    if (cluster > max_cluster_bytes) return std::nullopt;
    // Clusters a record, or, written negative, the record's size as a power of two.
    const auto per_record = static_cast<std::int8_t>(b[0x40]);
    std::uint64_t record = 0;
    if (per_record > 0) record = cluster * static_cast<std::uint64_t>(per_record);
    else if (per_record > -32) record = std::uint64_t{1} << -per_record;
    if (!power_of_two(record) || record < min_record_bytes || record > max_record_bytes) return std::nullopt;
    const std::uint64_t mft_cluster = le64(b, 0x30);
    const std::uint64_t sectors = le64(b, 0x28);
    const unsigned __int128 offset = static_cast<unsigned __int128>(mft_cluster) * cluster + volume_file * record;
    // The record lies inside the volume the boot sector describes, and at an offset a read can name.
    if (offset + record > static_cast<unsigned __int128>(sectors) * sector ||
        offset + record > std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    return Extent{static_cast<std::uint64_t>(offset), static_cast<std::size_t>(record)};
}

std::optional<std::string> ntfs_volume_name(std::span<const std::uint8_t> raw) {
    const std::size_t size = raw.size();
    if (size < min_record_bytes || size % fixup_stride != 0 || !has(raw, 0, "FILE")) return std::nullopt;
    std::vector<std::uint8_t> record(raw.begin(), raw.end());
    // The last two bytes of each 512 were swapped for a sequence number when the record was
    // written; a stride that does not end in it was torn, and its true bytes are in the array.
    const std::size_t fixups_at = le16(record, 0x04), fixups = le16(record, 0x06);
    if (fixups != size / fixup_stride + 1 || fixups_at < 0x28 || fixups_at + 2 * fixups > size) return std::nullopt;
    const std::uint16_t stamp = le16(record, fixups_at);
    for (std::size_t i = 1; i < fixups; ++i) {
        const std::size_t end = i * fixup_stride - 2;
        if (le16(record, end) != stamp) return std::nullopt;
        record[end] = record[fixups_at + 2 * i];
        record[end + 1] = record[fixups_at + 2 * i + 1];
    }
    const std::size_t attributes = le16(record, 0x14);
    const std::size_t used = le32(record, 0x18);
    const bool in_use = (le16(record, 0x16) & 0x1) != 0;
    if (!in_use || used > size || attributes < fixups_at + 2 * fixups || attributes >= used) return std::nullopt;
    // From NTFS 3.1 on, the record holds its own number before the array: it must be $Volume's.
    if (fixups_at >= 0x30 && le32(record, 0x2C) != volume_file) return std::nullopt;
    for (std::size_t at = attributes; at + 8 <= used;) {
        const std::uint32_t type = le32(record, at);
        if (type == end_of_attributes || type > volume_name_type) break;  // kept in order of type
        const std::size_t length = le32(record, at + 4);
        if (length < 0x18 || length % 8 != 0 || length > used - at) return std::nullopt;
        // The name is a resident attribute of its own, without an attribute name.
        if (type == volume_name_type && record[at + 8] == 0 && record[at + 9] == 0) {
            const std::size_t value_length = le32(record, at + 0x10), value_at = le16(record, at + 0x14);
            if (value_at > length || value_length > length - value_at || value_length > max_name_bytes ||
                value_length % 2 != 0)
                return std::nullopt;
            if (value_length == 0) return std::nullopt;
            return text::utf16_lossy(std::span<const std::uint8_t>(record).subspan(at + value_at, value_length), true,
                                     false);
        }
        at += length;
    }
    return std::nullopt;
}

std::optional<Facts> read_facts(const std::string& node, std::optional<std::uint64_t> sequence) {
    return read_facts_via(node, sequence,
                          [](int fd, std::span<std::uint8_t> into, std::uint64_t offset) -> std::optional<std::size_t> {
                              auto got = files::read_at(fd, into, offset);
                              if (!got) return std::nullopt;
                              return *got;
                          });
}

std::optional<Facts> read_facts_via(const std::string& node, std::optional<std::uint64_t> sequence,
                                    const ReadAt& read_at) {
    auto opened = files::open_no_follow(node);
    if (!opened || !(S_ISBLK(opened->status.st_mode) || S_ISREG(opened->status.st_mode))) return std::nullopt;
    const bool check = sequence && S_ISBLK(opened->status.st_mode);
    // The descriptor follows the device, not its medium: a loop device can be bound anew and a card
    // reader given another card while it is open. Sequence numbers only grow, so the same number
    // after the read means the whole read was of the looked-at medium. Asking before the read too
    // spares a slow read of a medium already gone.
    const auto same_medium = [&] {
        std::uint64_t opened_sequence = 0;
        return ::ioctl(opened->fd.get(), BLKGETDISKSEQ, &opened_sequence) == 0 && opened_sequence == *sequence;
    };
    if (check && !same_medium()) return std::nullopt;
    std::vector<std::uint8_t> head(head_bytes);
    auto got = read_at(opened->fd.get(), head, 0);
    if (!got) return std::nullopt;
    head.resize(*got);
    Facts facts = identify(head);
    // NTFS names its volume in a record further in: one more read, of at most 4 KiB.
    if (facts.type == "ntfs") {
        if (const auto where = ntfs_volume_record(head)) {
            std::vector<std::uint8_t> record(where->size);
            if (auto read = read_at(opened->fd.get(), record, where->offset); read && *read == record.size())
                facts.label = ntfs_volume_name(record);
        }
    }
    if (check && !same_medium()) return std::nullopt;
    return facts;
}

// What a read hands back; shared with the worker, which may outlive every caller.
struct BoundedReader::Pending {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Facts> facts;
};

// The reads waiting for a worker, and how many workers are free to take them. The workers hold
// only this: one blocked in the kernel may outlive the reader by any length of time.
struct BoundedReader::Workers {
    struct Job {
        std::string node;
        std::optional<std::uint64_t> sequence;
        std::shared_ptr<Pending> pending;
    };
    explicit Workers(Read read) : read(std::move(read)) {}

    const Read read;
    const pid_t process = ::getpid();  // the workers exist in this process only
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<Job> jobs;
    // Workers not in a read: waiting for a job, or about to. Never fewer than the jobs queued, so
    // that every queued job has a worker that no device holds up.
    std::size_t free = 0;
    bool closed = false;  // the reader is gone
};

namespace {

// Free workers kept for later reads; a listing reads its devices one after another.
constexpr std::size_t max_free_workers = 2;

}  // namespace

BoundedReader::BoundedReader(Read read, std::size_t max_stuck)
    : max_stuck_(max_stuck), workers_(std::make_shared<Workers>(std::move(read))) {}

BoundedReader::~BoundedReader() {
    // Inherited through a fork and never read with: the workers are the parent's (see
    // leave_inherited), and the missing workers' references keep them alive here.
    if (workers_->process != ::getpid()) return;
    std::lock_guard hold(workers_->mutex);
    workers_->closed = true;
    workers_->queued.notify_all();
}

void BoundedReader::work(std::shared_ptr<Workers> workers) {
    std::unique_lock hold(workers->mutex);
    for (;;) {
        workers->queued.wait(hold, [&] { return workers->closed || !workers->jobs.empty(); });
        --workers->free;
        if (workers->jobs.empty()) return;
        Workers::Job job = std::move(workers->jobs.front());
        workers->jobs.pop_front();
        hold.unlock();
        std::optional<Facts> facts;
        try {
            facts = workers->read(job.node, job.sequence);
        } catch (...) {
            // Out of memory in the reader: the device's facts stay unknown.
        }
        hold.lock();
        // Free again before the caller hears back, so that the caller's next read finds this worker
        // instead of starting another.
        // Free workers meant for jobs already queued do not count as idle ones.
        const bool stay = !workers->closed && workers->free - workers->jobs.size() < max_free_workers;
        if (stay) ++workers->free;
        hold.unlock();
        {
            std::lock_guard done_hold(job.pending->mutex);
            job.pending->facts = std::move(facts);
            job.pending->done = true;
            job.pending->finished.notify_all();
        }
        if (!stay) return;
        hold.lock();
    }
}

void BoundedReader::leave_inherited() {
    // A forked child has none of its parent's workers, yet their queue's lock and wake-ups, and
    // the reads they owed, still count threads that are not here: touching them (even to free
    // them) can wait for ever. They are left as they are, for good, and new workers start here.
    static auto* const left = new std::vector<std::shared_ptr<const void>>;
    left->reserve(left->size() + 1 + running_.size());  // nothing moved out before it fits
    left->push_back(workers_);
    for (Running& running : running_) left->push_back(std::move(running.pending));
    running_.clear();
    workers_ = std::make_shared<Workers>(workers_->read);
}

void BoundedReader::forget_finished() {
    std::erase_if(running_, [](const Running& running) {
        std::lock_guard hold(running.pending->mutex);
        return running.pending->done;
    });
}

std::optional<Facts> BoundedReader::read(const std::string& node, const std::string& disk,
                                         std::chrono::milliseconds limit, std::optional<std::uint64_t> sequence) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard hold(mutex_);
        if (workers_->process != ::getpid()) leave_inherited();
        forget_finished();
        std::size_t stuck = 0;
        for (const Running& running : running_) {
            if (!running.overran) continue;
            if (running.disk == disk) return std::nullopt;
            ++stuck;
        }
        for (const Running& running : running_)
            if (running.node == node && running.disk == disk) pending = running.pending;
        if (!pending) {
            if (stuck >= max_stuck_) return std::nullopt;
            pending = std::make_shared<Pending>();
            // Room first: a read that started must be tracked, or it would escape max_stuck.
            running_.reserve(running_.size() + 1);
            std::lock_guard queue_hold(workers_->mutex);
            workers_->jobs.push_back(Workers::Job{node, sequence, pending});
            if (workers_->free >= workers_->jobs.size()) {
                // At most a few wait: waking them all is cheap and cannot lose the job.
                workers_->queued.notify_all();
            } else {
                try {
                    std::thread(work, workers_).detach();
                } catch (...) {
                    workers_->jobs.pop_back();
                    return std::nullopt;  // no thread to be had: the facts stay unknown
                }
                ++workers_->free;
            }
            running_.push_back(Running{node, disk, pending});
        }
    }
    {
        std::unique_lock hold(pending->mutex);
        if (pending->finished.wait_until(hold, deadline, [&] { return pending->done; })) return pending->facts;
    }
    std::lock_guard hold(mutex_);
    for (Running& running : running_)
        if (running.pending == pending) running.overran = true;
    return std::nullopt;
}

std::size_t BoundedReader::stuck() const {
    std::lock_guard hold(mutex_);
    if (workers_->process != ::getpid()) return 0;  // the reads listed are the parent's
    return static_cast<std::size_t>(std::count_if(running_.begin(), running_.end(), [](const Running& running) {
        std::lock_guard done_hold(running.pending->mutex);
        return running.overran && !running.pending->done;
    }));
}

std::shared_ptr<BoundedReader> BoundedReader::shared() {
    static const std::shared_ptr<BoundedReader> reader = std::make_shared<BoundedReader>();
    return reader;
}

MountedUuid filesystem_uuid_of(int fd) {
    // FS_IOC_GETFSUUID, which older kernel headers do not define yet.
    struct FilesystemUuid {
        std::uint8_t length;
        std::uint8_t uuid[16];
    };
    const unsigned long request = _IOR(0x15, 0, FilesystemUuid);
    FilesystemUuid answer{};
    answer.length = sizeof answer.uuid;
    if (::ioctl(fd, request, &answer) != 0 || answer.length != 16) return {};
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(answer.uuid, 16, bytes.begin());
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t v) { return v == 0; })) return {true, std::nullopt};
    return {true, format_uuid(bytes)};
}

std::optional<std::string> mounted_filesystem_label(int directory_fd) {
    char label[FSLABEL_MAX + 1] = {};
    if (::ioctl(directory_fd, FS_IOC_GETFSLABEL, label) != 0) return std::nullopt;
    const std::string_view named(label, ::strnlen(label, FSLABEL_MAX));
    if (named.empty()) return std::nullopt;
    return text::utf8_lossy(named);
}

}  // namespace oskavel_desktop::linux_host::superblocks
