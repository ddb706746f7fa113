// Destination identities over real directories, with the volume behind each directory answered by
// a recorded machine: CAM (A) and Installer are on media of their own, Data and the startup volume
// share one physical disk.
#include "domain/destinations.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/sources.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "records/protocol/validation.hpp"
#include "support/app_fixture.hpp"
#include "support/loop_devices.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace destinations = oskavel_desktop::destinations;
namespace catalog = oskavel_desktop::catalog;
namespace fs = std::filesystem;
using destinations::RecoveryDestinationIdentity;
using destinations::SourceMedium;

// The media identity the recorded machine gives for the medium behind /dev/disk4s1; the capture
// test checks it against `card`, and later tests use it as the source medium or the cached
// volume's medium.
constexpr const char* kCamMedia = "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304";
constexpr const char* kStartupMedia = "52d65e1b6e2419991e11fd4eb9d57c674d2c20b577e80d1e0d94bc71af3ae994";
// Paired with the identity in a SourceMedium, since both must match before two media count as the
// same one. A destination on kCamMedia still passes against SourceMedium{kCamMedia, 1}.
constexpr std::uint64_t kStartupMediaCapacity = 500277790720;

// Gives each test a fresh temporary directory and a fresh recorded machine, with three real
// directories placed on three volumes. Inode and device numbers come from the real filesystem,
// volume facts from the recording, so a test can change one side and leave the other alone.
class Destinations : public testing::Test {
protected:
    void SetUp() override {
        // Captured identities hold canonical paths and the tests compare them with strings built
        // from `root`. If the temporary directory were itself reached through a link, an
        // uncanonical root would make those comparisons fail.
        root = oskavel_core::base::paths::canonicalize(temp.path()).value();
        card = make_on("card", "/dev/disk4s1", "/Volumes/CAM (A)");
        startup = make_on("startup", "/dev/disk3s1s1", "/");
        installer = make_on("installer", "/dev/disk5s1", "/Volumes/Installer");
    }

    // A directory the recorded machine places on the given volume.
    std::string make_on(const std::string& name, const std::string& device, const std::string& mount_point) {
        const std::string path = root + "/" + name;
        fs::create_directories(path);
        place(path, device, mount_point);
        return path;
    }
    // Also usable on a directory that is already placed: a second call puts the same path on
    // another volume while its inode stays, which is how a test imitates a volume mounted over the
    // old one.
    void place(const std::string& path, const std::string& device, const std::string& mount_point) {
        machine.tools->place(path, device, mount_point);
    }

    // For captures that are expected to succeed. A failure is recorded without ending the test,
    // and the empty identity returned instead keeps the caller from reading a value that is not
    // there.
    RecoveryDestinationIdentity capture(const std::string& path) {
        auto identity = destinations::capture_recovery_destination_identity(machine.host, path);
        EXPECT_TRUE(identity.has_value()) << identity.error();
        return identity.value_or(RecoveryDestinationIdentity{});
    }

    // Removes the directory and makes a new one of the same name: same path, another inode.
    static void replace_directory(const std::string& path) {
        // The old directory is moved aside and deleted last, so its inode is still in use while
        // the new one is made. Deleting it first would let the filesystem hand the same inode
        // number to the new directory, and the replacement could then pass for the original.
        // Whatever was inside is lost.
        const std::string aside = path + ".old";
        fs::rename(path, aside);
        fs::create_directory(path);
        fs::remove_all(aside);
    }

    oskavel_tests::TempDir temp;
    // `host` is what the functions under test are given; `tools` is the recorded side behind it,
    // whose placements and answers a test may edit and whose calls it may count.
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    std::string root, card, startup, installer;
};

TEST(DirectoryIdentityText, CatalogAndProtocolForms) {
    // The catalog form is the prefix "unix:" and two lowercase hex numbers without padding:
    // 16777231 is 0x100000f and 1234 is 0x4d2. The protocol form has no prefix and pads each
    // number to sixteen digits, so the two texts of one directory never compare equal.
    EXPECT_EQ(destinations::catalog_directory_identity(16777231, 1234), "unix:100000f:4d2");
    EXPECT_EQ(destinations::protocol_directory_identity(16777231, 1234), "000000000100000f:00000000000004d2");
    // A negative 32-bit device number, widened with its sign.
    EXPECT_EQ(destinations::catalog_directory_identity(0xffffffff80000001ULL, 42), "unix:ffffffff80000001:2a");
    // Zero still writes one digit, so neither field is ever left empty.
    EXPECT_EQ(destinations::catalog_directory_identity(0, 0), "unix:0:0");
}

// The last component is not followed: a link to a perfectly good directory is refused with the
// same words as a plain file. A path that cannot be looked up at all gets another message, which
// carries the system's error.
TEST_F(Destinations, DirectoryIdentityRefusesWhatIsNotARealDirectory) {
    const std::string file = temp.write("file", "x");
    fs::create_directory_symlink(card, root + "/card-link");
    struct Case {
        std::string path, error;
    };
    for (const Case& c : {
             Case{root + "/card-link", "The recovery destination directory could not be verified as a real directory"},
             Case{file, "The recovery destination directory could not be verified as a real directory"},
             Case{root + "/missing",
                  "The recovery destination directory could not be verified: No such file or directory (os error 2)"},
         }) {
        auto identity = destinations::destination_directory_identity(c.path);
        ASSERT_FALSE(identity.has_value()) << c.path;
        EXPECT_EQ(identity.error(), c.error);
    }
    // An independent reading to compare with. `card` is a directory and not a link, so following
    // links or not gives the same numbers here.
    struct stat status {};
    ASSERT_EQ(::stat(card.c_str(), &status), 0);
    EXPECT_EQ(destinations::destination_directory_identity(card),
              (destinations::DirectoryIdentity{status.st_dev, status.st_ino}));
}

