/*
 * Exercises a journal that keeps acquisition maps in two slots of one fixed-length file,
 * generation 0 going to slot 0 and generation 1 to slot 1. The fixture creates a new journal for
 * each of its tests; maps then go in through `save`, or through `write_slot` when a test needs a
 * header that disagrees with its payload. Loading is expected to return the newest slot that
 * passes its checks, to fall back to the other one, and to tell an empty journal from a damaged
 * one. `outcome` turns each of these results into text, so that one table can cover them all. The
 * last test covers files that the store must refuse to take over.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "imaging/map_fixtures.hpp"
#include "imaging/map_json.hpp"
#include "imaging/map_store.hpp"
#include "support/temp_dir.hpp"

namespace acq = oskavel_core::imaging;
namespace files = oskavel_core::base::files;
using oskavel_test::imaging::fresh_map;
using oskavel_tests::TempDir;

namespace {

const std::string kInvalid = "acquisition map is invalid: ";


// Generation and completed passes are the two values `outcome` prints, so they show which slot a
// load chose. The passes tell apart two maps of the same generation.
acq::AcquisitionMap map_at(std::uint64_t generation, std::uint8_t completed = 0) {
    acq::AcquisitionMap map = fresh_map(1 << 20);
    map.generation = generation;
    map.completed_retry_passes = completed;
    return map;
}

// A slot written by hand: the header says what the test wants, whatever the payload holds.
struct Slot {
    std::string payload;
    std::uint64_t generation = 0;
    // Must hold at least 16 characters, because `write_slot` copies exactly that many.
    std::string magic = "OSK-MAP-SLOT-v1!";
    std::optional<std::uint64_t> length;  // the payload's own by default
};

// Lays out a 64-byte header of magic at 0, generation at 16, payload length at 24 and SHA-256 at
// 32, with the payload right behind it. A failed ASSERT leaves this function but not its caller.
void write_slot(int fd, int index, const Slot& slot) {
    std::array<std::uint8_t, 64> header{};
    std::memcpy(header.data(), slot.magic.data(), 16);
    const std::uint64_t length = slot.length.value_or(slot.payload.size());
    for (int i = 0; i < 8; ++i) {
        // Both numbers are stored low byte first: generation 5 puts 5 in byte 16 and zeros in
        // bytes 17 to 23.
        header[16 + i] = static_cast<std::uint8_t>(slot.generation >> (8 * i));
        header[24 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    // Hashed over the real payload even when the header claims another length, so a wrong
    // generation or a broken map still carries a matching digest and has to be refused for its own
    // reason.
    const auto digest = oskavel_core::base::digest::sha256(slot.payload);
    std::memcpy(header.data() + 32, digest.data(), 32);
    const std::uint64_t base = static_cast<std::uint64_t>(index) * acq::kJournalSlotBytes;
    ASSERT_TRUE(files::write_all_at(fd, header, base));
    ASSERT_TRUE(files::write_all_at(
        fd, std::span(reinterpret_cast<const std::uint8_t*>(slot.payload.data()), slot.payload.size()), base + 64));
}

class Journal : public ::testing::Test {
protected:
    // The store takes over the descriptor, and tests reach it again through `fd()`. A failed
    // ASSERT here keeps the test body from running, so `journal` is set whenever a test uses it.
    void SetUp() override {
        path = dir.file(".Oskavel Acquisition 1.map.bin");
        auto created = files::create_exclusive(path, 0600, O_RDWR);
        ASSERT_TRUE(created);
        auto store = acq::FileHandleAcquisitionMapStore::initialize(std::move(*created));
        ASSERT_TRUE(store);
        journal.emplace(std::move(*store));
    }

    // Declared before `journal` and therefore destroyed after it, so the store is gone before the
    // directory object is.
    TempDir dir;
    std::string path;
    std::optional<acq::FileHandleAcquisitionMapStore> journal;
};

// The error is checked first because the inner optional exists only in a successful result. An
// empty optional means no checkpoint was saved, which is not an error.
std::string outcome(const acq::MapResult<std::optional<acq::AcquisitionMap>>& loaded) {
    if (!loaded) return loaded.error().to_string();
    if (!*loaded) return "absent";
    return "generation " + std::to_string((*loaded)->generation) + " passes " +
           std::to_string((*loaded)->completed_retry_passes);
}

TEST_F(Journal, ANewJournalIsSparseAndEmpty) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // Two slots of 64 header bytes and 67,108,864 payload bytes each: 2 × 67,108,928 =
    // 134,217,856.
    EXPECT_EQ(status.st_size, 134'217'856);
    // `st_blocks` counts units of 512 bytes, so this compares the space really allocated, under 1
    // MiB, with a length of about 128 MiB.
    EXPECT_LT(status.st_blocks * 512, 1 << 20);
    EXPECT_EQ(outcome(journal->load()), "absent");
}

TEST_F(Journal, SlotCasesDecideTheLoad) {
    const int fd = journal->fd();
    struct Case {
        const char* name;
        // Runs inside the loop after the slots are cleared, not when the table is built, so the
        // cases do not overwrite one another.
        std::function<void()> prepare;
        std::string expected;
    };
    const Case cases[] = {
        {"generation 0 alone", [&] { ASSERT_TRUE(journal->save(map_at(0))); }, "generation 0 passes 0"},
        {"generation 1 after 0",
         [&] {
             ASSERT_TRUE(journal->save(map_at(0)));
             ASSERT_TRUE(journal->save(map_at(1)));
         },
         "generation 1 passes 0"},
        {"a flipped payload byte in slot 1",
         [&] {
             ASSERT_TRUE(journal->save(map_at(0)));
             ASSERT_TRUE(journal->save(map_at(1)));
             // Changes payload byte 5 behind the 64-byte header. The stored digest no longer
             // matches, and the load falls back to generation 0.
             ASSERT_TRUE(files::write_all_at(fd, std::array<std::uint8_t, 1>{'X'}, acq::kJournalSlotBytes + 64 + 5));
         },
         "generation 0 passes 0"},
        {"both slots at 5: slot 1 wins",
         [&] {
             // Equal generations leave the choice to the slot number; the passes, 1 against 2,
             // reveal which was taken.
             write_slot(fd, 0, {acq::encode_map(map_at(5, 1)), 5});
             write_slot(fd, 1, {acq::encode_map(map_at(5, 2)), 5});
         },
         "generation 5 passes 2"},
        {"header 4, map 6", [&] { write_slot(fd, 0, {acq::encode_map(map_at(6)), 4}); },
         kInvalid + "the handle-bound acquisition checkpoint has no valid journal slot"},
        {"wrong magic beside an empty slot",
         [&] { write_slot(fd, 1, {acq::encode_map(map_at(1)), 1, "OSK-MAP-SLOT-v2!"}); },
         kInvalid + "the handle-bound acquisition checkpoint has no valid journal slot"},
        {"wrong magic beside a valid slot",
         [&] {
             // Slot 1 has the higher generation, but its magic is in lower case, so the older map
             // in slot 0 is returned.
             write_slot(fd, 0, {acq::encode_map(map_at(2)), 2});
             write_slot(fd, 1, {acq::encode_map(map_at(3)), 3, "osk-map-slot-v1!"});
         },
         "generation 2 passes 0"},
        // A length beyond the slot would read past the end of the file: the slot is refused first.
        {"length 67,108,865",
         [&] {
             // The length is one more than the 67,108,864 bytes a slot has for its payload.
             write_slot(fd, 0, {acq::encode_map(map_at(0)), 0});
             write_slot(fd, 1, {acq::encode_map(map_at(1)), 1, "OSK-MAP-SLOT-v1!", 67'108'865});
         },
         "generation 0 passes 0"},
        {"length 0", [&] { write_slot(fd, 1, {acq::encode_map(map_at(1)), 1, "OSK-MAP-SLOT-v1!", 0}); },
         kInvalid + "the handle-bound acquisition checkpoint has no valid journal slot"},
        {"length longer than the payload",
         [&] {
             // One byte too many is covered by the length, so the digest of the payload alone
             // cannot match.
             const std::string payload = acq::encode_map(map_at(1));
             write_slot(fd, 1, {payload, 1, "OSK-MAP-SLOT-v1!", payload.size() + 1});
         },
         kInvalid + "the handle-bound acquisition checkpoint has no valid journal slot"},
        {"a payload that breaks a rule",
         [&] {
             // Header and digest are right here, so the refusal has to come from checking the
             // decoded map.
             acq::AcquisitionMap broken = map_at(1);
             broken.completed_retry_passes = 9;
             write_slot(fd, 1, {acq::encode_map(broken), 1});
         },
         kInvalid + "the handle-bound acquisition checkpoint has no valid journal slot"},
        {"a payload that is no map", [&] { write_slot(fd, 0, {"{}", 0}); },
         kInvalid + "the handle-bound acquisition checkpoint has no valid journal slot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to two empty slots.
        const std::array<std::uint8_t, 64> zeros{};
        // Clearing the headers is enough to make both slots empty. Payloads of earlier cases stay
        // in the file and must not influence the load.
        ASSERT_TRUE(files::write_all_at(fd, zeros, 0));
        ASSERT_TRUE(files::write_all_at(fd, zeros, acq::kJournalSlotBytes));
        c.prepare();
        EXPECT_EQ(outcome(journal->load()), c.expected);

        // The path-bound store recognises the journal and says the same, through a read-only file.
        struct stat before {};
        // Taken after the case has written its slots, so a difference in the second status would
        // come from the load by path.
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        EXPECT_EQ(outcome(acq::FileAcquisitionMapStore(path).load()), c.expected);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_size, 134'217'856);
    }
}

TEST_F(Journal, SaveWritesOnlyItsSlotAndRefusesAChangedLength) {
    ASSERT_TRUE(journal->save(map_at(0)));
    std::array<std::uint8_t, 64> header{};
    ASSERT_TRUE(files::read_exact_at(journal->fd(), header, acq::kJournalSlotBytes));
    EXPECT_EQ(header, (std::array<std::uint8_t, 64>{}));  // slot 1 untouched
    ASSERT_TRUE(files::read_exact_at(journal->fd(), header, 0));
    EXPECT_EQ(std::string(header.begin(), header.begin() + 16), "OSK-MAP-SLOT-v1!");

    // One byte short of the full length. Slot 1's header, at 67,108,928, is still inside the file
    // and can be read back below.
    ASSERT_EQ(::ftruncate(journal->fd(), 134'217'855), 0);
    struct stat before {};
    // Read after the truncation, so that the comparison covers the refused save and not the
    // truncation itself.
    ASSERT_EQ(::fstat(journal->fd(), &before), 0);
    auto saved = journal->save(map_at(1));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), kInvalid + "the handle-bound acquisition checkpoint changed length");
    struct stat after {};
    ASSERT_EQ(::fstat(journal->fd(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // Generation 1 belongs in slot 1; a header that is still all zeros shows the length was
    // checked before writing.
    ASSERT_TRUE(files::read_exact_at(journal->fd(), header, acq::kJournalSlotBytes));
    EXPECT_EQ(header, (std::array<std::uint8_t, 64>{}));

    // A map that breaks a rule is refused before anything is written.
    acq::AcquisitionMap broken = map_at(2);
    // The file is still one byte short, yet the version is what gets reported, so the map is
    // checked ahead of the file's length.
    broken.format_version = 3;
    EXPECT_EQ(journal->save(broken).error().to_string(), "acquisition map version 3 is unsupported");
}

TEST(JournalContainer, ConstructorsCheckTheFileAndCloseItOnFailure) {
    TempDir dir;
    struct Case {
        std::string path;
        bool fresh;
        std::string expected;
    };
    const std::string short_path = dir.write("short", "");
    // Extends the empty file to one byte less than a journal, without writing any data.
    ASSERT_EQ(::truncate(short_path.c_str(), 134'217'855), 0);
    const Case cases[] = {
        {dir.write("one", "x"), true, kInvalid + "a new handle-bound acquisition checkpoint must be empty"},
        {short_path, false, kInvalid + "the handle-bound acquisition checkpoint has an invalid length"},
        {dir.mkdirs("directory"), false,
         kInvalid + "the handle-bound acquisition checkpoint is not a regular non-link file"},
        {dir.mkdirs("directory2"), true,
         kInvalid + "the handle-bound acquisition checkpoint is not a regular non-link file"},
    };
    for (const Case& c : cases) {
        // Read-only, because a directory cannot be opened for writing and two of the cases are
        // directories.
        const int raw = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(raw, 0);
        // Ownership passes to the UniqueFd, and `raw` stays behind as a plain number for the check
        // below.
        auto store = c.fresh ? acq::FileHandleAcquisitionMapStore::initialize(files::UniqueFd(raw))
                             : acq::FileHandleAcquisitionMapStore::from_existing(files::UniqueFd(raw));
        ASSERT_FALSE(store) << c.path;
        EXPECT_EQ(store.error().to_string(), c.expected) << c.path;
        // F_GETFD fails on a closed descriptor, so -1 proves that the failed constructor released
        // it. Nothing may be opened in between, since the number could be reused.
        EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "still open: " << c.path;
    }
}

}  // namespace
