// The three filesystem commands as the page reaches them: how their requests are read, how their
// failures are sent, and which flag a cancel raises.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "domain/jobs.hpp"
#include "domain/volumes/discovery.hpp"
#include "features/filesystem/requests.hpp"
#include "fixtures.hpp"
#include "page/commands/filesystem_jobs.hpp"
#include "page/registry.hpp"
#include "recorded_live.hpp"
#include "support/app_fixture.hpp"
#include "support/helpers.hpp"
#include "support/invoke_session.hpp"
#include "support/recorded_tools.hpp"
#include "support/registry_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
namespace registry = oskavel_desktop::registry;
namespace json = oskavel_core::base::json;
using oskavel_desktop::errors::FrontendError;
using oskavel_tests::json_text;

// Nothing is added to the base fixture, which supplies call() and state_. The separate type only
// groups the tests that go through the registry by command name.
class FilesystemCommands : public oskavel_tests::RegistryTest {};

// The reader gets an already parsed value, so its refusals concern members and their types, not
// JSON syntax. Members it does not know are passed over at the top level but refused inside
// `source`.
TEST(FilesystemRequests, AnalysisRequestDefaultsAndRefusals) {
    // A bare member without its outer braces, so that each text below can splice further members
    // after it.
    const std::string source = R"("source":{"kind":"diskImage","path":"/i.img"})";
    // The parse is expected to succeed for every text, the one with `thorough` given twice
    // included: the parser lets the duplicate through and it is the request reader that refuses
    // it. EXPECT is used because an ASSERT cannot return from a lambda that yields a value.
    auto read = [](const std::string& text) {
        auto value = json::parse(text);
        EXPECT_TRUE(value);
        return fs::StartFilesystemAnalysisRequest::read(*value);
    };
    auto only_source = read("{" + source + "}");
    ASSERT_TRUE(only_source) << only_source.error().to_string();
    // Leaving a member out picks the full scan, but never counts as accepting the system-volume
    // risk.
    EXPECT_TRUE(only_source->thorough);
    EXPECT_FALSE(only_source->acknowledge_system_volume_risk);
    EXPECT_EQ(only_source->workspace_path, std::nullopt);

    // An explicit null for `workspacePath` reads the same as leaving it out. The unknown `other`
    // must not disturb the members after it.
    auto full = read("{" + source + R"(,"workspacePath":null,"thorough":false,"other":[1],)" +
                     R"("acknowledgeSystemVolumeRisk":true})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_FALSE(full->thorough);
    EXPECT_TRUE(full->acknowledge_system_volume_risk);
    EXPECT_EQ(full->workspace_path, std::nullopt);
    auto spaced = read("{" + source + R"(,"workspacePath":" /w "})");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->workspace_path, " /w ") << "nothing is trimmed";

    struct Refused {
        std::string text;
        std::string reason;
    };
    // Null is refused for `thorough` although it is accepted for `workspacePath`: a boolean may be
    // absent, but not null. The reasons are compared as prefixes, since the reader may add more
    // text after them.
    const Refused refused[] = {
        {"{}", "missing field `source`"},
        {"{" + source + R"(,"thorough":null})", "invalid type: null, expected a boolean"},
        {"{" + source + R"(,"thorough":true,"thorough":false})", "duplicate field `thorough`"},
        {R"({"source":{"kind":"diskImage","path":"/i","x":1}})", "unknown field `x`"},
    };
    for (const auto& r : refused) {
        auto result = read(r.text);
        ASSERT_FALSE(result) << r.text;
        EXPECT_TRUE(result.error().to_string().starts_with(r.reason)) << result.error().to_string();
    }
}

// Unlike the analysis request, nothing but the risk flag is shown to have a default here; each of
// the three texts is left out in turn and must be named in the refusal.
TEST(FilesystemRequests, UndeleteRequestRequiresItsThreeTexts) {
    auto read = [](const std::string& text) {
        auto value = json::parse(text);
        EXPECT_TRUE(value);
        return fs::StartFilesystemUndeleteRequest::read(*value);
    };
    auto ok = read(R"({"analysisJobId":"filesystem-1","candidateId":"testdisk:1:2","destinationPath":"/out","x":null})");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->destination_path, "/out");
    EXPECT_FALSE(ok->acknowledge_system_volume_risk);
    for (const char* missing : {"analysisJobId", "candidateId", "destinationPath"}) {
        std::string text = "{";
        // Builds the object without the missing key: for `candidateId` it gives
        // {"analysisJobId":"v","destinationPath":"v"}. The size test keeps the comma away from the
        // first member, when the text is still only the brace. Comparing through string_view
        // compares characters, not literal addresses.
        for (const char* key : {"analysisJobId", "candidateId", "destinationPath"})
            if (std::string_view(key) != missing) text += std::string(text.size() > 1 ? "," : "") + "\"" + key + "\":\"v\"";
        text += "}";
        auto result = read(text);
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().to_string().starts_with("missing field `" + std::string(missing) + "`"));
    }
}

