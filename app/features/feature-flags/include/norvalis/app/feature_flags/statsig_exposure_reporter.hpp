#pragma once

// The exposure report of a feature-flag bootstrap: for each config the
// application reads, one "statsig::config_exposure" event naming the config,
// the rule the bootstrap assigned and the bootstrap's user, posted once to
// the feature-flag service's event endpoint without waiting for the answer.
//
// Deployment. The service's origin and the application's client key are
// build values (the CMake cache values NORVALIS_FEATURE_FLAG_ORIGIN, default
// "https://featureflags.invalid", which never resolves, and
// NORVALIS_FEATURE_FLAG_CLIENT_KEY, default empty); the endpoint is the
// origin followed by "/v1/log_event". With an empty key nothing is sent.
// The key travels only in the request's "statsig-api-key" header and is
// never logged.
//
// `makeLogEventRequest` checks, in this order, the first failure ending it:
//   invalidEndpoint     not https, another host (case ignored), another
//                       percent-encoded path, or a user, password, port,
//                       query or fragment;
//   invalidSurface      not 1 to 64 bytes of ASCII letters, digits, "-", ".", "_";
//   invalidConfigNames  after removing duplicates and sorting, not 1 to 8
//                       names of 1 to 256 bytes of those characters;
//   invalidBootstrap    not 1 to 16,777,216 bytes; not an object whose only
//                       key is "statsigPayload" holding a text of 1 to
//                       12,582,912 bytes; that text not an object with a
//                       "dynamic_configs" object (JSON that does not parse
//                       gives the reader's DecodingError instead);
//   invalidUser         "user" not an object; or its copy (only "userID",
//                       "customIDs", "email", "country", "locale",
//                       "appVersion", "custom", "analyticsOnlyMetadata",
//                       "statsigEnvironment") has neither a "userID" text
//                       nor a "customIDs" text value that is non-blank after
//                       trimming, or is written longer than 16,384 bytes.
// The body, with sorted keys, is {"events": one per name in sorted order,
// "statsigMetadata": {"sdkType": "ios-client", "sdkVersion": "1.0.0",
// "appIdentifier": surface}}. An event is {"eventName", "user", "value": null,
// "metadata": {"config", "ruleID", "reason" ("Bootstrap:Recognized" or
// "Bootstrap:Unrecognized"), "configVersion", "rulePassed", "lcut" — the
// last three only when present}, "secondaryExposures", "time"}. A config is
// looked up by name, then by its hashed key; a member that is not an object
// is not found. Secondary exposures: the first 64 entries of the config's
// list, an entry given as a text replaced by the "exposures" member of that
// name, kept only with a valid "gate" and texts for "gateValue" and "ruleID".
// Value texts: a string as is, a Boolean "true"/"false", a number its
// decimal text; empty or longer than the limit gives none.
//
// The request is a POST with the headers, in order, "Content-Type",
// "Accept", "statsig-api-key", "statsig-sdk-type", "statsig-sdk-version",
// "statsig-event-count", "statsig-retry-count"; it allows 3 seconds and uses
// no local cache (the session keeps none).
//
// `send` builds the request for the deployment's endpoint at the current
// time and, when it builds and the key is set, starts one delivery on the
// given session and returns true; the delivery is cancelled after 3 seconds
// and its answer and errors are never looked at. Anything else returns false
// and sends nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/support/https_session.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::feature_flags::statsig_bootstrap_exposure_reporter {

enum class ExposureError { invalidEndpoint, invalidBootstrap, invalidUser, invalidConfigNames, invalidSurface };

// A check of the builder, or the JSON reader's error passed on unchanged.
using BuildError = std::variant<ExposureError, support::DecodingError>;

struct Deployment {
    std::string endpoint;   // the event endpoint: https origin + "/v1/log_event"
    std::string clientKey;  // the application's client key of the service
};

// The build's deployment values.
const Deployment& builtDeployment();
// `origin` + "/v1/log_event".
std::string eventEndpoint(std::string_view origin);

inline constexpr std::chrono::milliseconds requestTimeout{3000};

struct LogEventRequest {
    support::URLRequest request;
    std::chrono::milliseconds timeout = requestTimeout;
    bool ignoresLocalCache = true;
};

std::expected<LogEventRequest, BuildError> makeLogEventRequest(std::string_view bootstrap,
                                                               const std::vector<std::string>& configNames,
                                                               std::string_view surface,
                                                               std::optional<std::int64_t> reportTimeMilliseconds,
                                                               std::string_view endpoint,
                                                               const Deployment& deployment = builtDeployment());

// Fire and forget on `session`; the delivery runs as a detached task on `where`.
bool send(std::string_view bootstrap, const std::vector<std::string>& configNames, std::string_view surface,
          std::shared_ptr<support::NorvalisURLSession> session, boost::asio::any_io_executor where,
          const Deployment& deployment = builtDeployment());

}  // namespace norvalis::app::feature_flags::statsig_bootstrap_exposure_reporter
