/*
 * Tests how a disk's volumes are taken offline for raw access and brought back.
 * prepare_macos_device writes a durable record, unmounts the disk and returns a DeviceAccessGuard,
 * which mounts the volumes again on restore() or when it is dropped;
 * restore_interrupted_acquisition replays a record that was left behind. The tests share one
 * pattern: machine.tools holds the mount table as text, hooks that can step in during a tool call,
 * and a log of the calls made. The tests edit that table by hand to show a volume as mounted or
 * gone, while record files and mount folders are real ones in a temporary folder.
 */
#include "domain/volumes/guard.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/recorded_tools.hpp"

namespace {

namespace volumes = oskavel_desktop::volumes;
namespace macos_inventory = oskavel_desktop::volumes::macos_inventory;
namespace fs = std::filesystem;
using oskavel_test::recorded_machine;
using oskavel_test::Reply;

// Sixty-four lowercase hex digits, a form the record accepts. BuildAndValidate shows the same
// length in capitals being refused.
const std::string kIdentity(64, 'a');

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, so comparing with expected text also fails when the file is missing.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A valid record for the recorded card, to be altered by tests that need a bad one. The capacity
// is that of the whole medium, which is larger than the 63862472704 bytes of its volume disk4s1,
// because a record is bound to the medium. The result is dereferenced directly, so the arguments
// must stay valid.
volumes::DurableRestoreRecord card_record() {
    return *volumes::durable_restore_record("macos:disk4", kIdentity, 63864569856ull,
                                            {{"/dev/disk4s1", "/Volumes/CAM (A)"}});
}

// Gives a test its own folder, record path and recorded machine. googletest builds a new fixture
// object for each test, so edits to the machine or its call log do not leak into the next one.
class RemountRecord : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        dir = fs::temp_directory_path() / ("inventory-guard-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        path = (dir / ".Oskavel Restore scan-1.json").string();
    }
    // Removes whatever a test left at the record path too, be it a link, a pipe or a folder.
    void TearDown() override { fs::remove_all(dir); }
    // Puts raw bytes at the record path, bypassing the real writer, so that damaged records can be
    // tried. The temporary stream closes at the end of its statement, so the bytes are on file
    // before the mode is set. The mode is set explicitly because the replay refuses a record that
    // the group can read, and the umask would otherwise have a say in it.
    void put(const std::string& bytes, mode_t mode = 0600) {
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), mode);
    }
    // A real folder to mount onto, below the test's folder.
    std::string folder(const std::string& name) const {
        // Nested names such as "media/card" work, and so does a folder that is already there. The
        // folder has to be real because the guard notes which directory a volume was mounted over
        // and compares it before mounting again.
        fs::create_directories(dir / name);
        return (dir / name).string();
    }
    // The recorded mount table with the card mounted at `mount_point` as the line's words say.
    void card_mounted_at(const std::string& mount_point, const std::string& words = "msdos, local, nodev, nosuid, noatime") {
        // Replaces the whole table, so after this call just the startup volume and the card count
        // as mounted.
        machine.tools->mount.out = "/dev/disk3s1s1 on / (apfs, local, read-only)\n/dev/disk4s1 on " + mount_point +
                                   " (" + words + ")\n";
    }
    // The defaults match card_record(), so a test passes an argument only where it wants the
    // caller's medium to differ from the recorded one.
    volumes::VolumeResult<std::vector<volumes::RemountVolume>> replay(std::optional<std::string> identity = kIdentity,
                                       std::optional<std::uint64_t> capacity = 63864569856ull) {
        return volumes::restore_interrupted_acquisition(machine.host, path, "macos:disk4", identity, capacity);
    }

    fs::path dir;
    std::string path;
    oskavel_test::RecordedMachine machine = recorded_machine();
};

// A missing identity and a zero capacity get messages of their own, because they mean the medium
// could not be read. Values that are present but malformed, such as capitals in the identity or an
// empty device id, share the general binding message.
TEST_F(RemountRecord, BuildAndValidate) {
    EXPECT_EQ(volumes::durable_restore_record("macos:disk4", std::nullopt, 1, {}).error().message,
              "The source media identity is unavailable");
    EXPECT_EQ(volumes::durable_restore_record("macos:disk4", kIdentity, 0, {}).error().message,
              "The source media capacity is unavailable");
    EXPECT_EQ(volumes::durable_restore_record("macos:disk4", std::string(64, 'A'), 1, {}).error().message,
              "The durable mount cleanup record has invalid source binding or limits");
    EXPECT_EQ(volumes::durable_restore_record("", kIdentity, 1, {}).error().message,
              "The durable mount cleanup record has invalid source binding or limits");
    std::vector<volumes::MountedVolume> many(65, {"/dev/disk4s1", "/x"});
    EXPECT_FALSE(volumes::durable_restore_record("macos:disk4", kIdentity, 1, many).has_value());
}

// The file must be new, readable by its owner alone and free of extra spaces. Creating it
// exclusively keeps a second run from overwriting the record of a run that still has the disk
// offline.
TEST_F(RemountRecord, IsWrittenExclusivelyCompactAndPrivate) {
    ASSERT_TRUE(volumes::write_durable_restore_record(path, card_record()).has_value());
    // The word struct is required here, since the function stat hides the type of the same name.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(path),
              R"({"version":1,"platform":"macos","backingDeviceId":"macos:disk4","mediaIdentity":")" + kIdentity +
                  R"j(","mediaCapacityBytes":63864569856,"mountedVolumes":[{"devicePath":"/dev/disk4s1","mountPoint":"/Volumes/CAM (A)"}],"reconnectRoots":[]})j");
    auto again = volumes::write_durable_restore_record(path, card_record());
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().message.starts_with("Could not create the durable mount cleanup record: ")) << again.error().message;

    // A regular file cannot serve as the parent folder, and a relative path is turned down with
    // the same message, so the place of a record does not depend on the current directory.
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(volumes::write_durable_restore_record((dir / "file" / "r.json").string(), card_record()).error().message,
              "The mount cleanup record parent is unavailable");
    EXPECT_EQ(volumes::write_durable_restore_record("relative.json", card_record()).error().message,
              "The mount cleanup record parent is unavailable");
    // The byte 0xff cannot occur in UTF-8, so this mount point has no JSON form. Another file name
    // is used because path already exists and would fail for that reason first.
    auto bad = card_record();
    bad.mounted_volumes[0].mount_point = "/Volumes/\xff";
    EXPECT_EQ(volumes::write_durable_restore_record((dir / "other.json").string(), bad).error().message,
              "Could not encode mount cleanup state: path contains invalid UTF-8 characters");
}

