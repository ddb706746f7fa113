// The filesystem analysis of a live disk with the real TestDisk: a loop device whose first partition
// is mounted ext4 and whose second holds NTFS, chosen from the source listing, analysed into a
// workspace on another loop disk. Its volumes are offline while TestDisk reads it and back at the
// same place afterwards; a disk that stops answering is let go without remounting anything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "base/json.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/volumes/presence.hpp"
#include "features/filesystem/requests.hpp"
#include "features/filesystem/undelete.hpp"
#include "fixtures.hpp"
#include "page/registry.hpp"
#include "platform/linux_host/disk_tools.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/loop_devices.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
namespace json = oskavel_core::base::json;
namespace loops = oskavel_tests::loop_devices;
namespace disk_tools = oskavel_desktop::linux_host::disk_tools;
namespace tools = oskavel_desktop::volumes::tools;
using oskavel_tests::member;

// Typed as 64 bits so that products stay in range: 2048 * MiB is 2147483648, one more than a
// 32-bit int can hold.
constexpr std::uint64_t MiB = 1 << 20;

using filesystem_tests::json_text;
using filesystem_tests::text_of;

// The disk tools as they are, except that once armed every presence probe finds the disk gone, and
// with `refuse_mount` every mount fails. They hold their views as the real ones do: without, each
// run looks at the machine again, so an inventory's listing and its questions disagree while other
// disks come and go, and every run rereads the machine.
class FaultyTools final : public tools::ToolRunner {
public:
    // The wrapped runner is shared, since the host that start_with_faulty_tools() copies from held
    // it first.
    explicit FaultyTools(std::shared_ptr<tools::ToolRunner> real) : real_(std::move(real)) {}
    // Checks the two faults before passing a command on. Either fault is reported as a tool that
    // ran and exited with status 1, not as a failed IoResult, so the callers go through their
    // handling of a refused command.
    oskavel_core::base::errors::IoResult<tools::Output> run(const tools::Invocation& invocation) override {
        // A presence probe is known by its own time limit together with its three arguments. Other
        // "info" commands with another limit still reach the real tools, even while armed.
        const bool probe = invocation.time_limit == oskavel_desktop::volumes::macos_inventory::presence_time_limit &&
                           invocation.args.size() == 3 && invocation.args[0] == "info";
        if (refuse_mount && !invocation.args.empty() && invocation.args[0] == "mount")
            return tools::Output{oskavel_core::base::process::ExitStatus{1, std::nullopt}, "", "mount refused for the test"};
        if (probe && armed.load()) {
            // Counted so that a test can show that the fault was met, and how often.
            ++absent_answers;
            // Index 2 is in range because a probe is recognised only with exactly three arguments;
            // the last one is the disk asked about.
            tools::Output gone{oskavel_core::base::process::ExitStatus{1, std::nullopt}, "",
                               "Could not find disk: " + invocation.args[2]};
            return gone;
        }
        return real_->run(invocation);
    }
    tools::ViewHold hold_view() override { return real_->hold_view(); }
    std::optional<std::uint64_t> held_look() override { return real_->held_look(); }
    // Atomic because a sink callback sets it while a job may already be running commands through
    // run().
    std::atomic<bool> armed{false};
    std::atomic<int> absent_answers{0};
    // A plain flag, so a test sets it before it starts the job that is to meet it.
    bool refuse_mount = false;

private:
    std::shared_ptr<tools::ToolRunner> real_;
};

class LiveAnalysis : public ::testing::Test {
protected:
    // Skips come first, so that a machine without loop devices, NTFS tools or TestDisk reports a
    // skip before any disk is made. The application state and the workspace then go onto a second
    // loop disk, because an analysis refuses a workspace on the disk it reads.
    void SetUp() override {
        if (auto why = loops::unavailable()) GTEST_SKIP() << *why;
        if (auto why = loops::ntfs_unavailable()) GTEST_SKIP() << *why;
        if (!fs::find_testdisk(oskavel_tests::make_app(nullptr, oskavel_desktop::host::program_directories())))
            GTEST_SKIP() << "the build has no packaged TestDisk";
        // The data disk is ext4 over its whole node, without a partition table; it has to be
        // mounted before the state is opened in its folder.
        auto data = loops::ext4_disk(scratch.path() + "/data.img", 160 * MiB, "data");
        ASSERT_TRUE(data) << data.error();
        data_disk.emplace(std::move(*data));
        data_dir = scratch.mkdirs("data");
        mount(data_disk->node(), data_dir);
        state.emplace(oskavel_tests::open_state(data_dir));
        workspace = data_dir + "/workspace";
        // The workspace starts empty and is open to its owner only.
        ASSERT_EQ(::mkdir(workspace.c_str(), 0700), 0);
    }

