/*
 * Follows a filesystem analysis into its JSON record and back out. The Record tests go through
 * real files in a temporary job directory: persisting must create the record exactly once, and
 * loading must refuse anything that is not a plain file of bounded size. The RecordDecoding and
 * RecordCandidates tests work on text in memory, where decode_analysis_record parses and
 * into_stored_unvalidated then judges the values. Seams run a callback in the middle of a write or
 * read, which makes races repeatable.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "domain/filesystem/record.hpp"
#include "fixtures.hpp"

namespace {

namespace fs = oskavel_desktop::filesystem;
using namespace filesystem_tests;

const std::string kJob = "filesystem-1";
const std::string kExists = "A filesystem-analysis record already exists for this job";
const std::string kNotSafe = "The persisted filesystem-analysis record is not a safe file";

// A root with the job's directory and a read-only image whose analysis holds two candidates.
class Record : public testing::Test {
protected:
    void SetUp() override {
        root_ = dir_.mkdirs("root");
        job_dir_ = dir_.mkdirs("root/" + kJob);
        // 8 << 20 is 8388608 bytes, the size the written record is expected to show.
        image_ = image(dir_, "disk.img", 8 << 20);
        auto fp = fs::AnalysisSourceFingerprint::capture(image_);
        ASSERT_TRUE(fp) << fp.error();
        // Differs from the default candidate in the words and nulls it produces, so one record
        // covers a missing label, hfs_plus and deep-search beside the ordinary NTFS entry.
        auto second = candidate(8192, 4096, std::nullopt);
        second.found_by = testdisk::TestDiskCandidateSource::Search;
        second.filesystem = testdisk::TestDiskFilesystemKind::HfsPlus;
        second.label.reset();
        auto built = fs::StoredFilesystemAnalysis::create(image_host(), *fp, {candidate(), second});
        ASSERT_TRUE(built) << built.error();
        analysis_.emplace(std::move(*built));
    }

    std::string record_path() const { return job_dir_ + "/filesystem-analysis-v1.json"; }

    // readdir gives names in no fixed order, so the result is only fit for comparing with a list
    // of one name, as the tests here do.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(job_dir_.c_str());
        while (auto* e = ::readdir(d))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
        ::closedir(d);
        return names;
    }

    oskavel_tests::TempDir dir_;
    std::string root_, job_dir_, image_;
    std::optional<fs::StoredFilesystemAnalysis> analysis_;
};

TEST_F(Record, WrittenCompactOnceAndReadBackEqual) {
    ASSERT_TRUE(fs::persist_analysis_record(image_host(), root_, kJob, *analysis_));
    struct stat status {};
    ASSERT_EQ(::stat(record_path().c_str(), &status), 0);
    // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"filesystem-analysis-v1.json"}) << "no temporary file stays";
    const auto bytes = oskavel_core::base::files::read_to_end(::open(record_path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(bytes);
    // The expected text stops where the modification time begins, because that value differs on
    // each run. The next check resumes at source_kind, which skips the sample digest as well.
    EXPECT_TRUE(bytes->starts_with(R"({"version":1,"job_id":"filesystem-1","source":{"canonical_path":")" + image_ +
                                   R"(","size":8388608,"modified_unix_nanos":")"));
    // The numbers follow from 512-byte sectors: the last sector is 2048 + 2048 - 1 = 4095, and
    // both the offset and the length are 2048 * 512 = 1048576 bytes.
    EXPECT_NE(bytes->find(R"(,"source_kind":null,"volume_id":null,"backing_device_id":null,"media_identity":null},)"
                          R"("candidates":[{"id":"testdisk:2048:2048","index":1,"status":"primary","filesystem":"ntfs",)"
                          R"("label":"DATA","start_sector":2048,"end_sector":4095,"sector_count":2048,"sector_size":512,)"
                          R"("byte_offset":1048576,"byte_length":1048576,"confidence":"high","found_by":"partition-list",)"
                          R"("virtual_only":true,"description":"NTFS partition"},)"),
              std::string::npos)
        << *bytes;
    EXPECT_NE(bytes->find(R"("filesystem":"hfs_plus","label":null)"), std::string::npos);
    EXPECT_NE(bytes->find(R"("found_by":"deep-search")"), std::string::npos);
    EXPECT_FALSE(bytes->ends_with("\n"));

    // Unlike the unvalidated loader, this one takes the host. The image has not been touched since
    // SetUp captured it, so the stored fingerprint still matches.
    auto loaded = fs::load_analysis_record(image_host(), root_, kJob);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, *analysis_);

    // Even an identical analysis is refused the second time: a record is created, never rewritten.
    auto again = fs::persist_analysis_record(image_host(), root_, kJob, *analysis_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kExists);
}

TEST_F(Record, NeverReplacesWhatIsAtItsName) {
    // The link's target does not exist, so a look that followed the link would find the name free.
    // The entry itself has to count as taken.
    ASSERT_EQ(::symlink("/nonexistent", record_path().c_str()), 0);
    EXPECT_EQ(fs::persist_analysis_record(image_host(), root_, kJob, *analysis_).error(), kExists);
    ::unlink(record_path().c_str());
    ASSERT_EQ(::mkdir(record_path().c_str(), 0700), 0);
    EXPECT_EQ(fs::persist_analysis_record(image_host(), root_, kJob, *analysis_).error(), kExists);
    ::rmdir(record_path().c_str());

    // A record that appears between the look and the publishing stays, and no temporary file does.
    fs::RecordSeam seam{.before_publish = [&] { dir_.write("root/" + kJob + "/filesystem-analysis-v1.json", "other"); }};
    // The seam creates the file after the first look has found the name free, so the publishing
    // step itself must fail on an existing name. A plain rename would silently replace "other".
    auto raced = fs::persist_analysis_record(image_host(), root_, kJob, *analysis_, seam);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error(), kExists);
    EXPECT_EQ(entries(), std::vector<std::string>{"filesystem-analysis-v1.json"});
    EXPECT_EQ(*oskavel_core::base::files::read_to_end(::open(record_path().c_str(), O_RDONLY | O_CLOEXEC)), "other");
}

// Written through the open job directory: the directory swapped for a link at its path just
// before the publishing leaves the link's target untouched.
TEST_F(Record, WrittenThroughTheOpenDirectoryOnly) {
    // Opened before the swap, so the descriptor keeps referring to this directory whatever its
    // path later leads to.
    auto opened = oskavel_core::base::files::open_directory(job_dir_);
    ASSERT_TRUE(opened);
    const std::string decoy = dir_.mkdirs("decoy");
    // Moves the real directory aside and puts a link to the decoy at its old path. A write that
    // resolved the path again at this point would land in the decoy.
    fs::RecordSeam seam{.before_publish = [&] {
        ASSERT_EQ(::rename(job_dir_.c_str(), (job_dir_ + ".aside").c_str()), 0);
        ASSERT_EQ(::symlink(decoy.c_str(), job_dir_.c_str()), 0);
    }};
    auto persisted = fs::persist_analysis_record_at(image_host(), opened->fd.get(), kJob, *analysis_, seam);
    ASSERT_TRUE(persisted) << persisted.error();
    EXPECT_TRUE(std::filesystem::is_empty(decoy));
    // entries() lists job_dir_ by path, so it is pointed at the moved directory, where the record
    // must have ended up.
    job_dir_ += ".aside";
    EXPECT_EQ(entries(), std::vector<std::string>{"filesystem-analysis-v1.json"}) << "no temporary file stays";
}

TEST_F(Record, ReadingIsBoundedAndJudgesWhatItOpened) {
    // Spaces are no valid JSON document. At exactly the limit the file therefore passes the size
    // check and fails in the parser, while one byte more is refused as unsafe before any parsing,
    // and the two messages tell these apart.
    const std::string limit(fs::kAnalysisRecordLimit, ' ');
    struct Case {
        std::function<void()> put;
        std::string error;
    };
    const Case cases[] = {
        {[&] { dir_.write("root/" + kJob + "/filesystem-analysis-v1.json", limit); },
         "The filesystem-analysis record is invalid: "},  // exactly the limit is read
        {[&] { dir_.write("root/" + kJob + "/filesystem-analysis-v1.json", limit + " "); }, kNotSafe},
        {[&] { dir_.write("root/" + kJob + "/filesystem-analysis-v1.json", ""); }, kNotSafe},
        {[&] { ::mkdir(record_path().c_str(), 0700); }, kNotSafe},
        {[&] { ::symlink(image_.c_str(), record_path().c_str()); }, kNotSafe},
        {[&] { ::mkfifo(record_path().c_str(), 0600); }, kNotSafe},  // never waits for a writer
        {[] {}, "The completed filesystem analysis could not be reopened: "},
    };
    // After each case both unlink and rmdir are tried: one fits what was put there and the other
    // fails without effect. The name is thus free for the next case, and the last one, which puts
    // nothing, depends on that to reach the failure to open.
    for (const auto& c : cases) {
        c.put();
        auto loaded = fs::load_analysis_record_unvalidated(root_, kJob);
        ASSERT_FALSE(loaded) << c.error;
        EXPECT_TRUE(loaded.error().text().starts_with(c.error)) << loaded.error().text().substr(0, 200);
        ::unlink(record_path().c_str());
        ::rmdir(record_path().c_str());
    }
}

TEST_F(Record, FileChangingWhileOpenIsRefused) {
    ASSERT_TRUE(fs::persist_analysis_record(image_host(), root_, kJob, *analysis_));
    // A trailing space leaves the JSON valid, so the refusal can only come from noticing that the
    // file changed after it was opened, not from its contents.
    fs::RecordSeam grow{.after_open = [&] {
        const int fd = ::open(record_path().c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(fd, " ", 1), 1);
        ::close(fd);
    }};
    EXPECT_EQ(fs::load_analysis_record_unvalidated(root_, kJob, grow).error(),
              "The filesystem-analysis record changed while being opened");
}

// Joins the pieces without checking them, so a case can make a malformed record. The head is
// replaced as a whole, which lets a case repeat a key, add an unknown one or change the version or
// job.
std::string record_text(const std::string& source, const std::string& candidates = "[]",
                        const std::string& head = R"("version":1,"job_id":"filesystem-1")") {
    return "{" + head + R"(,"source":)" + source + R"(,"candidates":)" + candidates + "}";
}

// The time is passed with its JSON quotes, so a case can also give a bare number. extra goes in
// after the digest; by default the four keys that describe a live source are left out altogether.
std::string image_source(const std::string& nanos = R"("5")", const std::string& extra = "") {
    return R"({"canonical_path":"/i.img","size":1048576,"modified_unix_nanos":)" + nanos + R"(,"sample_sha256":")" +
           std::string(64, 'a') + "\"" + extra + "}";
}

// A live source carries all four extra keys and the time "0". Any other time, such as "7", is
// refused.
std::string live_source(const std::string& nanos = R"("0")") {
    return R"({"canonical_path":"/dev/loop1","size":1048576,"modified_unix_nanos":)" + nanos + R"(,"sample_sha256":")" +
           std::string(64, 'a') + R"(","source_kind":"physicalDevice","volume_id":"macos:device:disk1",)" +
           R"("backing_device_id":"macos:disk1","media_identity":")" + std::string(64, 'b') + "\"}";
}

// The stored form of candidate(), with its filesystem and origin words replaced.
std::string candidate_json(const std::string& filesystem = "ntfs", const std::string& found_by = "partition-list") {
    fs::DurableFilesystemAnalysis record;
    record.candidates = {candidate()};
    std::string all = record.to_json();
    // Being a void lambda, it can use ASSERT_NE, which the surrounding function could not because
    // it returns a string. If the writer's wording changes, the failure shows here instead of the
    // candidate passing through unaltered.
    const auto replace = [&all](const std::string& from, const std::string& to) {
        const auto at = all.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        all.replace(at, from.size(), to);
    };
    replace(R"("filesystem":"ntfs")", R"("filesystem":")" + filesystem + "\"");
    replace(R"("found_by":"partition-list")", R"("found_by":")" + found_by + "\"");
    // The 14 is the length of the searched text, so at is the first byte after the opening
    // bracket. Taking 2 off the length drops the closing "]}" and leaves the bare candidate
    // object.
    const auto at = all.find("\"candidates\":[") + 14;
    return all.substr(at, all.size() - at - 2);
}

TEST(RecordDecoding, ChecksInOrder) {
    // The largest unsigned 128-bit value, 2^128 - 1, and below it the first one that no longer
    // fits.
    const std::string u128_max = "340282366920938463463374607431768211455";
    const std::string u128_over = "340282366920938463463374607431768211456";
    struct Case {
        const char* name;
        std::string text;
        // No value means the record must be accepted; otherwise this is the beginning of the
        // expected error.
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"image record", record_text(image_source()), std::nullopt},
        {"live record", record_text(live_source()), std::nullopt},
        {"optional keys left out", record_text(image_source()), std::nullopt},
        {"plus sign", record_text(image_source(R"("+5")")), std::nullopt},
        {"largest time", record_text(image_source("\"" + u128_max + "\"")), std::nullopt},
        {"time overflow", record_text(image_source("\"" + u128_over + "\"")),
         "The persisted disk-image modification time is invalid"},
        {"empty time", record_text(image_source(R"("")")), "The persisted disk-image modification time is invalid"},
        {"lone plus", record_text(image_source(R"("+")")), "The persisted disk-image modification time is invalid"},
        {"minus", record_text(image_source(R"("-1")")), "The persisted disk-image modification time is invalid"},
        {"time as number", record_text(image_source("5")), "The filesystem-analysis record is invalid: invalid type"},
        {"unknown key", record_text(image_source(), "[]", R"("version":1,"job_id":"filesystem-1","x":1)"),
         "The filesystem-analysis record is invalid: unknown field `x`"},
        {"repeated key", record_text(image_source(), "[]", R"("version":1,"version":1,"job_id":"filesystem-1")"),
         "The filesystem-analysis record is invalid: duplicate field `version`"},
        {"text after the object", record_text(image_source()) + " x", "The filesystem-analysis record is invalid: "},
        {"version 2", record_text(image_source(), "[]", R"("version":2,"job_id":"filesystem-1")"),
         "Unsupported filesystem-analysis record version 2"},
        {"other job", record_text(image_source(), "[]", R"("version":1,"job_id":"filesystem-2")"),
         "The filesystem-analysis record belongs to a different job"},
        {"image with a kind", record_text(image_source(R"("5")", R"(,"source_kind":"logicalVolume")")),
         "The persisted physical-device source kind is incomplete"},
        {"live with a time", record_text(live_source(R"("7")")), "The persisted physical-device timestamp is invalid"},
        {"driver spelling", record_text(image_source(), "[" + candidate_json("exFat") + "]"),
         "The persisted candidate filesystem is invalid"},
        {"file-list origin", record_text(image_source(), "[" + candidate_json("ntfs", "file-list") + "]"),
         "A filesystem candidate came from an unexpected operation"},
    };
    for (const auto& c : cases) {
        auto decoded = fs::decode_analysis_record(c.text);
        // The initial error only gives the variable a value; both branches below replace it.
        // Parsing and judging end in one result, so a case does not say which of the two steps
        // refuses it.
        oskavel_desktop::errors::Result<fs::StoredFilesystemAnalysis> stored =
            oskavel_desktop::errors::refuse(oskavel_desktop::errors::Code::Io, "");
        // The conversion consumes the decoded record, hence the move; decoded must not be read
        // afterwards.
        if (decoded) stored = std::move(*decoded).into_stored_unvalidated("filesystem-1");
        else stored = std::unexpected(decoded.error());
        if (c.error) {
            ASSERT_FALSE(stored) << c.name;
            // Only the start is compared, which lets a case leave out the parser's detail about
            // position.
            EXPECT_TRUE(stored.error().text().starts_with(*c.error)) << c.name << ": " << stored.error();
        } else {
            EXPECT_TRUE(stored) << c.name << ": " << stored.error();
        }
    }
    // Accepting the plus sign is not enough: "+5" must also come out as the number 5.
    auto plus = fs::decode_analysis_record(record_text(image_source(R"("+5")")));
    EXPECT_TRUE(std::move(*plus).into_stored_unvalidated("filesystem-1")->fingerprint().modified_unix_nanos == 5);
}

TEST(RecordDecoding, TooManyCandidates) {
    std::string list = "[";
    // 4097 is one more than the 4096 candidates that the largest record below holds.
    for (int i = 0; i < 4097; ++i) list += (i ? "," : "") + candidate_json();
    list += "]";
    auto decoded = fs::decode_analysis_record(record_text(image_source(), list));
    // Decoding accepts the long list; the count is judged only in the conversion that follows.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(std::move(*decoded).into_stored_unvalidated("filesystem-1").error(),
              "The filesystem-analysis record has too many candidates");
}

// Root reads the record from a folder the requester writes to: one at its size limit that is nothing
// but small values is refused near its start, while the largest a job writes is read whole.
TEST(RecordDecoding, ATreeIsBoundedButTheLargestRecordIsRead) {
    std::string zeros = "[0";
    // The bytes left for the list once everything around it is counted. The loop adds two bytes at
    // a time and stops just short of the limit, so the refusal below cannot be blamed on the
    // length of the text.
    const std::size_t room = fs::kAnalysisRecordLimit - record_text(image_source()).size();
    while (zeros.size() + 3 <= room) zeros += ",0";
    const std::string forged = record_text(image_source(), zeros + "]");
    ASSERT_LE(forged.size(), fs::kAnalysisRecordLimit);
    auto refused = fs::decode_analysis_record(forged);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("The filesystem-analysis record is invalid: too large to keep at line 1"))
        << refused.error();

    // Built as a struct and then serialised, with all live-source fields set, so that its form is
    // what the writer really produces.
    fs::DurableFilesystemAnalysis largest;
    largest.job_id = "filesystem-1";
    largest.source = {.canonical_path = "/dev/loop1", .size = 1048576, .modified_unix_nanos = "0",
                      .sample_sha256 = std::string(64, 'a'), .source_kind = "physicalDevice",
                      .volume_id = "macos:device:disk1", .backing_device_id = "macos:disk1",
                      .media_identity = std::string(64, 'b')};
    // The optional fields are filled in so that each candidate contributes as many real values as
    // it can, the hardest legitimate case for the bound on the parsed tree.
    testdisk::TestDiskPartitionCandidate every = candidate();
    every.index = 1;
    every.label = "L";
    every.sector_size = 512;
    every.byte_offset = 1048576;
    every.byte_length = 1048576;
    largest.candidates.assign(4096, every);
    // Shares the unused bytes among the descriptions to hit the limit exactly. With 10000 spare
    // bytes each of the 4096 would get 2, using 8192, and the first would take the remaining 1808.
    // The letter D needs no escaping, so each one adds a single byte.
    const std::size_t spare = fs::kAnalysisRecordLimit - largest.to_json().size();
    for (auto& c : largest.candidates) c.description += std::string(spare / 4096, 'D');
    largest.candidates[0].description += std::string(spare % 4096, 'D');
    const std::string text = largest.to_json();
    ASSERT_EQ(text.size(), fs::kAnalysisRecordLimit);
    auto read = fs::decode_analysis_record(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, largest);
}

// Records already on people's disks: one as written before, read back the same and written back
// byte for byte.
TEST(RecordCandidates, AStoredRecordReadsAndWritesBackTheSame) {
    // Kept as literal text instead of being generated, so a change in key order, spelling or null
    // handling in the writer fails here even if reader and writer still agree with each other.
    const std::string stored =
        R"({"version":1,"job_id":"filesystem-1","source":{"canonical_path":"/i.img","size":8388608,)"
        R"("modified_unix_nanos":"1700000000123456789","sample_sha256":")" + std::string(64, 'a') +
        R"(","source_kind":null,"volume_id":null,"backing_device_id":null,"media_identity":null},)"
        R"("candidates":[{"id":"testdisk:2048:2048","index":1,"status":"primary","filesystem":"hfs_plus",)"
        R"("label":"DATA","start_sector":2048,"end_sector":4095,"sector_count":2048,"sector_size":512,)"
        R"("byte_offset":1048576,"byte_length":1048576,"confidence":"high","found_by":"deep-search",)"
        R"("virtual_only":true,"description":"HFS+ partition"}]})";
    auto read = fs::decode_analysis_record(stored);
    ASSERT_TRUE(read) << read.error();
    auto expected = candidate();
    expected.filesystem = testdisk::TestDiskFilesystemKind::HfsPlus;
    expected.found_by = testdisk::TestDiskCandidateSource::Search;
    expected.description = "HFS+ partition";
    EXPECT_EQ(read->candidates, std::vector{expected});
    EXPECT_EQ(read->to_json(), stored);
}

// Covers 6 * 16 * 3 * 5 = 1440 combinations. The bounds are written by hand, so a new enumeration
// value is left out until its bound is raised. The test stops at decoding because the conversion
// to a stored analysis refuses some origins, such as file-list.
TEST(RecordCandidates, ConvertBothWaysOverEveryValue) {
    for (int status = 0; status < 6; ++status)
        for (int filesystem = 0; filesystem < 16; ++filesystem)
            for (int confidence = 0; confidence < 3; ++confidence)
                for (int found_by = 0; found_by < 5; ++found_by) {
                    auto c = candidate();
                    c.status = static_cast<testdisk::TestDiskCandidateStatus>(status);
                    c.filesystem = static_cast<testdisk::TestDiskFilesystemKind>(filesystem);
                    c.confidence = static_cast<testdisk::TestDiskCandidateConfidence>(confidence);
                    c.found_by = static_cast<testdisk::TestDiskCandidateSource>(found_by);
                    fs::DurableFilesystemAnalysis record;
                    record.candidates = {c};
                    auto back = fs::decode_analysis_record(record.to_json());
                    ASSERT_TRUE(back) << back.error();
                    // Decoding successfully is not taken as proof that the words were understood;
                    // this field must be empty as well.
                    EXPECT_EQ(back->unknown_candidate_word, std::nullopt);
                    EXPECT_EQ(back->candidates, std::vector{c});
                }
}

}  // namespace