// Checks both directions: what the encoder writes has to parse back to an equal record, or a
// replay would mount a volume differently from how it was.
TEST_F(RemountRecord, KeepsHowEachVolumeWasMountedAndReadsRecordsWithout) {
    auto record = card_record();
    record.mounted_volumes[0].read_only = true;
    record.mounted_volumes[0].restrictions = std::vector<std::string>{"nodev", "noexec", "nosuid"};
    // Device and inode in hex, as PreparedGuardRemountsOnEveryPath builds them: 803 stands for
    // device 2051 and 2a for inode 42.
    record.mounted_volumes[0].mount_point_identity = "unix:803:2a";
    const std::string encoded = *volumes::encode_restore_record(record);
    EXPECT_NE(encoded.find(R"j({"devicePath":"/dev/disk4s1","mountPoint":"/Volumes/CAM (A)","readOnly":true,)j"
                           R"("mountOptions":["nodev","noexec","nosuid"],"mountPointIdentity":"unix:803:2a"})"),
              std::string::npos)
        << encoded;
    EXPECT_EQ(volumes::parse_restore_record(encoded), record);

    // The filesystem's type and own options, as a card mounted for its user has them.
    record.mounted_volumes[0].filesystem_type = "msdos";
    record.mounted_volumes[0].filesystem_options = std::vector<std::string>{"uid=1000", "gid=1000", "dmask=0077"};
    const std::string typed = *volumes::encode_restore_record(record);
    EXPECT_NE(typed.find(R"("mountPointIdentity":"unix:803:2a","filesystemType":"msdos",)"
                         R"("filesystemOptions":["uid=1000","gid=1000","dmask=0077"]})"),
              std::string::npos)
        << typed;
    EXPECT_EQ(volumes::parse_restore_record(typed), record);

    // Records written before these were kept say nothing of them: each is unknown.
    const volumes::RemountVolume unknown{"/dev/disk4s1", "/Volumes/CAM (A)", std::nullopt, std::nullopt, std::nullopt};
    // Two older shapes of a volume entry are read: an object with just the two paths, and a plain
    // pair. Both must give the same volume with its other fields unset. Unset is not the same as
    // false or an empty list, because a replay falls back to a read-only, restricted mount when it
    // does not know how the volume was mounted.
    for (const std::string& volume : {std::string(R"j({"devicePath":"/dev/disk4s1","mountPoint":"/Volumes/CAM (A)"})j"),
                                      std::string(R"j(["/dev/disk4s1","/Volumes/CAM (A)"])j")}) {
        const std::string old = R"({"version":1,"platform":"macos","backingDeviceId":"macos:disk4","mediaIdentity":")" +
                                kIdentity + R"(","mediaCapacityBytes":63864569856,"mountedVolumes":[)" + volume +
                                R"(],"reconnectRoots":[]})";
        auto parsed = volumes::parse_restore_record(old);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(parsed->mounted_volumes, std::vector<volumes::RemountVolume>{unknown}) << volume;
    }
}

// With no record there is no interrupted run, so the replay succeeds without starting a single
// tool.
TEST_F(RemountRecord, MissingRecordIsNothingToDo) {
    EXPECT_TRUE(replay().has_value());
    EXPECT_TRUE(machine.tools->calls.empty());
}

// Puts one kind of bad record after another at the path and replays it. In each case three things
// must hold: an error with the right reason, a file that is still there for someone to look at,
// and no mount command. These rules matter because the replay acts on what the file says.
TEST_F(RemountRecord, UnsafeFilesAreRefusedAndLeftInPlace) {
    const std::string good = *volumes::encode_restore_record(card_record());
    // The message is matched as a prefix, so the parser's messages can stop before the column
    // number.
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string message;
    };
    // This message covers things that are not regular files as well as files of the wrong size.
    // TooLarge pads a good record with spaces to 65537 bytes, one over the limit. Spaces after the
    // JSON are harmless, so the size is the reason for the refusal.
    const std::string unsafe = "The durable mount cleanup record is not a safe bounded regular file";
    const std::string unprotected = "The durable mount cleanup record is not protected by the privileged broker";
    const std::string limits = "The durable mount cleanup record has invalid source binding or limits";
    // The encoder writes these values as they are, which is what allows records that the replay
    // must refuse to be made here. The checks belong to the reading side, since a file may hold
    // anything.
    auto put_typed = [&](std::optional<std::string> type, std::vector<std::string> options) {
        auto record = card_record();
        record.mounted_volumes[0].filesystem_type = std::move(type);
        record.mounted_volumes[0].filesystem_options = std::move(options);
        put(*volumes::encode_restore_record(record));
    };
    for (const Case& c : std::vector<Case>{
             {"Link", [&] { fs::create_symlink(dir / "elsewhere", path); }, unsafe},
             {"Directory", [&] { fs::create_directory(path); }, unsafe},
             {"Fifo", [&] { ::mkfifo(path.c_str(), 0600); }, unsafe},
             {"Empty", [&] { put(""); }, unsafe},
             {"TooLarge", [&] { put(good + std::string(65537 - good.size(), ' ')); }, unsafe},
             {"GroupReadable", [&] { put(good, 0640); }, unprotected},
             {"OtherOwner", [&] { put(good); ::chown(path.c_str(), 65534, 65534); }, unprotected},
             // Root's record of another workspace linked in under this name: replaying it here
             // would mount that run's volumes under it and take its record away.
             {"HardLinked", [&] {
                  // After this the record has two names. The spare name is removed first because
                  // creating a hard link fails when the target name exists.
                  put(good);
                  fs::remove(dir / "linked");
                  fs::create_hard_link(path, dir / "linked");
              }, "The durable mount cleanup record has another name besides this one, so it may not be this "
                 "workspace's own; it was left in place."},
             {"ExtraKey", [&] { put(good.substr(0, good.size() - 1) + R"(,"extra":1})"); },
              R"(The mount cleanup record is invalid: "extra" is not expected at line 1 column )"},
             {"NoReconnectRoots", [&] { put(good.substr(0, good.find(R"(,"reconnectRoots")")) + "}"); },
              R"(The mount cleanup record is invalid: "reconnectRoots" is missing at line 1 column )"},
             {"RepeatedKey", [&] { put(R"({"version":1,"version":1})"); },
              R"(The mount cleanup record is invalid: "version" is given twice at line 1 column )"},
             {"ManySmallValues", [&] {
                  // Stays under the size limit and still holds too much: the opening is 13 bytes
                  // and each ",0" adds 2, so the loop ends at 65531 bytes with 32760 zeros, and
                  // the closing brackets make 65533. The size check lets that pass, so the limit
                  // on the amount of data has to catch it.
                  std::string zeros = R"({"version":[0)";
                  while (zeros.size() < 65530) zeros += ",0";
                  put(zeros + "]}");
              }, "The mount cleanup record is invalid: it holds too much data to read at line 1 column "},
             {"Version2", [&] { put(R"({"version":2)" + good.substr(good.find(','))); },
              "The durable mount cleanup record has invalid source binding or limits"},
             {"OtherPlatform", [&] { put(std::string(good).replace(good.find("macos\""), 5, "windows")); },
              "The durable mount cleanup record does not match macOS"},
             {"ReconnectRoot", [&] { put(good.substr(0, good.size() - 3) + R"(["/x"]})"); },
              "The durable mount cleanup record does not match macOS"},
             {"UnknownMountOption", [&] {
                  // The word "exec" would permit something instead of restricting it, so it has no
                  // place in the list of restrictions.
                  auto record = card_record();
                  record.mounted_volumes[0].restrictions = std::vector<std::string>{"nodev", "exec"};
                  put(*volumes::encode_restore_record(record));
              }, "The durable mount cleanup record has invalid source binding or limits"},
             {"VolumeExtraKey", [&] { put(std::string(good).replace(good.find(R"("}])"), 3, R"(","x":1}])")); },
              R"(The mount cleanup record is invalid: "x" is not expected at line 1 column )"},
             // Root hands these back to the mount tool: only a type's options, each one word.
             {"OptionsWithoutType", [&] { put_typed(std::nullopt, {"uid=1000"}); }, limits},
             {"TwoOptionsInOne", [&] { put_typed("msdos", {"uid=1000,suid"}); }, limits},
             {"ASwitchOfTheTool", [&] { put_typed("msdos", {"-o"}); }, limits},
             {"TypeNotAWord", [&] { put_typed("msdos -o suid", {}); }, limits},
         }) {
        // Clears whatever the previous case left, including a folder or a pipe, so that the next
        // one starts with a free name.
        fs::remove_all(path);
        // Giving a file to another user takes root. Without it the chown fails, the record stays
        // good and there would be no refusal to observe.
        if (getuid() != 0 && std::string(c.name) == "OtherOwner") continue;
        c.make();
        auto replayed = replay();
        ASSERT_FALSE(replayed.has_value()) << c.name;
        EXPECT_TRUE(replayed.error().message.starts_with(c.message)) << c.name << ": " << replayed.error().message;
        // symlink_status looks at the link itself. The link of the first case leads to a name that
        // does not exist, so a plain exists would follow it and report false.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.name;
        EXPECT_TRUE(machine.tools->calls_of("diskutil mount").empty()) << c.name;
    }
    // Exactly the limit passes the size check.
    put(good + std::string(65536 - good.size(), ' '));
    EXPECT_TRUE(replay().has_value());
}

