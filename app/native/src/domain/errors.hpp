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
    // What the system said in full, for a message that keeps only its cause; sent only when present.
    std::optional<std::string> detail;

    // A record as it was made elsewhere (the broker's, translated), code and flag kept.
    FrontendError(std::string code_text, std::string message_text, bool retryable_flag);
    // Made where the cause is known, retryable as its code usually is.
    FrontendError(Code code_value, std::string message_text);

    // {"code":…,"message":…,"retryable":…}, and "detail" after them when there is one
    void write(oskavel_core::base::json::Writer& out) const;
    std::string to_json() const;

    bool operator==(const FrontendError&) const = default;
};

// A command's failure on its way to the page: the text that is shown and stored, and the code it
// was made with where its cause is known. Its words never decide the code: a folder or volume
// named in them could.
class Failure {
public:
    // The code is `code`, whatever the text says.
    Failure(Code code, std::string text);
    Failure(Code code, std::string text, bool retryable);

    // A failure of the recovery catalog: "io" and retryable, whatever its text says. SQLite's busy
    // text ("database is locked") is about the catalog file, not about the user's source.
    static Failure catalog(std::string text);

    // The same failure with `more` after one blank; the code and retryable flag stay.
    Failure joined(std::string_view more) const;
    // The same failure told in other words (with what it failed inside, say); the code stays.
    Failure retold(std::string text) const;
    // The same failure with the raw words it was shortened from, which the page keeps folded away.
    Failure with_detail(std::string detail) const;

    const std::string& text() const { return text_; }
    Code code() const { return code_; }
    FrontendError record() const;

    friend bool operator==(const Failure& failure, std::string_view text) { return failure.text_ == text; }
    // "code: text", for test messages and logs.
    friend std::ostream& operator<<(std::ostream& out, const Failure& failure);

private:
    std::string text_;
    Code code_ = Code::Io;
    bool retryable_ = true;
    std::optional<std::string> detail_;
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
