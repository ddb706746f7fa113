/*
 * Builds the failures that domain calls return and turns them into the JSON record for the page. A
 * Failure carries its code, sentence, retry flag and optional detail; the refuse helpers wrap one
 * in std::unexpected, so a function can return it directly. Callers may then derive changed
 * copies, and record() converts the result to a FrontendError, whose write() emits it.
 */
#include "domain/errors.hpp"

#include <cerrno>
#include <ostream>
#include <utility>

namespace oskavel_desktop::errors {

namespace json = oskavel_core::base::json;

// The views point at string literals, so they stay valid after the call. These texts become the
// record's "code" value, so changing one changes what its reader must match.
std::string_view spelling(Code code) {
    switch (code) {
        case Code::NoMedia:
            return "noMedia";
        case Code::SourceLocked:
            return "sourceLocked";
        case Code::SourceChanged:
            return "sourceChanged";
        case Code::UnsafeDestination:
            return "unsafeDestination";
        case Code::DestinationUnverified:
            return "destinationUnverified";
        case Code::WorkspaceUnavailable:
            return "workspaceUnavailable";
        case Code::PermissionDenied:
            return "permissionDenied";
        case Code::SourceUnsupported:
            return "sourceUnsupported";
        case Code::SourceUnavailable:
            return "sourceUnavailable";
        case Code::Busy:
            return "busy";
        case Code::EngineUnavailable:
            return "engineUnavailable";
        case Code::Cancelled:
            return "cancelled";
        case Code::Io:
            return "io";
        case Code::Unknown:
            return "unknown";
    }
    return "unknown";
}

// Lists the exceptions only, so a newly added code counts as retryable until it is named here.
bool retryable_by_default(Code code) { return code != Code::SourceUnsupported && code != Code::EngineUnavailable; }

FrontendError::FrontendError(std::string code_text, std::string message_text, bool retryable_flag)
    : code(std::move(code_text)), message(std::move(message_text)), retryable(retryable_flag) {}

FrontendError::FrontendError(Code code_value, std::string message_text)
    : FrontendError(std::string(spelling(code_value)), std::move(message_text), retryable_by_default(code_value)) {}

Failure::Failure(Code code, std::string text, bool retryable)
    : text_(std::move(text)), code_(code), retryable_(retryable) {}

Failure::Failure(Code code, std::string text) : Failure(code, std::move(text), retryable_by_default(code)) {}

// Io makes these failures retryable by default.
Failure Failure::catalog(std::string text) { return Failure(Code::Io, std::move(text)); }

std::unexpected<Failure> refuse(Code code, std::string_view text) {
    return std::unexpected(Failure(code, std::string(text)));
}

// Only these errno values override the caller's code: with SourceUnavailable as `otherwise`, EBUSY
// gives Busy while ENOENT stays SourceUnavailable.
Code system_code(Code otherwise, int os_code) {
    switch (os_code) {
        case EACCES:
            return Code::PermissionDenied;
        case EBUSY:
        case ETXTBSY:
            return Code::Busy;
        case ECANCELED:
            return Code::Cancelled;
        default:
            return otherwise;
    }
}

// The errno value is a parameter and errno is not read here, so the caller must save it before
// another call can overwrite it.
std::unexpected<Failure> refuse_system(Code otherwise, std::string_view text, int os_code) {
    return refuse(system_code(otherwise, os_code), text);
}

// Going through retold keeps the code, retry flag and detail; "A." joined with "B." reads "A. B."
Failure Failure::joined(std::string_view more) const { return retold(text_ + " " + std::string(more)); }

Failure Failure::retold(std::string text) const {
    Failure out = *this;
    out.text_ = std::move(text);
    return out;
}

Failure Failure::with_detail(std::string detail) const {
    Failure out = *this;
    out.detail_ = std::move(detail);
    return out;
}

// Passes the stored retry flag instead of using the two-argument constructor, which would put the
// code's default back over an explicit choice.
FrontendError Failure::record() const {
    FrontendError record(std::string(spelling(code_)), text_, retryable_);
    record.detail = detail_;
    return record;
}

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << spelling(failure.code_) << ": " << failure.text_;
}

void FrontendError::write(json::Writer& out) const {
    out.begin_object();
    out.key("code").string(code);
    out.key("message").string(message);
    out.key("retryable").boolean(retryable);
    // Without a detail the key is left out, not written as null.
    if (detail) out.key("detail").string(*detail);
    out.end_object();
}

std::string FrontendError::to_json() const {
    json::Writer out;
    write(out);
    return out.take();
}

}  // namespace oskavel_desktop::errors
