// What a person running the application as themselves is told when the system refuses them a folder
// or file: the page's record says "permissionDenied" and the system's reason, and a folder named
// "Locked" or "busy" never makes it say otherwise. Root is never refused, so each step runs in a child
// process as user 65534, on a catalog of its own that the child opens as a start does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "domain/catalog/catalog.hpp"
#include "domain/jobs.hpp"
#include "features/scanning/scan_thread.hpp"
#include "page/commands/recovery.hpp"
#include "page/commands/results.hpp"
#include "startup/state_repair.hpp"
#include "support/app_fixture.hpp"
#include "support/format_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace catalog = oskavel_desktop::catalog;
namespace copy_loop = oskavel_desktop::copy_out::copy_loop;
namespace errors = oskavel_desktop::errors;
namespace jobs = oskavel_desktop::jobs;
namespace json = oskavel_core::base::json;
namespace live = oskavel_desktop::live_sources;
namespace models = oskavel_core::found_files::models;
namespace recovery = oskavel_desktop::commands::recovery;
namespace results = oskavel_desktop::commands::results;
namespace scan_thread = oskavel_desktop::scanning::scan_thread;
using oskavel_desktop::state::AppState;

// Every case files its scan under this one id. They don't collide because each case opens a
// catalog in a data folder of its own.
constexpr const char* kJob = "scan-1";
// Used both as the user and as the group when a folder is handed over.
constexpr uid_t kNobody = 65534;
// The scanned volume as the recorded machine reports CAM (A).
const live::LiveSourceMediaIdentity kCam{"", "31cef0072abe710b319b1f9a54cc0b245d03d4adbc5e410741d7f8d87bd03304",
                                        "0e239bc6-f960-3107-89cf-1c97f78bb46b", 63864569856, 63862472704};

// Joins code and message so that one string comparison checks both. The scan case builds the same
// shape by hand, because its record arrives as JSON in an event.
std::string shown(const errors::FrontendError& record) { return record.code + ": " + record.message; }

// The work is split by user: as root, a step makes folders, sets modes and owners and places
// volumes on the recorded machine; then the child does what the application would do and hands
// back one string. Anything needing root has to come before the child starts.
class RefusedAccess : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to user 65534";
        // Other users need search permission here to reach anything beneath. Without it each case
        // would be refused at this level instead of at the folder or file it is about.
        ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
        // Expected messages are built from this path, so it is resolved first, to match paths the
        // application reports in resolved form.
        root = oskavel_core::base::paths::canonicalize(temp.path()).value();
    }

    // A folder of the test's, made by root with `mode`.
    std::string folder(const std::string& name, mode_t mode = 0755) {
        const std::string path = root + "/" + name;
        std::filesystem::create_directories(path);
        // The mode is set explicitly because the umask can trim the one given at creation. It
        // applies to the last folder of `name`; parents made on the way keep their default mode.
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    // A folder that user 65534 owns.
    std::string nobodys(const std::string& name, mode_t mode = 0755) {
        const std::string path = folder(name, mode);
        // Ownership changes for the last folder alone, which is what lets the child create files
        // in it and later change its mode.
        EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        return path;
    }

    // In the child: the catalog in `data`, holding a finished quick scan of `source` on CAM (A) that
    // found the files `found`, "item-0" onwards.
    static std::expected<AppState, std::string> scanned(const std::string& data, const std::string& source,
                                                        const std::vector<std::string>& found) {
        auto state = oskavel_desktop::state_repair::open_state(data + "/recovery-catalog.sqlite3");
        if (!state) return std::unexpected("the catalog did not open");
        std::vector<models::RecoveryItem> items;
        for (std::size_t i = 0; i < found.size(); ++i) {
            models::RecoveryItem item;
            item.id = "item-" + std::to_string(i);
            item.source_path = found[i];
            // Takes what follows the last slash: "/x/CAM/IMG_1.png" gives "IMG_1.png". With no
            // slash, npos + 1 wraps to 0 and the whole string is kept.
            item.display_name = found[i].substr(found[i].rfind('/') + 1);
            item.kind = "still-image";
            item.format_name = "PNG";
            // Reading a size needs search permission on the folders but no read permission on the
            // file, so this works in the child even for root's 0600 file.
            item.size = std::filesystem::file_size(found[i]);
            items.push_back(std::move(item));
        }
        {
            // The inner block releases the lock before the state that owns the catalog is moved
            // out below.
            auto held = state->catalog->lock();
            catalog::Catalog& store = **held;
            // The chain runs left to right and stops at the first failure: the job comes first,
            // since the later calls name it, and it becomes Ready once its items are in.
            if (!store.create_job({kJob, source, "folder"}) ||
                !store.set_source_media_identity(kJob, kCam.media_identity, kCam.media_capacity_bytes) ||
                !store.set_source_volume_identity(kJob, kCam.volume_uuid, kCam.volume_capacity_bytes) ||
                !store.insert_items(kJob, items) || !store.set_status(kJob, catalog::JobStatus::Ready, std::nullopt)) {
                return std::unexpected("the scan could not be stored");
            }
        }
        return std::move(*state);
    }

    oskavel_tests::TempDir temp;
    std::string root;
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    // Events sent in the child are recorded in the child's copy of the sink, so they have to be
    // awaited there too.
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    const std::string png = oskavel_test::fixtures::as_string(oskavel_test::fixtures::png_grey());
};