TEST_F(Destinations, CaptureThroughALinkKeepsTheCanonicalPathAndTheVolumeIdentities) {
    // Only `card` was placed on the recorded machine, never the link. Unlike
    // destination_directory_identity, the capture resolves the link and the trailing separator
    // first and identifies what they lead to.
    fs::create_directory_symlink(card, root + "/card-link");
    const RecoveryDestinationIdentity identity = capture(root + "/card-link/");
    EXPECT_EQ(identity.canonical_path, card);
    EXPECT_EQ(identity.media_identity, kCamMedia);
    // The medium and the volume on it are measured separately: here the volume is 2097152 bytes
    // smaller than its medium, so mixing up the two fields would fail one of these checks.
    EXPECT_EQ(identity.media_capacity_bytes, 63864569856u);
    EXPECT_EQ(identity.volume_uuid, "0e239bc6-f960-3107-89cf-1c97f78bb46b");
    EXPECT_EQ(identity.volume_capacity_bytes, 63862472704u);
    EXPECT_EQ(identity.directory(), destinations::destination_directory_identity(card).value());
}

TEST_F(Destinations, CaptureRefusesWhatCannotBeIdentified) {
    const std::string share = make_on("share", "//user@nas.local/share", "/Volumes/share");
    // A reference into the recording itself, so an edit changes what the machine answers for
    // disk4s1 at the next capture. The copy below is what each case starts again from.
    std::string& volume_info = machine.tools->info["disk4s1"].out;
    const std::string recorded = volume_info;
    struct Case {
        std::string name, path, from, to, error;
    };
    // The first two cases leave the recording as it is and fail by their path. The last two spoil
    // one fact about the card's volume, and each missing fact has its own message: a volume
    // without a UUID, or with a capacity of zero, is not accepted as identified.
    const Case cases[] = {
        {"missing", root + "/missing", "", "",
         "The recovery destination could not be verified: No such file or directory (os error 2)"},
        {"network", share, "", "",
         "The recovery destination's local volume identity could not be verified: The selected folder is not on a "
         "local disk that supports deleted-file scanning"},
        {"no UUID", card, "<key>VolumeUUID</key>", "<key>SomethingElse</key>",
         "The recovery destination's logical-volume identity could not be verified"},
        {"zero volume capacity", card, "<integer>63862472704</integer>", "<integer>0</integer>",
         "The recovery destination's logical-volume capacity could not be verified"},
    };
    for (const Case& c : cases) {
        volume_info = recorded;
        // Replaces the first occurrence only. Renaming the key keeps the recorded answer well
        // formed and merely without a VolumeUUID. If the text were not in the recording, find
        // would return npos and replace would throw, so a stale case cannot pass unnoticed.
        if (!c.from.empty()) volume_info.replace(volume_info.find(c.from), c.from.size(), c.to);
        auto identity = destinations::capture_recovery_destination_identity(machine.host, c.path);
        ASSERT_FALSE(identity.has_value()) << c.name;
        EXPECT_EQ(identity.error(), c.error) << c.name;
    }
}

TEST_F(Destinations, PreselectedIdentityComesFromTheCachedVolumeAndFreshDirectoryNumbers) {
    auto state = oskavel_tests::make_state_without_catalog();
    // The result has three outcomes: an error, an identity, or success holding nothing. An empty
    // cache gives the last, so the caller can tell "nothing preselected" from a failure.
    EXPECT_EQ(destinations::preselected_recovery_destination_identity(state, card), std::nullopt) << "empty cache";

    oskavel_desktop::volumes::DiscoveredVolume volume;
    // The volume is mounted at `root`, so `card` lies inside it by path. Volume and medium are
    // given different capacities, 4000 and 5000, to show which one ends up in which field.
    volume.volume.id = "macos:volume:1";
    volume.volume.mount_point = root;
    volume.volume.capacity_bytes = 4000;
    volume.media_identity = kCamMedia;
    volume.media_capacity_bytes = 5000;
    volume.volume_uuid = "0e239bc6-f960-3107-89cf-1c97f78bb46b";
    // Stores under the volume's id, so caching a changed volume again replaces the earlier entry
    // instead of adding a second. The lock is held only until the lambda returns, which leaves it
    // free for the lookup that follows.
    auto cache = [&](const oskavel_desktop::volumes::DiscoveredVolume& v) {
        auto held = state.live_sources->lock();
        (**held)[v.volume.id] = std::make_shared<const oskavel_desktop::sources::ResolvedLiveSource>(v);
    };
    cache(volume);
    fs::create_directory_symlink(card, root + "/card-link");
    auto preselected = destinations::preselected_recovery_destination_identity(state, root + "/card-link");
    ASSERT_TRUE(preselected) << preselected.error();
    ASSERT_TRUE(preselected->has_value());
    // The path is the link's target, the device and inode are read from the directory now, and the
    // rest is copied from the cached volume, with the medium's 5000 before the volume's 4000.
    EXPECT_EQ(**preselected, (RecoveryDestinationIdentity{card, kCamMedia, "0e239bc6-f960-3107-89cf-1c97f78bb46b",
                                                          destinations::destination_directory_identity(card)->device,
                                                          destinations::destination_directory_identity(card)->inode,
                                                          5000, 4000}));
    EXPECT_TRUE(machine.tools->calls.empty()) << "no inventory is run";

    // A cached volume that covers the directory but has no UUID is an error, unlike the empty
    // cache, because an identity without it could not be checked again later.
    volume.volume_uuid.reset();
    cache(volume);
    EXPECT_EQ(destinations::preselected_recovery_destination_identity(state, card).error(),
              "The preselected recovery destination has no logical-volume identity");
    EXPECT_EQ(destinations::preselected_recovery_destination_identity(state, root + "/missing").error(),
              "The recovery destination could not be verified: No such file or directory (os error 2)");
    // A poisoned lock is answered like an empty cache: nothing is preselected and no error is
    // raised.
    oskavel_tests::poison(*state.live_sources);
    EXPECT_EQ(destinations::preselected_recovery_destination_identity(state, card), std::nullopt);
}

