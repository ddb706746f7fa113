// The error record the page receives from the commands that fail with a structured error and in the
// "error" field of the completion events: a stable code the page words and offers retries by, the
// English message to show, and whether trying again can help.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "privileged/protocol.hpp"

namespace oskavel_desktop::errors {

struct FrontendError {
    std::string code;
    std::string message;
    bool retryable = true;

    // Unclassified: for callers that know the code, such as refusals whose wording would
    // mislead the classifier.
    FrontendError(std::string code_text, std::string message_text, bool retryable_flag);

    // Classified by the ordered keyword rules; the message is `text` unchanged.
    static FrontendError from(std::string text);
    static FrontendError from(std::string_view text);
    static FrontendError from(const char* text) { return from(std::string_view(text)); }

    // From the privileged broker's error record: the code is translated, the message and the
    // retryable flag are the broker's, the field is dropped.
    static FrontendError from_broker(const privileged::protocol::BrokerErrorDto& error);

    // {"code":…,"message":…,"retryable":…}
    void write(oskavel_core::base::json::Writer& out) const;
    std::string to_json() const;

    bool operator==(const FrontendError&) const = default;
};

}  // namespace oskavel_desktop::errors