    // The source: partition 1 ext4 mounted at `first_dir` (the folder `mount_name`), partition 2 NTFS
    // with deleted files.
    void make_source(std::uint64_t bytes, const std::string& mount_name = "first") {
        // The order matters: the partition table is written before the image is attached, so that
        // the partitions get nodes, and ext4 is made afterwards because it needs the node of
        // partition 1.
        const std::string image = scratch.path() + "/source.img";
        ASSERT_TRUE(loops::make_image(image, bytes));
        // With 32 MiB there are 65536 sectors, and 65536 - 33 - 26624 = 38879 is below 38912, so
        // NTFS ends at sector 65502, just before the backup table. With 2048 MiB the full 38912
        // sectors fit and NTFS ends at sector 65535, leaving the rest of the disk without a
        // partition.
        const std::uint64_t sectors = bytes / 512;
        // NTFS fills the rest of the first 32 MiB (GPT keeps its backup in the disk's last 33 sectors).
        const std::uint64_t ntfs_start = 26624, ntfs_sectors = std::min<std::uint64_t>(38912, sectors - 33 - ntfs_start);
        // Each entry is a start, a length in sectors and a type. Partition 1 covers sectors 2048
        // to 26623, so the NTFS partition begins right behind it.
        ASSERT_TRUE(loops::write_gpt(image, {{2048, 24576, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
                                            {ntfs_start, ntfs_sectors, std::string(loops::microsoft_basic_data)}}));
        // The volume is built in an image of its own, told the sector where it will lie, and then
        // copied to byte 26624 * 512 = 13631488, which is 13 MiB into the disk.
        auto ntfs = loops::make_ntfs_with_deleted_files(image + ".ntfs", ntfs_sectors, ntfs_start);
        ASSERT_TRUE(ntfs) << ntfs.error();
        ASSERT_TRUE(loops::copy_into(image, image + ".ntfs", ntfs_start * 512));
        auto device = loops::LoopDevice::attach(image, {.read_only = false, .partitions = true});
        ASSERT_TRUE(device) << device.error();
        // Stored in the fixture before its partition is used, so that the device stays attached
        // for the whole test.
        source.emplace(std::move(*device));
        auto first = source->partition(1);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(loops::make_ext4(*first, "first"));
        // The mount folder lies in the scratch directory, on neither loop disk. Its name can be
        // chosen because one test needs certain words in the path.
        first_dir = scratch.mkdirs(mount_name);
        mount(*first, first_dir);
    }

    // Keeps the mount in the fixture until the test ends, even if the code under test has
    // unmounted the volume in between.
    void mount(const std::string& node, const std::string& directory) {
        auto mounted = loops::Mounted::mount(node, directory);
        ASSERT_TRUE(mounted) << mounted.error();
        mounts.push_back(std::move(*mounted));
    }

    // The registry works on the fixture's state and sink, so a test can read the catalog and the
    // sent events directly. SetUp() must have opened the state before this.
    void start_registry(tools::Host host) {
        registry.emplace(runtime, oskavel_tests::make_app(sink, oskavel_desktop::host::program_directories()), host);
        registry->manage(*state);
    }

    // The registry over the real disk tools wrapped to fail on demand; `host` is what it uses.
    std::shared_ptr<FaultyTools> start_with_faulty_tools() {
        // The host is kept in the fixture as well, so that a test can start an undelete directly
        // with the same faulty tools that the registry has.
        host = disk_tools::host();
        auto faulty = std::make_shared<FaultyTools>(host.tools);
        host.tools = faulty;
        start_registry(host);
        return faulty;
    }

    // Turns the callback reply into a blocking call. The promise is a local captured by reference;
    // that holds because get() returns only after the callback has set it.
    oskavel_desktop::registry::Reply call(std::string_view command, const std::string& args) {
        std::promise<oskavel_desktop::registry::Reply> reply;
        registry->invoke_json(command, args, [&](oskavel_desktop::registry::Reply r) { reply.set_value(std::move(r)); });
        return reply.get_future().get();
    }

    // The listed device that holds `first_dir`: {"kind":"physicalDevice",…} with its token.
    std::string device_reference() {
        // Lists afresh on each call, so the selection token comes from the newest listing. The
        // disk is found by its mount point, so the first partition has to be mounted at this
        // moment; otherwise the test fails here and gets an empty string.
        const auto listed = call("list_recovery_sources", "{}");
        EXPECT_TRUE(listed.ok) << listed.json;
        auto devices = json::parse(listed.json);
        if (!devices) return {};
        for (const auto& device : devices->items)
            for (const auto& point : member(device, "mountPoints").items)
                if (point.text == first_dir) {
                    EXPECT_TRUE(member(device, "canReadRawDevice").boolean);
                    return R"({"kind":"physicalDevice","deviceId":)" + json_text(member(device, "id").text) +
                           R"(,"selectionToken":)" + json_text(member(device, "selectionToken").text) + "}";
                }
        ADD_FAILURE() << "the source disk is not listed: " << listed.json;
        return {};
    }

    // Gives nothing both when the lookup fails and when there is no such job, so callers check the
    // result before they read a field. The catalog lock is released on return.
    std::optional<oskavel_desktop::catalog::JobSummary> job(const std::string& id) {
        auto catalog = state->catalog->lock();
        auto found = (*catalog)->get_job(id);
        return found ? *found : std::nullopt;
    }

    // The index counts the filesystem-complete events of this sink from 0, so a second analysis in
    // the same test waits for index 1. A missing event is recorded as a failure and an empty value
    // is returned, which lets the caller's own checks run on.
    json::Value completion(std::size_t index = 0) {
        auto event = sink->wait_for("filesystem-complete", index, oskavel_tests::hang_guard(std::chrono::seconds(120)));
        if (!event) {
            ADD_FAILURE() << "no filesystem-complete";
            return {};
        }
        auto payload = json::parse(event->payload);
        return payload ? std::move(*payload) : json::Value{};
    }

    // Members are destroyed in the reverse of this order: the registry and the runtime go before
    // the state they use, the state before the mounts, the mounts before the loop devices under
    // them, and the scratch directory with the images last. Moving a declaration changes that.
    oskavel_tests::TempDir scratch;
    std::optional<loops::LoopDevice> data_disk;
    std::optional<loops::LoopDevice> source;
    std::vector<loops::Mounted> mounts;
    std::string data_dir, workspace, first_dir;
    std::optional<oskavel_desktop::state::AppState> state;
    // Shared, because the registry and the applications made for an undelete all send to this one
    // sink, so event indexes run across them.
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    oskavel_desktop::runtime::Runtime runtime;
    std::optional<oskavel_desktop::registry::CommandRegistry> registry;
    tools::Host host;
};

TEST_F(LiveAnalysis, ReadsTheDiskOfflineAndStoresAPrivateRecord) {
    make_source(32 * MiB);
    start_registry(disk_tools::host());
    const std::string reference = device_reference();
    ASSERT_FALSE(reference.empty());
    // Atomic since the callback may run on another thread than the test.
    std::atomic<int> rounds{0}, mounted_rounds{0};
    // Looks at the mount table at each progress event, which samples the time when TestDisk is at
    // work.
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        if (event.name != "filesystem-progress") return;
        ++rounds;
        if (loops::is_mount_point(first_dir)) ++mounted_rounds;
    };
    struct Refused {
        std::string extra;
        std::string message;
    };
    // A folder on the mounted first partition, so it is on the source disk itself even though its
    // path looks like any other.
    const std::string on_source = first_dir + "/ws";
    ASSERT_EQ(::mkdir(on_source.c_str(), 0700), 0);
    // The first request names no workspace and the second names one on the source; each must be
    // refused in the reply with its exact words.
    const Refused refused[] = {
        {"", "Choose a workspace on another physical disk before filesystem analysis"},
        {R"(,"workspacePath":)" + json_text(on_source),
         "The analysis workspace is on the source physical disk. Choose an empty directory on another drive so deleted "
         "data is not overwritten"},
    };
    for (const auto& r : refused) {
        const auto reply = call("start_filesystem_analysis", R"({"request":{"source":)" + reference + r.extra + "}}");
        ASSERT_FALSE(reply.ok);
        auto error = json::parse(reply.json);
        EXPECT_EQ(text_of(member(*error, "message")), r.message);
    }
    {
        // Neither refusal may leave a job behind. The block drops the catalog lock before the real
        // analysis starts, which needs the catalog too.
        auto catalog = state->catalog->lock();
        EXPECT_TRUE((*catalog)->list_jobs(10)->empty());
    }

