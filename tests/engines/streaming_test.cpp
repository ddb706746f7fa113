/*
 * Checks how recovered files travel from numbered result directories to a sink, and how PhotoRec's
 * logs become readable text. The drain tests build a small tree under a temporary job directory,
 * call the streamer and compare the paths that the recorder kept. The streamer holds its position
 * and totals between calls, so the order of drains within a test matters. Further tests use the
 * directory walk, the record builder, the log tails and the control stripping directly, without a
 * streamer.
 */
#include "engines/photorec/streaming.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "engines/output_text.hpp"
#include "support/engine_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace oskavel_core::engines::photorec;
using oskavel_tests::TempDir;

using oskavel_tests::engine_fixtures::canonical;

// A sink that keeps the relative paths it accepted and refuses the record at `refuse_at` (1-based
// count of offers) once.
struct Recorder {
    std::vector<std::string> accepted;
    std::size_t offers = 0;
    // Zero refuses nothing, because `offers` is already 1 when the first comparison is made.
    std::size_t refuse_at = 0;
    // The returned callable captures `this`, so the Recorder must outlive it and stay where it is.
    // An offer is counted before the refusal check, so a refused record still uses up a number and
    // the next offer passes.
    PhotoRecSink sink() {
        return [this](const PhotoRecRecoveredFile& file) -> std::expected<void, std::string> {
            ++offers;
            if (offers == refuse_at) return std::unexpected(std::string("catalog is full"));
            accepted.push_back(file.relative_path);
            return {};
        };
    }
};

// GoogleTest builds a new fixture for each test, so no test sees another's directories.
class StreamingTest : public ::testing::Test {
protected:
    void SetUp() override { job = canonical(dir.path()); }
    // Creates the parent directories first, since opening an output stream does not. The stream is
    // a temporary that closes at the end of the statement, so the bytes are written before the
    // test goes on.
    void file(const std::string& relative, std::size_t size = 1) {
        std::filesystem::create_directories(std::filesystem::path(job + "/" + relative).parent_path());
        std::ofstream(job + "/" + relative) << std::string(size, 'x');
    }
    TempDir dir;
    std::string job;
};

TEST_F(StreamingTest, ReadsADirectoryOnlyOnceItIsSealedWhilePhotoRecRuns) {
    ResultStreamer streamer;
    Recorder recorder;
    PhotoRecSink sink = recorder.sink();
    file("recovered.1/f1.jpg");
    file("recovered.1/f2.jpg");
    // With `false` PhotoRec counts as still running. recovered.1 is the highest directory and may
    // still grow, so nothing is delivered, yet the streamer reports that it has caught up.
    auto nothing = streamer.drain(job, false, 500, sink);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->caught_up);
    EXPECT_EQ(nothing->files, 0u);

    // The appearance of recovered.2 seals recovered.1. The new directory stays unread, and
    // `next_index()` names it as the one to read next.
    file("recovered.2/f3.jpg");
    auto first = streamer.drain(job, false, 500, sink);
    ASSERT_TRUE(first);
    EXPECT_EQ(recorder.accepted, (std::vector<std::string>{"recovered.1/f1.jpg", "recovered.1/f2.jpg"}));
    EXPECT_EQ(streamer.next_index(), 2u);

    // After the exit no higher directory is needed as a seal, so recovered.2 is read too. The
    // totals span all calls: 2 files earlier plus 1 now, at one byte each.
    auto last = streamer.drain(job, true, 1024, sink);
    ASSERT_TRUE(last);
    EXPECT_EQ(recorder.accepted.back(), "recovered.2/f3.jpg");
    EXPECT_EQ(last->total_files, 3u);
    EXPECT_EQ(last->total_bytes, 3u);
}