// Failures reach the page in two shapes. A command that ran and refused answers with a
// FrontendError record, while arguments that could not be read answer with a plain JSON string
// naming the argument and the command.
TEST_F(FilesystemCommands, StartCommandsAnswerWithErrorRecords) {
    // The relative path is a readable request, so the refusal comes from the command and therefore
    // has the record shape.
    const auto analysis = call("start_filesystem_analysis", R"({"request":{"source":{"kind":"diskImage","path":"i"}}})");
    EXPECT_FALSE(analysis.ok);
    EXPECT_EQ(analysis.json, FrontendError("io", "The disk image path must be absolute", true).to_json());
    const auto undelete = call("start_filesystem_undelete",
                               R"({"request":{"analysisJobId":"a","candidateId":"c","destinationPath":"/d"}})");
    EXPECT_FALSE(undelete.ok);
    EXPECT_EQ(undelete.json, FrontendError("io", "The filesystem analysis job was not found", true).to_json());
    // `thorough` is valid here, which leaves the missing source as the only ground for refusal.
    const auto refused = call("start_filesystem_analysis", R"({"request":{"thorough":true}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json,
              json_text("invalid args `request` for command `start_filesystem_analysis`: missing field `source`"));
}

// A cancel finds its flag under the job identifier as given or under that identifier with
// "filesystem-recovery:" in front. The flags are shared pointers, so the test can see afterwards
// what the command raised.
TEST_F(FilesystemCommands, CancelRaisesTheExactOrPrefixedFlag) {
    auto analysis_flag = std::make_shared<std::atomic<bool>>(false);
    auto undelete_flag = std::make_shared<std::atomic<bool>>(false);
    {
        // The guard lives in its own block so that the lock is free again before the first cancel,
        // which needs the same flags.
        auto flags = state_.cancel_flags->lock();
        (*flags)->emplace("filesystem-7", analysis_flag);
        (*flags)->emplace("filesystem-recovery:filesystem-recovery-8", undelete_flag);
    }
    struct Case {
        std::string job_id;
        const char* answer;
    };
    // The second row is found only through the prefix, the third by its exact key. The rows with a
    // space before or after the identifier show that it is not trimmed.
    const Case cases[] = {
        {"filesystem-7", "true"},
        {"filesystem-recovery-8", "true"},
        {"filesystem-recovery:filesystem-recovery-8", "true"},
        {" filesystem-7", "false"},
        {"filesystem-7 ", "false"},
        {"filesystem-9", "false"},
    };
    // An unknown job is no failure: the reply is still ok and carries false. Rows two and three
    // reach the same flag, so raising one that is already raised still answers true.
    for (const auto& c : cases) {
        const auto reply = call("cancel_filesystem_operation", R"({"jobId":)" + json_text(c.job_id) + "}");
        EXPECT_TRUE(reply.ok) << c.job_id;
        EXPECT_EQ(reply.json, c.answer) << c.job_id;
    }
    EXPECT_TRUE(analysis_flag->load());
    EXPECT_TRUE(undelete_flag->load());
    // Poisoning comes last because every later cancel then fails, even for an identifier that was
    // found before. This failure is a plain string, not a record.
    oskavel_tests::poison(*state_.cancel_flags);
    const auto poisoned = call("cancel_filesystem_operation", R"({"jobId":"filesystem-7"})");
    EXPECT_FALSE(poisoned.ok);
    EXPECT_EQ(poisoned.json, json_text("Filesystem recovery state is unavailable"));
}

}  // namespace