    const auto reply = call("start_filesystem_analysis", R"({"request":{"source":)" + reference +
                                                             R"(,"workspacePath":)" + json_text(workspace) + "}}");
    ASSERT_TRUE(reply.ok) << reply.json;
    const std::string id = json::parse(reply.json)->text;
    const auto done = completion();
    EXPECT_EQ(member(done, "error").kind, json::Kind::Null) << member(member(done, "error"), "message").text;
    // Without at least one progress event the zero below would prove nothing.
    EXPECT_GT(rounds.load(), 0);
    EXPECT_EQ(mounted_rounds.load(), 0) << "partition 1 stays unmounted while TestDisk reads the disk";
    EXPECT_TRUE(loops::is_mount_point(first_dir)) << "and is mounted again at the same point";
    // The page must never be sent a device node, in whichever event it might appear.
    for (const auto& event : sink->events())
        EXPECT_EQ(event.payload.find("/dev/"), std::string::npos) << event.name << ": " << event.payload;

    const auto& report = member(done, "report");
    EXPECT_EQ(text_of(member(report, "detectedPartitionTable")), "GPT");
    bool ntfs_found = false;
    // Sector 26624 is where make_source() put the NTFS partition. The origin is compared too, so
    // that a candidate found in another way at the same sector does not count.
    for (const auto& c : member(report, "candidates").items)
        if (member(c, "startSector").unsigned_integer == 26624 && text_of(member(c, "foundBy")) == "partition-list") {
            ntfs_found = true;
            EXPECT_EQ(text_of(member(c, "filesystem")), "NTFS");
            EXPECT_EQ(member(c, "index").unsigned_integer, 2u);
        }
    EXPECT_TRUE(ntfs_found) << report.text;

