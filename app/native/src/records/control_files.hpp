// Where the application and its privileged broker meet: the switch that starts the broker, the
// control directory and the names of the files in it. Both sides use them; the broker's own limits
// and exit codes stay with the broker.
#pragma once

#include <string_view>

namespace oskavel_desktop::control_files {

inline constexpr std::string_view broker_switch = "--privileged-broker";

inline constexpr std::string_view request_file_name = "request.json";
inline constexpr std::string_view control_directory_prefix = ".oskavel-broker-";
inline constexpr std::string_view status_file_name = "status.json";
inline constexpr std::string_view status_staging_name = ".status.tmp";
inline constexpr std::string_view result_file_name = "result.json";
inline constexpr std::string_view cancel_file_name = "cancel";

// The shared temporary directory a control directory may also live in.
#ifdef __APPLE__
inline constexpr std::string_view shared_temporary_directory = "/private/tmp";
#else
inline constexpr std::string_view shared_temporary_directory = "/tmp";
#endif

}  // namespace oskavel_desktop::control_files
