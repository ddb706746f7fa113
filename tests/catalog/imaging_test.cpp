// The acquisition a job carries, on real catalog files: its write-once binding, its progress and
// resuming it after a stop.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "catalog/catalog_fixture.hpp"
#include "domain/catalog/catalog.hpp"

namespace oskavel_tests::catalog {
namespace {

using cat::AcquisitionJobStatus;
using cat::JobStatus;

// ---------------------------------------------------------------------------------------------
// Acquisition binding and progress

cat::AcquisitionBindingFields acquisition_fields() {
    // A binding that is accepted as it stands, so a test that changes one field knows which one
    // was refused. The physical_device scope goes with no volume UUID. Where a test binds these
    // fields, its progress counts must add up to the capacity given here, 1000.
    return {"physical_device", "/w/scan.img", "/w/scan.map.bin", "pair-1", kFingerprint, 1000, std::nullopt};
}

// The checks run in three stages: bad fields against a job that does not exist, good fields
// against that same missing job, then a real job that lacks first its medium and then a capacity
// that can be stored. The message that comes back tells which stage refused the call.
TEST_F(CatalogTest, AcquisitionBindingValidatesItsFieldsFirst) {
    using Fields = cat::AcquisitionBindingFields;
    // Each change starts from fresh accepted fields. The path with a zero byte in it is built with
    // an explicit length of 6, since a plain literal would end at "/w/a" and pass as an ordinary
    // path. The over-long path is a slash and 4096 letters, 4097 bytes.
    const struct {
        void (*change)(Fields&);
        const char* expected;
    } cases[] = {
        {[](Fields& f) { f.scope = "Physical_Device"; }, "acquisition scope is invalid"},
        {[](Fields& f) { f.image_path = "scan.img"; }, "acquisition artifact path is invalid"},
        {[](Fields& f) { f.map_path = ""; }, "acquisition artifact path is invalid"},
        {[](Fields& f) { f.map_path = "/" + std::string(4096, 'm'); }, "acquisition artifact path is invalid"},
        {[](Fields& f) { f.image_path = std::string("/w/a\0b", 6); }, "acquisition artifact path is invalid"},
        {[](Fields& f) { f.map_path = f.image_path; }, "acquisition image and map paths must differ"},
        {[](Fields& f) { f.artifact_identity = ""; }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.artifact_identity = std::string(257, 'x'); }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.artifact_identity = "pair\n"; }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.artifact_identity = "pair\x7f"; }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.artifact_identity = "pair\u0085"; }, "acquisition artifact identity is invalid"},
        {[](Fields& f) { f.source_fingerprint = " " + std::string(64, 'B') + " "; },
         "acquisition source fingerprint is invalid"},
        {[](Fields& f) { f.source_capacity_bytes = 0; }, "acquisition source capacity must be positive"},
        {[](Fields& f) { f.source_volume_uuid = kUuid; }, "acquisition logical-volume identity is invalid"},
        {[](Fields& f) { f.scope = "logical_volume"; }, "acquisition logical-volume identity is invalid"},
        {[](Fields& f) {
             f.scope = "logical_volume";
             // Well formed in groups of 8-4-4-4-12 but in upper case, and refused all the same,
             // with the message a missing UUID gets.
             f.source_volume_uuid = "0123ABCD-4567-89EF-0123-456789ABCDEF";
         },
         "acquisition logical-volume identity is invalid"},
    };
    // No job exists: every refusal comes before the database is asked.
    for (const auto& c : cases) {
        Fields fields = acquisition_fields();
        c.change(fields);
        // Were the job looked up first, each row would report "catalog job not found: nope"
        // instead.
        EXPECT_EQ(outcome(catalog().bind_acquisition("nope", fields)),
                  std::string("invalid catalog argument: ") + c.expected)
            << c.expected;
    }
    // Spaces and a letter outside ASCII are allowed in the identity, unlike the control characters
    // above. Reaching the "job not found" answer is the proof that the fields passed.
    Fields accepted = acquisition_fields();
    accepted.artifact_identity = "pair é " + std::string(200, 'x');
    EXPECT_EQ(outcome(catalog().bind_acquisition("nope", accepted)), "catalog job not found: nope");

    create("job");
    EXPECT_EQ(outcome(catalog().bind_acquisition("job", acquisition_fields())),
              "invalid catalog argument: source media identity must be bound before acquisition");
    ASSERT_TRUE(catalog().set_source_media_identity("job", kMedia, 10));
    // SQLite integers are signed and 64 bits wide, while the capacity is unsigned. The job now
    // exists and has its medium, so the capacity is all that is left to refuse.
    Fields huge = acquisition_fields();
    huge.source_capacity_bytes = kOverI64;
    EXPECT_EQ(outcome(catalog().bind_acquisition("job", huge)),
              "catalog value does not fit SQLite integer: acquisition source capacity");
    // None of the refused calls may leave part of a binding in the job.
    EXPECT_EQ(job("job").acquisition_binding.image_path, std::nullopt);
}