    const auto summary = job(id);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->status, oskavel_desktop::catalog::JobStatus::Ready);
    EXPECT_EQ(summary->source_kind, "filesystem-device");
    // The history keeps the node that the events above must not show.
    EXPECT_EQ(summary->source_path, source->node()) << "history names the disk by its node";
    EXPECT_EQ(summary->working_output_path, workspace);
    const std::string record = workspace + "/" + id + "/" + std::string(fs::kAnalysisRecordName);
    struct stat status {};
    ASSERT_EQ(::stat(record.c_str(), &status), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly
    // read and write for the owner.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    std::ifstream in(record);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The record is checked as raw bytes, which also pins the form: the modification time of a
    // live disk is stored as the string "0", not as a number.
    EXPECT_NE(bytes.find(R"("source_kind":"physicalDevice")"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("modified_unix_nanos":"0")"), std::string::npos) << bytes;
    auto cached = fs::lookup_analysis_cache(*state, id);
    // Two checks in one: the lookup itself succeeded, and it found an analysis for this job.
    ASSERT_TRUE(cached && *cached);
}

TEST_F(LiveAnalysis, ADiskThatStopsAnsweringIsNotRemounted) {
    // A far larger disk than in the other tests leaves the run more to go through after the first
    // progress event has armed the fault.
    make_source(2048 * MiB);
    auto vanishing = start_with_faulty_tools();
    const std::string reference = device_reference();
    ASSERT_FALSE(reference.empty());
    // Arming waits for the first progress event, so the listing and the steps before TestDisk's
    // first report still get true answers from the tools. Later events set the same value again.
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        if (event.name == "filesystem-progress") vanishing->armed = true;
    };
    const auto reply = call("start_filesystem_analysis", R"({"request":{"source":)" + reference +
                                                             R"(,"workspacePath":)" + json_text(workspace) + "}}");
    ASSERT_TRUE(reply.ok) << reply.json;
    const std::string id = json::parse(reply.json)->text;
    const auto done = completion();
    EXPECT_EQ(member(done, "report").kind, json::Kind::Null);
    EXPECT_EQ(text_of(member(member(done, "error"), "message")), fs::kSourceDisconnected);
    // One absent answer is not enough to pass: at least three probes must have been told that the
    // disk is gone.
    EXPECT_GE(vanishing->absent_answers.load(), 3);
    EXPECT_FALSE(loops::is_mount_point(first_dir)) << "nothing is mounted under a name another disk may have now";
    const auto summary = job(id);
    ASSERT_TRUE(summary);
    // The same words must reach both the page and the stored job, so the history agrees with what
    // the user was shown.
    EXPECT_EQ(summary->status, oskavel_desktop::catalog::JobStatus::Failed);
    EXPECT_EQ(summary->error_message, fs::kSourceDisconnected);
    for (const auto& event : sink->events())
        EXPECT_EQ(event.payload.find("/dev/"), std::string::npos) << event.name << ": " << event.payload;
}

// The save fails (a record is already there) and the volumes cannot be mounted again: the user
// learns both, and still gets the report.
TEST_F(LiveAnalysis, ASaveFailureKeepsTheRestoreFailure) {
    make_source(32 * MiB);
    auto faulty = start_with_faulty_tools();
    // Only mounting is refused, so listing the disk and taking its volumes offline still work.
    faulty->refuse_mount = true;
    const std::string reference = device_reference();
    ASSERT_FALSE(reference.empty());
    std::string id;
    // Guards the job id, which the progress callback needs but which is known only once the start
    // command has replied.
    std::mutex id_mutex;
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        if (event.name != "filesystem-progress") return;
        std::lock_guard lock(id_mutex);
        const std::string record = workspace + "/" + id + "/" + std::string(fs::kAnalysisRecordName);
        // Puts a file where the record is to be saved, once, as soon as the job's id is known. If
        // the start failed, the id is still empty and nothing is written.
        if (!id.empty() && !std::filesystem::exists(record)) std::ofstream(record) << "{}";
    };
    {
        // Held across the whole call, so a progress event that arrives early waits until the id is
        // set instead of finding it empty and skipping its turn. This works only as long as the
        // reply does not itself wait for such an event to be delivered.
        std::lock_guard lock(id_mutex);
        const auto reply = call("start_filesystem_analysis", R"({"request":{"source":)" + reference +
                                                                 R"(,"workspacePath":)" + json_text(workspace) + "}}");
        ASSERT_TRUE(reply.ok) << reply.json;
        id = json::parse(reply.json)->text;
    }
    const auto done = completion();
    EXPECT_EQ(text_of(member(member(done, "report"), "status")), "completed") << "the report is still sent";
    const std::string message = text_of(member(member(done, "error"), "message"));
    // The save error has to come first and the restore error after it, within one message; the
    // blank at the start of the searched text is the joint between them.
    EXPECT_TRUE(message.starts_with("Filesystem analysis completed but could not be saved safely: ")) << message;
    EXPECT_NE(message.find(" The operating system could not restore 1 original source mount point(s)."), std::string::npos) << "the restore failure is kept: " << message;
    EXPECT_FALSE(loops::is_mount_point(first_dir));
    EXPECT_EQ(job(id)->error_message, message);
    auto cached = fs::lookup_analysis_cache(*state, id);
    ASSERT_TRUE(cached);
    // The lookup succeeds but yields no analysis: the planted "{}" must not be taken for a saved
    // result.
    EXPECT_EQ(*cached, nullptr);
}

