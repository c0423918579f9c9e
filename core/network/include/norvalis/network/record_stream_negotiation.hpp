#pragma once

// How this client identifies itself to the hosted service: the User-Agent
// value of its requests and the client description that every record-stream
// start request carries.
//
// Both are computed once per process, on first use, under a one-time guard:
// a thread that asks while the first computation runs waits for it and shares
// its result; afterwards both are read-only and read without a lock. Nothing
// is ever reported to the caller: what cannot be learnt is left out.
//
// User agent: "VelmoraNorvalis/" followed by the core's version, a constant of
// the build; a version holding any byte other than an ASCII letter, digit,
// "+", "-", "." or "_" is replaced by "unknown" (an empty one stays empty).
//
// Client description: "app_name" "VelmoraNorvalis", "app_version" the user
// agent's text after the prefix, no "app_build", "os" "macos" and
// "architecture" "x86_64" (the values the service expects from this client),
// "supported_encodings" "opus" then "silence", and "os_version" only when the
// version tool ("/usr/bin/sw_vers -productVersion", run at most once per
// process) exits 0 with UTF-8 output that, trimmed of white space, is 1 to 128
// visible ASCII characters or spaces. Written as JSON it stays within
// kAudioStreamClientInfoMaximumBytes.

#include <mutex>
#include <string>
#include <string_view>

#include "norvalis/network/record_stream_documents.hpp"

namespace norvalis::network::record_stream_negotiation {

inline constexpr std::string_view kAppName = "VelmoraNorvalis";
inline constexpr std::string_view kUserAgentPrefix = "VelmoraNorvalis/";
inline constexpr std::string_view kVersionTool = "/usr/bin/sw_vers";
inline constexpr std::size_t kAudioStreamClientInfoMaximumBytes = 2048;

// The core's version, fixed at build time.
std::string_view core_version() noexcept;

// The process-wide user agent header value.
const std::string& user_agent();
// The process-wide client description; callers copy it into their requests.
const record_audio_streaming_contract::AudioStreamClientInfo& client_info();

// The one-time values behind the two functions above, for a given core
// version and version tool (the process uses core_version() and kVersionTool;
// tests give their own).
class ClientIdentity {
public:
    ClientIdentity(std::string core_version, std::string version_tool);
    ClientIdentity(const ClientIdentity&) = delete;
    ClientIdentity& operator=(const ClientIdentity&) = delete;

    const std::string& user_agent();
    // Computes the user agent first when needed, and runs the version tool.
    const record_audio_streaming_contract::AudioStreamClientInfo& client_info();

private:
    std::string core_version_;
    std::string version_tool_;
    std::once_flag user_agent_once_;
    std::once_flag client_info_once_;
    std::string user_agent_;
    record_audio_streaming_contract::AudioStreamClientInfo client_info_;
};

}  // namespace norvalis::network::record_stream_negotiation