// The requester owns the folder holding root's record and can rename it at any moment: only the
// descriptor that wrote it tells that this run still has the disk offline.
TEST_F(RemountRecord, TheRecordIsHeldByTheDescriptorThatWroteItWhateverItsName) {
    // Uses a real folder as the mount point, because the guard has to find that directory again
    // when it restores at the end.
    const std::string card = folder("CAM (A)");
    card_mounted_at(card);
    const fs::path away = dir / "moved away";
    // Moved away while the disk goes offline, and back once it is.
    machine.tools->on_call = [&](const std::string& call) {
        // The hook runs during the unmount command, when the record has already been written. That
        // places the rename between writing the record and the end of the preparation.
        if (call.starts_with("diskutil unmountDisk")) fs::rename(path, away);
    };
    auto guard = macos_inventory::prepare_macos_device(machine.host, false, "/dev/rdisk4", {{"/dev/disk4s1", card}},
                                                std::pair{path, card_record()});
    ASSERT_TRUE(guard) << guard.error().message;
    // The hook is taken out and the record gets its name back, and then the table loses the card.
    // From here on it looks like the aftermath of an interrupted run, except that the guard is
    // still alive.
    machine.tools->on_call = nullptr;
    fs::rename(away, path);
    machine.tools->mount.out = "/dev/disk3s1s1 on / (apfs, local, read-only)\n";

    // Another run must not take it for one left behind and mount the card while this one reads it.
    auto replayed = replay();
    // Busy tells the caller that another run holds this record, which calls for waiting. The
    // checks below make sure that the refused replay changed nothing.
    ASSERT_FALSE(replayed.has_value());
    EXPECT_EQ(replayed.error().code, volumes::Code::Busy) << replayed.error().message;
    EXPECT_TRUE(machine.tools->calls_of("diskutil mount").empty());
    EXPECT_TRUE(fs::exists(path));

    // Moved away again and another root file put under its name: the card comes back, and that
    // file stays, with a word on why the record could not be removed.
    fs::rename(path, away);
    put("another run's record");
    // The two halves of a restore are reported separately. The volume is mounted again, so the
    // message says so, and just the removal failed. Deleting whatever now has the record's name
    // would destroy a file that belongs to someone else.
    auto restored = guard->restore();
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().message,
              "The source mount state was restored, but its durable cleanup record could not be removed: mount "
              "cleanup record was moved, and another file is in its place");
    EXPECT_EQ(machine.tools->calls_of("diskutil mount").size(), 1u);
    EXPECT_EQ(slurp(path), "another run's record");

    // Its own name back: removed, and the lock goes with it.
    fs::remove(path);
    fs::rename(away, path);
    EXPECT_TRUE(guard->restore().has_value());
    EXPECT_FALSE(fs::exists(path));
}

