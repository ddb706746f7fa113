// Checks of single protocol values and of whole requests and statuses. A request or status that
// reads as JSON must still pass these before either side acts on it; the client runs the request
// checks before it writes a request, the broker again when it reads one. Every check stops at its
// first failure and names the failing field's dotted path, never the offending value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "records/protocol/errors.hpp"
#include "records/protocol/records.hpp"

namespace oskavel_desktop::protocol {

using Checked = std::expected<void, ProtocolError>;

// 1 to `max_bytes` bytes of ASCII letters, digits, "-", "." and "_" (and ":" when allowed), beginning
// and ending with a letter or digit, with no "..".
Checked validate_id(std::string_view field, std::string_view value, std::size_t max_bytes, bool colon_allowed);
// An opaque inventory identifier: "macos:" or "windows:" and a name that begins with a letter or digit.
Checked validate_platform_inventory_id(std::string_view field, std::string_view value);
// 8-4-4-4-12 hexadecimal digits of either case.
Checked validate_uuid(std::string_view field, std::string_view value);
// 64 lower-case hexadecimal digits.
Checked validate_lowercase_digest(std::string_view field, std::string_view value);
// A directory the broker may use as a workspace or destination: an absolute POSIX path outside the
// device and kernel namespaces, or a drive-letter Windows path (optionally verbatim) without
// ambiguous or reserved components.
Checked validate_absolute_local_root(std::string_view field, std::string_view value);
Checked validate_windows_root(std::string_view field, std::string_view value);

// A directory snapshot, reported under `path` ("operation.job.workspaceIdentity" or
// "operation.destinationIdentity").
Checked validate(const PrivilegedWorkspaceIdentity& identity, std::string_view path);
Checked validate_required_output_identity(const std::optional<PrivilegedWorkspaceIdentity>& identity);
Checked validate(const PhotoRecFormatSelection& selection);
Checked validate(const BrokerArtifactDto& artifact);
Checked validate_path_components(std::span<const std::string_view> components);

Checked validate(const PrivilegedJob& job);
// Valid exactly when now < expiresAtUnixMs <= now + MAX_REQUEST_LIFETIME_MS and every field passes.
Checked validate_at(const BrokerRequestEnvelope& request, std::uint64_t now_unix_ms);
// The checks a status must pass when the client reads it.
Checked validate_status(const BrokerEventEnvelope& status);

}  // namespace oskavel_desktop::protocol
