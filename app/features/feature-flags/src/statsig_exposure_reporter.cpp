/*
 * Turns a bootstrap reply into one log request with an exposure event per config name, and sends
 * it without reporting how delivery went. `makeLogEventRequest` does no I/O: it checks the
 * endpoint, surface and names, unwraps the payload, reduces the user to a fixed set of members and
 * builds the events. `send` calls it, then starts two detached tasks, the delivery and a watcher
 * on a shared timer. Whichever finishes first ends the other: the delivery cancels the timer, or
 * the expired timer cancels the delivery.
 */
#include "norvalis/app/feature_flags/statsig_exposure_reporter.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/ascii_case.hpp"

#ifndef NORVALIS_FEATURE_FLAG_ORIGIN
#define NORVALIS_FEATURE_FLAG_ORIGIN "https://featureflags.invalid"
#endif
#ifndef NORVALIS_FEATURE_FLAG_CLIENT_KEY
#define NORVALIS_FEATURE_FLAG_CLIENT_KEY ""
#endif

namespace norvalis::app::feature_flags::statsig_bootstrap_exposure_reporter {

using support::member;

namespace {

constexpr std::string_view kEventPath = "/v1/log_event";
// Sent twice, in the body's `statsigMetadata` and in the headers; both read these constants, so
// they agree.
constexpr std::string_view kSDKType = "ios-client";
constexpr std::string_view kSDKVersion = "1.0.0";
constexpr std::size_t kMaximumBootstrapBytes = 16'777'216;
// The same two limits as the notice service's `maximumResponseBytes` and `maximumPayloadBytes`. If
// these were lower, a reply that service accepts could go unreported.
constexpr std::size_t kMaximumPayloadBytes = 12'582'912;
constexpr std::size_t kMaximumUserBytes = 16'384;
constexpr std::size_t kMaximumSurfaceBytes = 64;
constexpr std::size_t kMaximumNameBytes = 256;
constexpr std::size_t kMaximumConfigNames = 8;
constexpr std::size_t kMaximumSecondaryExposures = 64;
constexpr std::size_t kRuleIDBytes = 512;
constexpr std::size_t kVersionBytes = 128;
constexpr std::size_t kGateValueBytes = 128;
// The answer is never read; only enough of it is taken to end the exchange.
constexpr std::size_t kAnswerLimit = 65'536;

// An allow list: a member of the bootstrap's user that is not named here does not leave in the
// report.
constexpr std::string_view kUserMembers[] = {"userID",
                                             "customIDs",
                                             "email",
                                             "country",
                                             "locale",
                                             "appVersion",
                                             "custom",
                                             "analyticsOnlyMetadata",
                                             "statsigEnvironment"};

// Accepts ASCII letters, digits, '-', '.' and '_' only, whatever the locale: "plugin.v2" passes,
// "plugin v2" and the empty text do not.
bool isIdentifier(std::string_view text, std::size_t limit) {
    if (text.empty() || text.size() > limit) return false;
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

// Empty text counts as blank. Ill-formed UTF-8 does not, since U8_NEXT then yields a negative
// value. The 32-bit length is enough because the texts come from a payload of at most 12582912
// bytes.
bool isBlank(std::string_view text) {
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

// Renders a JSON scalar as text: true gives "true", 42 gives "42". Null, arrays and objects give
// nothing, and so does text that is empty or over the limit; it is refused, not cut short.
std::optional<std::string> valueText(const support::JSON* value, std::size_t limit) {
    if (value == nullptr) return std::nullopt;
    std::string text;
    if (value->is_string()) {
        text = value->get<std::string>();
    } else if (value->is_boolean()) {
        text = value->get<bool>() ? "true" : "false";
    } else if (value->is_number_unsigned()) {
        // Tested before the signed case because `is_number_integer` is also true for unsigned
        // numbers, and a value above the signed 64-bit maximum would not survive that conversion.
        text = std::to_string(value->get<std::uint64_t>());
    } else if (value->is_number_integer()) {
        text = std::to_string(value->get<std::int64_t>());
    } else if (value->is_number_float()) {
        text = value->dump();
    } else {
        return std::nullopt;
    }
    if (text.empty() || text.size() > limit) return std::nullopt;
    return text;
}

// Compares with the deployment's endpoint, ignoring case in scheme and host only. The path is
// compared in its encoded form, so an escaped spelling of the same path is refused.
bool endpointMatches(std::string_view endpoint, const Deployment& deployment) {
    const auto url = boost::urls::parse_uri(endpoint);
    const auto expected = boost::urls::parse_uri(deployment.endpoint);
    if (!url || !expected) return false;
    if (support::text_rules::asciiLowercased(url->scheme()) != "https") return false;
    if (support::text_rules::asciiLowercased(url->encoded_host()) !=
        support::text_rules::asciiLowercased(expected->encoded_host()))
        return false;
    if (url->encoded_path() != expected->encoded_path()) return false;
    // An explicit port is refused even when it is 443, the https default.
    return !url->has_userinfo() && !url->has_port() && !url->has_query() && !url->has_fragment();
}

// Copies the allowed members and answers nothing unless the result identifies someone: a `userID`
// text that is not blank, or at least one such text in `customIDs`. A numeric `userID` is copied
// but does not count as identification.
std::optional<support::JSON> sanitizedUser(const support::JSON& document) {
    const support::JSON* user = member(document, "user");
    if (user == nullptr || !user->is_object()) return std::nullopt;
    support::JSON out = support::JSON::object();
    for (const auto key : kUserMembers) {
        if (const support::JSON* value = member(*user, key)) out[std::string(key)] = *value;
    }
    bool identified = false;
    if (const support::JSON* id = member(out, "userID"); id != nullptr && id->is_string()) {
        identified = !isBlank(id->get_ref<const std::string&>());
    }
    if (const support::JSON* ids = member(out, "customIDs"); !identified && ids != nullptr && ids->is_object()) {
        for (const auto& [key, value] : ids->items()) {
            if (value.is_string() && !isBlank(value.get_ref<const std::string&>())) identified = true;
        }
    }
    if (!identified) return std::nullopt;
    // The limit applies to the serialized form, measured with the same dump settings as the final
    // body. The replace handler keeps invalid UTF-8 from throwing.
    if (out.dump(-1, ' ', false, support::JSON::error_handler_t::replace).size() > kMaximumUserBytes)
        return std::nullopt;
    return out;
}

// Collects the gates a config depended on. A null config, or one without a list, gives an empty
// array. Entries that cannot be used are dropped one by one and do not fail the report.
support::JSON secondaryExposures(const support::JSON* config, const support::JSON& exposures) {
    support::JSON out = support::JSON::array();
    const support::JSON* list = config != nullptr ? member(*config, "secondary_exposures") : nullptr;
    if (list == nullptr || !list->is_array()) return out;
    std::size_t considered = 0;
    for (const auto& entry : *list) {
        // Counts entries looked at, not entries kept: after 64 the loop stops, even if some of
        // those were skipped.
        if (considered++ == kMaximumSecondaryExposures) break;
        const support::JSON* exposure = &entry;
        // A text entry is a key into the document's shared `exposures` table; an object entry
        // carries the exposure itself.
        if (entry.is_string()) {
            exposure = member(exposures, entry.get_ref<const std::string&>());
            if (exposure == nullptr) continue;
        }
        if (!exposure->is_object()) continue;
        const support::JSON* gate = member(*exposure, "gate");
        if (gate == nullptr || !gate->is_string() ||
            !isIdentifier(gate->get_ref<const std::string&>(), kMaximumNameBytes)) {
            continue;
        }
        auto gateValue = valueText(member(*exposure, "gateValue"), kGateValueBytes);
        auto ruleID = valueText(member(*exposure, "ruleID"), kRuleIDBytes);
        // Gate value and rule are both required, so an exposure missing either one is left out
        // whole.
        if (!gateValue || !ruleID) continue;
        out.push_back(support::JSON{{"gate", *gate}, {"gateValue", *gateValue}, {"ruleID", *ruleID}});
    }
    return out;
}

// One delivery: the request goes out once; its answer is dropped. The timer
// ends it after the request's time allowance.
runtime::Async<void> deliver(std::shared_ptr<support::NorvalisURLSession> session,
                             std::shared_ptr<const support::URLRequest> request,
                             std::shared_ptr<boost::asio::steady_timer> deadline) {
    auto answer = co_await session->data(*request, kAnswerLimit);
    (void)answer;
    // The cancel is posted to the timer's strand because a timer must not be touched from two
    // threads at once, and the watcher waits on that strand. The handler's copy of the pointer
    // keeps the timer alive until it runs.
    boost::asio::post(deadline->get_executor(), [deadline] { deadline->cancel(); });
}

runtime::Async<void> endAtDeadline(std::shared_ptr<boost::asio::steady_timer> deadline, runtime::Task<void> delivery) {
    auto [error] = co_await deadline->async_wait(runtime::useAsyncTuple);
    // An error means the wait was cancelled because the delivery had ended, so only a real expiry
    // cancels it.
    if (!error) delivery.cancel();
}

}  // namespace

// Plain concatenation: the origin must come without a trailing slash, or the path would start with
// two.
std::string eventEndpoint(std::string_view origin) { return std::string(origin) + std::string(kEventPath); }

const Deployment& builtDeployment() {
    static const Deployment deployment{eventEndpoint(NORVALIS_FEATURE_FLAG_ORIGIN), NORVALIS_FEATURE_FLAG_CLIENT_KEY};
    return deployment;
}

// The caller's endpoint is matched against the deployment before anything else, since the request
// carries the deployment's client key. The first failed check decides the error; parse errors are
// passed on as the parser gave them.
std::expected<LogEventRequest, BuildError> makeLogEventRequest(
    std::string_view bootstrap, const std::vector<std::string>& configNames, std::string_view surface,
    std::optional<std::int64_t> reportTimeMilliseconds, std::string_view endpoint, const Deployment& deployment) {
    if (!endpointMatches(endpoint, deployment)) return std::unexpected(ExposureError::invalidEndpoint);
    if (!isIdentifier(surface, kMaximumSurfaceBytes)) return std::unexpected(ExposureError::invalidSurface);

    std::vector<std::string> names = configNames;
    // Sorting brings duplicates together for `unique`. Events therefore follow byte order, not the
    // caller's order, and the limit of 8 applies to distinct names: nine names with one repeated
    // still pass.
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.empty() || names.size() > kMaximumConfigNames ||
        !std::ranges::all_of(names, [](const std::string& name) { return isIdentifier(name, kMaximumNameBytes); })) {
        return std::unexpected(ExposureError::invalidConfigNames);
    }

    if (bootstrap.empty() || bootstrap.size() > kMaximumBootstrapBytes) {
        return std::unexpected(ExposureError::invalidBootstrap);
    }
    auto envelope = support::parseJSON(bootstrap);
    if (!envelope) return std::unexpected(envelope.error());
    const support::JSON* payload = member(*envelope, "statsigPayload");
    // The null test must come first, as the later terms dereference the pointer. With the key
    // known to be present, a size of 1 means there is no other key.
    if (payload == nullptr || envelope->size() != 1 || !payload->is_string() ||
        payload->get_ref<const std::string&>().empty() ||
        payload->get_ref<const std::string&>().size() > kMaximumPayloadBytes) {
        return std::unexpected(ExposureError::invalidBootstrap);
    }
    // The payload is JSON carried as text inside JSON, hence the second parse.
    auto document = support::parseJSON(payload->get_ref<const std::string&>());
    if (!document) return std::unexpected(document.error());
    const support::JSON* configs = member(*document, "dynamic_configs");
    if (configs == nullptr || !configs->is_object()) return std::unexpected(ExposureError::invalidBootstrap);

    auto user = sanitizedUser(*document);
    if (!user) return std::unexpected(ExposureError::invalidUser);
    const support::JSON* exposuresMember = member(*document, "exposures");
    // Without a usable table the text entries of `secondary_exposures` find nothing and are
    // skipped; the report still goes out.
    const support::JSON exposures =
        exposuresMember != nullptr && exposuresMember->is_object() ? *exposuresMember : support::JSON::object();
    // Taken once, so every event of the request bears the same time.
    const std::int64_t time = reportTimeMilliseconds.value_or(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const auto lastConfigUpdate = valueText(member(*document, "time"), kVersionBytes);

    support::JSON events = support::JSON::array();
    for (const auto& name : names) {
        const support::JSON* config = member(*configs, name);
        // The plain name wins over the key `statsigConfigKey` derives from it; the second lookup
        // runs only when the first finds nothing.
        if (config == nullptr) config = member(*configs, statsigConfigKey(name));
        // A config that is not an object is treated like an absent one, so it is reported as
        // unrecognized instead of failing the request.
        if (config != nullptr && !config->is_object()) config = nullptr;

        support::JSON metadata = support::JSON::object();
        metadata["config"] = name;
        // `ruleID` is always present, empty when unknown, while `configVersion`, `rulePassed` and
        // `lcut` are left out when they have no usable value.
        metadata["ruleID"] = (config != nullptr ? valueText(member(*config, "rule_id"), kRuleIDBytes) : std::nullopt)
                                 .value_or(std::string());
        metadata["reason"] = config != nullptr ? "Bootstrap:Recognized" : "Bootstrap:Unrecognized";
        if (config != nullptr) {
            if (auto version = valueText(member(*config, "version"), kVersionBytes))
                metadata["configVersion"] = *version;
            if (const support::JSON* passed = member(*config, "passed"); passed != nullptr && passed->is_boolean()) {
                metadata["rulePassed"] = passed->get<bool>() ? "true" : "false";
            }
        }
        if (lastConfigUpdate) metadata["lcut"] = *lastConfigUpdate;

        support::JSON event = support::JSON::object();
        event["eventName"] = "statsig::config_exposure";
        event["user"] = *user;
        event["value"] = nullptr;
        event["metadata"] = std::move(metadata);
        event["secondaryExposures"] = secondaryExposures(config, exposures);
        event["time"] = time;
        events.push_back(std::move(event));
    }
    support::JSON body = support::JSON::object();
    body["statsigMetadata"] =
        support::JSON{{"sdkType", kSDKType}, {"sdkVersion", kSDKVersion}, {"appIdentifier", surface}};
    // Read before the move below, which leaves `events` without its elements; the header needs the
    // count.
    const std::size_t eventCount = events.size();
    body["events"] = std::move(events);

    LogEventRequest out;
    out.request.url = std::string(endpoint);
    out.request.method = "POST";
    // Invalid UTF-8 is written as the replacement character; the default handler would throw here.
    out.request.body = body.dump(-1, ' ', false, support::JSON::error_handler_t::replace);
    out.request.headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"statsig-api-key", deployment.clientKey},
        {"statsig-sdk-type", std::string(kSDKType)},
        {"statsig-sdk-version", std::string(kSDKVersion)},
        {"statsig-event-count", std::to_string(eventCount)},
        {"statsig-retry-count", "0"},
    };
    return out;
}

// True means the delivery was started, not that it arrived. False means nothing was sent: no key,
// no session, or a request that could not be built, whose error is dropped here.
bool send(std::string_view bootstrap, const std::vector<std::string>& configNames, std::string_view surface,
          std::shared_ptr<support::NorvalisURLSession> session, boost::asio::any_io_executor where,
          const Deployment& deployment) {
    if (deployment.clientKey.empty() || !session) return false;
    auto built = makeLogEventRequest(bootstrap, configNames, surface, std::nullopt, deployment.endpoint, deployment);
    if (!built) return false;
    auto request = std::make_shared<const support::URLRequest>(std::move(built->request));
    // The allowance runs from this construction, before the delivery is spawned, so time spent
    // waiting to be scheduled counts against it.
    auto deadline = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(where), built->timeout);
    auto delivery = runtime::spawnDetached(where, deliver(std::move(session), std::move(request), deadline));
    // The watcher runs on the timer's strand, the same one `deliver` posts its cancel to, so the
    // two do not overlap on the timer.
    runtime::spawnDetached(deadline->get_executor(), endAtDeadline(deadline, std::move(delivery)));
    return true;
}

}  // namespace norvalis::app::feature_flags::statsig_bootstrap_exposure_reporter