// Directories are taken by number, not by text: 3 comes before 07, and the missing 2 and 4 do not
// end the search. A letter or a sign after the dot, a plain file and a symbolic link each rule a
// name out.
TEST_F(StreamingTest, CrossesGapsAfterTheExitAndReadsOnlyRealResultDirectories) {
    file("recovered.1/a.jpg");
    file("recovered.07/b.jpg");
    file("recovered.3/c.jpg");
    file("recovered.x/d.jpg");
    file("recovered.+9/e.jpg");
    file("recovered.5");  // a plain file
    file("elsewhere/f.jpg");
    ::symlink((job + "/elsewhere").c_str(), (job + "/recovered.6").c_str());
    ResultStreamer streamer;
    Recorder recorder;
    PhotoRecSink sink = recorder.sink();
    auto batch = streamer.drain(job, true, 1024, sink);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->caught_up);
    EXPECT_EQ(recorder.accepted,
              (std::vector<std::string>{"recovered.1/a.jpg", "recovered.3/c.jpg", "recovered.07/b.jpg"}));
    // One past the highest directory read, 7. Had recovered.+9 been taken as a number, this would
    // be 10.
    EXPECT_EQ(streamer.next_index(), 8u);
}

// Names sort by byte value, so the capital R of Report.xml comes before a, and everything inside a
// comes before b.jpg. Only the exact lower-case report.xml is left out, at either depth, and the
// link is not delivered.
TEST_F(StreamingTest, WalksDepthFirstInNameOrderWithoutReports) {
    file("recovered.1/b.jpg");
    file("recovered.1/a/report.xml");
    file("recovered.1/a/z.txt");
    file("recovered.1/report.xml");
    file("recovered.1/Report.xml");
    ::symlink("/etc/hostname", (job + "/recovered.1/c.link").c_str());
    ResultStreamer streamer;
    Recorder recorder;
    PhotoRecSink sink = recorder.sink();
    ASSERT_TRUE(streamer.drain(job, true, 1024, sink));
    EXPECT_EQ(recorder.accepted,
              (std::vector<std::string>{"recovered.1/Report.xml", "recovered.1/a/z.txt", "recovered.1/b.jpg"}));
}

TEST_F(StreamingTest, NeverFollowsADirectorySwappedForALink) {
    file("recovered.1/a/x.jpg");
    file("recovered.1/b/y.jpg");
    file("outside/secret.jpg");
    ::symlink((job + "/outside").c_str(), (job + "/recovered.2").c_str());

    // Listed as a directory, then replaced before the walk reaches it.
    auto iterator = RecoveredDirectoryIter::create(job, job + "/recovered.1");
    ASSERT_TRUE(iterator) << iterator.error().text();
    std::filesystem::remove_all(job + "/recovered.1/b");
    ASSERT_EQ(::symlink((job + "/outside").c_str(), (job + "/recovered.1/b").c_str()), 0);
    std::vector<std::string> walked;
    for (;;) {
        // The result has two layers: the outer one carries an error, the inner one is empty when
        // the walk is over. The swapped directory must end up as a plain end, not as an error.
        auto next = iterator->next_file();
        ASSERT_TRUE(next) << next.error().text();
        if (!*next) break;
        walked.push_back((*next)->relative_path);
    }
    EXPECT_EQ(walked, std::vector<std::string>{"recovered.1/a/x.jpg"});

    // A result directory replaced after it was found.
    auto linked = RecoveredDirectoryIter::create(job, job + "/recovered.2");
    // Creating the iterator on a link succeeds; the refusal shows only as an empty first result.
    ASSERT_TRUE(linked) << linked.error().text();
    auto first = linked->next_file();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
}