TEST_F(RefusedAccess, TheRecordSaysPermissionDeniedWhateverTheFoldersAreCalled) {
    struct Case {
        // A step that fails before the point under test returns some other text, such as "no
        // cancel flag", so the comparison fails and shows where it stopped.
        std::string name;
        std::function<std::string()> step;  // "code: message" of what the page is sent
        std::string expected;
    };
    const std::vector<Case> cases{
        {"the quick scan's walk of a folder whose parent is closed to others",
         [&] {
             const std::string source = folder("Locked/DCIM");
             // DCIM itself stays 0755; closing its parent is what stops the child from reaching
             // it. The message alone reads like a wrong kind of source, so the code has to carry
             // the refusal.
             EXPECT_EQ(::chmod((root + "/Locked").c_str(), 0700), 0);
             machine.tools->place(source, "/dev/disk4s1", "/Volumes/CAM (A)");
             const std::string data = nobodys("walk-data");
             return oskavel_tests::as_nobody([&]() -> std::string {
                 auto state = oskavel_desktop::state_repair::open_state(data + "/recovery-catalog.sqlite3");
                 if (!state) return "the catalog did not open";
                 if (auto created = jobs::create_catalog_job(*state, kJob, source, "folder"); !created) {
                     return created.error().text();
                 }
                 auto cancel = jobs::register_cancel_flag(*state, kJob);
                 if (!cancel) return "no cancel flag";
                 // kCam is constant and shared by the cases, so the source is filled in on a copy.
                 live::LiveSourceMediaIdentity walked = kCam;
                 walked.source_path = source;
                 scan_thread::run_scan_thread({oskavel_desktop::host::AppHandle(sink, {}), machine.host, kJob,
                                               std::move(walked), std::move(*cancel), state->catalog});
                 // The outcome is taken from the completion event, as the page would get it, and
                 // not from a return value.
                 const auto done = sink->wait_for("scan-complete");
                 if (!done) return "no completion";
                 const json::Value error = oskavel_tests::member(json::parse(done->payload).value(), "error");
                 return oskavel_tests::member(error, "code").text + ": " + oskavel_tests::member(error, "message").text;
             });
         },
         "permissionDenied: scan source must be a directory"},
        {"the preview of a file only root may read",
         [&] {
             // The folder is open to everyone and the file is 0600, so the child can find the file
             // but not open it.
             const std::string source = folder("Locked busy");
             const std::string file = source + "/IMG_1.png";
             oskavel_tests::write_file(file, png, 0600);
             machine.tools->place(source, "/dev/disk4s1", "/Volumes/CAM (A)");
             const std::string data = nobodys("preview-data");
             return oskavel_tests::as_nobody([&]() -> std::string {
                 auto state = scanned(data, source, {file});
                 if (!state) return state.error();
                 auto preview = results::preview_recovery_file_inner(machine.host, *state, kJob, "item-0");
                 return preview ? "previewed" : shown(preview.error().record());
             });
         },
         "permissionDenied: open " + root + "/Locked busy/IMG_1.png: Permission denied (os error 13)"},
        {"the copies' names made durable in a destination its owner cannot list",
         [&] {
             // Source and file are readable by all, leaving the destination as the one place that
             // can refuse.
             const std::string source = folder("CAM");
             const std::string file = source + "/IMG_1.png";
             oskavel_tests::write_file(file, png, 0644);
             machine.tools->place(source, "/dev/disk4s1", "/Volumes/CAM (A)");
             const std::string destination = nobodys("Locked busy destination");
             machine.tools->place(destination, "/dev/disk5s1", "/Volumes/Installer");
             const std::string data = nobodys("copy-data");
             return oskavel_tests::as_nobody([&]() -> std::string {
                 auto state = scanned(data, source, {file});
                 if (!state) return state.error();
                 json::Writer out;
                 out.begin_object().key("jobId").string(kJob).key("selection").raw(R"({"kind":"explicit","ids":["item-0"]})");
                 out.key("destinationPath").string(destination).end_object();
                 auto request = recovery::RecoverRequest::read(json::parse(out.take()).value());
                 if (!request) return "the request was not read";
                 auto prepared = recovery::prepare_recovery(oskavel_desktop::host::AppHandle(sink, {}), machine.host,
                                                            *state, *request);
                 // The prefix keeps a refusal during set-up from passing for the expected one,
                 // which must come from the finish.
                 if (!prepared) return "set-up: " + shown(prepared.error().record());
                 auto& inputs = std::get<copy_loop::CopyLoopInputs>(prepared->next);
                 // The set-up tried a file in it; once the copy is in, it can no longer be listed.
                 inputs.copy_file = [&](auto& session, const models::RecoveryItem& item, const std::atomic<bool>& cancel,
                                        std::uint64_t limit) {
                     // The real copy runs first and its result is passed on unchanged, so the loop
                     // sees an ordinary success.
                     auto copied = session.recover(item, &cancel, limit);
                     ::chmod(destination.c_str(), 0300);
                     return copied;
                 };
                 // The loop's result is an argument, so the whole copy has ended before
                 // finish_recovery begins.
                 auto reply = recovery::finish_recovery(*state, kJob, std::move(prepared->registration),
                                                        copy_loop::run_copy_loop(inputs));
                 return reply ? "recovered" : shown(reply.error().record());
             });
         },
         "permissionDenied: open directory " + root + "/Locked busy destination: Permission denied (os error 13)"},
    };
    // EXPECT lets the remaining cases run after a mismatch. They share one root and one recorded
    // machine, so each uses folder names of its own.
    for (const Case& c : cases) EXPECT_EQ(c.step(), c.expected) << c.name;
}

}  // namespace
