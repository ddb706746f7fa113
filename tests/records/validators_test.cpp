// The single-value checks: one row per rule, each with the message it must give (empty when the
// value passes). The field path is the caller's, and every failure here is an invalid field.
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/protocol/validation.hpp"
#include "records/valid_requests.hpp"

namespace {

namespace protocol = oskavel_desktop::protocol;
using protocol::Checked;
using protocol::ProtocolErrorKind;

// An expected refusal with an empty text cannot be written as a row, because expect_table reads an
// empty message as a pass.
struct Case {
    std::string value;
    std::string message;  // empty: passes
};

// The check is called with "some.field" in all cases, and the field argument is only what a
// failure is expected to report. Its default therefore proves that the caller's path comes back
// unchanged. A check that reports a path of its own needs that path passed here.
void expect_table(const std::function<Checked(std::string_view, std::string_view)>& check,
                  const std::vector<Case>& cases, std::string_view field = "some.field") {
    for (const Case& c : cases) {
        const Checked checked = check("some.field", c.value);
        if (c.message.empty()) {
            // The streamed text is evaluated only if the expectation fails, so error() is not
            // called on a result that passed.
            EXPECT_TRUE(checked.has_value()) << "[" << c.value << "] " << checked.error().to_string();
            continue;
        }
        // A fatal assertion in a helper returns from the helper alone. The first value that
        // wrongly passes ends this table, but the calling test goes on to its next one. A wrong
        // message or field below is recorded and the loop continues.
        ASSERT_FALSE(checked.has_value()) << "[" << c.value << "] passed";
        EXPECT_EQ(checked.error().message, c.message) << "[" << c.value << "]";
        EXPECT_EQ(checked.error().field, field) << "[" << c.value << "]";
        EXPECT_EQ(checked.error().kind, ProtocolErrorKind::InvalidField) << "[" << c.value << "]";
    }
}

// Several rows show which rule speaks first. "-job" uses a character that is allowed inside an
// identifier and fails for its position, while "job 1" has valid ends and fails on the space.
// "job..1" has only allowed characters and valid ends, so it reaches the double-dot rule.
TEST(ProtocolValidators, Identifiers) {
    const std::string length = "must contain between 1 and 128 bytes";
    const std::string ends = "must begin and end with an ASCII letter or number";
    const std::string allowlist = "contains characters outside the identifier allowlist";
    const std::string dots = "cannot contain a traversal-like double-dot sequence";
    // The length limit and the colon permission are arguments of validate_id, so each lambda fixes
    // one pair to fit the two-argument shape that expect_table calls. With 128 as the limit, 128
    // bytes pass and 129 fail.
    auto no_colon = [](std::string_view f, std::string_view v) { return protocol::validate_id(f, v, 128, false); };
    expect_table(no_colon, {
                               {"job.1", ""},
                               {"A_b-c.9", ""},
                               {std::string(128, 'a'), ""},
                               {"", length},
                               {std::string(129, 'a'), length},
                               {"-job", ends},
                               {"job-", ends},
                               {"job 1", allowlist},
                               {"job:1", allowlist},
                               {"jöb", allowlist},
                               {"job..1", dots},
                           });
    // The message quotes the limit it was given, 64 here instead of 128. Allowing colons does not
    // let one end the identifier, which is why "a:" fails on its last character and not on the
    // allowlist.
    auto colon = [](std::string_view f, std::string_view v) { return protocol::validate_id(f, v, 64, true); };
    expect_table(colon, {{"testdisk:2048:16384", ""},
                         {std::string(65, 'a'), "must contain between 1 and 64 bytes"},
                         {"a:", ends}});
}

TEST(ProtocolValidators, PlatformInventoryIdentifiers) {
    // The limit covers the prefix as well: "macos:" is 6 bytes, so 154 more make 160 and pass,
    // while 155 make 161 and fail. The prefix is case-sensitive. "macos:-x" has valid ends as a
    // whole but not after its prefix, so it gets the component message, while a bare "macos:"
    // already fails on its final colon.
    expect_table(protocol::validate_platform_inventory_id,
                 {
                     {"macos:disk4", ""},
                     {"windows:x", ""},
                     {"macos:" + std::string(154, 'd'), ""},
                     {"macos:" + std::string(155, 'd'), "must contain between 1 and 160 bytes"},
                     {"macOS:disk4", "source identifiers must be opaque macOS or Windows inventory IDs"},
                     {"linux:disk4", "source identifiers must be opaque macOS or Windows inventory IDs"},
                     {"disk4", "source identifiers must be opaque macOS or Windows inventory IDs"},
                     {"macos:-x", "the opaque source identifier has an invalid platform component"},
                     {"macos:", "must begin and end with an ASCII letter or number"},
                 });
}

TEST(ProtocolValidators, UuidsAndDigests) {
    const std::string uuid = "must be a canonical hyphenated UUID";
    // Either letter case passes, but the layout is strict. "0a1b2c3d4-e5f-..." has the usual 36
    // characters and 32 hexadecimal digits, with the first hyphen one place too late, so checking
    // length and digits alone would let it through. The row ending in "g" also keeps the length
    // and fails on that one character.
    expect_table(protocol::validate_uuid, {
                                              {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", ""},
                                              {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", ""},
                                              {"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", uuid},
                                              {"0a1b2c3d4e5f60718293a4b5c6d7e8f9", uuid},
                                              {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", uuid},
                                              {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", uuid},
                                              {"0a1b2c3d4-e5f-6071-8293-a4b5c6d7e8f9", uuid},
                                              {"", uuid},
                                          });
    const std::string digest = "must be a 32-byte digest encoded as 64 lowercase hexadecimal characters";
    std::string one_upper = valid_requests::kDigest;
    // Position 10 holds a '4', so the string stays 64 valid hexadecimal characters and only the
    // case of one letter can cause the refusal.
    one_upper[10] = 'F';
    // The two length rows sit one character either side of the limit, at 63 and 65.
    expect_table(protocol::validate_lowercase_digest, {
                                                          {valid_requests::kDigest, ""},
                                                          {one_upper, digest},
                                                          {valid_requests::kDigest.substr(1), digest},
                                                          {valid_requests::kDigest + "0", digest},
                                                          {"", digest},
                                                      });
}

TEST(ProtocolValidators, PosixRoots) {
    // A lone "/" shares this message with trailing and doubled separators.
    const std::string roots = "filesystem roots and repeated or trailing separators are not accepted";
    // This rule comes before the one for repeated separators: "//server/share" breaks both and is
    // reported as a network-style path. A backslash anywhere in a POSIX path also ends here.
    const std::string network = "network-style and mixed-separator paths are not accepted";
    // Whole components are meant, at any depth, including a final "..". The path is refused and
    // not normalized.
    const std::string dot = "dot and parent-directory components are not accepted";
    // The match is on whole components and is case-sensitive, so "/devices" and "/Dev/x" pass
    // while "/dev/disk4" and a bare "/proc" fail. "/private/dev/x" is refused like "/dev", yet
    // other paths below "/private" are accepted.
    const std::string magic = "device and kernel magic-link namespaces are not accepted";
    // The check works on decoded characters, not on single bytes. Refusing the byte 0x85 wherever
    // it occurs would also reject U+0145, an ordinary letter. The NUL row is joined from pieces
    // because a plain literal would be cut at its NUL when converted to a string.
    const std::string control = "cannot contain NUL or control characters";
    // The length is counted in bytes with the leading slash included: "/" plus 4095 letters is
    // 4096 and passes, one more letter fails. Characters outside ASCII are accepted, as
    // "/Volumes/Café" shows.
    expect_table(protocol::validate_absolute_local_root,
                 {
                     {"/Volumes/Out", ""},
                     {"/Dev/x", ""},
                     {"/private", ""},
                     {"/private/var/x", ""},
                     {"/devices", ""},
                     {"/Volumes/Café", ""},
                     {"/" + std::string(4095, 'a'), ""},
                     {"/" + std::string(4096, 'a'), "must contain between 1 and 4096 UTF-8 bytes"},
                     {"", "must contain between 1 and 4096 UTF-8 bytes"},
                     {"/", roots},
                     {"/Volumes/Out/", roots},
                     {"/Volumes//Out", roots},
                     {"//server/share", network},
                     {"/Volumes/a\\b", network},
                     {"/Volumes/./x", dot},
                     {"/Volumes/x/..", dot},
                     {"/dev/disk4", magic},
                     {"/proc", magic},
                     {"/sys/x", magic},
                     {"/private/dev/x", magic},
                     {"/Volumes/a\tb", control},
                     {std::string("/Volumes/a") + '\0' + "b", control},
                     {"/Volumes/a\x7f", control},
                     {"/Volumes/a\xc2\x85", control},  // U+0085, two bytes
                     {"/Volumes/a\xc5\x85", ""},       // U+0145 ends in the same byte
                 });
}

// These rows go through the same function as the POSIX ones, and the form of the path, not the
// platform running the test, decides which rules apply.
TEST(ProtocolValidators, WindowsRoots) {
    // A drive path needs a letter, a colon and a backslash. "C:" and "C:/Users" lack the
    // backslash, "1:\Users" lacks the letter, and "\\?\Users" has no drive after its prefix.
    const std::string absolute = "must be an absolute local POSIX path or local drive-letter Windows path";
    // The colon of the drive is the one that is accepted. A later one, as in "file.txt:stream",
    // would name an alternate data stream.
    const std::string mixed = "mixed separators, alternate data streams, and device namespaces are not accepted";
    // Ordinary Windows path handling strips a trailing dot or space, so such a name could lead to
    // a different file than the text shows. The characters "?" and "|" are not valid in file names
    // and share this message.
    const std::string verbatim = "Windows path components cannot use ambiguous verbatim-only names";
    // Names are compared without regard to case and without their extension, so "con.txt" and
    // "Nul" are refused. The whole stem has to match: "CONSOLE" passes although it begins with
    // "CON". COM9 is reserved here, while COM0 and LPT0 are not.
    const std::string reserved = "Windows reserved device-name components are not accepted";
    // Each backslash is doubled in the source, so "\\\\?\\C:\\Users" stands for \\?\C:\Users. That
    // prefix is accepted before a drive path but lifts none of the rules tested with it: a bare
    // drive root and "lpt1" are refused behind it too. A ".." component gets the dot message
    // although it also ends in a dot.
    expect_table(protocol::validate_absolute_local_root,
                 {
                     {"C:\\Users", ""},
                     {"d:\\Recovered\\Photos", ""},
                     {"\\\\?\\C:\\Users", ""},
                     {"C:\\COM0", ""},
                     {"C:\\LPT0\\CONSOLE", ""},
                     {"C:\\.hidden", ""},  // an empty stem is no device name
                     {"relative/path", absolute},
                     {"C:", absolute},
                     {"C", absolute},
                     {"C:/Users", absolute},
                     {"1:\\Users", absolute},
                     {"\\\\?\\Users", absolute},
                     {"C:\\", "a drive root alone is not an accepted workspace or destination"},
                     {"\\\\?\\C:\\", "a drive root alone is not an accepted workspace or destination"},
                     {"C:\\Users/x", mixed},
                     {"C:\\Users\\file.txt:stream", mixed},
                     {"C:\\Users\\\\x", "repeated or trailing separators are not accepted"},
                     {"C:\\Users\\", "repeated or trailing separators are not accepted"},
                     {"C:\\Users\\..\\x", "dot and parent-directory components are not accepted"},
                     {"C:\\Users\\x.", verbatim},
                     {"C:\\Users\\x ", verbatim},
                     {"C:\\Users\\wh?", verbatim},
                     {"C:\\Users\\a|b", verbatim},
                     {"C:\\Users\\con.txt", reserved},
                     {"C:\\Users\\Nul", reserved},
                     {"\\\\?\\C:\\lpt1", reserved},
                     {"C:\\COM9.log", reserved},
                 });
}

TEST(ProtocolValidators, WorkspaceSnapshotsReportUnderTheirOwnPath) {
    using Identity = protocol::PrivilegedWorkspaceIdentity;
    // Each row damages one field of a valid snapshot through its change function, so the failure
    // can only come from that field.
    struct Row {
        std::string name;
        std::function<void(Identity&)> change;
        // Empty for the two capacity rows, which report at the snapshot's own path and share one
        // message, so the error does not tell which capacity was zero.
        std::string suffix;  // appended to the snapshot's path
        std::string message;
    };
    // The directory identity has a form of its own. "unix:1000004:1234" is refused here, although
    // the valid image request carries a value of that shape in another field. The limit is 80
    // bytes, so the row with 81 fails.
    const std::vector<Row> rows = {
        {"path", [](Identity& i) { i.canonical_path = "/"; }, ".canonicalPath",
         "filesystem roots and repeated or trailing separators are not accepted"},
        {"empty directory identity", [](Identity& i) { i.directory_identity = ""; }, ".directoryIdentity",
         "the workspace directory identity is invalid"},
        {"catalog directory form", [](Identity& i) { i.directory_identity = "unix:1000004:1234"; },
         ".directoryIdentity", "the workspace directory identity is invalid"},
        {"directory identity of 81 bytes", [](Identity& i) { i.directory_identity = std::string(81, 'a'); },
         ".directoryIdentity", "the workspace directory identity is invalid"},
        {"media identity", [](Identity& i) { i.media_identity = "m2"; }, ".mediaIdentity",
         "must be a 32-byte digest encoded as 64 lowercase hexadecimal characters"},
        {"media capacity", [](Identity& i) { i.media_capacity_bytes = 0; }, "",
         "workspace media capacities must be greater than zero"},
        {"volume capacity", [](Identity& i) { i.volume_capacity_bytes = 0; }, "",
         "workspace media capacities must be greater than zero"},
        {"volume uuid", [](Identity& i) { i.volume_uuid = ""; }, ".volumeUuid", "must be a canonical hyphenated UUID"},
    };
    // The same type serves as workspace and as destination snapshot, and the caller's path tells
    // them apart. With the second path, the first row must report
    // "operation.destinationIdentity.canonicalPath".
    for (const std::string path : {"operation.job.workspaceIdentity", "operation.destinationIdentity"}) {
        Identity fine = valid_requests::snapshot("/Volumes/Out");
        // 80 bytes is the longest accepted value, and uppercase letters without a colon are enough
        // to pass.
        fine.directory_identity = std::string(80, 'A');
        EXPECT_TRUE(protocol::validate(fine, path).has_value());
        for (const Row& row : rows) {
            // A fresh copy for each row keeps the changes from adding up. With a shared one, the
            // bad path from the first row would hide the failures after it.
            Identity identity = valid_requests::snapshot("/Volumes/Out");
            row.change(identity);
            const Checked checked = protocol::validate(identity, path);
            ASSERT_FALSE(checked.has_value()) << row.name;
            EXPECT_EQ(checked.error().message, row.message) << row.name;
            EXPECT_EQ(checked.error().field, path + row.suffix) << row.name;
        }
    }
    // An absent snapshot is refused as well. This function takes no path, so the field in the text
    // below is its own.
    const Checked missing = protocol::validate_required_output_identity(std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "operation.destinationIdentity: the recovery destination identity snapshot is required");
}

TEST(ProtocolValidators, FormatSelections) {
    using Selection = protocol::PhotoRecFormatSelection;
    auto with = [](std::vector<std::string> ids) { return Selection{Selection::Explicit{std::move(ids)}}; };
    std::vector<std::string> many;
    // Gives "f0" to "f1023", 1024 different identifiers, so the list is at the limit without
    // breaking the uniqueness rule.
    for (int i = 0; i < 1024; ++i) many.push_back("f" + std::to_string(i));
    std::vector<std::string> too_many = many;
    // One more distinct name brings the list to 1025, so a refusal cannot be blamed on a
    // duplicate.
    too_many.push_back("f1024");
    too_many.front() = "-x";  // the count is refused before any identifier is looked at
    struct Row {
        std::string name;
        Selection selection;
        std::string message;  // empty: passes
        std::string field;
        // Exceeding the count is a kind of its own, TooManyItems. The other refusals in the table
        // use this default.
        ProtocolErrorKind kind = ProtocolErrorKind::InvalidField;
    };
    const std::string list = "operation.formatSelection.formatIds";
    // The path of a bad identifier ends in "[]" without an index, so the error does not say which
    // item failed. Rules about the list as a whole, such as emptiness, count and uniqueness,
    // report the path above.
    const std::string item = "operation.formatSelection.formatIds[]";
    // Uniqueness compares exact text, so "jpg" and "JPG" may stand together. The last row fixes
    // the order of work: identifiers are examined one after another, and the repeated "jpg" in
    // second place is reported before the malformed "-x" in third. Checking all the names first
    // and looking for duplicates afterwards would change that result.
    const std::vector<Row> rows = {
        {"all supported", Selection{Selection::AllSupported{}}, "", ""},
        {"1024 identifiers", with(many), "", ""},
        {"differ in case only", with({"jpg", "JPG"}), "", ""},
        {"empty", with({}), "an explicit format selection cannot be empty", list},
        {"1025 identifiers", with(too_many), "cannot contain more than 1024 items", list,
         ProtocolErrorKind::TooManyItems},
        {"repeated", with({"jpg", "png", "jpg"}), "format identifiers must be unique", list},
        {"65 bytes", with({"jpg", std::string(65, 'x')}), "must contain between 1 and 64 bytes", item},
        {"colon", with({"tx:t"}), "contains characters outside the identifier allowlist", item},
        {"first failure in list order", with({"jpg", "jpg", "-x"}), "format identifiers must be unique", list},
    };
    for (const Row& row : rows) {
        const Checked checked = protocol::validate(row.selection);
        if (row.message.empty()) {
            EXPECT_TRUE(checked.has_value()) << row.name << ": " << checked.error().to_string();
            continue;
        }
        ASSERT_FALSE(checked.has_value()) << row.name;
        // Compares message, field and kind in one step. The extra parentheses keep the
        // preprocessor from splitting the braced initializer into separate macro arguments at its
        // commas.
        EXPECT_EQ(checked.error(), (protocol::ProtocolError{row.message, row.field, row.kind})) << row.name;
    }
}

TEST(ProtocolValidators, ArtifactPaths) {
    const std::string bounded = "must be a non-empty bounded path without control characters";
    const std::string normalized = "must be a normalized slash-separated relative path";
    // The field name handed over by expect_table is ignored, since the artifact check names its
    // own field. That is why the call below passes "artifact.relativePath" as the expected one.
    auto check = [](std::string_view, std::string_view path) {
        protocol::BrokerArtifactDto artifact = valid_requests::artifact();
        artifact.relative_path = path;
        return protocol::validate(artifact);
    };
    // Artifact paths are relative and use "/" on all platforms, so a leading separator, a
    // backslash and a drive-like "c:x" share one message. A name that starts with a dot, as in
    // "a/.hidden", is fine, while a component that is just "." or ".." is not.
    expect_table(check, {
                            {"manifests/recovered-files.jsonl", ""},
                            {"manifest.jsonl", ""},
                            {"a/.hidden", ""},
                            {"", bounded},
                            {std::string(4097, 'a'), bounded},
                            {"a\nb", bounded},
                            {"/manifests/x", normalized},
                            {"\\manifests", normalized},
                            {"a\\b", normalized},
                            {"c:x", normalized},
                            {"a//b", "repeated or trailing separators are not accepted"},
                            {"a/b/", "repeated or trailing separators are not accepted"},
                            {"../x", "dot and parent-directory components are not accepted"},
                            {"a/./b", "dot and parent-directory components are not accepted"},
                        },
                 "artifact.relativePath");
    struct Digest {
        std::string hex;
        bool passes;
    };
    // Unlike validate_lowercase_digest, the artifact check accepts uppercase digits, and this copy
    // proves it.
    std::string upper = valid_requests::kDigest;
    // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Dropping two characters leaves 62, an even number that would still decode pair by pair, but
    // to 31 bytes instead of 32. The last row has the right length of 64 and fails on its final
    // "g".
    for (const Digest& d : std::vector<Digest>{{valid_requests::kDigest, true}, {upper, true},
                                                {valid_requests::kDigest.substr(2), false},
                                                {std::string(63, 'a') + "g", false}}) {
        protocol::BrokerArtifactDto artifact = valid_requests::artifact();
        artifact.sha256_hex = d.hex;
        const Checked checked = protocol::validate(artifact);
        if (d.passes) {
            EXPECT_TRUE(checked.has_value()) << d.hex;
        } else {
            ASSERT_FALSE(checked.has_value()) << d.hex;
            // Comparing the display text checks the field and the message together, joined by a
            // colon and a space.
            EXPECT_EQ(checked.error().to_string(),
                      "artifact.sha256Hex: must be a 32-byte SHA-256 digest encoded as hexadecimal");
        }
    }
}

TEST(ProtocolError, DisplayShowsTheFieldOnlyWhenThereIsOne) {
    // A field that is present is put in front of the message, followed by a colon and a space.
    EXPECT_EQ((protocol::ProtocolError{"the authorization token cannot be a repeated placeholder value",
                                       "auth.tokenHex", ProtocolErrorKind::InvalidField})
                  .to_string(),
              "auth.tokenHex: the authorization token cannot be a repeated placeholder value");
    // A frame that cannot be read has no field to point at. With an empty optional the text is the
    // message alone, without a leading separator.
    EXPECT_EQ((protocol::ProtocolError{"the JSON protocol frame is empty", std::nullopt,
                                       ProtocolErrorKind::MalformedFrame})
                  .to_string(),
              "the JSON protocol frame is empty");
}

}  // namespace