TEST_F(CatalogTest, AcquisitionBindingIsWriteOnceAndKeepsProgressWhenRepeated) {
    create("job");
    ASSERT_TRUE(catalog().set_source_media_identity("job", kMedia, 2000));
    // The clock moves by one millisecond before a bind, so updated_at_ms shows which call last
    // touched the job.
    clock_->set_unix_ms(kStartMs + 1);
    ASSERT_TRUE(catalog().bind_acquisition("job", acquisition_fields()));
    auto summary = job("job");
    EXPECT_EQ(summary.acquisition_progress.status, AcquisitionJobStatus::Queued);
    EXPECT_EQ(summary.acquisition_progress.recovered_bytes, 0u);
    EXPECT_EQ(summary.acquisition_progress.unreadable_bytes, 0u);
    // A new binding has everything still to read. The 1000 comes from the binding's capacity, not
    // from the 2000 given with the source medium.
    EXPECT_EQ(summary.acquisition_progress.pending_bytes, 1000u);
    EXPECT_EQ(summary.acquisition_progress.pass, 0);
    EXPECT_EQ(summary.updated_at_ms, kStartMs + 1);

    ASSERT_TRUE(catalog().update_acquisition_progress("job", AcquisitionJobStatus::Acquiring, 400, 0, 600, 0));
    clock_->set_unix_ms(kStartMs + 2);
    // Binding the same fields again succeeds but must change nothing: a reset would bring back
    // Queued and 0 recovered bytes, and a write to the job would move its time to kStartMs + 2.
    ASSERT_TRUE(catalog().bind_acquisition("job", acquisition_fields()));
    summary = job("job");
    EXPECT_EQ(summary.acquisition_progress.status, AcquisitionJobStatus::Acquiring);
    EXPECT_EQ(summary.acquisition_progress.recovered_bytes, 400u);
    EXPECT_EQ(summary.updated_at_ms, kStartMs + 1);

    auto other = acquisition_fields();
    other.map_path = "/w/other.map";
    EXPECT_EQ(outcome(catalog().bind_acquisition("job", other)),
              "invalid catalog argument: acquisition artifacts are already partially or fully bound");
    // Clearing the source medium under a binding is refused by the database.
    RawDb raw(path_);
    // This goes to the file directly, past the catalog class, so the rule has to be held by the
    // schema itself. It counts the medium's identity as part of the binding, which is why clearing
    // that one column is refused.
    EXPECT_EQ(raw.try_exec("UPDATE jobs SET source_media_identity = NULL"),
              "acquisition binding must be entirely null or entirely set");
}