// Device id, identity and capacity must all agree with the record. A value the caller does not
// know counts as a mismatch and not as a match with anything, since disk numbers are reused and
// disk4 may be another medium by now. The record stays for the time when the right one is back.
TEST_F(RemountRecord, BindingToTheCallersMedium) {
    put(*volumes::encode_restore_record(card_record()));
    const std::string other = "The interrupted mount cleanup record belongs to different physical media";
    EXPECT_EQ(replay(std::string(64, 'b')).error().message, other);
    EXPECT_EQ(replay(kIdentity, 1).error().message, other);
    EXPECT_EQ(replay(std::nullopt).error().message, other);
    EXPECT_EQ(replay(kIdentity, std::nullopt).error().message, other);
    EXPECT_EQ(volumes::restore_interrupted_acquisition(machine.host, path, "macos:disk5", kIdentity, 63864569856ull).error().message, other);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(RemountRecord, HeldDirectoryKeepsTheRecordWhereItWasPlaced) {
    // Root writes the record in a directory its user can rename: the write, the replay and the
    // removal go through the directory held open, never through a path that now leads elsewhere.
    auto opened = oskavel_core::base::files::open_directory(dir.string());
    ASSERT_TRUE(opened);
    const std::string name = ".Oskavel Restore scan-1.json";
    // The descriptor and the name decide where the record lives, while path is what the guard
    // reports through record_path().
    auto place = volumes::RestoreRecordPlace::within(opened->fd.get(), name, path);
    ASSERT_TRUE(place);
    const fs::path moved = dir.string() + ".moved";
    // From here on the old path leads to a new, empty folder, and the open descriptor leads to the
    // moved one. Code that used the path again would work in the wrong folder.
    fs::rename(dir, moved);
    fs::create_directory(dir);
    // The moved folder lies beside the fixture's folder, so TearDown does not reach it. A
    // destructor also covers the early return that a failing ASSERT makes.
    struct Cleanup {
        fs::path p;
        ~Cleanup() { fs::remove_all(p); }
    } cleanup{moved};

    ASSERT_TRUE(volumes::write_durable_restore_record(*place, card_record()));
    EXPECT_TRUE(fs::exists(moved / name));
    EXPECT_FALSE(fs::exists(path));
    // Stands where a lookup by path would find the record. It is not valid JSON, so a replay that
    // read it would fail instead of succeeding.
    put("a decoy at the path");
    EXPECT_TRUE(volumes::restore_interrupted_acquisition(machine.host, *place, "macos:disk4", kIdentity, 63864569856ull));
    EXPECT_FALSE(fs::exists(moved / name));

    ASSERT_TRUE(volumes::write_durable_restore_record(*place, card_record()));
    {
        // No volumes are given, so this restore comes down to removing the record. The decoy at
        // the path must survive that.
        volumes::DeviceAccessGuard guard(machine.host, {}, *place, true);
        EXPECT_EQ(guard.record_path(), path);
        EXPECT_TRUE(guard.restore());
    }
    EXPECT_FALSE(fs::exists(moved / name));
    EXPECT_EQ(slurp(path), "a decoy at the path");
}

// Goes through the outcomes of a replay in turn: the volume is already in place, it is mounted
// again with less or more known about it, the mount fails, and there is nothing to mount. A replay
// that succeeds removes the record, so it is written again before each step.
TEST_F(RemountRecord, ReplayMountsWhatIsMissingAndRemovesTheRecord) {
    // In place: no mount command, the record goes.
    put(*volumes::encode_restore_record(card_record()));
    EXPECT_TRUE(replay().has_value());
    EXPECT_TRUE(machine.tools->calls_of("diskutil mount").empty());
    EXPECT_FALSE(fs::exists(path));

    // Unmounted: mounted again at its place, as it was; a record that does not say how (one an
    // earlier version wrote), read-only and restricted.
    machine.tools->mount.out = "/dev/disk3s1s1 on / (apfs)\n";
    // Without read_only and restrictions set, this is a record that does not say how the volume
    // was mounted. The first expected command below therefore has readOnly and
    // nodev,noexec,nosuid.
    auto offline = card_record();
    const std::string card = folder("CAM (A)");
    offline.mounted_volumes[0].mount_point = card;
    put(*volumes::encode_restore_record(offline));
    EXPECT_TRUE(replay().has_value());
    // Now the state is known: writable, with two restrictions. The command must carry exactly
    // these, without readOnly and without the fallback's noexec.
    offline.mounted_volumes[0].read_only = false;
    offline.mounted_volumes[0].restrictions = std::vector<std::string>{"noatime", "nosuid"};
    put(*volumes::encode_restore_record(offline));
    EXPECT_TRUE(replay().has_value());
    // With its type and options known, those too, after the restrictions.
    offline.mounted_volumes[0].filesystem_type = "msdos";
    offline.mounted_volumes[0].filesystem_options = std::vector<std::string>{"uid=1000", "dmask=0077"};
    put(*volumes::encode_restore_record(offline));
    auto replayed = replay();
    ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
    EXPECT_EQ(*replayed, offline.mounted_volumes) << "the replay says what it mounted again";
    EXPECT_EQ(machine.tools->calls_of("diskutil mount"),
              (std::vector<std::string>{"diskutil mount readOnly -mountOptions nodev,noexec,nosuid -mountPoint " + card +
                                            " /dev/disk4s1",
                                        "diskutil mount -mountOptions noatime,nosuid -mountPoint " + card + " /dev/disk4s1",
                                        "diskutil mount -mountOptions noatime,nosuid,uid=1000,dmask=0077 -mountPoint " +
                                            card + " /dev/disk4s1"}));
    EXPECT_FALSE(fs::exists(path));

    // A failed mount keeps the record for the next replay.
    machine.tools->action = [](const std::vector<std::string>&) { return Reply{.code = 1}; };
    put(*volumes::encode_restore_record(offline));
    EXPECT_EQ(replay().error().message,
              "The operating system could not restore 1 original source mount point(s). Reconnect or remount the "
              "source before using it again. Still offline: /dev/disk4s1 (was at " + card + ")");
    EXPECT_TRUE(fs::exists(path));

    // An empty list runs nothing and removes the record.
    machine.tools->calls.clear();
    fs::remove(path);
    // The failing hook is still set, so a mount attempted for this record would show up as an
    // error as well as in the call log.
    auto empty = card_record();
    empty.mounted_volumes.clear();
    put(*volumes::encode_restore_record(empty));
    EXPECT_TRUE(replay().has_value());
    EXPECT_TRUE(machine.tools->calls_of("diskutil mount").empty());
    EXPECT_FALSE(fs::exists(path));
}

// A record keeps each volume's options as the version that wrote it gave them back. Those this
// version gives back for the type come back with the volume (what an earlier version kept for a
// journalled ext4 volume, say); a volume with one it does not give back (another type's, one
// naming a device, one for the mount tool itself) stays off and is named with the option and the
// reason, while the record's other volumes come back, and the record stays until the user has
// mounted it.
TEST_F(RemountRecord, AVolumeComesBackOnlyWithTheOptionsGivenBackForItsType) {
    // Gives the second volume the card's metadata, so the replay can trace disk4s2 to a physical
    // disk. An entry that does not belong to the recorded medium is refused.
    machine.tools->info["disk4s2"] = machine.tools->info["disk4s1"];
    const std::string card = folder("CAM (A)");
    const std::string data = folder("DATA");
    auto record = card_record();
    record.mounted_volumes = {{"/dev/disk4s1", card}, {"/dev/disk4s2", data}};
    // Both volumes get the same known base, so the type and its options are what makes the cases
    // differ.
    for (auto& volume : record.mounted_volumes) {
        volume.read_only = false;
        volume.restrictions = std::vector<std::string>{"nosuid"};
    }
    record.mounted_volumes[0].filesystem_type = "msdos";
    record.mounted_volumes[0].filesystem_options = std::vector<std::string>{"uid=1000"};
    const std::string card_mounted = "diskutil mount -mountOptions nosuid,uid=1000 -mountPoint " + card + " /dev/disk4s1";
    const std::string kept_by_type = "it is not one of the options Oskavel gives back to ";
    // One option that is not given back keeps the whole volume off, even next to acceptable ones:
    // the case with commit=17 and uid=1000 names just uid=1000. Leaving that option out and
    // mounting anyway would bring the volume back differently from how it was, without telling the
    // user.
    const struct {
        std::string type;
        std::vector<std::string> options;
        std::optional<std::string> refused;  // the word and the reason; none: mounted with them
    } cases[] = {
        {"ext4", {"relatime", "nodioread_nolock", "nodelalloc", "data=journal"}, {}},
        {"ext2", {"sb=8193"}, {}},
        {"btrfs", {"rescue=nologreplay", "space_cache=v2", "subvolid=5", "subvol=/"}, {}},
        {"ext4", {"commit=17", "uid=1000"}, "uid=1000, which is not given back when it is mounted again (" +
                                                kept_by_type + "ext4 volumes)"},
        {"ext4", {"journal_path=/dev/sdb"}, "journal_path=/dev/sdb, which is not given back when it is mounted "
                                            "again (" + kept_by_type + "ext4 volumes)"},
        {"msdos", {"X-mount.mkdir"}, "X-mount.mkdir, which is not given back when it is mounted again (" +
                                         kept_by_type + "msdos volumes)"},
        {"f2fs", {"background_gc=on"}, "background_gc=on, which is not given back when it is mounted again (" +
                                           kept_by_type + "f2fs volumes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.options.front());
        fs::remove_all(path);
        machine.tools->calls.clear();
        machine.tools->mount.out = "/dev/disk3s1s1 on / (apfs)\n";
        record.mounted_volumes[1].filesystem_type = c.type;
        record.mounted_volumes[1].filesystem_options = c.options;
        put(*volumes::encode_restore_record(record));
        auto replayed = replay();
        // The options follow the restrictions in recorded order. For ext2 that gives
        // "nosuid,sb=8193".
        std::string joined;
        for (const auto& option : c.options) joined += "," + option;
        const std::string data_mounted = "diskutil mount -mountOptions nosuid" + joined + " -mountPoint " + data +
                                         " /dev/disk4s2";
        if (!c.refused) {
            ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
            EXPECT_EQ(machine.tools->calls_of("diskutil mount"), (std::vector<std::string>{card_mounted, data_mounted}));
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        ASSERT_FALSE(replayed.has_value());
        EXPECT_EQ(replayed.error().message, "The source volume /dev/disk4s2 was left unmounted: it was mounted with the "
                                            "option " + *c.refused + ". Mount the volume yourself");
        // The card comes first in the record and is mounted even though the volume after it is
        // refused, so one bad entry does not hold back the rest.
        EXPECT_EQ(machine.tools->calls_of("diskutil mount"), std::vector<std::string>{card_mounted});
        EXPECT_TRUE(fs::exists(path)) << "kept for when the volume is back";
        // Once the user has mounted both, the next replay mounts nothing and the record goes.
        machine.tools->mount.out += "/dev/disk4s1 on " + card + " (msdos, local)\n/dev/disk4s2 on " + data + " (" +
                                    c.type + ", local)\n";
        // The log is cleared so that the check below sees the commands of this replay and not the
        // earlier mount of the card.
        machine.tools->calls.clear();
        EXPECT_TRUE(replay().has_value());
        EXPECT_TRUE(machine.tools->calls_of("diskutil mount").empty());
        EXPECT_FALSE(fs::exists(path));
    }
}

// Covers a table that goes stale while it is being read. The first listing names disk4s2, the
// lookup of that disk then fails, and the second listing no longer has it. The replay has to
// settle on the later state instead of failing or treating the card as unmounted.
TEST_F(RemountRecord, ReplayKeepsAVolumeOfADiskThatChangesWhileTheMountsAreRead) {
    // A second volume of the card goes away while the mounts are read: the card's own volume is
    // still mounted in place and must not be mounted again.
    const std::string card = "/dev/disk4s1 on /Volumes/CAM (A) (msdos, local)\n";
    machine.tools->mount.out = card + "/dev/disk4s2 on /Volumes/Gone (msdos, local)\n";
    machine.tools->info["disk4s2"] = Reply{.code = 1, .err = "Could not find disk: disk4s2\n"};
    int listings = 0;
    // Compares with the bare word "mount", the command that lists the table, so "diskutil mount"
    // does not count. At the second listing the hook takes the vanished volume out of the text.
    machine.tools->on_call = [&](const std::string& call) {
        if (call == "mount" && ++listings == 2) machine.tools->mount.out = card;
    };
    put(*volumes::encode_restore_record(card_record()));
    auto replayed = replay();
    EXPECT_TRUE(replayed.has_value()) << replayed.error().message;
    EXPECT_TRUE(machine.tools->calls_of("diskutil mount").empty());
    EXPECT_FALSE(fs::exists(path));
}

// Hands the records straight to restore_durable_acquisition, without a file in between, so that
// the checks on the entries themselves are reached.
TEST_F(RemountRecord, ReplayRefusesEntriesThatMovedOrAreUnsafe) {
    struct Case {
        volumes::RemountVolume volume;
        std::string backing = "macos:disk4";
        std::string message;
    };
    // The first entry is refused because the table shows disk4s1 at /Volumes/CAM (A). Mounting
    // over "/" or at a relative path is refused as unsafe. disk6s2 belongs to another disk than
    // the bound disk4. The backing device must name a whole disk with its number, which
    // "macos:disk" and "macos:disk4s1" do not.
    for (const Case& c : std::vector<Case>{
             {{"/dev/disk4s1", "/Volumes/Elsewhere"}, "macos:disk4",
              "An interrupted source volume is mounted at a different location; unmount it before retrying restoration"},
             {{"/dev/disk4s1", "/"}, "macos:disk4", "The mount cleanup record contains an unsafe mount entry"},
             {{"/dev/disk4s1", "Volumes/CAM"}, "macos:disk4", "The mount cleanup record contains an unsafe mount entry"},
             {{"/dev/disk6s2", "/Volumes/Backup"}, "macos:disk4",
              "The interrupted mount entry no longer belongs to the bound physical media"},
             {{"/dev/disk4s1", "/x"}, "macos:disk", "The mount cleanup record has an invalid backing device"},
             {{"/dev/disk4s1", "/x"}, "macos:disk4s1", "The mount cleanup record has an invalid backing device"},
         }) {
        auto record = card_record();
        record.backing_device_id = c.backing;
        record.mounted_volumes = {c.volume};
        auto restored = macos_inventory::restore_durable_acquisition(machine.host, record, path);
        ASSERT_FALSE(restored.has_value()) << c.message;
        EXPECT_EQ(restored.error().message, c.message);
    }
    EXPECT_TRUE(machine.tools->calls_of("diskutil mount").empty());
}

// ---------------------------------------------------------------------------------------------
// Preparation and the guard

const std::vector<volumes::MountedVolume> kCard = {{"/dev/disk4s1", "/Volumes/CAM (A)"}};

// Cases that are decided before a tool runs. A system disk is not taken offline, so its guard
// reports that it is not quiesced. A source without mounted volumes is quiet already, and its raw
// path is not even looked at, as the invalid text shows. Neither writes a record, since there
// would be nothing to put back.
TEST_F(RemountRecord, PreparationShortcutsRunNothing) {
    auto system = macos_inventory::prepare_macos_device(machine.host, true, "/dev/rdisk0", kCard, std::pair{path, card_record()});
    ASSERT_TRUE(system.has_value());
    EXPECT_FALSE(system->quiesced());
    auto nothing = macos_inventory::prepare_macos_device(machine.host, false, "not a raw path", {}, std::pair{path, card_record()});
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->quiesced());
    EXPECT_FALSE(fs::exists(path));
    // Refused for having no disk number, for not being the raw node, and for the trailing slash.
    for (const std::string raw : {"/dev/rdisk", "/dev/disk4", "/dev/rdisk4/"})
        EXPECT_EQ(macos_inventory::prepare_macos_device(machine.host, false, raw, kCard, std::nullopt).error().message,
                  "The source whole-disk identifier is invalid");
    EXPECT_TRUE(machine.tools->calls.empty());
}

// Follows one volume from the mount table into the record and back into the mount command. The
// guard restores when it goes out of scope, so a caller that returns early still gets its volume
// back.
TEST_F(RemountRecord, PreparedGuardRemountsOnEveryPath) {
    const std::string card = folder("CAM (A)");
    card_mounted_at(card, "msdos, local, nodev, nosuid, noowners, noatime");
    const std::vector<volumes::MountedVolume> volumes{{"/dev/disk4s1", card}};
    {
        // The source may be a slice: rdisk4s1 is prepared here, and unmountDisk is called with the
        // volume's path.
        auto guard = macos_inventory::prepare_macos_device(machine.host, false, "/dev/rdisk4s1", volumes, std::pair{path, card_record()});
        ASSERT_TRUE(guard.has_value()) << guard.error().message;
        EXPECT_TRUE(guard->quiesced());
        EXPECT_EQ(machine.tools->calls_of("diskutil"), std::vector<std::string>{"diskutil unmountDisk /dev/disk4s1"});
        // The record says how the volume was mounted and over which directory, for a replay.
        auto written = volumes::parse_restore_record(slurp(path));
        ASSERT_TRUE(written) << written.error().to_string();
        // Works out the folder's identity independently: device and inode in hex after "unix:".
        // The expected record below also shows how the words of the table are sorted out: msdos is
        // the type, noatime, nodev and nosuid are the restrictions in alphabetical order, noowners
        // is an option of the filesystem, and "local" is dropped.
        struct stat point {};
        ASSERT_EQ(::stat(card.c_str(), &point), 0);
        std::ostringstream identity;
        identity << "unix:" << std::hex << point.st_dev << ":" << point.st_ino;
        // Its type and the filesystem's own options too, as the mount tool reports them.
        EXPECT_EQ(written->mounted_volumes,
                  (std::vector<volumes::RemountVolume>{{"/dev/disk4s1", card, false,
                                                        std::vector<std::string>{"noatime", "nodev", "nosuid"},
                                                        identity.str(), "msdos", std::vector<std::string>{"noowners"}}}));
        // Moving hands over the duty to restore. The new guard ends with this block and mounts the
        // card; a second mount from the old one would show up in the list below.
        auto moved = std::move(*guard);  // the moved-from guard does nothing when it goes
    }
    EXPECT_EQ(machine.tools->calls_of("diskutil mount"),
              std::vector<std::string>{"diskutil mount -mountOptions noatime,nodev,nosuid,noowners -mountPoint " + card +
                                       " /dev/disk4s1"});
    // held_directories shows the directory the mount was aimed at, as device and inode in decimal.
    // It must be the very folder the volume was taken from.
    struct stat held {};
    ASSERT_EQ(::stat(card.c_str(), &held), 0);
    EXPECT_EQ(machine.tools->held_directories,
              std::vector<std::string>{std::to_string(held.st_dev) + ":" + std::to_string(held.st_ino)});
    EXPECT_FALSE(fs::exists(path));

    // What the mount table does not list is mounted again the safe way.
    machine.tools->calls.clear();
    // The table has the card at another place than the one asked for, so there is no record of how
    // it was mounted at this folder.
    card_mounted_at("/elsewhere");
    {
        auto guard = macos_inventory::prepare_macos_device(machine.host, false, "/dev/rdisk4s1", volumes, std::nullopt);
        ASSERT_TRUE(guard.has_value()) << guard.error().message;
    }
    EXPECT_EQ(machine.tools->calls_of("diskutil mount"),
              std::vector<std::string>{"diskutil mount readOnly -mountOptions nodev,noexec,nosuid -mountPoint " + card +
                                       " /dev/disk4s1"});
}

// The requester may own the folders on the way to a mount point: whatever it made of them while
// the volume was offline, the volume goes back only onto the directory it was mounted over, reached
// by its path's own names, and otherwise stays off with a message that says where it is.
TEST_F(RemountRecord, RemountGoesOnlyWhereTheVolumeWasTakenFrom) {
    // A change is applied while the volume is offline. The two flags say whether it should come
    // back when the record holds the folder's identity, and when it does not.
    struct Case {
        const char* name;
        std::function<void(const std::string& parent, const std::string& point)> change;
        bool mounted_when_checked, mounted_without_check;
    };
    const std::string victim = folder("victim");
    // Without a recorded identity, a real folder at the same path is accepted, so a replaced
    // folder gets the volume. With one, it must be the same directory. A link is refused either
    // way, both at the mount point and in the folder above it.
    const std::vector<Case> cases{
        {"unchanged", [](const std::string&, const std::string&) {}, true, true},
        {"mount point replaced by a new folder",
         [](const std::string&, const std::string& point) {
             // The old folder is renamed and not deleted. While it exists, the new one cannot be
             // given the same inode number, which would make the two look alike.
             fs::rename(point, point + ".old");
             fs::create_directory(point);
         },
         false, true},
        {"mount point replaced by a link",
         [&](const std::string&, const std::string& point) {
             fs::rename(point, point + ".old");
             fs::create_directory_symlink(victim, point);
         },
         false, false},
        {"folder replaced by a link",
         [&](const std::string& parent, const std::string&) {
             // The path still leads to a directory after this, victim/card, but by way of a link.
             // Checking just the last part of the path would miss it.
             fs::rename(parent, parent + ".old");
             fs::create_directory(victim + "/card");
             fs::create_directory_symlink(victim, parent);
         },
         false, false},
        {"folder replaced by a new folder",
         [](const std::string& parent, const std::string& point) {
             fs::rename(parent, parent + ".old");
             fs::create_directories(point);
         },
         false, true},
        {"mount point gone", [](const std::string&, const std::string& point) { fs::remove(point); }, false, false},
    };
    for (const Case& c : cases) {
        for (const bool checked : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (checked ? "" : ", folder not recorded"));
            // Removes what the previous change left behind. Renamed mount points lie inside media
            // and go with it, but a renamed parent and the folder made inside victim have to be
            // removed by name.
            fs::remove_all(dir / "media");
            fs::remove_all(dir / "media.old");
            fs::remove_all(victim + "/card");
            const std::string parent = folder("media");
            const std::string point = folder("media/card");
            card_mounted_at(point);
            machine.tools->calls.clear();
            machine.tools->held_directories.clear();
            // This guard serves to learn the volume's state, including the identity of the folder.
            // The copy taken from it can then be altered before the restore being tested.
            auto guard = macos_inventory::prepare_macos_device(machine.host, false, "/dev/rdisk4", {{"/dev/disk4s1", point}},
                                                        std::nullopt);
            ASSERT_TRUE(guard.has_value()) << guard.error().message;
            volumes::RemountVolume volume = guard->mounted_volumes().at(0);
            ASSERT_TRUE(volume.mount_point_identity.has_value());
            if (!checked) volume.mount_point_identity.reset();
            // A second guard does the restore, with the identity or without it. The first is then
            // marked disconnected so that it does not also mount the volume when it is dropped.
            volumes::DeviceAccessGuard offline(machine.host, {volume}, std::nullopt, true);
            guard->mark_source_disconnected();
            c.change(parent, point);
            struct stat expected {};
            // lstat does not follow a link at the mount point itself, so a link does not count as
            // a folder here.
            const bool there = ::lstat(point.c_str(), &expected) == 0 && S_ISDIR(expected.st_mode);
            auto restored = offline.restore();
            const bool mounted = checked ? c.mounted_when_checked : c.mounted_without_check;
            EXPECT_EQ(restored.has_value(), mounted) << (restored ? "" : restored.error().message);
            if (mounted) {
                ASSERT_TRUE(there);
                // The volume must land on the directory that has the path now: the original one,
                // or the new folder where no identity was known.
                EXPECT_EQ(machine.tools->held_directories,
                          std::vector<std::string>{std::to_string(expected.st_dev) + ":" + std::to_string(expected.st_ino)});
                continue;
            }
            EXPECT_TRUE(machine.tools->calls_of("diskutil mount").empty());
            EXPECT_EQ(restored.error().message,
                      "The source volume /dev/disk4s1 was left unmounted: the folder " + point +
                          " is not the one it was mounted on before it was taken offline. Check that folder, then "
                          "mount the volume yourself");
            EXPECT_EQ(offline.mounted_volumes().size(), 1u) << "kept for a later restore";
            // Lets go of the volume, so the guard does not try again when this round ends.
            offline.mark_source_disconnected();
        }
    }
}

// A refused unmount may have taken some of the disk's volumes down before it stopped: those, and
// only those, are mounted again at once, and what does not come back is reported with the refusal.
TEST_F(RemountRecord, RefusedUnmountPutsBackOnlyWhatItTookDown) {
    const std::string a = folder("A"), b = folder("B");
    const std::vector<volumes::MountedVolume> volumes{{"/dev/disk4s1", a}, {"/dev/disk4s2", b}};
    const std::string refusal = "Could not temporarily unmount the source. Close files and apps using it, then try again";
    // The spaces and the line break around the text are there to be trimmed. The message must also
    // hide the disk's name, so "disk4" turns into "[physical device]".
    const std::string tool_says = " Unmount of disk4 failed: at least one volume could not be unmounted \n";
    const std::string said = refusal + ": Unmount of [physical device] failed: at least one volume could not be unmounted";
    const std::string mount_a = "diskutil mount -mountOptions nodev,nosuid -mountPoint " + a + " /dev/disk4s1";
    const std::string mount_b = "diskutil mount -mountOptions nodev,nosuid -mountPoint " + b + " /dev/disk4s2";
    struct Case {
        const char* what;
        std::string tool_says;
        bool hangs;
        std::vector<std::string> taken_down;
        bool remount_fails;
        std::vector<std::string> mounted_again;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"nothing taken down", tool_says, false, {}, false, {}, said},
             {"one of two taken down", tool_says, false, {"/dev/disk4s1"}, false, {mount_a}, said},
             // The system may still take the volumes down after the tool was stopped: a listing
             // now cannot tell which will stay, so every one is put back.
             {"the tool runs out of time", "", true, {}, false, {mount_a, mount_b},
              "Could not temporarily unmount the source: diskutil did not finish within 120 seconds"},
             {"the one taken down does not come back, the tool says nothing", "", false, {"/dev/disk4s1"}, true,
              {mount_a, mount_a},  // at once, and again when dropped
              refusal + ". Oskavel also could not restore the original source mount state: The operating system could "
                        "not restore 1 original source mount point(s). Reconnect or remount the source before using it "
                        "again. Still offline: /dev/disk4s1 (was at " + a + ")"},
         }) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        // The mount table as the system keeps it: the refused unmount has taken down what the case
        // says, and a mount puts one back.
        std::map<std::string, std::string> table{{"/dev/disk4s1", a}, {"/dev/disk4s2", b}};
        // Rebuilds the table text from the map, so a change made by the hook shows in the next
        // listing.
        auto show = [&] {
            machine.tools->mount.out.clear();
            for (const auto& [device, point] : table)
                machine.tools->mount.out += device + " on " + point + " (msdos, local, nodev, nosuid)\n";
        };
        show();
        machine.tools->calls.clear();
        // Plays the system's part: a refused unmount first takes down the volumes the case names,
        // and a mount puts one back. The last two arguments of a mount are the folder and the
        // device, which is why they are read from the end.
        machine.tools->action = [&](const std::vector<std::string>& args) {
            if (args[0] == "unmountDisk") {
                for (const std::string& device : c.taken_down) table.erase(device);
                show();
                return Reply{.code = 1, .err = c.tool_says, .hangs = c.hangs};
            }
            if (c.remount_fails) return Reply{.code = 1};
            table[args.back()] = args[args.size() - 2];
            show();
            return Reply{};
        };
        // The guard is absent when this returns, so the mounts checked below were already made by
        // then.
        auto guard = macos_inventory::prepare_macos_device(machine.host, false, "/dev/rdisk4", volumes, std::pair{path, card_record()});
        ASSERT_FALSE(guard.has_value());
        EXPECT_EQ(guard.error().message, c.message);
        EXPECT_EQ(machine.tools->calls_of("diskutil mount"), c.mounted_again);
        // Kept for the replay only while a volume is still off.
        EXPECT_EQ(fs::exists(path), c.remount_fails);
    }
}

