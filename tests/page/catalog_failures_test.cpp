// The commands that answer the page with an error record, meeting a catalog that another connection
// holds locked: SQLite's busy text is about the catalog file, so the record says "io" (try again),
// never that the user's source is locked.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "page/commands/source_listing.hpp"
#include "page/registry.hpp"
#include "support/app_fixture.hpp"
#include "support/format_fixtures.hpp"
#include "support/recorded_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace registry = oskavel_desktop::registry;
namespace json = oskavel_core::base::json;
namespace fs = std::filesystem;

// Runs page commands through a real registry while a second SQLite connection holds the catalog's
// write lock, and compares the reply with one exact record. The fixture builds a small source
// folder, a destination on another recorded device, and the state whose catalog file the second
// connection also opens. The lock is met in two ways: already held when a command starts, and
// taken in the middle of a running scan, where the record must arrive in the completion event
// instead of the reply.
constexpr std::string_view kLockedRecord =
    R"({"code":"io","message":"catalog database error: database is locked","retryable":true})";

// A second connection that holds the catalog's write lock from lock() until release().
class CatalogWriter {
public:
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions cannot be used in a
    // constructor.
    explicit CatalogWriter(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    // Any open transaction is ended first, so the connection is idle when it closes, even if a
    // test stopped early with the lock held.
    ~CatalogWriter() {
        release();
        sqlite3_close(db_);
    }
    // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first
    // write and so block nobody.
    void lock() { ASSERT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK); }
    // With no transaction open, ROLLBACK merely returns an error, which is ignored, so calling
    // this twice or without lock() does no harm.
    void release() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
};

class LockedCatalog : public testing::Test {
protected:
    void SetUp() override {
        const std::string root = oskavel_core::base::paths::canonicalize(temp.path()).value();
        source = root + "/card";
        destination = root + "/destination";
        fs::create_directories(destination);
        // Enough entries for the walk to report progress once before it stores what it found.
        for (int i = 0; i < 128; ++i) fs::create_directories(source + "/empty-" + std::to_string(i));
        oskavel_tests::write_file(source + "/IMG_1.png",
                                  oskavel_test::fixtures::as_string(oskavel_test::fixtures::png_grey()));
        machine.tools->place(source, "/dev/disk4s1", "/Volumes/CAM (A)");
        machine.tools->place(destination, "/dev/disk5s1", "/Volumes/Installer");
        registry.manage(state);
    }

    // Turns the callback reply into a plain return value. It blocks without a time limit until the
    // command replies, which also keeps the promise alive for the callback that refers to it.
    registry::Reply call(std::string_view command, const std::string& args) {
        std::promise<registry::Reply> reply;
        registry.invoke_json(command, args, [&](registry::Reply r) { reply.set_value(std::move(r)); });
        return reply.get_future().get();
    }

    // The volume identifier and selection token are resolved anew on each call, so every request
    // carries the values that belong to the folder as it is now.
    std::string start_scan_args() {
        auto resolved = oskavel_desktop::commands::source_listing::resolve_source_volume(machine.host, {source}, state);
        EXPECT_TRUE(resolved) << resolved.error();
        json::Writer out;
        out.begin_object().key("request").begin_object();
        out.key("source").begin_object().key("kind").string("folder").key("path").string(source);
        out.key("expectedVolumeId").string(resolved->volume.id);
        out.key("expectedSelectionToken").string(*resolved->volume.selection_token).end_object();
        out.key("scanKind").string("quick").end_object().end_object();
        return out.take();
    }

    // Scans the source with the catalog free and gives the job's identifier.
    std::string scanned_job() {
        const registry::Reply started = call("start_scan", start_scan_args());
        EXPECT_TRUE(started.ok) << started.json;
        // The reply to start_scan comes before the scan is over. Waiting for its end keeps the
        // scan's own catalog writes from meeting the lock the test takes next.
        const auto complete = sink->wait_for("scan-complete");
        EXPECT_TRUE(complete && complete->payload.ends_with(R"("error":null})")) << (complete ? complete->payload : "");
        return json::parse(started.json).value().text;
    }

    // Members are built in this order and destroyed in reverse: data needs temp, state needs data,
    // and the registry refers to the runtime and the machine, so it must come last.
    oskavel_tests::TempDir temp;
    std::string data = temp.mkdirs("data");
    oskavel_desktop::state::AppState state = oskavel_tests::open_state(data);
    CatalogWriter writer{data + "/recovery-catalog.sqlite3"};
    std::string source, destination;
    oskavel_test::RecordedMachine machine = oskavel_test::recorded_machine();
    std::shared_ptr<oskavel_tests::RecordingSink> sink = std::make_shared<oskavel_tests::RecordingSink>();
    oskavel_desktop::runtime::Runtime runtime;
    registry::CommandRegistry registry{runtime, oskavel_tests::make_app(sink), machine.host};
};

TEST_F(LockedCatalog, TheRecordSaysTryAgainNotThatTheSourceIsLocked) {
    const std::string job_id = scanned_job();
    json::Writer recover;
    recover.begin_object().key("request").begin_object().key("jobId").string(job_id);
    recover.key("selection").raw(R"({"kind":"allMatching","filter":{"includeExistingFiles":true}})");
    recover.key("destinationPath").string(destination).end_object().end_object();

    writer.lock();
    struct Case {
        std::string command, args;
    };
    // These arguments are built with the lock already held, so resolving the folder has to work
    // without the write lock.
    const Case cases[] = {
        {"start_scan", start_scan_args()},
        {"recover_selected", recover.take()},
    };
    for (const Case& c : cases) {
        const registry::Reply reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command;
        EXPECT_EQ(reply.json, kLockedRecord) << c.command;
    }
    writer.release();

    // The lock taken while the walk runs: the scan ends with the same record.
    bool locked = false;
    sink->on_event = [&](const oskavel_tests::SentEvent& event) {
        // The name is tested first, so other events leave the flag alone, and the exchange lets
        // only the first progress event take the lock. A second BEGIN on the same connection would
        // fail.
        if (event.name == "scan-progress" && !std::exchange(locked, true)) writer.lock();
    };
    const registry::Reply started = call("start_scan", start_scan_args());
    ASSERT_TRUE(started.ok) << started.json;
    // Index 1, since the scan in scanned_job already sent completion 0. The lock is released only
    // after this wait, so the scan cannot store its results by outlasting it.
    const auto complete = sink->wait_for("scan-complete", 1, std::chrono::seconds(30));
    writer.release();
    ASSERT_TRUE(complete);
    EXPECT_TRUE(complete->payload.ends_with(R"("error":)" + std::string(kLockedRecord) + "}")) << complete->payload;
}

}  // namespace