TEST_F(Destinations, ReverificationCatchesAReplacedDirectoryAndTheSourceMedium) {
    const RecoveryDestinationIdentity identity = capture(card);
    // The full check takes the host and compares the directory and its volume with the captured
    // identity. The directory check below takes no host, so it can compare the directory alone.
    EXPECT_TRUE(destinations::validate_recovery_destination_identity(machine.host, identity, std::nullopt));
    EXPECT_TRUE(destinations::validate_recovery_destination_directory(identity));
    // Same identity, another capacity: another medium.
    EXPECT_TRUE(destinations::validate_recovery_destination_identity(machine.host, identity, SourceMedium{kCamMedia, 1}));

    // The startup volume shares its disk with the Data volume: a periodic check (no medium)
    // passes, a full one with the Data volume's medium refuses.
    const RecoveryDestinationIdentity sibling = capture(startup);
    // Both parts match the medium behind `startup`, so the refusal below comes from the source
    // comparison. The destination itself is unchanged, as the check without a medium has just
    // shown.
    const SourceMedium data_medium{kStartupMedia, kStartupMediaCapacity};
    EXPECT_TRUE(destinations::validate_recovery_destination_identity(machine.host, sibling, std::nullopt));
    EXPECT_EQ(destinations::validate_recovery_destination_identity(machine.host, sibling, data_medium).error(),
              "Choose a recovery destination on a different physical drive from the source");

    // The path and the recorded volume stay the same and only the inode differs. That is enough
    // for both checks to refuse, each in its own words.
    replace_directory(card);
    EXPECT_EQ(destinations::validate_recovery_destination_directory(identity).error(),
              "The recovery destination directory could not be verified as the originally selected directory");
    EXPECT_EQ(destinations::validate_recovery_destination_identity(machine.host, identity, std::nullopt).error(),
              "The recovery destination could not be verified as the originally selected directory and volume");

    // Another volume mounted where the destination was.
    const RecoveryDestinationIdentity installer_identity = capture(installer);
    // The directory is left alone and keeps its inode, so this refusal comes from the volume half
    // of the identity.
    place(installer, "/dev/disk4s1", "/Volumes/CAM (A)");
    EXPECT_EQ(destinations::validate_recovery_destination_identity(machine.host, installer_identity, std::nullopt).error(),
              "The recovery destination could not be verified as the originally selected directory and volume");
}

// An output directory is held to a stricter rule than a destination: extra separators are tidied
// away, but a path that leads through a link is refused, even though it ends at the very same
// directory.
TEST_F(Destinations, OutputDirectoryIdentity) {
    fs::create_directory(card + "/out");
    fs::create_directory_symlink(card, root + "/card-link");
    auto output = destinations::capture_output_directory_identity(card + "//out/");
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->canonical_path, card + "/out");
    // Resolving this path gives `card`/out, which is not the path that was asked for, and the
    // difference is taken as a changed identity.
    EXPECT_EQ(destinations::capture_output_directory_identity(root + "/card-link/out").error(),
              "The output directory changed identity");
    EXPECT_EQ(destinations::capture_output_directory_identity(card + "/none").error(),
              "The output directory could not be resolved: No such file or directory (os error 2)");
    EXPECT_TRUE(destinations::validate_output_directory_identity(*output));
    // The new directory has the same name and another inode, so the path still resolves but the
    // stored numbers no longer match.
    replace_directory(card + "/out");
    EXPECT_EQ(destinations::validate_output_directory_identity(*output).error(),
              "The output directory no longer matches the originally created directory");
}