// An acquisition lets go of its binding only when it never imaged a byte; once bytes are recorded
// the binding is what a resume and the removal of the image rely on.
TEST_F(CatalogTest, OnlyAnAcquisitionThatImagedNothingIsForgotten) {
    // The byte counts decide, not the status: Paused appears with both outcomes. Unreadable bytes
    // count as imaged too, so 512 of them with nothing recovered still keep the binding.
    const struct {
        const char* name;
        AcquisitionJobStatus status;
        std::uint64_t recovered, unreadable;
        bool forgotten;
    } cases[] = {
        {"queued", AcquisitionJobStatus::Queued, 0, 0, true},
        {"paused before a read", AcquisitionJobStatus::Paused, 0, 0, true},
        {"paused with recovered bytes", AcquisitionJobStatus::Paused, 400, 0, false},
        {"paused with unreadable bytes", AcquisitionJobStatus::Paused, 0, 512, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's index in the table names its job. This needs c to be a reference into the
        // array; a copy would make the subtraction meaningless.
        const std::string id = std::string("job-") + std::to_string(&c - cases);
        create(id);
        ASSERT_TRUE(catalog().set_source_media_identity(id, kMedia, 2000));
        ASSERT_TRUE(catalog().bind_acquisition(id, acquisition_fields()));
        // The pending count is derived so that the three add up to the capacity, as an update
        // must: with 400 recovered it is 1000 - 400 - 0 = 600.
        ASSERT_TRUE(catalog().update_acquisition_progress(id, c.status, c.recovered, c.unreadable,
                                                          1000 - c.recovered - c.unreadable, 0));
        const auto forgot = catalog().forget_unimaged_acquisition(id);
        EXPECT_EQ(forgot.has_value(), c.forgotten);
        const auto summary = job(id);
        EXPECT_EQ(summary.acquisition_binding.image_path.has_value(), !c.forgotten);
        EXPECT_EQ(summary.acquisition_progress.status.has_value(), !c.forgotten);
        // This tests the forgotten rows alone; for a kept binding the expression is false whatever
        // resume_available holds.
        EXPECT_EQ(summary.acquisition_progress.resume_available && c.forgotten, false);
    }
    EXPECT_FALSE(catalog().forget_unimaged_acquisition("missing"));
}

TEST_F(CatalogTest, AcquisitionProgressMustAccountForTheWholeSource) {
    create("job");
    // The job exists but has no binding yet, and the update reports it in the same words as a
    // missing job.
    EXPECT_EQ(outcome(catalog().update_acquisition_progress("job", AcquisitionJobStatus::Acquiring, 0, 0, 1000, 0)),
              "catalog job not found: job");
    ASSERT_TRUE(catalog().set_source_media_identity("job", kMedia, 1000));
    ASSERT_TRUE(catalog().bind_acquisition("job", acquisition_fields()));
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // The counts must sum to 1000: 400 + 0 + 600 passes, 400 + 0 + 500 is 900 and does not. Pass
    // 16 is the last one accepted. Both rows with max would wrap to 0 in 64 bits, one at the first
    // addition and one at the second, and must be reported as overflow, not as a wrong total.
    const struct {
        std::uint64_t recovered, unreadable, pending;
        std::uint8_t pass;
        const char* expected;
    } cases[] = {
        {400, 0, 600, 0, "ok"},
        {400, 0, 500, 0, "invalid catalog argument: acquisition progress does not cover the complete source"},
        {400, 100, 500, 16, "ok"},
        {400, 100, 500, 17, "invalid catalog argument: acquisition pass exceeds the safety limit"},
        {max, 1, 0, 0, "catalog value does not fit SQLite integer: acquisition accounted bytes"},
        {1, 1, max - 1, 0, "catalog value does not fit SQLite integer: acquisition accounted bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(catalog().update_acquisition_progress("job", AcquisitionJobStatus::Acquiring, c.recovered,
                                                                c.unreadable, c.pending, c.pass)),
                  c.expected);
    }
    // The refused rows after it changed nothing, so the job still holds the third row's progress.
    const auto summary = job("job");
    EXPECT_EQ(summary.acquisition_progress.unreadable_bytes, 100u);
    EXPECT_EQ(summary.acquisition_progress.pass, 16);
}

