/*
 * Checks how a failure keeps its cause as it moves between three sets of names: broker error
 * codes, the desktop's own Code values and the spelled codes in the FrontendError record. Broker
 * codes are turned into page spellings row by row, and Code values are sent through broker_code
 * and read back with page_code. Further tests check that a refusal's code holds once it is made
 * and that the record's JSON text is exact. Each test works on fixed values and shares no state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "client/client.hpp"
#include "domain/error_codes.hpp"
#include "domain/errors.hpp"

namespace {

using oskavel_desktop::errors::FrontendError;

// The table is written by hand, so a broker code added later goes untested until it gets a row
// here.
TEST(FrontendErrorFromBroker, TranslatesEveryCodeAndKeepsMessageAndFlag) {
    using oskavel_desktop::protocol::BrokerErrorCode;
    using oskavel_desktop::protocol::BrokerErrorDto;
    // The mapping cannot be reversed, because several broker codes share a spelling:
    // SourceUnavailable and VolumeUnavailable both give sourceUnavailable, while Unauthorized,
    // ApprovalRequired and PermissionDenied all give permissionDenied.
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
        // Both flag values are tried for every row, so a translation that worked out retryable
        // from the code would fail in one of the two passes.
        for (bool retryable : {true, false}) {
            // Words that name other causes: the broker's code decides; the field goes.
            const BrokerErrorDto dto{broker, "Permission denied, busy", retryable, "operation.destinationRoot"};
            const auto error = oskavel_desktop::client::frontend_error(dto);
            // All rows carry the same message, so the number of the broker code is printed to tell
            // which row failed.
            EXPECT_EQ(error, FrontendError(code, "Permission denied, busy", retryable)) << static_cast<int>(broker);
        }
    }
}

// A cause the root side names in the broker's words reads back as the same cause, except where the
// broker has no word of its own for it.
TEST(BrokerCodes, ACauseSentThroughTheBrokerComesBackTheSame) {
    using oskavel_desktop::errors::Code;
    // Left is the code sent, right the code read back. They differ in two rows:
    // DestinationUnverified and WorkspaceUnavailable both return as UnsafeDestination.
    const std::pair<Code, Code> sent[] = {
        {Code::NoMedia, Code::NoMedia},
        {Code::SourceLocked, Code::SourceLocked},
        {Code::SourceChanged, Code::SourceChanged},
        {Code::UnsafeDestination, Code::UnsafeDestination},
        {Code::DestinationUnverified, Code::UnsafeDestination},
        {Code::WorkspaceUnavailable, Code::UnsafeDestination},
        {Code::PermissionDenied, Code::PermissionDenied},
        {Code::SourceUnsupported, Code::SourceUnsupported},
        {Code::SourceUnavailable, Code::SourceUnavailable},
        {Code::Busy, Code::Busy},
        {Code::EngineUnavailable, Code::EngineUnavailable},
        {Code::Cancelled, Code::Cancelled},
        {Code::Io, Code::Io},
        {Code::Unknown, Code::Unknown},
    };
    for (const auto& [code, read_back] : sent) {
        // The inner call goes out to the broker's code and the outer one comes back, so changing
        // either mapping alone shows up here.
        EXPECT_EQ(oskavel_desktop::error_codes::page_code(oskavel_desktop::error_codes::broker_code(code)), read_back)
            << oskavel_desktop::errors::spelling(code);
    }
}

// A refusal made where its cause is known keeps its code whatever its words say; the system's
// words for a denied, busy or cancelled call still decide those codes.
TEST(Refusal, KeepsTheCodeItWasMadeWith) {
    using oskavel_desktop::errors::Code;
    struct Case {
        std::unexpected<oskavel_desktop::errors::Failure> refused;
        FrontendError expected;
    };
    // refuse keeps the given code: the first text holds "unavailable", "Locked" and "Busy" and
    // still reads io. With refuse_system the given Io gives way for EACCES, EBUSY and ECANCELED,
    // but ENOENT leaves SourceUnavailable standing. No row passes a retryable flag, so the
    // expected one is what the refusal works out itself.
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
    for (const Case& c : cases) {
        EXPECT_EQ(c.refused.error().record(), c.expected) << c.expected.message;
        // Words added later do not change it either.
        EXPECT_EQ(c.refused.error().joined("Permission denied").record().code, c.expected.code);
    }
}

TEST(FrontendErrorJson, IsCompactWithKeysInOrderAndEscapedText) {
    // Whole strings are compared, so an extra space or a moved key fails. The newline in the
    // message must come out as a backslash and an n, which the raw literal spells as two
    // characters.
    EXPECT_EQ(FrontendError("io", "a \"quoted\"\npath", false).to_json(),
              R"({"code":"io","message":"a \"quoted\"\npath","retryable":false})");
    // No flag is passed to this constructor; a Cancelled record comes out retryable.
    EXPECT_EQ(FrontendError(oskavel_desktop::errors::Code::Cancelled, "Scan cancelled").to_json(),
              R"({"code":"cancelled","message":"Scan cancelled","retryable":true})");
}

}  // namespace