TEST_F(Destinations, PrivateChildrenAreMadeOnceWithOwnerOnlyAccess) {
    // Creation starts from a captured destination, which is verified again before anything is
    // made; the last argument is the source medium to keep away from, or nullopt for none.
    const RecoveryDestinationIdentity destination = capture(card);
    // A doubled separator and a trailing one in the child path still name a direct child.
    auto output = destinations::create_private_output_child(machine.host, destination, root + "//card/Oskavel Scan 1/",
                                                            std::nullopt);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->canonical_path, card + "/Oskavel Scan 1");
    // Masking with perms::all leaves the nine access bits, so a set-group-ID bit taken over from
    // the parent would not disturb the comparison. What must remain is 0700: nothing for the group
    // or for others.
    EXPECT_EQ(fs::status(output->canonical_path).permissions() & fs::perms::all, fs::perms::owner_all);

    // The nested directory hangs from the output, which hangs from the destination, so all three
    // identities are needed to check the chain.
    auto nested = destinations::create_private_nested_output_child(machine.host, destination, *output,
                                                                   output->canonical_path + "/capture", std::nullopt);
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(fs::status(nested->canonical_path).permissions() & fs::perms::all, fs::perms::owner_all);
    // The same chain is checked in three forms: with the host and a source medium, by the
    // directories alone without a host, and with the host but no source medium.
    EXPECT_TRUE(destinations::validate_nested_output_lifecycle(machine.host, destination, *output, *nested, std::nullopt));
    EXPECT_TRUE(destinations::validate_nested_output_path_lifecycle(destination, *output, *nested));
    EXPECT_TRUE(destinations::validate_nested_output_runtime_lifecycle(machine.host, destination, *output, *nested));

    // A test that follows links would call this path free, since its target does not exist. The
    // name is taken all the same, and creation has to say so.
    fs::create_symlink(root + "/nowhere", card + "/dangling");
    struct Case {
        std::string path, error;
    };
    // Two names that are taken, then three paths that are not a direct child of the destination:
    // one level too deep, beside it, and its own parent written as "..". Only a direct child is
    // accepted.
    for (const Case& c : {
             Case{card + "/Oskavel Scan 1", "The private output directory already exists"},
             Case{card + "/dangling", "The private output directory already exists"},
             Case{card + "/Oskavel Scan 1/deeper", "The private output directory is outside its verified parent"},
             Case{root + "/Oskavel Scan 2", "The private output directory is outside its verified parent"},
             Case{card + "/..", "The private output directory is outside its verified parent"},
         }) {
        auto refused = destinations::create_private_output_child(machine.host, destination, c.path, std::nullopt);
        ASSERT_FALSE(refused.has_value()) << c.path;
        EXPECT_EQ(refused.error(), c.error) << c.path;
    }
    // A refused path must leave the disk as it was: no directory outside the destination, and the
    // dangling link neither followed nor replaced.
    EXPECT_FALSE(fs::exists(root + "/Oskavel Scan 2"));
    EXPECT_TRUE(fs::is_symlink(card + "/dangling"));

    // Creation does not adopt a directory that is already there, not even the one this test made a
    // moment ago.
    EXPECT_EQ(destinations::create_private_nested_output_child(machine.host, destination, *output,
                                                               output->canonical_path + "/capture", std::nullopt)
                  .error(),
              "The nested output directory already exists");
    // This would be a proper child of the destination, but the parent that counts here is the
    // output.
    EXPECT_EQ(destinations::create_private_nested_output_child(machine.host, destination, *output, card + "/elsewhere",
                                                               std::nullopt)
                  .error(),
              "The nested output directory is outside its verified parent");

    // On the source's own medium nothing is made.
    const RecoveryDestinationIdentity sibling = capture(startup);
    // The source comparison comes before the directory is made, so a refusal needs no cleaning up.
    EXPECT_EQ(destinations::create_private_output_child(machine.host, sibling, startup + "/Oskavel Scan 3",
                                                        SourceMedium{kStartupMedia, kStartupMediaCapacity})
                  .error(),
              "Choose a recovery destination on a different physical drive from the source");
    EXPECT_FALSE(fs::exists(startup + "/Oskavel Scan 3"));
}

TEST_F(Destinations, LifecycleChecksSeeASwappedDestinationOrOutput) {
    const RecoveryDestinationIdentity destination = capture(card);
    auto output = destinations::create_private_output_child(machine.host, destination, card + "/out", std::nullopt);
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(destinations::validate_output_lifecycle(machine.host, destination, *output, std::nullopt));
    EXPECT_TRUE(destinations::validate_output_path_lifecycle(destination, *output));
    EXPECT_TRUE(destinations::validate_output_runtime_lifecycle(machine.host, destination, *output));

    // Only the output is swapped; the destination still matches. All three forms of the check
    // therefore get past the destination and name the output.
    replace_directory(card + "/out");
    const std::string output_changed = "The output directory no longer matches the originally created directory";
    EXPECT_EQ(destinations::validate_output_lifecycle(machine.host, destination, *output, std::nullopt).error(), output_changed);
    EXPECT_EQ(destinations::validate_output_path_lifecycle(destination, *output).error(), output_changed);
    EXPECT_EQ(destinations::validate_output_runtime_lifecycle(machine.host, destination, *output).error(), output_changed);

    // The destination itself swapped, with an output of the same name inside the new one.
    replace_directory(card);
    // Putting an output of the same name back means the path still resolves. The refusal names the
    // destination, which shows that it is checked ahead of what lies inside it.
    fs::create_directory(card + "/out");
    EXPECT_EQ(destinations::validate_output_path_lifecycle(destination, *output).error(),
              "The recovery destination directory could not be verified as the originally selected directory");
    // Creation verifies the destination by the full check, so it refuses with the message about
    // directory and volume and not with the directory-only one above.
    EXPECT_EQ(destinations::create_private_output_child(machine.host, destination, card + "/again", std::nullopt).error(),
              "The recovery destination could not be verified as the originally selected directory and volume");
}

