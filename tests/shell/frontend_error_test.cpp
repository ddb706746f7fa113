/*
 * Checks how a failure becomes the record the frontend receives: a code, a message and a retryable
 * flag. Three routes lead there: keyword rules over bare message text, a table that translates the
 * broker's codes, and refusals that carry a code from where they were made. A last test fixes the
 * exact JSON text of such a record. The table tests walk their rows with non-fatal expectations,
 * so one run reports every failing row. No state passes between the tests, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "errors.hpp"
#include "privileged/client.hpp"

namespace {

using oskavel_desktop::errors::FrontendError;

// The text is both the input and the message expected back, so a row cannot describe a message
// that the classifier rewrites.
struct ClassifierCase {
    const char* text;
    const char* code;
    bool retryable;
};

// The broker's acquisition result reports a failure by its message alone; the message is read by
// the ordered keyword rules.
TEST(BrokerAcquisitionMessage, GivesTheFirstMatchingRuleAndKeepsTheText) {
    // Rows that hold the words of two rules pin the order of those rules: "The device was
    // disconnected and the scan cancelled" must give sourceUnavailable, so trying the cancelled
    // rule earlier would break it. Near misses pin the limits of a rule: "The capacity is
    // unavailable" names no source and falls through to io. Text that matches nothing, the empty
    // string included, is io and retryable.
    const ClassifierCase cases[] = {
        {"", "io", true},
        {"The disk does not contain readable media", "noMedia", true},
        {"No media in the drive", "noMedia", true},
        {"Write access blocked by the owner", "sourceLocked", true},
        {"Unlock the volume first", "sourceLocked", true},
        {"The source changed while it was scanned", "sourceChanged", true},
        {"The selected folder now maps to a different volume. Reselect it before scanning",
                       "sourceChanged", true},
        {"Invalid selection token", "sourceChanged", true},
        {"Choose a recovery destination on a different physical drive from the source",
                       "unsafeDestination", true},
        {"The workspace is on the source", "unsafeDestination", true},
        // rule 5 needs both parts; it precedes rule 8
        {"The recovery destination could not be verified: gone", "destinationUnverified", true},
        {"destination is unavailable because the source is unavailable", "destinationUnverified",
                       true},
        {"The file could not be verified", "io", true},
        {"PERMISSION DENIED while opening /dev/disk4", "permissionDenied", true},
        {"Administrator approval was cancelled", "permissionDenied", true},
        {"Composite volumes are not supported", "sourceUnsupported", false},
        // rule 7 precedes rule 10
        {"The engine is unavailable for an unsupported source", "sourceUnsupported", false},
        {"The packaged PhotoRec recovery engine is unavailable", "engineUnavailable", false},
        // rule 8 precedes rule 11
        {"The device was disconnected and the scan cancelled", "sourceUnavailable", true},
        {"The source capacity is unavailable", "sourceUnavailable", true},
        {"The capacity is unavailable", "io", true},
        {"The volume is busy", "busy", true},
        {"Close files and apps that use the disk", "busy", true},
        {"The scan setup worker stopped: the work was cancelled before it ran", "cancelled", true},
        {"catalog database error: disk I/O error", "io", true},
        // Non-ASCII bytes are not folded; ASCII around them still is.
        {"Ä BUSY Ö", "busy", true},
    };
    for (const auto& c : cases) {
        const FrontendError error = oskavel_desktop::errors::Failure::of_broker_acquisition_message(c.text).record();
        EXPECT_EQ(error.code, c.code) << c.text;
        EXPECT_EQ(error.retryable, c.retryable) << c.text;
        EXPECT_EQ(error.message, c.text);
    }
}

// Covers each listed code with both values of the flag. The loop sees just the rows written here,
// so a newly added broker code stays untested until it gets a row.
TEST(FrontendErrorFromBroker, TranslatesEveryCodeAndKeepsMessageAndFlag) {
    using oskavel_desktop::privileged::protocol::BrokerErrorCode;
    using oskavel_desktop::privileged::protocol::BrokerErrorDto;
    // Several broker codes share one frontend code, so the translation cannot be reversed:
    // InvalidRequest, UnsupportedProtocol, ExpiredRequest and Internal all become unknown, and
    // SourceUnavailable and VolumeUnavailable both become sourceUnavailable.
    const std::pair<BrokerErrorCode, const char*> cases[] = {
        {BrokerErrorCode::InvalidRequest, "unknown"},
        {BrokerErrorCode::UnsupportedProtocol, "unknown"},
        {BrokerErrorCode::Unauthorized, "permissionDenied"},
        {BrokerErrorCode::ExpiredRequest, "unknown"},
        {BrokerErrorCode::ApprovalRequired, "permissionDenied"},
        {BrokerErrorCode::SourceUnavailable, "sourceUnavailable"},
        {BrokerErrorCode::Locked, "sourceLocked"},
        {BrokerErrorCode::UnsupportedSource, "sourceUnsupported"},
        {BrokerErrorCode::NoMedia, "noMedia"},
        {BrokerErrorCode::VolumeUnavailable, "sourceUnavailable"},
        {BrokerErrorCode::SourceChanged, "sourceChanged"},
        {BrokerErrorCode::UnsafeDestination, "unsafeDestination"},
        {BrokerErrorCode::PermissionDenied, "permissionDenied"},
        {BrokerErrorCode::EngineUnavailable, "engineUnavailable"},
        {BrokerErrorCode::Busy, "busy"},
        {BrokerErrorCode::Cancelled, "cancelled"},
        {BrokerErrorCode::Io, "io"},
        {BrokerErrorCode::Internal, "unknown"},
    };
    for (const auto& [broker, code] : cases) {
        // Running both values shows that the flag is taken from the broker and not derived from
        // the code: UnsupportedSource sent with true must stay true, although the keyword rules
        // give sourceUnsupported with false.
        for (bool retryable : {true, false}) {
            // A message the classifier would read otherwise: the broker's code decides; the field goes.
            const BrokerErrorDto dto{broker, "Permission denied, busy", retryable, "operation.destinationRoot"};
            const auto error = oskavel_desktop::privileged::client::frontend_error(dto);
            // Whole records are compared, so a changed message fails as surely as a wrong code.
            // The number printed on failure is the broker code's value, which tells the row.
            EXPECT_EQ(error, FrontendError(code, "Permission denied, busy", retryable)) << static_cast<int>(broker);
        }
    }
}

// A refusal made where its cause is known keeps its code whatever its words say; the system's
// words for a denied, busy or cancelled call still decide those codes.
TEST(Refusal, KeepsTheCodeItWasMadeWith) {
    using oskavel_desktop::errors::Code;
    // Holds the std::unexpected just as a refusing function would return it, so the loop has to
    // unwrap it with error() before asking for the record.
    struct Case {
        std::unexpected<oskavel_desktop::errors::Failure> refused;
        FrontendError expected;
    };
    // The first row carries "unavailable", "Locked" and "Busy" and must still be io. The
    // refuse_system rows show when the given code gives way: Io with EACCES becomes
    // permissionDenied, with EBUSY busy and with ECANCELED cancelled, while ENOENT leaves
    // SourceUnavailable as it was. No row passes a flag to the call, so the expected one follows
    // from the code: false for sourceUnsupported and engineUnavailable, true for the others.
    const Case cases[] = {
        {oskavel_desktop::errors::refuse(Code::Io, "Whole-source signature recovery is unavailable for Locked Busy"),
         {"io", "Whole-source signature recovery is unavailable for Locked Busy", true}},
        {oskavel_desktop::errors::refuse(Code::SourceUnsupported, "Composite"),
         {"sourceUnsupported", "Composite", false}},
        {oskavel_desktop::errors::refuse(Code::EngineUnavailable, "x"), {"engineUnavailable", "x", false}},
        {oskavel_desktop::errors::refuse_system(Code::Io, "The disk image is unavailable: Permission denied", EACCES),
         {"permissionDenied", "The disk image is unavailable: Permission denied", true}},
        {oskavel_desktop::errors::refuse_system(Code::Io, "a: Device or resource busy", EBUSY),
         {"busy", "a: Device or resource busy", true}},
        {oskavel_desktop::errors::refuse_system(Code::Io, "a: Operation canceled", ECANCELED),
         {"cancelled", "a: Operation canceled", true}},
        {oskavel_desktop::errors::refuse_system(Code::SourceUnavailable, "a: No such file or directory", ENOENT),
         {"sourceUnavailable", "a: No such file or directory", true}},
    };
    // After joined(), only the code is compared, so the way the added words are put together is
    // not fixed by this test.
    for (const Case& c : cases) {
        EXPECT_EQ(c.refused.error().record(), c.expected) << c.expected.message;
        // Words added later do not change it either.
        EXPECT_EQ(c.refused.error().joined("Permission denied").record().code, c.expected.code);
    }
}

// The comparison is on the exact string, so an added space or a reordered key fails. In the raw
// literal \n is a backslash and an n, which means the line break in the message has to come out
// escaped. The flag given here is false although the rules above report io as retryable: an
// explicit flag wins.
TEST(FrontendErrorJson, IsCompactWithKeysInOrderAndEscapedText) {
    EXPECT_EQ(FrontendError("io", "a \"quoted\"\npath", false).to_json(),
              R"({"code":"io","message":"a \"quoted\"\npath","retryable":false})");
    // Without an explicit flag the record takes it from the code, and Cancelled gives true.
    EXPECT_EQ(FrontendError(oskavel_desktop::errors::Code::Cancelled, "Scan cancelled").to_json(),
              R"({"code":"cancelled","message":"Scan cancelled","retryable":true})");
}

}  // namespace
