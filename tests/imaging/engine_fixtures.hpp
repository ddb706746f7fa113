// Sources, targets and stores for the imaging engine's tests: real files underneath, with faults
// injected through the engine's own interfaces.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "imaging/engine.hpp"
#include "imaging/map_store.hpp"

namespace oskavel_test::imaging {

namespace acq = oskavel_core::imaging;
namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;

inline constexpr int kZeroRead = -1;  // the read returns 0 bytes
inline constexpr int kLongRead = -2;  // the read claims one byte more than asked
inline constexpr int kForever = -1;

// Reads starting in [start, end) fail `failures` times (kForever: always) with `error`, or only
// those longer than `longer_than` bytes, which heal alike in every process as the pieces shrink;
// a read that starts before the range stops short at its start, as a disk returns the sectors
// before a bad one.
struct Fault {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    int error = EIO;
    int failures = kForever;
    std::size_t longer_than = 0;
};

inline std::string pattern(std::size_t size, std::uint32_t seed = 7) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

inline files::UniqueFd open_or_throw(const std::string& path, int flags, mode_t mode = 0600) {
    files::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    return fd;
}

class FaultySource final : public acq::AcquisitionSource {
public:
    FaultySource(const std::string& path, acq::AcquisitionSourceIdentity identity, std::vector<Fault> faults = {})
        : file_(make(path, std::move(identity))), faults_(std::move(faults)) {}

    errors::IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        reads.emplace_back(offset, buffer.size());
        for (Fault& fault : faults_) {
            if (fault.failures == 0 || buffer.size() <= fault.longer_than) continue;
            if (offset >= fault.start && offset < fault.end) {
                if (fault.failures > 0) --fault.failures;
                if (fault.error == kZeroRead) return 0;
                if (fault.error == kLongRead) return buffer.size() + 1;
                return errors::fail_errno(fault.error);
            }
            if (offset < fault.start && offset + buffer.size() > fault.start) buffer = buffer.first(fault.start - offset);
        }
        return file_.read_at(offset, buffer);
    }
    const acq::AcquisitionSourceIdentity& identity() const override { return file_.identity(); }
    void read_ahead(std::uint64_t offset, std::uint64_t length, const std::function<bool()>& go_on) override {
        if (on_read_ahead) on_read_ahead(go_on);
        ahead.emplace_back(offset, length);
        file_.read_ahead(offset, length, go_on);
    }

    std::vector<std::pair<std::uint64_t, std::size_t>> reads;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ahead;  // the read-ahead advice taken
    std::function<void(const std::function<bool()>& go_on)> on_read_ahead;

private:
    static acq::FileAcquisitionSource make(const std::string& path, acq::AcquisitionSourceIdentity identity) {
        auto source = acq::FileAcquisitionSource::create(open_or_throw(path, O_RDONLY), std::move(identity));
        if (!source) throw std::runtime_error(source.error().to_string());
        return std::move(*source);
    }
    acq::FileAcquisitionSource file_;
    std::vector<Fault> faults_;
};

// A file target that records which thread made each call and whether writes await a sync, and
// can fail a write the way a broken disk or a broken writer would.
class RecordingTarget final : public acq::AcquisitionTarget {
public:
    explicit RecordingTarget(const std::string& path) : file_(open_or_throw(path, O_RDWR | O_CREAT)) {}

    struct Call {
        char op;  // 'w' write, 's' sync, 'l' length, 't' set_len
        std::thread::id thread;
        const std::uint8_t* data = nullptr;
    };

    errors::IoResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        record('w', bytes.data());
        if (throw_on_write_at && *throw_on_write_at == offset) throw std::runtime_error("writer broke");
        const int fd = file_.fd();
        const std::optional<std::uint64_t> zero_at = zero_write_at;
        auto ok = acq::write_image_at(
            [fd, zero_at](const std::uint8_t* data, std::size_t length, std::uint64_t at) -> ssize_t {
                if (zero_at && *zero_at == at) return 0;
                return ::pwrite(fd, data, length, static_cast<off_t>(at));
            },
            offset, bytes);
        if (ok) unsynced.fetch_add(1);
        return ok;
    }
    errors::IoResult<std::uint64_t> length() override {
        record('l');
        return file_.length();
    }
    errors::IoResult<void> set_len(std::uint64_t length) override {
        record('t');
        unsynced.fetch_add(1);
        return file_.set_len(length);
    }
    errors::IoResult<void> sync_data() override {
        record('s');
        if (on_sync) on_sync();
        auto ok = file_.sync_data();
        if (ok) unsynced.store(0);
        return ok;
    }

    std::vector<Call> calls() const {
        std::lock_guard hold(mutex_);
        return calls_;
    }

    std::optional<std::uint64_t> zero_write_at;
    std::optional<std::uint64_t> throw_on_write_at;
    std::atomic<int> unsynced{0};
    std::function<void()> on_sync;  // called in every sync, before it

private:
    void record(char op, const std::uint8_t* data = nullptr) {
        std::lock_guard hold(mutex_);
        calls_.push_back({op, std::this_thread::get_id(), data});
    }

    acq::FileAcquisitionTarget file_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// A store over a real one that fails its Nth save with ENOSPC and notes every generation it was
// asked to save and every save made while image writes were not yet synced.
class CheckingStore final : public acq::AcquisitionMapStore {
public:
    CheckingStore(acq::AcquisitionMapStore& inner, const RecordingTarget* target, int fail_at_save = 0)
        : inner_(inner), target_(target), fail_at_save_(fail_at_save) {}

    acq::MapResult<std::optional<acq::AcquisitionMap>> load_map() override { return inner_.load_map(); }
    acq::MapResult<void> save_map(const acq::AcquisitionMap& map) override {
        asked.push_back(map.generation);
        if (target_ && target_->unsynced.load() != 0) ++unsynced_saves;
        if (static_cast<int>(asked.size()) == fail_at_save_) return acq::map_io_failure(errors::from_errno(ENOSPC));
        return inner_.save_map(map);
    }

    std::vector<std::uint64_t> asked;
    int unsynced_saves = 0;

private:
    acq::AcquisitionMapStore& inner_;
    const RecordingTarget* target_;
    int fail_at_save_;
};

}  // namespace oskavel_test::imaging
