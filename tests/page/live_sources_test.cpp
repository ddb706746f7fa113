// A scanned folder's source against what a recorded machine reports now.
#include "domain/live_sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/paths.hpp"
#include "domain/errors.hpp"
#include "support/helpers.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace live = oskavel_desktop::live_sources;
namespace fs = std::filesystem;

constexpr const char* kCamMedia = "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304";
// Written in lower case although the recorded tool output has it in upper case (0E239BC6), so the
// reading is brought to lower case before it is compared.
constexpr const char* kCamVolume = "0e239bc6-f960-3107-89cf-1c97f78bb46b";

// The texts come in two sets, one for the medium and one for the volume. In each, "could not be
// verified" means there is no reading now, and "changed" means there is one and it differs.
const std::string kMediaUnverified =
    "The scanned source is unavailable because its physical-media identity could not be verified. Refresh the source "
    "list and try again";
const std::string kMediaCapacityUnverified =
    "The scanned source is unavailable because its physical-media capacity could not be verified. Refresh the source "
    "list and try again";
const std::string kMediaChanged =
    "The source changed identity or contains replacement media since this scan. Reconnect the original source or "
    "start a new scan";
const std::string kVolumeUnverified =
    "The scanned source is unavailable because its logical-volume identity could not be verified. Refresh the source "
    "list and try again";
const std::string kVolumeCapacityUnverified =
    "The scanned source is unavailable because its logical-volume capacity could not be verified. Refresh the source "
    "list and try again";
const std::string kVolumeChanged =
    "The source changed identity or the selected logical volume was replaced since this scan. Reconnect the original "
    "volume or start a new scan";

TEST(CurrentSource, ComparedByteForByteAndFailingClosed) {
    struct Case {
        std::optional<std::string> identity;
        std::optional<std::uint64_t> capacity;
        std::string media_error, volume_error;  // empty: passes
    };
    // The stored side is "abc" with capacity 10 in every row. When both readings are missing, the
    // identity is the one complained about, so it is looked at before the capacity. "ABC" is
    // refused because letter case counts.
    const Case cases[] = {
        {"abc", 10, "", ""},
        {std::nullopt, 10, kMediaUnverified, kVolumeUnverified},
        {"abc", std::nullopt, kMediaCapacityUnverified, kVolumeCapacityUnverified},
        {std::nullopt, std::nullopt, kMediaUnverified, kVolumeUnverified},
        {"ABC", 10, kMediaChanged, kVolumeChanged},
        {"abc", 11, kMediaChanged, kVolumeChanged},
    };
    for (const Case& c : cases) {
        // The same readings go through both checks, which must decide alike and differ only in
        // their wording.
        const auto media = live::validate_current_source_media("abc", 10, c.identity, c.capacity);
        const auto volume = live::validate_current_source_volume("abc", 10, c.identity, c.capacity);
        EXPECT_EQ(media ? "" : media.error().text(), c.media_error) << c.identity.value_or("-");
        EXPECT_EQ(volume ? "" : volume.error().text(), c.volume_error) << c.identity.value_or("-");
    }
}

// The parts are filled in one at a time, in the order in which they are checked, so each refusal
// names the first part still missing. A path alone is not enough to identify a source.
TEST(StoredSource, EveryPartMustHaveBeenRecorded) {
    oskavel_desktop::catalog::JobSummary job;
    job.source_path = "/Volumes/CAM (A)/DCIM";
    EXPECT_EQ(live::stored_live_source(job).error(),
              "The scanned source is unavailable because this scan has no durable source identity. Start a new scan "
              "before copying files");
    job.source_identity.media_identity = kCamMedia;
    EXPECT_EQ(live::stored_live_source(job).error(),
              "The scanned source is unavailable because this scan has an incomplete source identity. Start a new "
              "scan before copying files");
    job.source_identity.media_capacity_bytes = 5;
    EXPECT_EQ(live::stored_live_source(job).error(),
              "The scanned source is unavailable because this scan has no durable logical-volume identity. Start a "
              "new scan before reading files");
    job.source_identity.volume_uuid = kCamVolume;
    EXPECT_EQ(live::stored_live_source(job).error(),
              "The scanned source is unavailable because this scan has an incomplete logical-volume identity. Start a "
              "new scan before reading files");
    // The two capacities differ, 5 for the medium and 4 for the volume, so swapping them would
    // show in the comparison below.
    job.source_identity.volume_capacity_bytes = 4;
    EXPECT_EQ(live::stored_live_source(job),
              (live::LiveSourceMediaIdentity{job.source_path, kCamMedia, kCamVolume, 5, 4}));
}