namespace {

using FilesystemLiveRefusals = filesystem_tests::RecordedLiveSources;

// Each request is readable but unacceptable for the recorded machine. Besides the message, the
// test holds that a refused start leaves no trace in the catalog, on disk or on the mounted
// volumes.
TEST_F(FilesystemLiveRefusals, RefusedBeforeAnyJobExists) {
    const std::string workspace = dir_.mkdirs("workspace");
    struct Case {
        std::string request;
        std::string message;
    };
    // The order of checks shows in the two rows for the same Apple disk: without the
    // acknowledgement the warning is the answer, and with it the start gets as far as asking for a
    // workspace. The folder rows do likewise, first without the expected identifiers and then with
    // ones that do not fit.
    const Case cases[] = {
        {R"({"source":)" + reference("WD Elements 25A2") + "}",
         "Read-only filesystem analysis is unavailable for WD Elements 25A2. Refresh the device list for details"},
        {R"({"source":)" + reference("APPLE SSD AP0512Q") + "}",
         "Confirm the system-volume warning before scanning this live disk. The operating system may keep changing it "
         "during a read-only recovery scan"},
        {R"({"source":)" + reference("APPLE SSD AP0512Q") + R"(,"acknowledgeSystemVolumeRisk":true})",
         "Choose a workspace on another physical disk before filesystem analysis"},
        // A volume the application cannot read itself takes the privileged route, which checks the
        // workspace as strictly.
        {R"({"source":)" + reference("CAM (A)") + R"(,"workspacePath":)" + json_text(workspace) + "}",
         "The analysis workspace is on the source physical disk. Choose an empty directory on another drive so deleted "
         "data is not overwritten"},
        {R"({"source":{"kind":"folder","path":)" + json_text(workspace) + "}}",
         "Refresh the source list and explicitly reselect this folder before filesystem analysis"},
        {R"({"source":{"kind":"folder","path":)" + json_text(workspace) +
             R"(,"expectedVolumeId":"macos:volume:not-hex","expectedSelectionToken":"x"}})",
         "The selected folder now maps to a different volume. Reselect it before scanning"},
    };
    // Makes the recorded tools report the workspace as lying on the volume CAM (A), which the
    // fourth row scans. Without this, that row would have no shared disk to be refused for.
    machine_.tools->place(workspace, "/dev/disk4s1", "/Volumes/CAM (A)");
    for (const auto& c : cases) {
        const auto reply = call("start_filesystem_analysis", R"({"request":)" + c.request + "}");
        ASSERT_FALSE(reply.ok) << c.request;
        // Only the message is compared, so a change of the error's code would pass here.
        auto error = json::parse(reply.json);
        ASSERT_TRUE(error) << reply.json;
        EXPECT_EQ(oskavel_tests::member(*error, "message").text, c.message) << c.request;
    }
    // Looked at once after all the rows, so a job left by any one of them would show.
    auto catalog = state_.catalog->lock();
    EXPECT_TRUE((*catalog)->list_jobs(10)->empty());
    EXPECT_FALSE(std::filesystem::exists(*state_.jobs_dir));
    EXPECT_TRUE(machine_.tools->calls_of("diskutil unmountDisk").empty());
}

// Calls the access step directly with a stored fingerprint made to fit the failing disk, so that
// its health is what decides.
TEST_F(FilesystemLiveRefusals, FailingMediaIsRefusedBeforeItIsReadOrUnmounted) {
    fs::AnalysisSourceFingerprint stored;
    stored.canonical_path = "/dev/rdisk6";
    stored.source_kind = fs::PrivilegedSourceKind::PhysicalDevice;
    stored.volume_id = "macos:device:06a44792107548bc34889e9398275464";
    std::optional<oskavel_desktop::sources::ResolvedLiveSource> failing;
    auto listed = oskavel_desktop::volumes::macos_inventory::list_discovered_devices(machine_.host);
    ASSERT_TRUE(listed);
    for (auto& device : *listed)
        if (device.device.label == "WD Elements 25A2") failing.emplace(device);
    ASSERT_TRUE(failing);
    // Identity and size are taken from the listed disk itself; a mismatch in either could
    // otherwise be the reason for refusal.
    stored.media_identity = failing->media_identity();
    stored.size = *failing->media_capacity_bytes();
    // One fresh listing opens what the inventory opens; the capture would open the disk once more.
    machine_.nodes->opened.clear();
    ASSERT_TRUE(oskavel_desktop::volumes::macos_inventory::list_discovered_devices(machine_.host));
    // The baseline is measured, not written as a number, so it follows whatever the recorded
    // machine lists. The list of opened nodes is cleared before and after, which keeps the two
    // counts apart.
    const std::size_t listing_opens = machine_.nodes->opened.size();
    machine_.nodes->opened.clear();
    const auto prepared = fs::prepare_testdisk_device_access(machine_.host, stored, dir_.path(), std::nullopt);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), fs::kFailingHealth);
    EXPECT_EQ(prepared.error().record(), FrontendError("sourceUnsupported", std::string(fs::kFailingHealth), false));
    EXPECT_EQ(machine_.nodes->opened.size(), listing_opens) << "no sample is read";
    EXPECT_TRUE(machine_.tools->calls_of("diskutil unmountDisk").empty()) << "nothing is unmounted";
}