// The prefix, the sector and the extension are judged separately. Twenty nines exceed 64 bits, so
// the sector is empty while the kind stays F. The name starting with é is Other but still yields
// sector 12, and its extension is dropped because \xff is not valid UTF-8.
TEST_F(StreamingTest, DescribesEachFileByItsName) {
    struct Case {
        std::string name;
        PhotoRecNamePrefix kind;
        std::optional<std::uint64_t> sector;
        std::optional<std::string> extension;
    };
    const std::vector<Case> cases = {
        {"f0012345.JPG", PhotoRecNamePrefix::F, 12345, "jpg"},
        {"b0000006.fat", PhotoRecNamePrefix::B, 6, "fat"},
        {"t99.png", PhotoRecNamePrefix::T, 99, "png"},
        {"f0000060_notes.zip", PhotoRecNamePrefix::F, 60, "zip"},
        {"x.bin", PhotoRecNamePrefix::Other, std::nullopt, "bin"},
        {"f99999999999999999999.jpg", PhotoRecNamePrefix::F, std::nullopt, "jpg"},
        {"noext", PhotoRecNamePrefix::Other, std::nullopt, std::nullopt},
        {"f1.", PhotoRecNamePrefix::F, 1, std::nullopt},
        {".hidden", PhotoRecNamePrefix::Other, std::nullopt, std::nullopt},
        {"\xc3\xa9" "12.x\xff", PhotoRecNamePrefix::Other, 12, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string path = job + "/recovered.1/" + c.name;
        // None of these files is created, so the record has to come from the path text and the
        // size and time passed in.
        auto record = recovered_file_record(job, path, 7, 1700000000);
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->kind, c.kind) << c.name;
        EXPECT_EQ(record->sector, c.sector) << c.name;
        EXPECT_EQ(record->extension, c.extension) << c.name;
    }
    auto record = recovered_file_record(job, job + "/recovered.1/f0012345.JPG", 7, 1700000000);
    EXPECT_EQ(record->id, "photorec:recovered.1/f0012345.JPG");
    EXPECT_EQ(record->relative_path, "recovered.1/f0012345.JPG");
    EXPECT_EQ(record->path, job + "/recovered.1/f0012345.JPG");
    // The file name keeps its capitals; only the extension is lowered.
    EXPECT_EQ(record->file_name, "f0012345.JPG");
    EXPECT_EQ(record->size_bytes, 7u);
    EXPECT_EQ(record->modified_unix_seconds, 1700000000u);

    // Here recovered.1 is the root, so its sibling recovered.2 lies outside although both paths
    // begin with the same text.
    auto escaped = recovered_file_record(job + "/recovered.1", job + "/recovered.2/f1.jpg", 1, std::nullopt);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().text(), "PhotoRec result escaped output directory: " + job + "/recovered.2/f1.jpg");
}

// The third offer is refused, so only two files of 10 bytes count. The next drain must start again
// with f3, otherwise that file would be lost without notice.
TEST_F(StreamingTest, ARefusedRecordIsOfferedAgainFirstAndNotCounted) {
    for (int i = 1; i <= 4; ++i) file("recovered.1/f" + std::to_string(i) + ".jpg", 10);
    ResultStreamer streamer;
    Recorder recorder;
    recorder.refuse_at = 3;
    PhotoRecSink sink = recorder.sink();
    auto refused = streamer.drain(job, true, 1024, sink);
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().sink(), nullptr);
    EXPECT_EQ(refused.error().text(), "catalog is full");
    EXPECT_EQ(streamer.streamed_files(), 2u);
    EXPECT_EQ(streamer.streamed_bytes(), 20u);

    auto rest = streamer.drain(job, true, 1024, sink);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->files, 2u);
    EXPECT_EQ(recorder.accepted, (std::vector<std::string>{"recovered.1/f1.jpg", "recovered.1/f2.jpg",
                                                           "recovered.1/f3.jpg", "recovered.1/f4.jpg"}));
}

// The three sealed directories hold 1,200 files, delivered as 500, 500 and 200. The first batch
// crosses a directory border, taking 400 files from recovered.1 and 100 from recovered.2. The file
// in recovered.4 is not counted, as nothing seals that directory.
TEST_F(StreamingTest, DeliversAtMostTheLimitPerCall) {
    for (int d = 1; d <= 3; ++d)
        for (int i = 0; i < 400; ++i) file("recovered." + std::to_string(d) + "/f" + std::to_string(i));
    file("recovered.4/f0");  // seals recovered.3
    ResultStreamer streamer;
    Recorder recorder;
    PhotoRecSink sink = recorder.sink();
    std::vector<std::pair<std::uint64_t, bool>> calls;
    for (int i = 0; i < 3; ++i) {
        auto batch = streamer.drain(job, false, 500, sink);
        ASSERT_TRUE(batch);
        calls.emplace_back(batch->files, batch->caught_up);
    }
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, bool>>{{500, false}, {500, false}, {200, true}}));
}

