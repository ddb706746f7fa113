// The error record the page receives from the commands that fail with a structured error and in the
// "error" field of the completion events: a stable code the page words and offers retries by, the
// English message to show, and whether trying again can help.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace oskavel_desktop::errors {

// The codes the page words and offers retries by. A refusal names its code where the cause is
// known; the page reads the spelling.
enum class Code {
    NoMedia,
    SourceLocked,
    SourceChanged,
    UnsafeDestination,
    DestinationUnverified,
    WorkspaceUnavailable,
    PermissionDenied,
    SourceUnsupported,
    SourceUnavailable,
    Busy,
    EngineUnavailable,
    Cancelled,
    Io,
    Unknown,
};

std::string_view spelling(Code code);
// Trying again cannot help an unsupported source or a missing engine; it may help with the rest.
bool retryable_by_default(Code code);

struct FrontendError {
    std::string code;
    std::string message;
    bool retryable = true;

    // Unclassified: for callers that know the code, such as refusals whose wording would
    // mislead the classifier.
    FrontendError(std::string code_text, std::string message_text, bool retryable_flag);
    // Made where the cause is known, retryable as its code usually is.
    FrontendError(Code code_value, std::string message_text);

    // Classified by the ordered keyword rules; the message is `text` unchanged.
    static FrontendError from(std::string text);
    static FrontendError from(std::string_view text);
    static FrontendError from(const char* text) { return from(std::string_view(text)); }

    // {"code":…,"message":…,"retryable":…}
    void write(oskavel_core::base::json::Writer& out) const;
    std::string to_json() const;

    bool operator==(const FrontendError&) const = default;
};

// A command's failure on its way to the page: the text that is shown and stored, and how it becomes
// a record. A text is classified by the keyword rules; a failure whose kind is known where it
// arises carries its own code, so that its wording cannot mislead them.
class Failure {
public:
    // Implicit: most refusals are written as texts.
    Failure(std::string text) : text_(std::move(text)) {}
    Failure(std::string_view text) : text_(text) {}
    Failure(const char* text) : text_(text) {}
    // Made where the cause is known: the code is `code`, whatever the text says.
    Failure(Code code, std::string text);
    Failure(Code code, std::string text, bool retryable);

    // A failure of the recovery catalog: "io" and retryable, whatever its text says. SQLite's busy
    // text ("database is locked") is about the catalog file, not about the user's source.
    static Failure catalog(std::string text);
    // A record made where the failure arose (the privileged broker's, for one), kept as it is.
    static Failure of(FrontendError record);

    // The same failure with `more` after one blank; the code and retryable flag stay those of the
    // original text, whatever the added words say.
    Failure joined(std::string_view more) const;
    // The same failure told in other words (with what it failed inside, say): a code named where
    // it arose stays; a failure known only by its words is classified again by the new ones.
    Failure retold(std::string text) const;

    const std::string& text() const { return text_; }
    FrontendError record() const;

    friend bool operator==(const Failure& failure, std::string_view text) { return failure.text_ == text; }
    // "code: text", for test messages and logs.
    friend std::ostream& operator<<(std::ostream& out, const Failure& failure);

private:
    std::string text_;
    std::optional<std::string> code_;  // none: classified by the keyword rules
    bool retryable_ = true;
};

template <typename T>
using Result = std::expected<T, Failure>;

// The one way a module refuses: `return errors::refuse(Code::SourceChanged, text);`.
std::unexpected<Failure> refuse(Code code, std::string_view text);
// The code of a failed call the system explains by `os_code`: a call denied access (EACCES), busy
// (EBUSY, ETXTBSY) or cancelled (ECANCELED) says so; any other has `otherwise`.
Code system_code(Code otherwise, int os_code);
// The same for a text that ends with the system's words for a failed call.
std::unexpected<Failure> refuse_system(Code otherwise, std::string_view text, int os_code);

}  // namespace oskavel_desktop::errors