// The record has to be on file before the first volume goes offline, or a crash in between would
// leave nothing to replay. Since the name is taken, the preparation stops there, and the file that
// was found keeps its contents.
TEST_F(RemountRecord, UnwritableRecordUnmountsNothing) {
    const std::string card = folder("CAM (A)");
    card_mounted_at(card);
    put("existing");
    auto guard = macos_inventory::prepare_macos_device(machine.host, false, "/dev/rdisk4", {{"/dev/disk4s1", card}},
                                                std::pair{path, card_record()});
    ASSERT_FALSE(guard.has_value());
    EXPECT_TRUE(guard.error().message.starts_with("Could not create the durable mount cleanup record: "));
    EXPECT_TRUE(machine.tools->calls_of("diskutil unmountDisk").empty());
    EXPECT_TRUE(machine.tools->calls_of("diskutil mount").empty()) << "the card is still mounted: nothing goes back";
    EXPECT_EQ(slurp(path),
              "existing");
}

TEST_F(RemountRecord, RestoreRetriesOnlyWhatFailedAndGuardsTheRecordRemoval) {
    // The count goes down only for disk4s2, because the left side of the condition is tested
    // first. That volume fails once and then mounts, while disk4s1 succeeds at the first attempt.
    int failures_left = 1;
    machine.tools->action = [&](const std::vector<std::string>& args) {
        if (args.back() == "/dev/disk4s2" && failures_left-- > 0) return Reply{.code = 1};
        return Reply{};
    };
    const std::string a = folder("a"), b = folder("b");
    put(*volumes::encode_restore_record(card_record()));
    volumes::DeviceAccessGuard guard(machine.host, {{"/dev/disk4s1", a}, {"/dev/disk4s2", b}}, path, true);
    EXPECT_EQ(guard.restore().error().message,
              "The operating system could not restore 1 original source mount point(s). Reconnect or remount the "
              "source before using it again. Still offline: /dev/disk4s2 (was at " + b + ")");
    // The volume that came back is dropped from the guard, so the next restore cannot mount it
    // twice.
    ASSERT_EQ(guard.mounted_volumes().size(), 1u);
    EXPECT_EQ(guard.mounted_volumes()[0].device_path, "/dev/disk4s2");
    machine.tools->calls.clear();
    EXPECT_TRUE(guard.restore().has_value());
    // Compares the whole call log and not just the mounts: the retry is a single command for the
    // volume that was still off.
    EXPECT_EQ(machine.tools->calls,
              std::vector<std::string>{"diskutil mount readOnly -mountOptions nodev,noexec,nosuid -mountPoint " + b +
                                       " /dev/disk4s2"});
    EXPECT_FALSE(fs::exists(path));

    // Replaced by a directory: the path stays held.
    fs::create_directory(path);
    volumes::DeviceAccessGuard replaced(machine.host, {{"/dev/disk4s1", a}}, path, true);
    // With the source disconnected there is nothing to mount, so the restore consists of removing
    // the record alone.
    replaced.mark_source_disconnected();
    machine.tools->calls.clear();
    EXPECT_EQ(replaced.restore().error().message,
              "The source mount state was restored, but its durable cleanup record could not be removed: mount "
              "cleanup record was replaced by a non-regular file");
    // The failure came from the record's removal, with no tool involved. The path is still held
    // afterwards, so a later restore can try again.
    EXPECT_TRUE(machine.tools->calls.empty());
    EXPECT_EQ(replaced.record_path(), path);
    fs::remove(path);
    EXPECT_TRUE(replaced.restore().has_value());  // gone by now: nothing left to do
    EXPECT_FALSE(replaced.record_path().has_value());
}

