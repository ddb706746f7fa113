// The scan and recovery commands as the page reaches them: argument errors are plain texts and
// start nothing; body failures take each command's own form.
#include <gtest/gtest.h>

#include <future>

#include "domain/catalog/catalog.hpp"
#include "domain/errors.hpp"
#include "page/registry.hpp"
#include "support/helpers.hpp"
#include "support/registry_fixture.hpp"

namespace {

namespace registry = oskavel_desktop::registry;
namespace json = oskavel_core::base::json;
using oskavel_tests::json_text;

// Sends JSON commands through the registry and compares the JSON that comes back, so argument
// reading, the command bodies and the shaping of errors are tested together. Failures come in two
// shapes: a plain string, or a record with a code, a message and a retry flag. The first three
// tests cover unreadable arguments, the shape each command uses, and the exact text of refusals.
// The last one checks that listings succeed and begin with the identifiers the page expects.
class Commands : public oskavel_tests::RegistryTest {};

TEST_F(Commands, UnreadableRequestsArePlainArgumentErrorsAndStartNothing) {
    struct Case {
        std::string_view command, args, expected;
    };
    // The rows cover an unknown field, a null where an object is needed, and missing fields. The
    // null matters: it is refused, not treated as if the filter had been left out.
    const Case cases[] = {
        {"start_scan", R"({"request":{"source":{"kind":"diskImage","path":"/i"},"scanKind":"deep","extra":1}})",
         "invalid args `request` for command `start_scan`: unknown field `extra`, expected one of `source`, `scanKind`, "
         "`outputPath`, `imageWorkspacePath`, `acknowledgeSystemVolumeRisk`, "
         "`acknowledgeUnknownEncryptionWholeMediaCarve`"},
        {"list_scan_results", R"({"request":{"jobId":"j","filter":null}})",
         "invalid args `request` for command `list_scan_results`: invalid type: null, expected struct ResultFilter"},
        {"recover_selected", R"({"request":{"jobId":"j","selection":{"kind":"explicit","ids":["a"]}}})",
         "invalid args `request` for command `recover_selected`: missing field `destinationPath`"},
        {"resolve_source_volume", R"({"request":{}})",
         "invalid args `request` for command `resolve_source_volume`: missing field `sourcePath`"},
    };
    for (const Case& c : cases) {
        const registry::Reply reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command;
        // Only the closing quote of the expected JSON text is dropped, which turns it into a
        // prefix: "abc" is compared as "abc without its end. The reply may add more after the
        // message, such as the place of the error.
        EXPECT_TRUE(reply.json.starts_with(json_text(c.expected).substr(0, json_text(c.expected).size() - 1)))
            << c.command << ": " << reply.json;
    }
    // The sequence still reads 1 and the catalog lists no job, so the bad start_scan row was
    // turned away before it used up an identifier or stored anything.
    EXPECT_EQ(state_.job_sequence->load(), 1u);
    auto held = state_.catalog->lock();
    EXPECT_TRUE((*held)->list_jobs(10)->empty());
}

TEST_F(Commands, BodyFailuresTakeEachCommandsForm) {
    const registry::Reply refused =
        call("start_scan", R"({"request":{"source":{"kind":"diskImage","path":"/i"},"scanKind":"quick"}})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, R"({"code":"io","message":"Disk images require a deep recovery scan","retryable":true})");

    const registry::Reply summary = call("get_scan_summary", R"({"jobId":"scan-9"})");
    EXPECT_FALSE(summary.ok);
    // The summary command answers with a plain string, while the preview below wraps the very same
    // words in a record.
    EXPECT_EQ(summary.json, json_text("Recovery job was not found"));

    const registry::Reply preview = call("preview_recovery_file", R"({"jobId":"scan-9","itemId":"f"})");
    EXPECT_EQ(preview.json, R"({"code":"io","message":"Recovery job was not found","retryable":true})");

    const registry::Reply recovery = call(
        "recover_selected", R"({"request":{"jobId":"scan-9","selection":{"kind":"explicit","ids":["a"]},"destinationPath":"/"}})");
    EXPECT_FALSE(recovery.ok);
    // Only the opening is compared: it proves the record form, whichever check refused the
    // request.
    EXPECT_TRUE(recovery.json.starts_with(R"({"code":)")) << recovery.json;

    const registry::Reply jobs = call("list_scan_jobs", "{}");
    EXPECT_TRUE(jobs.ok);
    // With no jobs the reply is an empty array, not null. It also shows that the refused
    // start_scan above left no job behind.
    EXPECT_EQ(jobs.json, "[]");
}

// The page words a refusal and offers a retry by its code: each keeps the code and text it has
// always had, whatever words the text happens to contain.
TEST_F(Commands, RefusalsReachThePageWithTheirCodeAndText) {
    // Never created, while the empty image is created with zero bytes, so the two disk image rows
    // reach different refusals.
    const std::string missing = dir_.path() + "/missing";
    const std::string empty = dir_.path() + "/empty.img";
    oskavel_tests::write_file(empty, "");
    // The source is pasted in as ready-made JSON and paths are not escaped, so a path holding a
    // quote or a backslash would break the request.
    const auto start = [](std::string_view source, std::string_view kind) {
        return R"({"request":{"source":)" + std::string(source) + R"(,"scanKind":")" + std::string(kind) + R"("}})";
    };
    struct Case {
        std::string command, args, code, message;
        // Every row relies on this default, the sourceChanged ones included.
        bool retryable = true;
    };
    // The rows also fix the order of the checks. A missing folder is reported as unavailable
    // although it too lacks its volume identity, and the volume identity is asked for before the
    // token. A blank destination is refused although job scan-9 does not exist. A blank job
    // identifier is invalid, not merely not found.
    const Case cases[] = {
        {"start_scan", start(R"({"kind":"diskImage","path":"/i"})", "sideways"), "io",
         "scanKind must be either quick or deep"},
        {"start_scan", start(R"({"kind":"folder","path":")" + dir_.path() + R"("})", "quick"), "sourceChanged",
         "The folder selection token is missing its volume identity. Refresh the source list and explicitly reselect "
         "this folder"},
        {"start_scan", start(R"({"kind":"folder","path":")" + dir_.path() + R"(","expectedVolumeId":"v"})", "quick"),
         "sourceChanged",
         "The folder selection token is missing. Refresh the source list and explicitly reselect this folder"},
        {"start_scan", start(R"({"kind":"folder","path":")" + missing + R"("})", "quick"), "io",
         "The selected folder is unavailable: No such file or directory (os error 2)"},
        {"start_scan", start(R"({"kind":"diskImage","path":")" + missing + R"("})", "deep"), "io",
         "The disk image is unavailable: No such file or directory (os error 2)"},
        {"start_scan", start(R"({"kind":"diskImage","path":")" + empty + R"("})", "deep"), "io",
         "The disk image is empty"},
        {"resume_scan", R"({"jobId":"scan-9"})", "io", "The paused recovery job was not found"},
        {"resume_scan", R"({"jobId":" "})", "io", "The paused recovery job identifier is invalid"},
        {"recover_selected",
         R"({"request":{"jobId":"scan-9","selection":{"kind":"explicit","ids":["a"]},"destinationPath":" "}})", "io",
         "Choose a recovery destination"},
    };
    for (const Case& c : cases) {
        const registry::Reply reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command;
        json::Writer expected;
        // The expected text is written by the same class that shapes the replies, so escaping and
        // field order match and the row states only code, message and retry flag.
        oskavel_desktop::errors::FrontendError(c.code, c.message, c.retryable).write(expected);
        EXPECT_EQ(reply.json, expected.take()) << c.command << " " << c.args;
    }
}

TEST_F(Commands, ListingsReplyWithTheRecordsThePageReads) {
    const registry::Reply volumes = call("list_source_volumes", "{}");
    ASSERT_TRUE(volumes.ok) << volumes.json;
    // Only the start is fixed, as the rest depends on the machine. It still proves that the list
    // is not empty and that the identifier comes first in the record.
    EXPECT_TRUE(volumes.json.starts_with(R"([{"id":"macos:volume:)")) << volumes.json;
    const registry::Reply devices = call("list_recovery_sources", "{}");
    ASSERT_TRUE(devices.ok) << devices.json;
    EXPECT_TRUE(devices.json.starts_with(R"([{"id":"macos:device:)")) << devices.json;
}

}  // namespace