// After an undelete of the live disk its volumes cannot be mounted again: the completion says so,
// alone when TestDisk's run ended normally, and after the undelete's own error, joined by one blank,
// when it failed (here: the output folder moved away before the worker began, so it cannot be
// resolved and TestDisk never starts).
TEST_F(LiveAnalysis, AnUndeleteReportsTheRestoreFailureAfterItsRun) {
    make_source(32 * MiB);
    auto faulty = start_with_faulty_tools();
    const std::string reference = device_reference();
    ASSERT_FALSE(reference.empty());
    const auto reply = call("start_filesystem_analysis", R"({"request":{"source":)" + reference +
                                                             R"(,"workspacePath":)" + json_text(workspace) + "}}");
    ASSERT_TRUE(reply.ok) << reply.json;
    const std::string analysis = json::parse(reply.json)->text;
    const auto analysed = completion();
    // The analysis has to end with the volume back in place, because the undelete cases need an
    // orderly start; mounting is refused only after this point.
    ASSERT_EQ(member(analysed, "error").kind, json::Kind::Null) << member(member(analysed, "error"), "message").text;
    ASSERT_TRUE(loops::is_mount_point(first_dir));
    std::string ntfs;
    for (const auto& c : member(member(analysed, "report"), "candidates").items)
        if (member(c, "startSector").unsigned_integer == 26624 && text_of(member(c, "foundBy")) == "partition-list")
            ntfs = text_of(member(c, "id"));
    ASSERT_FALSE(ntfs.empty());
    faulty->refuse_mount = true;

    // The count is 1 because only the first partition was mounted; the NTFS partition never was.
    constexpr std::string_view kNotRestored =
        "The operating system could not restore 1 original source mount point(s). Reconnect or remount the source "
        "before using it again";
    const std::string still_offline = ". Still offline: ";
    struct Case {
        std::string_view name;
        bool move_output_folder;
    };
    const Case cases[] = {{"the run completes", false}, {"the output folder cannot be resolved", true}};
    // Numbers both the destination folder and the awaited event: the first case uses restored-0
    // and event 0, the second restored-1 and event 1.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before has left the volume offline. It is mounted here by the test's own
        // helper, which does not go through the faulty tools and so is not refused.
        if (!loops::is_mount_point(first_dir)) {
            auto first = source->partition(1);
            ASSERT_TRUE(first) << first.error();
            mount(*first, first_dir);
        }
        const std::string destination = data_dir + "/restored-" + std::to_string(sent);
        ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
        fs::UndeleteSeam seam;
        if (c.move_output_folder) {
            // Renames what the undelete has already created inside the destination, so the path it
            // remembers no longer exists when the worker looks for it. The path is captured by
            // copy, so the hook does not depend on this loop's local.
            seam.before_worker = [destination] {
                for (const auto& entry : std::filesystem::directory_iterator(destination))
                    std::filesystem::rename(entry.path(), destination + "/moved");
            };
        }
        const fs::StartFilesystemUndeleteRequest request{analysis, ntfs, destination, std::nullopt, false};
        // Called directly and not through the registry, because the hook is an argument of this
        // function; the state and the faulty host are the same ones.
        auto started = fs::start_undelete(oskavel_tests::make_app(sink, oskavel_desktop::host::program_directories()),
                                          *state, host, request, seam);
        ASSERT_TRUE(started) << started.error();
        auto event = sink->wait_for("filesystem-recovery-complete", sent++, oskavel_tests::hang_guard(std::chrono::seconds(120)));
        ASSERT_TRUE(event);
        auto done = json::parse(event->payload);
        ASSERT_TRUE(done);
        EXPECT_FALSE(member(*done, "cancelled").boolean);
        const std::string message = text_of(member(member(*done, "error"), "message"));
        if (c.move_output_folder) {
            // Only the start is compared, since the system's own words follow; the restore failure
            // must come later in the same message, after one blank.
            EXPECT_TRUE(message.starts_with("The output directory could not be resolved: ")) << message;
            EXPECT_NE(message.find(" " + std::string(kNotRestored) + still_offline), std::string::npos) << message;
        } else {
            EXPECT_TRUE(message.starts_with(std::string(kNotRestored) + still_offline)) << message;
            EXPECT_TRUE(message.ends_with(" (was at " + first_dir + ")")) << "it says where the volume belongs: " << message;
            // After a normal run the restore failure stands in the error and is not repeated as a
            // warning.
            EXPECT_TRUE(member(*done, "warnings").items.empty());
        }
        EXPECT_FALSE(loops::is_mount_point(first_dir));
    }
}

