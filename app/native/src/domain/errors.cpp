#include "errors.hpp"

#include <array>
#include <initializer_list>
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

FrontendError::FrontendError(std::string code_text, std::string message_text, bool retryable_flag)
    : code(std::move(code_text)), message(std::move(message_text)), retryable(retryable_flag) {}

FrontendError FrontendError::from(std::string text) {
    const Classification found = classify(text);
    return FrontendError(std::string(found.code), std::move(text), found.retryable);
}

FrontendError FrontendError::from(std::string_view text) { return from(std::string(text)); }

Failure Failure::catalog(std::string text) {
    Failure failure(std::move(text));
    failure.code_ = "io";
    failure.retryable_ = true;
    return failure;
}

Failure Failure::of(FrontendError record) {
    Failure failure(std::move(record.message));
    failure.code_ = std::move(record.code);
    failure.retryable_ = record.retryable;
    return failure;
}

Failure Failure::joined(std::string_view more) const {
    const FrontendError original = record();
    Failure out(text_ + " " + std::string(more));
    out.code_ = original.code;
    out.retryable_ = original.retryable;
    return out;
}

FrontendError Failure::record() const {
    if (code_) return FrontendError(*code_, text_, retryable_);
    return FrontendError::from(text_);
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