// The live steps of the undelete's start, on sources that loop devices cannot imitate: each is
// refused with its own text before any folder is made, any job recorded or any volume unmounted.
TEST_F(FilesystemLiveRefusals, UndeleteOfAnUnsafeLiveSourceIsRefusedBeforeAnythingIsMade) {
    const std::string workspace = dir_.mkdirs("workspace");
    const std::string destination = dir_.mkdirs("restored");
    machine_.tools->place(workspace, "/dev/disk4s1", "/Volumes/CAM (A)");
    struct Case {
        std::string label;
        bool acknowledged;
        FrontendError refusal;
        // Only the last row reselects a workspace; the others leave the stored one in force.
        std::optional<std::string> workspace = std::nullopt;
    };
    // The Apple disk appears twice to show the order: the missing acknowledgement is answered
    // first, and once it is given the encryption still refuses.
    const Case cases[] = {
        {"WD Elements 25A2", true, FrontendError("sourceUnsupported", std::string(fs::kFailingHealth), false)},
        {"APPLE SSD AP0512Q", false,
         FrontendError("io", "Confirm the live system-volume warning before filesystem undelete", true)},
        // The note speaks of an unlocked volume; it is still no locked source.
        {"APPLE SSD AP0512Q", true, FrontendError("sourceUnsupported", std::string(fs::kEncryptedSourceNote), false)},
        {"SDXC Reader", true,
         FrontendError("workspaceUnavailable", "The reselected analysis workspace path must be absolute", true),
         "relative/workspace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + (c.acknowledged ? " (acknowledged)" : ""));
        // Each row gets its own finished analysis to undelete from. An empty identifier means the
        // helper has already recorded a failure, so the row is skipped and the rest still run.
        const auto [job_id, candidate] = filesystem_tests::completed_live_analysis(state_, machine_.host, c.label, workspace);
        if (job_id.empty()) continue;
        const fs::StartFilesystemUndeleteRequest request{job_id, candidate, destination, c.workspace, c.acknowledged};
        const auto started = oskavel_desktop::commands::filesystem_jobs::start_filesystem_undelete(
            oskavel_tests::make_app(sink_, oskavel_desktop::host::program_directories()), machine_.host, state_, request);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().record(), c.refusal) << started.error();
        EXPECT_TRUE(std::filesystem::is_empty(destination));
        // Counts the entries of the analysis job's folder. The helper wrote one, the record, so
        // anything the refused undelete added would make it two or more.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(workspace + "/" + job_id),
                                std::filesystem::directory_iterator()),
                  1)
            << "only the record";
    }
    auto catalog = state_.catalog->lock();
    // The four rows each left one analysis job, made by the helper; an undelete job would raise
    // the count to five.
    EXPECT_EQ((*catalog)->list_jobs(20)->size(), std::size(cases)) << "no undelete job";
    EXPECT_TRUE(machine_.tools->calls_of("diskutil unmountDisk").empty());
    EXPECT_TRUE(sink_->events().empty());
}

// Asks for the limitation of every listed device and of each of its volumes that can be resolved,
// then compares the whole set at once.
TEST_F(FilesystemLiveRefusals, EncryptionDecidesTheUndeleteLimitationOfEveryCandidate) {
    auto listed = oskavel_desktop::volumes::macos_inventory::list_discovered_devices(machine_.host);
    ASSERT_TRUE(listed);
    // Keyed by label, with an empty value for a source that has no limitation. That differs from a
    // missing key, which means the source was not listed or did not resolve.
    std::map<std::string, std::optional<std::string>> found;
    for (const auto& device : *listed) {
        found[device.device.label] = fs::undelete_limitation_override(oskavel_desktop::sources::ResolvedLiveSource(device));
        for (const auto& volume : device.device.volumes) {
            auto resolved = oskavel_desktop::sources::ResolvedLiveSource::resolve_logical_id(machine_.host, volume.id);
            if (resolved) found[volume.label] = fs::undelete_limitation_override(*resolved);
        }
    }
    const std::optional<std::string> none, encrypted(fs::kEncryptedSourceNote), unverified(fs::kUnverifiedSourceNote);
    // Data carries the encryption note and Macintosh HD does not, so the answer belongs to each
    // source separately. Comparing whole maps also catches a source that appears or vanishes.
    const std::map<std::string, std::optional<std::string>> expected = {
        {"SDXC Reader", none},           {"CAM (A)", none},       {"WD Elements 25A2", none}, {"Backup", none},
        {"APPLE SSD AP0512Q", encrypted}, {"Data", encrypted},     {"Macintosh HD", none},
        {"Unavailable physical device", unverified},
    };
    EXPECT_EQ(found, expected);
}

}  // namespace