TEST_F(Destinations, CatalogBindingReadsBackOnlyTheSameDirectoryAndMedia) {
    auto state = oskavel_tests::open_state(temp.mkdirs("data"));
    {
        // The block releases the lock before the binding calls below, which are handed the same
        // catalog and need it themselves.
        auto held = state.catalog->lock();
        ASSERT_TRUE(held);
        ASSERT_TRUE((*held)->create_job({"scan-1", "Disk", "device"}));
    }
    const RecoveryDestinationIdentity destination = capture(card);
    auto output = destinations::create_private_output_child(machine.host, destination, card + "/Oskavel Scan 1", std::nullopt);
    ASSERT_TRUE(output) << output.error();
    // required_output_identity is later given nothing but the job, so it must ask for the volume
    // by the output's own path. The new directory is therefore placed on its parent's volume too.
    place(output->canonical_path, "/dev/disk4s1", "/Volumes/CAM (A)");
    ASSERT_TRUE(destinations::bind_catalog_output_identity(machine.host, *state.catalog, "scan-1", destination, *output));
    // Binding the same output again changes nothing; another one is refused.
    EXPECT_TRUE(destinations::bind_catalog_output_identity(machine.host, *state.catalog, "scan-1", destination, *output));
    // The second output is as valid as the first and in the same destination. It is refused
    // because a job is bound once and the binding is not overwritten.
    auto second = destinations::create_private_output_child(machine.host, destination, card + "/second", std::nullopt);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(destinations::bind_catalog_output_identity(machine.host, *state.catalog, "scan-1", destination, *second).error(),
              "invalid catalog argument: output path and identity are already partially or fully bound");

    // Copies the job out and lets go of the lock when the lambda returns, so the cases below can
    // work on their own copies without touching the catalog.
    auto job = [&] {
        auto held = state.catalog->lock();
        return (*held)->get_job("scan-1").value().value();
    }();
    auto read_back = destinations::required_output_identity(machine.host, job);
    ASSERT_TRUE(read_back) << read_back.error();
    EXPECT_EQ(read_back->canonical_path, output->canonical_path);
    EXPECT_EQ(read_back->directory(), output->directory());

    const std::string no_match = "The deep-scan output no longer matches the originally created directory and storage media";
    struct Case {
        std::string name;
        // A plain function pointer, so the changes below can be written as lambdas that capture
        // nothing. An empty `error` marks a change that must still be accepted.
        void (*change)(catalog::JobSummary&);
        std::string error;
    };
    // Letter case is ignored in the media identity and the volume UUID but not in the directory
    // identity, where changing the prefix alone is enough to refuse. Capacities must match to the
    // byte. A job without an output path has no binding at all, while one with a path but a
    // missing field has an incomplete one, and the messages differ.
    const Case cases[] = {
        {"media identity in capitals", [](catalog::JobSummary& j) { *j.output_binding.media_identity = "31CEF0072ABE710B319B1F9A54CC0B245D03D4ADBC5E410741D7F8D87BD03304"; }, ""},
        {"volume UUID in capitals", [](catalog::JobSummary& j) { *j.output_binding.volume_uuid = "0E239BC6-F960-3107-89CF-1C97F78BB46B"; }, ""},
        {"directory identity in capitals", [](catalog::JobSummary& j) { *j.output_binding.directory_identity = "UNIX" + j.output_binding.directory_identity->substr(4); }, no_match},
        {"other media capacity", [](catalog::JobSummary& j) { *j.output_binding.media_capacity_bytes += 1; }, no_match},
        {"other volume capacity", [](catalog::JobSummary& j) { *j.output_binding.volume_capacity_bytes -= 1; }, no_match},
        {"no output path", [](catalog::JobSummary& j) { j.working_output_path.reset(); },
         "This deep scan has no durable output binding. Start a new scan before reading recovered files"},
        {"no directory identity", [](catalog::JobSummary& j) { j.output_binding.directory_identity.reset(); },
         "This deep scan has an incomplete output binding. Start a new scan before reading recovered files"},
    };
    for (const Case& c : cases) {
        // A fresh copy for every case, so the changes do not add up.
        catalog::JobSummary changed = job;
        c.change(changed);
        auto checked = destinations::required_output_identity(machine.host, changed);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value()) << c.name;
            EXPECT_EQ(checked.error(), c.error) << c.name;
        }
    }
    // Here the job is unchanged and the disk is not: the path and its volume answer as before, and
    // the new inode alone breaks the match.
    replace_directory(output->canonical_path);
    EXPECT_EQ(destinations::required_output_identity(machine.host, job).error(), no_match);

    // A poisoned catalog lock is reported as an error. The cached live sources are treated more
    // mildly, as simply holding nothing.
    oskavel_tests::poison(*state.catalog);
    EXPECT_EQ(destinations::bind_catalog_output_identity(machine.host, *state.catalog, "scan-1", destination, *second).error(),
              "Recovery catalog is unavailable");
}

TEST(FreeSpace, TheReserveIsKeptToTheByte) {
    constexpr std::uint64_t reserve = destinations::kSafetyReserveBytes;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(reserve, 67'108'864u);
    // The verdict returns the available bytes when they cover the next file plus the reserve.
    // Having exactly enough passes, also for a file of zero bytes, which still needs the whole
    // reserve.
    EXPECT_EQ(destinations::free_space_verdict(1000 + reserve, 1000), 1000 + reserve);
    EXPECT_EQ(destinations::free_space_verdict(reserve, 0), reserve);
    // One byte short: 999 + 67108864 is 67109863, while 1000 + 67108864 is needed.
    EXPECT_EQ(destinations::free_space_verdict(999 + reserve, 1000).error(),
              "The recovery destination is low on space (67109863 bytes available; 1000 bytes plus a 67108864 byte "
              "safety reserve required)");
    // An unknown amount of free space is refused even for zero bytes; it is not taken as enough.
    EXPECT_EQ(destinations::free_space_verdict(std::nullopt, 0).error(),
              "Oskavel could not verify free space on the recovery destination");
    // The sum reaches the largest 64-bit value exactly and is still allowed. One byte more would
    // wrap round to zero and seem to fit anywhere, so it is refused as an invalid size, not as low
    // space.
    EXPECT_EQ(destinations::free_space_verdict(max, max - reserve), max);
    EXPECT_EQ(destinations::free_space_verdict(max, max - reserve + 1).error(), "The next recovery file size is invalid");

    oskavel_tests::TempDir dir;
    // Asks the real filesystem, so the temporary directory must have at least 67108864 bytes free
    // for this to pass.
    EXPECT_TRUE(destinations::ensure_destination_free_space(dir.path(), 0));
    EXPECT_EQ(destinations::ensure_destination_free_space(dir.path() + "/missing", 0).error(),
              "Oskavel could not verify free space on the recovery destination");
}

