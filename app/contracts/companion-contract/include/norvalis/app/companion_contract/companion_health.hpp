#pragma once

// The companion health side channel: beside the socket, a companion writes
// "health-request.json" into the control directory, the application answers
// with "health-response.json" naming the control socket, and keeps
// "health-support.json" current with the owner epoch and process id of the
// instance serving the channel. The core's companion control owner produces
// the support and response documents and judges the request; the application
// decodes the core's two answers and writes them as control files of at most
// `companionHealthFileMaximumBytes` each. `CompanionHealthRequest` completes
// the contract: the application hands the request file to the core unparsed.
//
// Reading: an object; unknown keys ignored; every key required (missing is
// keyNotFound, null valueNotFound); "version" and "deadlineUnixMillis"
// integer tokens from 0 to 2^64 - 1, "pid" from 0 to 2^32 - 1. Nothing is
// checked beyond the types: the version is the core's to set.
// Writing: every key, in the order of the structs.

#include <cstdint>
#include <string>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

// Names the health side channel; the channel's documents follow.
namespace companion_control_health_contract {}

// The byte limit of each of the three health control files.
inline constexpr std::int64_t companionHealthFileMaximumBytes = 2048;

// "health-support.json".
struct CompanionHealthSupport {
    std::uint64_t version = 0;
    std::string ownerEpoch;
    std::uint32_t pid = 0;
    friend bool operator==(const CompanionHealthSupport&, const CompanionHealthSupport&) = default;
};

// "health-request.json", written by a companion client.
struct CompanionHealthRequest {
    std::uint64_t version = 0;
    std::string ownerEpoch;
    std::string requestId;
    std::uint64_t deadlineUnixMillis = 0;
    friend bool operator==(const CompanionHealthRequest&, const CompanionHealthRequest&) = default;
};

// "health-response.json".
struct CompanionHealthResponse {
    std::uint64_t version = 0;
    std::string ownerEpoch;
    std::string requestId;
    std::string endpoint;
    friend bool operator==(const CompanionHealthResponse&, const CompanionHealthResponse&) = default;
};

support::Decoded<CompanionHealthSupport> decodeJSON(std::type_identity<CompanionHealthSupport>,
                                                    const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionHealthSupport& value);

support::Decoded<CompanionHealthRequest> decodeJSON(std::type_identity<CompanionHealthRequest>,
                                                    const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionHealthRequest& value);

support::Decoded<CompanionHealthResponse> decodeJSON(std::type_identity<CompanionHealthResponse>,
                                                     const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionHealthResponse& value);

}  // namespace norvalis::app::companion_contract