TEST(LiveSourcePath, TheFolderMustStillBeOnTheScannedVolume) {
    oskavel_tests::TempDir temp;
    // The resolved path is used for both the recorded machine and the stored scan; on macOS a
    // temporary directory can lie behind a symbolic link, and the two spellings would not match.
    const std::string folder = oskavel_core::base::paths::canonicalize(temp.mkdirs("DCIM")).value();
    auto machine = oskavel_test::recorded_machine();
    // Sets which device and mount point the machine reports for the folder. The real folder stays
    // where it is; only the answer about it changes.
    auto place = [&](const std::string& device, const std::string& mount_point) {
        machine.tools->place(folder, device, mount_point);
    };
    place("/dev/disk4s1", "/Volumes/CAM (A)");
    // The larger capacity belongs to the medium and the smaller to the volume on it: 63864569856
    // less 63862472704 leaves 2097152 bytes outside the volume.
    const live::LiveSourceMediaIdentity scanned{folder, kCamMedia, kCamVolume, 63864569856, 63862472704};
    EXPECT_TRUE(live::validate_live_source_path(machine.host, scanned));

    // A reference into the recorded output, so an edit here is what the next check reads; the copy
    // below allows it to be undone.
    std::string& volume_info = machine.tools->info["disk4s1"].out;
    const std::string recorded = volume_info;
    struct Case {
        std::string name, from, to, error;
    };
    // Renaming the key keeps the output well formed while the capacity goes missing. Changing one
    // digit of the identifier makes it another volume on the same medium.
    const Case cases[] = {
        {"volume reports no capacity", "<key>TotalSize</key>", "<key>Other</key>", kVolumeCapacityUnverified},
        {"volume reformatted", "0E239BC6", "1E239BC6", kVolumeChanged},
    };
    for (const Case& c : cases) {
        // Each case starts again from the recorded text, so edits do not add up.
        volume_info = recorded;
        // If the recording no longer held the text, find would return npos and replace would
        // throw, so a stale case cannot pass unnoticed.
        volume_info.replace(volume_info.find(c.from), c.from.size(), c.to);
        auto checked = live::validate_live_source_path(machine.host, scanned);
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error(), c.error) << c.name;
    }
    volume_info = recorded;

    // Another medium mounted at the same place.
    place("/dev/disk5s1", "/Volumes/Installer");
    // The medium's refusal is expected here, not the volume's: a replaced medium is reported as
    // such first.
    EXPECT_EQ(live::validate_live_source_path(machine.host, scanned).error(), kMediaChanged);

    // The Backup volume matches what was stored for it but now reports failing media.
    place("/dev/disk6s2", "/Volumes/Backup");
    const live::LiveSourceMediaIdentity backup{folder, "b56750d54bf359c1e968f54864bf1144843a18f4b5ed838828aead477f67f0f4",
                                               "7d3a8c2e-5b1f-3e4d-a6c7-b8d9e0f1a2b3", 2000398934016, 2000189177856};
    EXPECT_EQ(live::validate_live_source_path(machine.host, backup).error(),
              "The source now reports a failing, critical, or predictive-failure health state. Stop reading it live "
              "and create a fault-tolerant resumable image first");

    // A folder this user may no longer enter is a refusal of access, not a source that went away
    // (which the page would mark as gone).
    ASSERT_EQ(::chmod(temp.path().c_str(), 0), 0);
    // Run as another user because root is not held back by a directory with mode 0. The check
    // answers with text, and "passed" cannot be mistaken for a JSON record.
    const std::string denied = oskavel_tests::as_nobody([&] {
        auto checked = live::validate_live_source_path(machine.host, scanned);
        return checked ? std::string("passed") : checked.error().record().to_json();
    });
    // Put back before the result is compared, so the folder can be reached again below and the
    // directory can be cleaned up even when the comparison fails.
    ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
    // The whole record is compared, so the code and the retry flag count as well as the text. The
    // folder is still placed on the Backup volume, which does not match this scan, so the refusal
    // of access has to come ahead of any comparison of media.
    EXPECT_EQ(denied, oskavel_desktop::errors::FrontendError("permissionDenied",
                                                             "The scanned source is unavailable: The selected source "
                                                             "is unavailable or unreadable: Permission denied (os error 13)",
                                                             true)
                          .to_json());

    // Last, because nothing can be checked on the folder once it is gone. A missing folder ends in
    // error 2 where the closed one gave 13, and the text keeps the system's reason.
    fs::remove(folder);
    EXPECT_EQ(live::validate_live_source_path(machine.host, scanned).error(),
              "The scanned source is unavailable: The selected source is unavailable or unreadable: No such file or "
              "directory (os error 2)");
}

}  // namespace