// The folder a volume was mounted on is replaced while TestDisk reads the disk, so the volume stays
// unmounted: after an undelete and after an analysis the page gets io, whatever words the folder's
// name holds.
TEST_F(LiveAnalysis, AVolumeLeftUnmountedIsIoWhateverItsFolderIsCalled) {
    // The folder name contains "Locked", a word that could sway an error code picked by searching
    // the message text.
    make_source(32 * MiB, "Locked photos");
    host = disk_tools::host();
    start_registry(host);
    // Leaves a new, empty folder at the same path, so only the folder's identity tells it from the
    // old one. The volume must be offline by then, as Linux refuses to rename a mount point. On
    // the second use the "(old)" name is taken, but by an empty folder, which a rename may
    // replace.
    auto replace_folder = [&] {
        std::filesystem::rename(first_dir, first_dir + " (old)");
        std::filesystem::create_directory(first_dir);
    };
    // Checks the words as well as the code, so that an io error with another cause does not pass.
    auto expect_left_unmounted = [&](const json::Value& error) {
        const std::string message = text_of(member(error, "message"));
        EXPECT_NE(message.find(" was left unmounted: the folder " + first_dir + " is not the one it was mounted on"),
                  std::string::npos)
            << message;
        EXPECT_EQ(text_of(member(error, "code")), "io") << message;
    };
    // Starts an analysis of the disk as it is listed now; its job.
    auto analyse = [&] {
        // The reference is fetched anew for each analysis, because the volume has been unmounted
        // and mounted again between the two.
        const auto reply = call("start_filesystem_analysis", R"({"request":{"source":)" + device_reference() +
                                                                 R"(,"workspacePath":)" + json_text(workspace) + "}}");
        EXPECT_TRUE(reply.ok) << reply.json;
        return reply.ok ? json::parse(reply.json)->text : std::string();
    };

    // This first analysis runs with the folder untouched; it supplies the candidate that the
    // undelete needs.
    const std::string analysis = analyse();
    const auto analysed = completion(0);
    ASSERT_EQ(member(analysed, "error").kind, json::Kind::Null) << member(member(analysed, "error"), "message").text;
    std::string ntfs;
    for (const auto& c : member(member(analysed, "report"), "candidates").items)
        if (member(c, "startSector").unsigned_integer == 26624 && text_of(member(c, "foundBy")) == "partition-list")
            ntfs = text_of(member(c, "id"));
    ASSERT_FALSE(ntfs.empty());
    {
        SCOPED_TRACE("undelete");
        const std::string destination = data_dir + "/restored";
        ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
        fs::UndeleteSeam seam;
        // An undelete offers a hook before its worker; the analysis below has none here and uses
        // its first progress event instead.
        seam.before_worker = replace_folder;
        const fs::StartFilesystemUndeleteRequest request{analysis, ntfs, destination, std::nullopt, false};
        auto started = fs::start_undelete(oskavel_tests::make_app(sink, oskavel_desktop::host::program_directories()),
                                          *state, host, request, seam);
        ASSERT_TRUE(started) << started.error();
        auto event = sink->wait_for("filesystem-recovery-complete", 0, oskavel_tests::hang_guard(std::chrono::seconds(120)));
        ASSERT_TRUE(event);
        expect_left_unmounted(member(json::parse(event->payload).value(), "error"));
    }
    {
        SCOPED_TRACE("analysis");
        // The undelete left the volume offline, so it is mounted on the new folder, which then
        // becomes the one the next analysis has to recognise.
        auto first = source->partition(1);
        ASSERT_TRUE(first) << first.error();
        mount(*first, first_dir);
        // Progress events come repeatedly, and exchange() lets only the first of them swap the
        // folder.
        std::atomic<bool> replaced{false};
        sink->on_event = [&](const oskavel_tests::SentEvent& event) {
            if (event.name == "filesystem-progress" && !replaced.exchange(true)) replace_folder();
        };
        ASSERT_FALSE(analyse().empty());
        // Index 1, because the analysis at the start of this test already sent the first
        // completion.
        expect_left_unmounted(member(completion(1), "error"));
        // The callback refers to a flag that ends with this block, so it must not stay installed.
        sink->on_event = nullptr;
    }
}

}  // namespace