TEST_F(CatalogTest, ResumeAvailabilityFollowsStatusAcquisitionAndWorkingOutput) {
    // A job must have failed or been cancelled to resume. A paused acquisition can then go on even
    // with a working output, while a completed one, with or without unreadable regions, can resume
    // only if no working output is set. Acquiring and Failed acquisitions cannot.
    const struct {
        JobStatus status;
        AcquisitionJobStatus acquisition;
        bool working_output;
        bool available;
    } cases[] = {
        {JobStatus::Failed, AcquisitionJobStatus::Paused, true, true},
        {JobStatus::Cancelled, AcquisitionJobStatus::Paused, false, true},
        {JobStatus::Failed, AcquisitionJobStatus::Completed, false, true},
        {JobStatus::Failed, AcquisitionJobStatus::CompletedWithUnreadableRegions, false, true},
        {JobStatus::Failed, AcquisitionJobStatus::Completed, true, false},
        {JobStatus::Failed, AcquisitionJobStatus::Acquiring, false, false},
        {JobStatus::Failed, AcquisitionJobStatus::Failed, false, false},
        {JobStatus::Ready, AcquisitionJobStatus::Paused, false, false},
        {JobStatus::Scanning, AcquisitionJobStatus::Paused, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "job-" + std::to_string(n++);
        SCOPED_TRACE(id);
        create(id);
        ASSERT_TRUE(catalog().set_source_media_identity(id, kMedia, 100));
        ASSERT_TRUE(catalog().bind_acquisition(id, {"physical_device", "/w/" + id + ".img", "/w/" + id + ".map",
                                                    "pair", kFingerprint, 100, std::nullopt}));
        // Every row records the whole source of 100 bytes as recovered, so the statuses and the
        // working output alone make the difference between rows.
        ASSERT_TRUE(catalog().update_acquisition_progress(id, c.acquisition, 100, 0, 0, 1));
        if (c.working_output) {
            ASSERT_TRUE(catalog().set_output_paths(id, "/work/" + id, std::nullopt));
        }
        // Why an earlier run ended holds no more once the job runs again.
        ASSERT_TRUE(catalog().set_stop_reason(id, "The recovery destination is full"));
        ASSERT_TRUE(catalog().set_status(id, c.status, "stopped"));
        EXPECT_EQ(job(id).acquisition_progress.resume_available, c.available);

        // Called for the unavailable rows as well, since the flag a job shows and what the call
        // allows must agree.
        auto resumed = catalog().resume_acquisition_job(id);
        if (!c.available) {
            EXPECT_EQ(outcome(resumed), "invalid catalog argument: this acquisition has no safely resumable stage");
            continue;
        }
        ASSERT_TRUE(resumed) << resumed.error().to_string();
        const auto summary = job(id);
        EXPECT_EQ(summary.status, JobStatus::Scanning);
        EXPECT_EQ(summary.finished_at_ms, std::nullopt);
        EXPECT_EQ(summary.error_message, std::nullopt);
        EXPECT_EQ(summary.stop_reason, std::nullopt);
        // Resuming sets the job's status back to Scanning but leaves the acquisition's own status
        // as it was, for instance Paused.
        EXPECT_EQ(summary.acquisition_progress.status, c.acquisition);
    }
    EXPECT_EQ(outcome(catalog().resume_acquisition_job("nope")), "catalog job not found: nope");
    // A failed job that never had an acquisition is found, but has no stage to resume, so its
    // message differs from that of the missing job above.
    create("plain");
    ASSERT_TRUE(catalog().set_status("plain", JobStatus::Failed, std::nullopt));
    EXPECT_EQ(outcome(catalog().resume_acquisition_job("plain")),
              "invalid catalog argument: this acquisition has no safely resumable stage");
}

}  // namespace
}  // namespace oskavel_tests::catalog