// Root's writes into a folder of the requester's stop at the reserve of the filesystem the folder is
// on. Read through the folder held open, the answer stays that filesystem's when the folder's path
// is swapped for a link into another one, roomier or fuller; read by path, it follows the link.
TEST(FreeSpace, AHeldFolderIsAnsweredForItsOwnFilesystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    oskavel_tests::TempDir dir;
    // The reserve is 67108864 bytes, so an 8 MiB filesystem can never keep it and an empty 1 GiB
    // one does. With opposite sizes on the two sides, an answer from the wrong filesystem always
    // shows.
    const struct {
        const char* name;
        const char* held_on;   // the size of the filesystem the folder is on
        const char* swapped;   // the size of the one its path then leads into
        bool room;             // whether the folder's own filesystem keeps the reserve
    } cases[] = {
        {"a full folder linked to a roomy filesystem", "size=8m", "size=1g", false},
        {"a roomy folder linked to a full filesystem", "size=1g", "size=8m", true},
    };
    // A memory filesystem of the given size, gone with the case.
    struct Memory {
        std::string at;
        Memory(std::string path, const char* size) : at(std::move(path)) {
            // The directory must exist before the mount. EXPECT is used because gtest's ASSERT
            // macros return from the function, which a constructor does not allow.
            EXPECT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, size), 0) << std::strerror(errno);
        }
        // MNT_DETACH takes the mount out of the tree even if something in it is still in use,
        // where a plain unmount would fail as busy. Both mounts go at the end of each pass, before
        // `dir`, declared outside the loop, removes its tree.
        ~Memory() { ::umount2(at.c_str(), MNT_DETACH); }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Memory held_on(dir.mkdirs(std::string(c.name) + "/held"), c.held_on);
        const Memory swapped(dir.mkdirs(std::string(c.name) + "/swapped"), c.swapped);
        const std::string folder = dir.mkdirs(std::string(c.name) + "/held/Oskavel Scan 1");
        // Opened before the swap: from here on the descriptor refers to the directory itself and
        // no longer depends on its path.
        auto held = oskavel_core::base::files::open_directory(folder);
        ASSERT_TRUE(held);
        // The new name is on the same filesystem, so this is a true rename and the open descriptor
        // still refers to the moved folder. A rename to another filesystem would fail.
        fs::rename(folder, held_on.at + "/moved");
        fs::create_directory_symlink(swapped.at, folder);
        // In the first case the held folder is on 8 MiB and is refused, while its path now leads
        // to 1 GiB and passes. The second case is the reverse, so the two answers are opposite
        // each time.
        EXPECT_EQ(destinations::ensure_destination_free_space_of(held->fd.get(), 0).has_value(), c.room);
        EXPECT_EQ(destinations::ensure_destination_free_space(folder, 0).has_value(), !c.room) << "by its path";
    }
}

TEST(FreeSpace, CopyBudget) {
    const auto now = std::chrono::steady_clock::now();
    destinations::DestinationSpaceBudget budget;
    // Exactly the reserve is accepted and leaves a budget of nothing; a refresh counts only what
    // lies above the reserve, so 500 bytes more gives 500. Each one sets the next reading two
    // seconds ahead.
    ASSERT_TRUE(budget.refreshed(destinations::kSafetyReserveBytes, now));
    EXPECT_EQ(budget.remaining_bytes, 0u);
    EXPECT_EQ(budget.next_refresh, now + std::chrono::seconds(2));
    ASSERT_TRUE(budget.refreshed(destinations::kSafetyReserveBytes + 500, now));
    EXPECT_EQ(budget.remaining_bytes, 500u);
    // One byte under the reserve is an error, and the budget stays as the last good refresh left
    // it: 500 bytes, with the next reading due at now + 2 s and not at now + 7 s.
    EXPECT_EQ(budget.refreshed(destinations::kSafetyReserveBytes - 1, now + std::chrono::seconds(5)).error(),
              "The recovery destination is below its safety reserve");
    EXPECT_EQ(budget.remaining_bytes, 500u);
    EXPECT_EQ(budget.next_refresh, now + std::chrono::seconds(2));
}

