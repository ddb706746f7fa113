/*
 * Checks, without any broker, three parts of the filesystem analysis domain code: the rules a list
 * of partition candidates must pass, the bounded in-memory cache of analyses, and the comparison
 * of a persisted analysis with its catalog job. The rule tests run tables in which a row without
 * an error must be accepted and a row with one must be refused with that text. Candidate rows
 * start from a valid fixture candidate and are bent by small helpers, while stored analyses are
 * built without validation and without candidates, so the cache and catalog tests depend on the
 * fingerprint alone.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "domain/catalog/catalog.hpp"
#include "domain/filesystem/analysis.hpp"
#include "fixtures.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
using namespace filesystem_tests;
using Candidate = testdisk::TestDiskPartitionCandidate;
using Candidates = std::vector<Candidate>;

// These texts are compared in full, so a reworded message in the validator fails the table below
// even when the rule itself still holds.
const std::string kIdentity = "A filesystem candidate has an invalid identity";
const std::string kDuplicates = "The filesystem analysis contains duplicate candidates";
const std::string kNumber = "A filesystem candidate has an invalid partition number";
const std::string kRange = "A filesystem candidate has an invalid sector range";
const std::string kVirtual = "A persisted filesystem candidate must remain virtual-only";
const std::string kOrigin = "A filesystem candidate came from an unexpected operation";
const std::string kText = "A filesystem candidate contains invalid text";
const std::string kSectorSize = "A filesystem candidate has an invalid sector size";
const std::string kByteRange = "A filesystem candidate has an invalid byte range for this image";
const std::string kBytesWithoutSize = "A filesystem candidate has byte offsets without a sector size";

// Takes the candidate by value, so each row edits its own copy of the valid default and no change
// leaks into another row.
Candidate edited(const std::function<void(Candidate&)>& edit, Candidate c = candidate()) {
    edit(c);
    return c;
}

// Derives the byte fields from the sectors, so a row built here has matching offsets and can fail
// on the sector size or the source's end alone. With 4096-byte sectors the defaults give an offset
// and a length of 8,388,608 each. The products are 64-bit and wrap on overflow, which one row
// uses.
Candidate sized(std::uint32_t sector_size, std::uint64_t start = 2048, std::uint64_t count = 2048) {
    auto c = candidate(start, count);
    c.sector_size = sector_size;
    c.byte_offset = start * sector_size;
    c.byte_length = count * sector_size;
    return c;
}

TEST(CandidateValidation, RulesInOrder) {
    // 1 GiB leaves room for the rows that are meant to fail on something else. Even the
    // 131072-byte sector row ends at 4096 * 131072 = 512 MiB, so its refusal must come from the
    // sector size and not from the end of the source.
    constexpr std::uint64_t kSource = 1 << 30;
    const std::string two_byte_256(512, '\0');
    std::string label_256;
    // Builds 256 characters in 512 bytes. The label is accepted as it is and refused with one more
    // letter, which shows that the limit of 256 counts characters and not bytes.
    for (int i = 0; i < 256; ++i) label_256 += "\xc3\xa9";  // é
    struct Case {
        const char* name;
        Candidates candidates;
        std::uint64_t source_size;
        std::optional<std::string> error;
    };
    // Rows break one rule at a time where they can. The two candidates with the same range carry
    // numbers 1 and 2, so the duplicate rule must answer, while the two sharing number 1 have
    // different ranges, so the number rule must. Candidates without a number may repeat. An
    // identity with a leading zero is refused although it names the same sectors. An empty label
    // is allowed but an empty description is not.
    const Case cases[] = {
        {"empty list", {}, kSource, std::nullopt},
        {"single sector at 0", {edited([](auto& c) {
             // Sector 0 and a length of one sector are the smallest accepted values.
             c = candidate(0, 1);
             // The three byte fields go together: a candidate without a sector size is valid as
             // long as it carries no offset or length either.
             c.sector_size.reset(), c.byte_offset.reset(), c.byte_length.reset();
         })},
         kSource, std::nullopt},
        {"leading zero in start", {edited([](auto& c) { c.id = "testdisk:02048:2048"; })}, kSource, kIdentity},
        {"leading zero in count", {edited([](auto& c) { c.id = "testdisk:2048:02048"; })}, kSource, kIdentity},
        {"other prefix", {edited([](auto& c) { c.id = "disk:2048:2048"; })}, kSource, kIdentity},
        {"same range twice", {candidate(2048, 2048, 1), candidate(2048, 2048, 2)}, kSource, kDuplicates},
        {"number 0", {candidate(2048, 2048, 0)}, kSource, kNumber},
        {"number 1 twice", {candidate(2048, 2048, 1), candidate(8192, 2048, 1)}, kSource, kNumber},
        {"unnumbered many", {candidate(2048, 2048, std::nullopt), candidate(8192, 2048, std::nullopt)}, kSource,
         std::nullopt},
        {"end below start", {edited([](auto& c) { c.end_sector = 2047; })}, kSource, kRange},
        {"count not the range", {edited([](auto& c) { c.end_sector = 5000; })}, kSource, kRange},
        {"count 0", {edited([](auto& c) {
             c = candidate(2048, 0);
             // The end is set to the start, so the end does not lie below the start and the
             // refusal must come from the count of 0.
             c.end_sector = 2048;
         })},
         kSource, kRange},
        {"not virtual", {edited([](auto& c) { c.virtual_only = false; })}, kSource, kVirtual},
        {"from a file list", {edited([](auto& c) { c.found_by = testdisk::TestDiskCandidateSource::List; })}, kSource,
         kOrigin},
        {"from an undelete", {edited([](auto& c) { c.found_by = testdisk::TestDiskCandidateSource::Undelete; })},
         kSource, kOrigin},
        {"deep search", {edited([](auto& c) { c.found_by = testdisk::TestDiskCandidateSource::Search; })}, kSource,
         std::nullopt},
        {"256 two-byte characters", {edited([&](auto& c) { c.label = label_256; })}, kSource, std::nullopt},
        {"257 characters", {edited([&](auto& c) { c.label = label_256 + "a"; })}, kSource, kText},
        {"empty label", {edited([](auto& c) { c.label = ""; })}, kSource, std::nullopt},
        {"empty description", {edited([](auto& c) { c.description.clear(); })}, kSource, kText},
        {"NUL in description", {edited([](auto& c) { c.description = std::string("a\0b", 3); })}, kSource, kText},
        {"sector size 4096 ending at the source's end", {sized(4096)}, (2048ull + 2048) * 4096, std::nullopt},
        {"one byte past the source", {sized(4096)}, (2048ull + 2048) * 4096 - 1, kByteRange},
        {"sector size 256", {sized(256)}, kSource, kSectorSize},
        {"sector size 520", {sized(520)}, kSource, kSectorSize},
        {"sector size 131072", {sized(131072)}, kSource, kSectorSize},
        {"offset not from the sectors", {edited([](auto& c) { *c.byte_offset += 1; })}, kSource, kByteRange},
        {"length missing", {edited([](auto& c) { c.byte_length.reset(); })}, kSource, kByteRange},
        {"offset overflows", {edited([](auto& c) {
             // 2^60 sectors of 2^16 bytes make 2^76, which wraps to 0 in 64 bits. A plain
             // multiplication would therefore agree with the offset of 0 below, and the huge
             // source size would let the range pass, so the validator has to notice the overflow
             // itself.
             c = sized(65536, 1ull << 60, 1);
             c.byte_offset = 0;
         })},
         ~0ull, kByteRange},
        {"offset without a sector size", {edited([](auto& c) {
             // The byte offset stays behind on its own, which is enough for the refusal.
             c.sector_size.reset();
             c.byte_length.reset();
         })},
         kSource, kBytesWithoutSize},
    };
    for (const auto& c : cases) {
        auto valid = fs::validate_partition_candidates(c.candidates, c.source_size);
        if (c.error) {
            // A row that is wrongly accepted ends the test here, because the next line reads an
            // error that a valid result does not have.
            ASSERT_FALSE(valid) << c.name;
            EXPECT_EQ(valid.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(valid) << c.name << ": " << valid.error();
        }
    }
}

// The limit is 4096 candidates. The list is accepted at exactly that length, and one more is
// refused with the count message although the extra candidate also has a bad identity, so the
// length is tested before the entries are looked at.
TEST(CandidateValidation, CountIsCheckedFirst) {
    Candidates many;
    // The ranges are 0 to 3, 4 to 7 and so on, so no two candidates share an identity, and without
    // numbers they cannot clash on those either.
    for (std::uint64_t i = 0; i < 4096; ++i) many.push_back(candidate(i * 4, 4, std::nullopt));
    // Dropping the byte fields keeps sector sizes and the source's end out of this test.
    for (auto& c : many) c.sector_size.reset(), c.byte_offset.reset(), c.byte_length.reset();
    EXPECT_TRUE(fs::validate_partition_candidates(many, 1 << 30));
    many.push_back(edited([](auto& c) { c.id = "bad"; }));
    EXPECT_EQ(fs::validate_partition_candidates(many, 1 << 30).error(),
              "The filesystem analysis produced too many partition candidates");
}

// Makes an analysis with a plausible fingerprint and no candidates. Tests tell such entries apart
// by their path; the size matters where it is compared with a catalog capacity.
fs::StoredFilesystemAnalysis stored(std::string path, std::uint64_t size = 1 << 20) {
    fs::AnalysisSourceFingerprint fp;
    fp.canonical_path = std::move(path);
    fp.size = size;
    fp.sample_sha256 = std::string(64, 'a');
    return fs::StoredFilesystemAnalysis::unvalidated(std::move(fp), {});
}

// Writing to a key that is already present must not count as growth: replacing job-3 in a full
// cache keeps all sixteen entries, and only a new key pushes one out. The test does not fix which
// entry goes, only that 15 of the first 16 remain.
TEST(AnalysisCache, HoldsSixteenAndReplacesInPlace) {
    oskavel_desktop::state::FilesystemAnalysisMap cache;
    for (int i = 0; i < 16; ++i) fs::insert_analysis_cache(cache, "job-" + std::to_string(i), stored("/a"));
    fs::insert_analysis_cache(cache, "job-3", stored("/replaced"));
    EXPECT_EQ(cache.size(), 16u);
    EXPECT_EQ(cache.at("job-3")->fingerprint().canonical_path, "/replaced");
    fs::insert_analysis_cache(cache, "job-new", stored("/new"));
    EXPECT_EQ(cache.size(), 16u);
    EXPECT_TRUE(cache.contains("job-new"));
    int kept = 0;
    // Counts the survivors by key, because the size alone would not show whether the new entry
    // displaced one old entry or several.
    for (int i = 0; i < 16; ++i) kept += cache.contains("job-" + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(kept, 15) << "exactly one earlier entry is evicted";
}

// A lookup has three outcomes that callers must keep apart: an entry, a success holding a null
// pointer when the job is not cached, and an error when the lock is poisoned.
TEST(AnalysisCache, LookupSharesTheEntryAndReportsAPoisonedLock) {
    auto state = oskavel_tests::make_state_without_catalog();
    {
        auto cache = state.filesystem_analyses->lock();
        // The guard ends with this block, before the lookups need the same map.
        fs::insert_analysis_cache(**cache, "job-1", stored("/a"));
    }
    auto found = fs::lookup_analysis_cache(state, "job-1");
    // Tests both layers, first that the lookup succeeded and then that its pointer is not null,
    // before the next line follows it.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->fingerprint().canonical_path, "/a");
    EXPECT_EQ(*fs::lookup_analysis_cache(state, "job-2"), nullptr);
    oskavel_tests::poison(*state.filesystem_analyses);
    EXPECT_EQ(fs::lookup_analysis_cache(state, "job-1").error(), "Filesystem analysis state is unavailable");
}

// Fills in only what the comparison starts from; rows that need a media identity, a capacity or an
// acquired image add them afterwards.
oskavel_desktop::catalog::JobSummary job(std::string kind, std::string source_path) {
    oskavel_desktop::catalog::JobSummary summary;
    summary.id = "filesystem-1";
    summary.source_kind = std::move(kind);
    summary.source_path = std::move(source_path);
    return summary;
}

// The job's source kind decides what the analysis is held against: the image at the source path,
// the image in the acquisition binding, or a storage device with its media identity and capacity.
TEST(AnalysisAgainstJob, ComparesWithTheCatalogByKind) {
    oskavel_tests::TempDir dir;
    const std::string image_path = image(dir, "disk.img", 100);
    ASSERT_EQ(::symlink(image_path.c_str(), dir.file("link.img").c_str()), 0);
    const auto image_analysis = stored(image_path);

    // Builds an analysis of a live source whose kind and volume id are chosen separately, so that
    // rows can make the two contradict each other. Its size of 1 MiB is what the catalog's
    // capacity has to equal.
    auto live = [](fs::PrivilegedSourceKind kind, std::string volume_id) {
        fs::AnalysisSourceFingerprint fp;
        fp.canonical_path = "/dev/loop3";
        fp.size = 1 << 20;
        fp.sample_sha256 = std::string(64, 'a');
        fp.source_kind = kind;
        fp.volume_id = std::move(volume_id);
        fp.backing_device_id = "macos:disk3";
        fp.media_identity = std::string(64, 'm');
        return fs::StoredFilesystemAnalysis::unvalidated(std::move(fp), {});
    };
    const auto device_analysis = live(fs::PrivilegedSourceKind::PhysicalDevice, "macos:device:disk3");
    // An empty capacity stands for a catalog row that never recorded one, which must be refused
    // and not skipped.
    auto device_job = [](std::string path, std::optional<std::uint64_t> capacity) {
        auto j = job("filesystem-device", std::move(path));
        j.source_identity.media_identity = std::string(64, 'm');
        j.source_identity.media_capacity_bytes = capacity;
        return j;
    };
    // An image-first job keeps the device in its source path and the image in the binding. The
    // analysis must match the image, here reached through the link.
    auto image_first = job("filesystem-image", "macos:device:disk3");
    image_first.acquisition_binding.image_path = dir.file("link.img");

    struct Case {
        const char* name;
        // Some rows pass a temporary from live(). Brace initialization keeps a temporary bound to
        // this reference alive as long as the table, so the rows have to stay brace-initialized.
        const fs::StoredFilesystemAnalysis& analysis;
        oskavel_desktop::catalog::JobSummary job;
        std::optional<std::string> error;
    };
    // A device job may name its disk by the stored volume id or by the device node. Nodes are
    // compared as paths, so "/dev//loop3" matches "/dev/loop3", but "dev/loop3" does not.
    // Whichever name is used, the kind must still agree with the id's prefix and the capacity must
    // be present.
    const Case cases[] = {
        {"image through a link", image_analysis, job("filesystem", dir.file("link.img")), std::nullopt},
        {"image gone", image_analysis, job("filesystem", dir.file("gone.img")),
         "Could not resolve the cataloged disk image: "},
        {"other image", image_analysis, job("filesystem", dir.path()),
         "The persisted analysis does not match the cataloged disk image"},
        {"image-first", image_analysis, image_first, std::nullopt},
        {"image-first without image", image_analysis, job("filesystem-image", "x"),
         "The image-first filesystem analysis has no cataloged source image"},
        {"image-first against live", device_analysis, image_first,
         "The persisted analysis does not match the cataloged read-only source image"},
        {"device", device_analysis, device_job("macos:device:disk3", 1 << 20), std::nullopt},
        {"other device", device_analysis, device_job("macos:device:disk4", 1 << 20),
         "The persisted analysis does not match the cataloged physical device"},
        {"volume id with device kind", live(fs::PrivilegedSourceKind::PhysicalDevice, "macos:volume:disk3s1"),
         device_job("macos:volume:disk3s1", 1 << 20),
         "The persisted analysis source kind does not match the cataloged storage source"},
        {"four parts", live(fs::PrivilegedSourceKind::PhysicalDevice, "macos:device:disk3:x"),
         device_job("macos:device:disk3:x", 1 << 20),
         "The persisted analysis source kind does not match the cataloged storage source"},
        {"capacity missing from the catalog", device_analysis, device_job("macos:device:disk3", std::nullopt),
         "The persisted analysis media identity does not match the catalog"},
        {"image analysis against device job", image_analysis, device_job("macos:device:disk3", 1 << 20),
         "The persisted analysis does not match the cataloged physical device"},
        // Rows now name the disk by its node.
        {"device by its node", device_analysis, device_job("/dev//loop3", 1 << 20), std::nullopt},
        {"device by another node", device_analysis, device_job("/dev/loop4", 1 << 20),
         "The persisted analysis does not match the cataloged physical device"},
        {"node that is no path", device_analysis, device_job("dev/loop3", 1 << 20),
         "The persisted analysis does not match the cataloged physical device"},
        {"image analysis against a device job named by its path", image_analysis, device_job(image_path, 1 << 20),
         "The persisted analysis does not match the cataloged physical device"},
        {"volume id with device kind, by node", live(fs::PrivilegedSourceKind::PhysicalDevice, "macos:volume:disk3s1"),
         device_job("/dev/loop3", 1 << 20),
         "The persisted analysis source kind does not match the cataloged storage source"},
        {"capacity missing, by node", device_analysis, device_job("/dev/loop3", std::nullopt),
         "The persisted analysis media identity does not match the catalog"},
    };
    for (const auto& c : cases) {
        auto compared = fs::validate_analysis_record_against_job(c.analysis, c.job);
        if (c.error) {
            ASSERT_FALSE(compared) << c.name;
            // A prefix is enough because the message for an image that is gone goes on with the
            // reason, which is not fixed here.
            EXPECT_TRUE(compared.error().text().starts_with(*c.error)) << c.name << ": " << compared.error();
        } else {
            EXPECT_TRUE(compared) << c.name << ": " << compared.error();
        }
    }
}

}  // namespace
