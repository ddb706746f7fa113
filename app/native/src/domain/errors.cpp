#include "errors.hpp"

#include <array>
#include <cerrno>
#include <initializer_list>
#include <ostream>
#include <utility>

#include "base/text.hpp"

namespace oskavel_desktop::errors {

namespace json = oskavel_core::base::json;

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool any_of(std::string_view text, std::initializer_list<std::string_view> keywords) {
    for (std::string_view keyword : keywords) {
        if (contains(text, keyword)) return true;
    }
    return false;
}

struct Classification {
    std::string_view code;
    bool retryable;
};

// Order matters: the first rule that holds decides ("disconnected … cancelled" is about the
// source, not about a cancellation).
Classification classify(std::string_view message) {
    const std::string lower = oskavel_core::base::text::ascii_lowercase(message);
    const std::string_view t = lower;
    if (any_of(t, {"no media", "does not contain readable media"})) return {"noMedia", true};
    if (any_of(t, {"locked", "unlock"})) return {"sourceLocked", true};
    if (any_of(t, {"changed identity", "changed while", "no longer matches", "different volume", "replacement media",
                   "selection token"})) {
        return {"sourceChanged", true};
    }
    if (any_of(t, {"different physical drive", "destination is on the source", "unsafe destination",
                   "workspace is on the source"})) {
        return {"unsafeDestination", true};
    }
    if (contains(t, "destination") &&
        any_of(t, {"could not be verified", "cannot be verified", "is unavailable", "unverified"})) {
        return {"destinationUnverified", true};
    }
    if (any_of(t, {"permission denied", "administrator approval", "full disk access", "authorization",
                   "privileged helper"})) {
        return {"permissionDenied", true};
    }
    if (any_of(t, {"predictive-failure", "fault-tolerant resumable image", "unsupported", "composite",
                   "virtual storage", "unavailable for physical-device recovery"})) {
        return {"sourceUnsupported", false};
    }
    if (any_of(t, {"disconnected", "no longer available", "no longer mounted", "source is unavailable",
                   "no durable source identity", "incomplete source identity"}) ||
        (contains(t, "source") && any_of(t, {"identity is unavailable", "capacity is unavailable"}))) {
        return {"sourceUnavailable", true};
    }
    if (any_of(t, {"close files and apps", "temporarily unmount", "busy"})) return {"busy", true};
    if (contains(t, "engine") && contains(t, "unavailable")) return {"engineUnavailable", false};
    if (contains(t, "cancel")) return {"cancelled", true};
    return {"io", true};
}

}  // namespace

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

bool retryable_by_default(Code code) { return code != Code::SourceUnsupported && code != Code::EngineUnavailable; }

FrontendError::FrontendError(std::string code_text, std::string message_text, bool retryable_flag)
    : code(std::move(code_text)), message(std::move(message_text)), retryable(retryable_flag) {}

FrontendError::FrontendError(Code code_value, std::string message_text)
    : FrontendError(std::string(spelling(code_value)), std::move(message_text), retryable_by_default(code_value)) {}

Failure::Failure(Code code, std::string text, bool retryable)
    : text_(std::move(text)), code_(spelling(code)), retryable_(retryable) {}

Failure::Failure(Code code, std::string text) : Failure(code, std::move(text), retryable_by_default(code)) {}

Failure::Failure(FrontendError record)
    : text_(std::move(record.message)), code_(std::move(record.code)), retryable_(record.retryable) {}

Failure Failure::catalog(std::string text) { return Failure(Code::Io, std::move(text)); }

Failure Failure::of(FrontendError record) { return Failure(std::move(record)); }

Failure Failure::of_broker_acquisition_message(std::string text) {
    const Classification found = classify(text);
    return Failure(FrontendError(std::string(found.code), std::move(text), found.retryable));
}

std::unexpected<Failure> refuse(Code code, std::string_view text) {
    return std::unexpected(Failure(code, std::string(text)));
}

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

std::unexpected<Failure> refuse_system(Code otherwise, std::string_view text, int os_code) {
    return refuse(system_code(otherwise, os_code), text);
}

Failure Failure::joined(std::string_view more) const { return retold(text_ + " " + std::string(more)); }

Failure Failure::retold(std::string text) const {
    Failure out = *this;
    out.text_ = std::move(text);
    return out;
}

FrontendError Failure::record() const { return FrontendError(code_, text_, retryable_); }

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.code_ << ": " << failure.text_;
}

void FrontendError::write(json::Writer& out) const {
    out.begin_object();
    out.key("code").string(code);
    out.key("message").string(message);
    out.key("retryable").boolean(retryable);
    out.end_object();
}

std::string FrontendError::to_json() const {
    json::Writer out;
    write(out);
    return out.take();
}

}  // namespace oskavel_desktop::errors