TEST(DeepScanSpace, SharedVolumeNeedsTheImageAndTheJournalToo) {
    // Two identities count as one volume when the volume UUID and the volume capacity both agree.
    // On a shared volume the need is twice the size plus the journal, 134219856 bytes for a size
    // of 1000; otherwise it is the size alone.
    RecoveryDestinationIdentity workspace{.volume_uuid = "a", .volume_capacity_bytes = 100};
    RecoveryDestinationIdentity output = workspace;
    output.media_identity = "another medium is not compared";
    EXPECT_EQ(destinations::deep_scan_output_space_requirement(1000, workspace, output), 2000 + 134'217'856u);
    output.volume_capacity_bytes = 101;
    EXPECT_EQ(destinations::deep_scan_output_space_requirement(1000, workspace, output), 1000u);
    output = workspace;
    output.volume_uuid = "b";
    EXPECT_EQ(destinations::deep_scan_output_space_requirement(1000, workspace, output), 1000u);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The largest size that still fits. Doubling it drops the remainder of the halving, and as the
    // maximum is odd and the journal even, that remainder is 1 and the result is one below the
    // maximum.
    EXPECT_EQ(destinations::deep_scan_output_space_requirement((max - 134'217'856) / 2, workspace, workspace),
              max - (max - 134'217'856) % 2);
    // Doubling max / 2 alone gives max - 1, which still fits; adding the journal is what
    // overflows.
    EXPECT_EQ(destinations::deep_scan_output_space_requirement(max / 2, workspace, workspace).error(),
              "The deep-scan workspace size is too large to verify");

    // Paths are compared by their components, so doubled or trailing separators and "." make no
    // difference and nothing needs storing. "b" and "bc" share a beginning but are different
    // names.
    EXPECT_FALSE(destinations::deep_scan_output_path_must_be_persisted("/Volumes/A//b/", "/Volumes/A/./b"));
    EXPECT_TRUE(destinations::deep_scan_output_path_must_be_persisted("/Volumes/A/b", "/Volumes/A/bc"));
}

// Before the administrator is asked: what is still to image plus a full copy, as the broker counts
// it, and what this process makes in the workspace before the broker looks (four frames of the
// exchange, and a new binding's whole journal); refused as the broker would refuse it when that
// cannot be counted.
TEST(AcquisitionWorkspaceSpace, StillToImagePlusACopyAndWhatIsMadeFirstOrAnOverflow) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t exchange = 4 * 1'048'576, journal = 134'217'856;
    // Without a new binding the first row needs 2000 + 4194304 = 4196304 bytes; the new binding
    // adds 134217856, which makes 138414160. With nothing left to image, the full copy and the
    // exchange are still counted. The later rows sit at the limit: a sum of exactly the maximum is
    // accepted, and one byte more, or the journal on top, is refused, whichever addition
    // overflows.
    const struct {
        std::uint64_t still_to_image, capacity;
        bool new_binding;
        std::optional<std::uint64_t> need;  // none: refused
    } cases[] = {{1000, 1000, true, 2000 + exchange + journal},
                 {1000, 1000, false, 2000 + exchange},
                 {0, 1000, false, 1000 + exchange},
                 {max - 1000 - exchange, 1000, false, max},
                 {max - 999 - exchange, 1000, false, std::nullopt},
                 {max - 1000 - exchange, 1000, true, std::nullopt},
                 {max - 999, 1000, false, std::nullopt},
                 {max, max, false, std::nullopt}};
    for (const auto& c : cases) {
        const auto need = destinations::acquisition_workspace_requirement(c.still_to_image, c.capacity, c.new_binding);
        if (c.need) {
            EXPECT_EQ(need, *c.need) << c.still_to_image;
        } else {
            ASSERT_FALSE(need) << c.still_to_image;
            EXPECT_EQ(need.error(), "The acquisition workspace size overflowed");
        }
    }
}

TEST_F(Destinations, ProtocolSnapshotOfARealDirectoryPassesTheBrokersChecks) {
    const RecoveryDestinationIdentity identity = capture(card);
    // Turns the captured identity into the form sent to the broker, with the directory written in
    // the padded protocol style.
    auto snapshot = identity.protocol_snapshot();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(snapshot->canonical_path, card);
    EXPECT_EQ(snapshot->directory_identity,
              destinations::protocol_directory_identity(identity.directory_device, identity.directory_inode));
    // The second argument is the field's place in the request. It comes back at the front of an
    // error, followed by the member at fault, as the last check of this test shows.
    auto checked = oskavel_desktop::protocol::validate(*snapshot, "operation.destinationIdentity");
    EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_EQ(capture(card).protocol_snapshot().value(), *snapshot) << "a second capture of the same directory";

    // The catalog's form of the same directory is refused where the broker expects its own.
    auto catalog_form = *snapshot;
    catalog_form.directory_identity =
        destinations::catalog_directory_identity(identity.directory_device, identity.directory_inode);
    EXPECT_EQ(oskavel_desktop::protocol::validate(catalog_form, "operation.destinationIdentity")
                  .error()
                  .to_string(),
              "operation.destinationIdentity.directoryIdentity: the workspace directory identity is invalid");
}

TEST(DestinationProtocolSnapshot, WritesDeviceNumbersUnsignedAndRefusesPathsThatAreNotUtf8) {
    // The device needs more than 32 bits, so cutting it to a 32-bit number would lose the leading
    // 1. The inode has all its bits set and must come out as sixteen f digits, not as -1.
    RecoveryDestinationIdentity identity{.canonical_path = "/Volumes/Out",
                                         .directory_device = 0x1'0000'0002ULL,
                                         .directory_inode = 0xffffffffffffffffULL};
    EXPECT_EQ(identity.protocol_snapshot()->directory_identity, "0000000100000002:ffffffffffffffff");
    identity.directory_device = 0xffffffff80000001ULL;  // a negative 32-bit device, widened
    EXPECT_EQ(identity.protocol_snapshot()->directory_identity, "ffffffff80000001:ffffffffffffffff");
    // The byte 0xff never occurs in valid UTF-8, though a Linux path may contain it. The snapshot
    // is refused and the path is not altered to make it fit.
    identity.canonical_path = "/Volumes/\xff";
    EXPECT_EQ(identity.protocol_snapshot().error(), "The privileged workspace path is not valid Unicode");
}