TEST_F(RemountRecord, NestedMountPointsComeBackOuterFirst) {
    // Listed in device order, the inner volume first: mounting it first would leave it hidden
    // under the outer one.
    const std::string inner = folder("Card/DCIM"), outer = folder("Card"), other = folder("Other");
    // The expected order is outer, other, inner: the inner volume waits for the one it lies in,
    // while Card and Other, which do not contain each other, keep the order they were given in.
    volumes::DeviceAccessGuard guard(machine.host,
                                     {{"/dev/disk4s1", inner}, {"/dev/disk4s2", outer}, {"/dev/disk4s3", other}},
                                     std::nullopt, true);
    ASSERT_TRUE(guard.restore().has_value());
    const std::string safely = "diskutil mount readOnly -mountOptions nodev,noexec,nosuid -mountPoint ";
    EXPECT_EQ(machine.tools->calls_of("diskutil mount"),
              (std::vector<std::string>{safely + outer + " /dev/disk4s2", safely + other + " /dev/disk4s3",
                                        safely + inner + " /dev/disk4s1"}));
}

// A failed restore is added to the original error and does not replace it, so the user learns
// about both. With a successful restore the error comes back unchanged.
TEST(MergeRestoreFailure, KeepsTheErrorWhenTheRestoreWorked) {
    auto error = volumes::VolumeError::of(volumes::Code::Busy, "first");
    EXPECT_EQ(volumes::merge_restore_failure(error, {}), error);
    const auto merged = volumes::merge_restore_failure(error, volumes::fail(volumes::Code::Io, "second"));
    EXPECT_EQ(merged.message, "first. Oskavel also could not restore the original source mount state: second");
    EXPECT_EQ(merged.code, volumes::Code::Busy) << "what failed first names the code";
}

}  // namespace