TEST_F(StreamingTest, DiagnosticsReadTheTailsOfTheLogs) {
    PreparedJob prepared;
    prepared.log_path = job + "/photorec.log";
    prepared.stdout_path = job + "/photorec.stdout.log";
    prepared.stderr_path = job + "/photorec.stderr.log";
    {
        // The enclosing block closes the log, and so flushes it, before the diagnostics read it.
        std::ofstream log(prepared.log_path);
        log << "early line that is cut off\n";
        for (int i = 0; i < 2000; ++i) log << "line " << i << std::string(40, '.') << "\n";
        log << std::string(700, 'y') << "\n\n   \n";
    }
    // A carriage return alone also ends a line, which splits this text in two once the escape
    // sequences and \x0f are gone.
    std::ofstream(prepared.stdout_path) << "\x1b[H\x1b[JPhotoRec 7.1\r\x1b[1BUnable to open file or device /x: No such file\x0f\r\n";
    auto lines = collect_diagnostics(prepared);
    ASSERT_TRUE(lines) << lines.error().text();
    // Twenty lines come from the log and two from stdout. Blank lines do not count, so the twenty
    // are 1981 to 1999 plus the row of y, which is cut from 700 to 512 characters. The stderr file
    // is never written, and its absence adds neither a line nor an error.
    ASSERT_EQ(lines->size(), 22u);
    EXPECT_EQ(lines->front(), "PhotoRec: line 1981" + std::string(40, '.'));
    EXPECT_EQ((*lines)[19], "PhotoRec: " + std::string(512, 'y'));
    EXPECT_EQ((*lines)[20], "stdout: PhotoRec 7.1");
    EXPECT_EQ((*lines)[21], "stdout: Unable to open file or device /x: No such file");

    // Only the last 65,536 bytes are read: a log whose only lines lie before them shows nothing.
    std::ofstream(prepared.log_path) << "first\n" << std::string(70000, ' ');
    // Opening the log again emptied it, and its last 65,536 bytes are now all spaces. Only the two
    // stdout lines remain.
    lines = collect_diagnostics(prepared);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 2u);
}

TEST(OutputText, StripsTheScreenControls) {
    using oskavel_core::engines::strip_terminal_controls;
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    // Some literals are split in two because a hex escape takes in every hex digit after it: \x07
    // followed directly by b would be read as one escape.
    const Case cases[] = {
        {"\x1b(B\x1b)0\x1b[1;24r\x1b[m\x0f\x1b[?7h\x1b=ok\x1b[0;7m\x0f  Stop  \x1b[m", "ok  Stop  "},
        {"tab\tand\r\nbreaks \xc3\xa9\x7f\x07", "tab\tand\r\nbreaks \xc3\xa9"},
        {"cut \x1b[12", "cut "},
        // An unfinished sequence ends at the first byte that cannot belong to it.
        {"\x1b[12\nUnable to open file", "\nUnable to open file"},
        {"\x1b[3\rPhotoRec syntax error", "\rPhotoRec syntax error"},
        {"a\x1b[1\x07" "b", "ab"},
        {"a\x1b[1\xc3\xa9", "a\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_terminal_controls(c.bytes), c.text) << c.bytes;
    // One limit counts lines and the other characters, not bytes: each euro sign takes three
    // bytes, and two whole signs survive. Empty lines are skipped and outer spaces trimmed before
    // the last two lines are chosen.
    EXPECT_EQ(oskavel_core::engines::tail_lines("a\r\n\r\n  b  \n\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2, 2),
              (std::vector<std::string>{"b", "\xe2\x82\xac\xe2\x82\xac"}));
}

}  // namespace