// The checks of one step share one reading of the machine; once the step ends the next check reads
// it again, so that a change only the inventory shows (the disk behind the directory grew) is seen.
TEST(InventoryStep, ChecksShareOneLookUntilTheStepEnds) {
    namespace loops = oskavel_tests::loop_devices;
    // Needs real loop devices, so the test is skipped with the reason where they cannot be had.
    // The objects below undo themselves in reverse order: the mount goes first, then the loop
    // device, then the scratch directory with the image.
    if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
    oskavel_tests::TempDir scratch;
    const std::string image = scratch.path() + "/data.img";
    auto disk = loops::ext4_disk(image, 32 << 20, "data");
    ASSERT_TRUE(disk) << disk.error();
    const std::string directory = scratch.mkdirs("data");
    auto mounted = loops::Mounted::mount(disk->node(), directory);
    ASSERT_TRUE(mounted) << mounted.error();
    const auto host = oskavel_desktop::linux_host::disk_tools::host();
    // Captured before the step begins, so this look at the machine is not the one the step's
    // checks share.
    auto identity = destinations::capture_recovery_destination_identity(host, directory);
    ASSERT_TRUE(identity) << identity.error();

    // Checks made with this host now answer from one look, taken by the first of them, until end()
    // is called.
    destinations::InventoryStep step(host);
    auto first = destinations::validate_recovery_destination_identity(host, *identity, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    // Grows the backing file from 33554432 to 50331648 bytes. The loop device keeps its old size
    // until losetup -c makes it read the file's size again. The mounted directory keeps its inode
    // throughout, so a directory check alone would notice nothing.
    fs::resize_file(image, 48 << 20);
    auto grown = loops::run_tool("/usr/sbin/losetup", {"-c", disk->node()});
    ASSERT_TRUE(grown) << grown.error();
    auto within = destinations::validate_recovery_destination_identity(host, *identity, std::nullopt);
    EXPECT_TRUE(within) << "the step's second check answers from its first look: " << within.error();
    step.end();
    // The same call with the same arguments as before. It now looks afresh, finds a larger disk
    // than the identity recorded, and refuses.
    auto after = destinations::validate_recovery_destination_identity(host, *identity, std::nullopt);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "The recovery destination could not be verified as the originally selected directory and volume");
}

}  // namespace

namespace {

// A directory made immutable (chattr +i) for the life of the guard: even root cannot create a
// file in it. Empty when the filesystem or the tool does not allow it.
// A folder with a file attribute set (chattr), cleared again at the end.
struct Attributed {
    // An empty path disarms the guard, for when the attribute could not be set.
    std::string path;
    std::string attribute;
    ~Attributed() {
        // The attribute has to go before the temporary directory is removed, since an immutable or
        // append-only folder cannot be deleted. The result is dropped because a destructor has
        // nobody to report it to.
        if (!path.empty()) (void)oskavel_tests::loop_devices::run_tool("/usr/bin/chattr", {"-" + attribute, path});
    }
};

}  // namespace

TEST_F(Destinations, AWriteProbeLeavesNothingAndNamesWhyAFolderTakesNoFile) {
    const std::string open_folder = temp.mkdirs("open");
    // The second argument is only the wording for the folder in the message; the probe works on
    // the first.
    ASSERT_TRUE(destinations::probe_writable(open_folder, "this folder"));
    EXPECT_TRUE(fs::is_empty(open_folder)) << "the trial file is gone";

    const auto missing = destinations::probe_writable(root + "/missing", "the recovery destination");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Oskavel can’t save files in the recovery destination: No such file or directory (os error 2). Choose another "
              "folder.");

    // Immutable: nothing can be added. Append-only: a trial file could be added but never removed,
    // so none is made.
    const struct {
        // The attribute letter as chattr takes it, which also names the test folder; `reason` is
        // the middle of the expected message.
        const char* attribute;
        const char* reason;
    } refusing[] = {{"i", "Operation not permitted (os error 1)"},
                    {"a", "it lets files be added but never removed or renamed"}};
    for (const auto& c : refusing) {
        SCOPED_TRACE(c.attribute);
        // The guard exists before the attribute is set, so every way out of this pass clears it.
        // If setting it fails, the path is emptied and chattr is not run again.
        Attributed folder{temp.mkdirs(std::string("attribute-") + c.attribute), c.attribute};
        if (!oskavel_tests::loop_devices::run_tool("/usr/bin/chattr", {std::string("+") + c.attribute, folder.path})) {
            folder.path.clear();
            // The skip returns from the whole test, so a later attribute is not tried either.
            GTEST_SKIP() << "this filesystem cannot set the folder attribute " << c.attribute;
        }
        // The immutable folder is refused by the system's own error. The append-only one has a
        // reason in words, since creating a file there would have worked.
        const auto refused = destinations::probe_writable(folder.path, "this folder");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string("Oskavel can’t save files in this folder: ") + c.reason +
                                       ". Choose another folder.");
        EXPECT_TRUE(fs::is_empty(folder.path)) << "nothing is left behind";
    }
}
