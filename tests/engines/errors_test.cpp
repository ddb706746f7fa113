/*
 * Pins the exact wording of the PhotoRec and TestDisk errors. One table pairs texts produced by
 * the error types and their helper functions with the expected strings, and a loop compares them.
 * A second test ties the numeric values of the undelete filesystems to their names, which one of
 * the error texts also uses.
 */
#include "engines/photorec/errors.hpp"
#include "engines/testdisk/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oskavel_core::base::errors::from_errno;
using oskavel_core::base::errors::IoErrorKind;
using oskavel_core::base::errors::make;
namespace photorec = oskavel_core::engines::photorec;
namespace testdisk = oskavel_core::engines::testdisk;
using photorec::PhotoRecError;
using testdisk::TestDiskError;

// One row: a label for failure output, the text the code produced, and the text it should equal.
// Both texts are plain strings, so rows for different error types fit in one table.
struct Case {
    std::string name;
    std::string shown;
    std::string expected;
};

// A changed word, quote or colon in these texts fails here, so an intended rewording has to be
// made in the table too.
TEST(EngineErrors, EveryVariantShowsItsFixedText) {
    // Error 2 is ENOENT, whose text carries the "(os error 2)" suffix. The "io own" row uses an
    // error made without a system number, and its text has no such suffix.
    const auto enoent = from_errno(2);
    const std::vector<Case> cases = {
        {"job", PhotoRecError(PhotoRecError::InvalidJob{"PhotoRec partition numbers are one-based"}).text(),
         "PhotoRec partition numbers are one-based"},
        {"path", photorec::invalid_path("output directory", "/tmp/x", "path is not a directory").text(),
         "invalid output directory \"/tmp/x\": path is not a directory"},
        {"path escaped", photorec::invalid_path("source", "/a\"b\nc\x1b[d", "path must be absolute").text(),
         "invalid source \"/a\\\"b\\nc\\u{1b}[d\": path must be absolute"},
        {"path not utf-8", photorec::invalid_path("source", "/a\xff", "r").text(), "invalid source \"/a\xEF\xBF\xBD\": r"},
        {"nothing tried", PhotoRecError(PhotoRecError::NotFound{}).text(), "PhotoRec executable was not found"},
        {"tried", PhotoRecError(PhotoRecError::NotFound{{"/a/photorec", "/a/bin/photorec"}}).text(),
         "PhotoRec executable was not found (checked /a/photorec, /a/bin/photorec)"},
        {"io", photorec::io_error(std::nullopt, "poll PhotoRec process", enoent).text(),
         "failed to poll PhotoRec process: No such file or directory (os error 2)"},
        {"io at", photorec::io_error("/j/\"x\"", "read PhotoRec log", enoent).text(),
         "failed to read PhotoRec log at \"/j/\\\"x\\\"\": No such file or directory (os error 2)"},
        {"io own", photorec::io_error(std::nullopt, "contain PhotoRec process tree",
                                      make(IoErrorKind::InvalidData, "child process ID is out of range"))
                       .text(),
         "failed to contain PhotoRec process tree: child process ID is out of range"},
        {"runtime", photorec::runtime_error("recovered-file count overflowed").text(), "recovered-file count overflowed"},
        {"td undelete",
         TestDiskError(TestDiskError::UndeleteUnavailable{static_cast<testdisk::TestDiskUndeleteFilesystem>(3),
                                                          "no partition"})
             .text(),
         "noninteractive TestDisk undelete is unavailable for ExFat: no partition"},
        {"td permission", TestDiskError(TestDiskError::PermissionRequired{"/dev/disk4"}).text(),
         "administrator permission is required to read physical device \"/dev/disk4\""},
        {"td not found", TestDiskError(TestDiskError::NotFound{}).text(), "TestDisk executable was not found"},
        {"td tried", TestDiskError(TestDiskError::NotFound{{"/a/testdisk"}}).text(),
         "TestDisk executable was not found (checked /a/testdisk)"},
        {"td path", testdisk::invalid_path("TestDisk executable", "/t", "path is not a regular file").text(),
         "invalid TestDisk executable \"/t\": path is not a regular file"},
        {"td io at", testdisk::io_error("/l", "read TestDisk capture", enoent).text(),
         "failed to read TestDisk capture at \"/l\": No such file or directory (os error 2)"},
        {"td runtime", TestDiskError(TestDiskError::Runtime{"r"}).text(), "r"},
    };
    // EXPECT keeps the loop going, so one run reports every text that differs, labelled with its
    // row name.
    for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected) << c.name;
}

TEST(EngineErrors, FilesystemsHaveTheirDebugNames) {
    // The position in this list is the enumerator's numeric value: index 3 must give "ExFat", the
    // same value that the undelete row above casts. Reordering the enumeration would break both.
    const std::vector<std::string> names = {"Fat12", "Fat16", "Fat32", "ExFat", "Ntfs", "Ext2"};
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(testdisk::debug_name(static_cast<testdisk::TestDiskUndeleteFilesystem>(i)), names[i]);
}

}  // namespace
