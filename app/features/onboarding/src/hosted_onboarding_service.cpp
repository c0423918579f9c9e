#include "norvalis/app/onboarding/hosted_onboarding_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>
#include <vector>

#include "norvalis/app/feature_flags/bounded_response.hpp"
#include "norvalis/app/feature_flags/statsig_notice_service.hpp"
#include "norvalis/app/onboarding/calendar_sync_scope.hpp"
#include "norvalis/app/onboarding/calendar_sync_transport.hpp"
#include "norvalis/app/support/app_configuration.hpp"
#include "norvalis/app/support/control_files.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/support/private_filesystem.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::onboarding {

using support::rawValue;

namespace {

using Service = VelmoraNorvalisHostedOnboardingService;
using State = VelmoraNorvalisHostedOnboardingState;
using Source = VelmoraNorvalisHostedOnboardingSource;

constexpr std::size_t kTokenLimit = 65'536;
constexpr std::size_t kAccountIDLimit = 256;

Service::Decision unavailableDecision() { return {State::unavailable, std::nullopt, false}; }

support::NorvalisError onboardingNetworkError(std::string_view text) {
    return support::NorvalisError{support::NorvalisError::network{std::string(text)}};
}

bool isBlankASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

std::string preferencesURL(std::string_view apiRoot) {
    std::string url(apiRoot);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/settings/preferences";
}

// The three times: integer tokens within 0...2^63-1 (a Boolean is no number).
std::optional<std::int64_t> storedTime(const support::JSON& document, const char* key) {
    const auto found = document.find(key);
    if (found == document.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        if (value < 0) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

Service::VelmoraNorvalisHostedOnboardingService(boost::asio::any_io_executor actors, Configuration configuration)
    : Actor(std::move(actors)), configuration_(std::move(configuration)) {}

std::shared_ptr<Service> Service::makeForApplication(
    boost::asio::any_io_executor actors, boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
    std::string documentPath, std::shared_ptr<observability::Logger> logger,
    std::shared_ptr<accounts::AuthService> authService, std::shared_ptr<accounts::HostedAccountAuthority> authority,
    std::optional<std::string> preferredServer, std::string origin, std::shared_ptr<ports::Clock> clock) {
    auto presentation = VexilVelmoraNorvalisCalendarAuthScopeProvider::makePresentationService(
        authService, io, blocking, origin, support::norvalis_app_configuration::releaseName());
    auto scopes = std::make_shared<VexilVelmoraNorvalisCalendarAuthScopeProvider>(actors, authService,
                                                                                  std::move(presentation), clock);
    auto transports = std::make_shared<VexilVelmoraNorvalisCalendarSyncTransportFactory>(actors, authService);
    auto fallback = std::make_shared<VexilVelmoraNorvalisHostedOnboardingConnectorFallback>(
        actors, std::move(scopes), std::move(transports), std::move(preferredServer), clock);

    Configuration configuration;
    configuration.fileURL = std::move(documentPath);
    configuration.apiRoot = origin + std::string(apiRootPath);
    configuration.session = feature_flags::velmora_norvalis_bounded_response::makeSession(io, blocking);
    configuration.credentialResolver = [authService](accounts::AuthCredentialFreshness freshness, Deadline deadline)
        -> runtime::Async<std::expected<accounts::AuthCredential, accounts::AuthServiceError>> {
        return authService->isolated(&accounts::AuthService::credential, freshness,
                                     accounts::AuthService::Deadline(deadline));
    };
    configuration.connectorFallback =
        [fallback](std::string fingerprint,
                   Deadline deadline) -> runtime::Async<std::expected<bool, accounts::AuthServiceError>> {
        return fallback->verify(std::move(fingerprint), deadline);
    };
    configuration.hostedAccountAuthority = std::move(authority);
    configuration.now = [clock] { return clock->wall(); };
    configuration.logger = std::move(logger);
    configuration.io = io;
    return std::make_shared<Service>(std::move(actors), std::move(configuration));
}

// ---- Pure parts ----------------------------------------------------------

std::int64_t Service::milliseconds(double secondsSince1970) {
    const double product = secondsSince1970 * 1000.0;
    // 2^63 itself no longer fits a signed 64-bit value.
    if (!std::isfinite(product) || product < 0 || product >= 9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(product);
}

std::int64_t Service::milliseconds(std::chrono::system_clock::time_point date) {
    return milliseconds(std::chrono::duration<double>(date.time_since_epoch()).count());
}

std::string Service::flightKey(std::string_view scopeFingerprint, std::optional<std::uint64_t> generation) {
    std::string key(scopeFingerprint);
    if (generation) key += "#" + std::to_string(*generation);
    return key;
}

std::optional<Service::Cache> Service::acceptedDocument(const support::JSON& document) {
    if (!document.is_object()) return std::nullopt;
    const auto schema = document.find("schemaVersion");
    if (schema == document.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) {
        return std::nullopt;
    }
    const auto fingerprint = document.find("scopeFingerprint");
    if (fingerprint == document.end() || !fingerprint->is_string() ||
        !account_contract::VelmoraAuthScopeFingerprint::fromRawValue(fingerprint->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    const auto enabled = document.find("enabled");
    if (enabled == document.end() || !enabled->is_boolean()) return std::nullopt;
    const auto verified = storedTime(document, "verifiedAtMs");
    const auto attempt = storedTime(document, "lastAttemptAtMs");
    const auto notice = storedTime(document, "lastFailureNoticeAtMs");
    if (!verified || !attempt || !notice) return std::nullopt;
    return Cache{fingerprint->get<std::string>(), enabled->get<bool>(), *verified, *attempt, *notice};
}

support::JSON Service::documentOf(const Cache& record) {
    support::JSON document = support::JSON::object();
    document["schemaVersion"] = 1;
    document["scopeFingerprint"] = record.scopeFingerprint;
    document["enabled"] = record.enabled;
    document["verifiedAtMs"] = record.verifiedAtMs;
    document["lastAttemptAtMs"] = record.lastAttemptAtMs;
    document["lastFailureNoticeAtMs"] = record.lastFailureNoticeAtMs;
    return document;
}

bool Service::isConnectivityFailure(const Failure& failure) {
    // The session's words for a host it could not reach (refused, unreachable,
    // not resolved) and for a connection that ended before the answer did.
    const auto* error = std::get_if<support::URLError>(&failure);
    return error != nullptr && (error->code == support::URLErrorCode::cannotConnectToHost ||
                                error->code == support::URLErrorCode::networkConnectionLost);
}

std::int64_t Service::nowMs() const { return milliseconds(configuration_.now()); }

// ---- Durable state ---------------------------------------------------------

std::optional<Service::Cache> Service::loadDurableCache(const std::string& scopeFingerprint) const {
    const bool trusted = !configuration_.hostedAccountAuthority ||
                         (trustedDurableReceiptGeneration_ && activeHostedGeneration_ &&
                          *trustedDurableReceiptGeneration_ == *activeHostedGeneration_) ||
                         (!trustedDurableReceiptGeneration_ && !activeHostedGeneration_);
    if (!trusted) return std::nullopt;
    const auto document =
        support::norvalis_private_filesystem::readControlJSON(configuration_.fileURL, maximumDocumentBytes);
    if (!document) return std::nullopt;
    auto record = acceptedDocument(*document);
    if (!record || record->scopeFingerprint != scopeFingerprint) return std::nullopt;
    return record;
}

std::optional<Service::Cache> Service::currentCache(const std::string& scopeFingerprint) const {
    auto durable = loadDurableCache(scopeFingerprint);
    std::optional<Cache> receipt;
    if (const auto found = failureReceipts_.find(flightKey(scopeFingerprint, activeHostedGeneration_));
        found != failureReceipts_.end()) {
        receipt = found->second;
    }
    if (durable && receipt) return durable->lastAttemptAtMs > receipt->lastAttemptAtMs ? durable : receipt;
    return receipt ? receipt : durable;
}

void Service::persist(const Cache& record) {
    const std::filesystem::path path(configuration_.fileURL);
    if (!support::norvalis_private_filesystem::createPrivateDirectory(path.parent_path().string())) return;
    const auto written = support::norvalis_private_filesystem::writeControlJSON(
        documentOf(record), configuration_.fileURL, maximumDocumentBytes);
    if (!written || *written != support::norvalis_private_filesystem::ControlJSONWriteOutcome::visible) return;
    trustedDurableReceiptGeneration_ = activeHostedGeneration_;
}

bool Service::purgeDurableState(const std::optional<std::string>& scopeFingerprint) {
    for (auto& [key, flight] : verificationFlights_) flight.task.cancel();
    verificationFlights_.clear();
    failureReceipts_.clear();
    trustedDurableReceiptGeneration_.reset();

    const std::string& file = configuration_.fileURL;
    if (!support::norvalis_private_filesystem::entryExists(file)) return true;
    // A document that cannot be read or accepted goes too, or a newer or
    // damaged one would keep the account unverifiable for good. A link or
    // another account's file is not ours to remove.
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return false;
    if (scopeFingerprint) {
        const auto document = support::norvalis_private_filesystem::readControlJSON(file, maximumDocumentBytes);
        const auto record = document ? acceptedDocument(*document) : std::nullopt;
        if (record && record->scopeFingerprint != *scopeFingerprint) return true;
    }
    const std::filesystem::path path(file);
    return support::norvalis_private_filesystem::removeControlFile(path.filename().string(),
                                                                   path.parent_path().string());
}

// ---- Operations ------------------------------------------------------------

runtime::Async<Service::Decision> Service::decision(std::string scopeFingerprint, bool forceRefresh) {
    co_return co_await isolated(&Service::decisionOnActor, std::move(scopeFingerprint), forceRefresh);
}

runtime::Async<bool> Service::invalidate(accounts::HostedAccountEpoch epoch) {
    co_return co_await isolated(&Service::invalidateOnActor, std::move(epoch));
}

bool Service::invalidateOnActor(accounts::HostedAccountEpoch epoch) {
    for (auto it = verificationFlights_.begin(); it != verificationFlights_.end();) {
        if (it->second.accountGeneration == epoch.generation) {
            it->second.task.cancel();
            it = verificationFlights_.erase(it);
        } else {
            ++it;
        }
    }
    const std::string& fingerprint = epoch.identity.scopeFingerprint.rawValue();
    failureReceipts_.erase(flightKey(fingerprint, epoch.generation));
    if (!activeHostedGeneration_ || *activeHostedGeneration_ == epoch.generation) {
        if (!purgeDurableState(fingerprint)) return false;
        activeHostedGeneration_.reset();
    }
    return true;
}

runtime::Async<void> Service::logResult(std::string_view event, observability::LogLevel level,
                                        observability::LogMetadata metadata) {
    if (!configuration_.logger) co_return;
    auto logging = configuration_.logger->log(level, std::string(event), std::move(metadata));
    co_await std::move(logging);
}

runtime::Async<Service::Decision> Service::decisionOnActor(std::string scopeFingerprint, bool forceRefresh) {
    const std::string& fp = scopeFingerprint;
    std::shared_ptr<accounts::HostedAccountState> state;
    std::optional<std::uint64_t> generation;
    if (configuration_.hostedAccountAuthority) {
        state = configuration_.hostedAccountAuthority->currentState();
        if (!state || !state->isActive() || state->epoch().identity.scopeFingerprint.rawValue() != fp) {
            co_return unavailableDecision();
        }
        generation = state->epoch().generation;
        if (!activeHostedGeneration_ && *generation <= 1) {
            trustedDurableReceiptGeneration_ = generation;
            activeHostedGeneration_ = generation;
        } else if (!activeHostedGeneration_ || *activeHostedGeneration_ != *generation) {
            if (!purgeDurableState(std::nullopt)) co_return unavailableDecision();
            activeHostedGeneration_ = generation;
        }
    }

    const std::int64_t t = nowMs();
    const auto cached = currentCache(fp);
    if (cached && !forceRefresh) {
        const Cache& c = *cached;
        if (c.enabled && c.verifiedAtMs > 0 && t >= c.verifiedAtMs && t - c.verifiedAtMs <= enabledFreshMs) {
            co_return Decision{State::enabled, Source::cache, false};
        }
        const bool attemptExpired =
            c.lastAttemptAtMs <= 0 || t < c.lastAttemptAtMs || t - c.lastAttemptAtMs >= attemptHoldMs;
        if (!attemptExpired) {
            if (!c.enabled && c.verifiedAtMs > 0) co_return Decision{State::disabled, Source::cache, false};
            // A failed attempt younger than the hold is not repeated.
            if (c.verifiedAtMs < c.lastAttemptAtMs) co_return unavailableDecision();
        }
    }

    // Verify: join the flight of this scope and generation, or start one.
    const std::string key = flightKey(fp, generation);
    auto running = verificationFlights_.find(key);
    if (running == verificationFlights_.end()) {
        const Deadline deadline = configuration_.now() + flightBudget;
        std::string id = configuration_.makeUUID ? configuration_.makeUUID() : support::randomUUIDText();
        auto body = flightBody(configuration_, fp, state, deadline);
        running = verificationFlights_
                      .emplace(key, VerificationFlight{std::move(id), generation,
                                                       runtime::spawn(configuration_.io, std::move(body))})
                      .first;
    }
    const VerificationFlight flight = running->second;
    auto awaiting = flight.task.value();
    const VerificationResult result = co_await std::move(awaiting);

    if (const auto found = verificationFlights_.find(key);
        found != verificationFlights_.end() && found->second.id == flight.id) {
        verificationFlights_.erase(found);
    }
    // The epoch may have ended or moved on while the flight ran: its answer
    // then belongs to nobody.
    if (state) {
        if (!state->isActive() || !activeHostedGeneration_ || *activeHostedGeneration_ != *generation) {
            co_return unavailableDecision();
        }
    } else if (activeHostedGeneration_) {
        co_return unavailableDecision();
    }

    const std::int64_t t2 = nowMs();
    const auto previous = currentCache(fp);
    if (const auto* verified = std::get_if<Verified>(&result)) {
        const Cache record{fp, verified->answer, t2, t2, previous ? previous->lastFailureNoticeAtMs : 0};
        persist(record);
        failureReceipts_.erase(key);
        auto logging = logResult(verifiedEvent, observability::LogLevel::info,
                                 observability::LogMetadata{{"source", std::string(rawValue(verified->source))},
                                                            {"enabled", verified->answer ? "true" : "false"}});
        co_await std::move(logging);
        if (state && !state->isActive()) co_return unavailableDecision();
        co_return Decision{verified->answer ? State::enabled : State::disabled, verified->source, false};
    }

    const bool connectivity = std::get<Unavailable>(result).connectivity;
    bool notice = false;
    Cache record{fp, false, 0, t2, 0};
    if (previous && !previous->enabled) {
        record = Cache{fp, false, previous->verifiedAtMs, t2, previous->lastFailureNoticeAtMs};
    } else if (previous) {
        record = Cache{fp, true, previous->verifiedAtMs, t2, previous->lastFailureNoticeAtMs};
        if (!forceRefresh && !connectivity && previous->verifiedAtMs > 0) {
            const std::int64_t last = previous->lastFailureNoticeAtMs;
            notice = last == 0 || t2 < last || t2 - last >= noticeIntervalMs;
            if (notice) record.lastFailureNoticeAtMs = t2;
        }
    }
    failureReceipts_.insert_or_assign(key, record);
    persist(record);
    auto logging = logResult(unavailableEvent, notice ? observability::LogLevel::warn : observability::LogLevel::info,
                             observability::LogMetadata{{"notice", notice ? "present" : "suppressed"},
                                                        {"connectivity", connectivity ? "offline" : "available"}});
    co_await std::move(logging);
    if (state && !state->isActive()) notice = false;
    co_return Decision{State::unavailable, std::nullopt, notice};
}

// ---- The flight --------------------------------------------------------------

runtime::Async<std::expected<bool, Service::Failure>> Service::checkHostedService(
    Configuration configuration, std::string scopeFingerprint, std::shared_ptr<accounts::HostedAccountState> state,
    Deadline deadline) {
    const accounts::AuthCredentialFreshness freshnesses[] = {accounts::AuthCredentialFreshness::allowCached,
                                                             accounts::AuthCredentialFreshness::forceRefresh};
    for (const accounts::AuthCredentialFreshness freshness : freshnesses) {
        if (!(configuration.now() < deadline)) co_return std::unexpected(Failure(onboardingNetworkError(inTimeText)));
        if (!configuration.credentialResolver) {
            co_return std::unexpected(Failure(
                support::NorvalisError{support::NorvalisError::preconditionFailed{std::string(activeAccountText)}}));
        }
        support::URLRequest request;
        {
            // The credential is dropped once the request is built.
            auto resolving = configuration.credentialResolver(freshness, deadline);
            auto credential = co_await std::move(resolving);
            if (!credential) co_return std::unexpected(Failure(std::move(credential.error())));
            const bool sameScope =
                credential->authScopeFingerprint && credential->authScopeFingerprint->rawValue() == scopeFingerprint;
            const bool sameGeneration = !state || credential->accountGeneration == state->epoch().generation;
            if (!sameScope || !sameGeneration) {
                co_return std::unexpected(Failure(support::NorvalisError{
                    support::NorvalisError::preconditionFailed{std::string(activeAccountText)}}));
            }
            // Header values are checked before anything is sent: a refused
            // token or account id ends this attempt with no request.
            const auto token =
                feature_flags::VelmoraNorvalisStatsigNoticeService::sanitizedField(credential->token, kTokenLimit);
            if (!token) co_return std::unexpected(Failure(onboardingNetworkError(notVerifiedText)));
            request.url = preferencesURL(configuration.apiRoot);
            request.method = "GET";
            request.headers = {
                {"User-Agent", support::norvalis_app_configuration::releaseName()},
                {"Authorization", "Bearer " + *token},
            };
            if (credential->accountID && !isBlankASCII(*credential->accountID)) {
                const auto accountID = feature_flags::VelmoraNorvalisStatsigNoticeService::sanitizedField(
                    *credential->accountID, kAccountIDLimit);
                if (!accountID) co_return std::unexpected(Failure(onboardingNetworkError(notVerifiedText)));
                request.headers.push_back({"Velmora-Account-Id", *accountID});
            }
            request.headers.push_back({"Cache-Control", "no-store, max-age=0"});
        }

        const auto left = std::chrono::duration<double>(deadline - configuration.now()).count();
        const double timeout = std::min(left, static_cast<double>(requestBudget.count()));
        if (!(timeout > 0)) co_return std::unexpected(Failure(onboardingNetworkError(inTimeText)));
        auto fetching = feature_flags::velmora_norvalis_bounded_response::data(
            request, configuration.session, timeout, maximumReplyBytes, std::string(oversizedText), configuration.io);
        auto reply = co_await std::move(fetching);
        request.headers.clear();  // the bearer token goes with the request
        if (!reply) {
            co_return std::visit([](auto&& error) { return std::unexpected(Failure(std::move(error))); },
                                 std::move(reply.error()));
        }
        const unsigned status = reply->second.statusCode;
        if (status == 401 && freshness == accounts::AuthCredentialFreshness::allowCached) continue;
        if (status < 200 || status > 299) co_return std::unexpected(Failure(onboardingNetworkError(notVerifiedText)));
        auto parsed = support::parseJSON(reply->first);
        if (!parsed) co_return std::unexpected(Failure(accounts::AuthServiceError(std::move(parsed.error()))));
        const auto answer = velmora_norvalis_hosted_onboarding_flags::featureAnswer(*parsed);
        if (!answer) co_return std::unexpected(Failure(onboardingNetworkError(notVerifiedText)));
        co_return *answer;
    }
    co_return std::unexpected(Failure(onboardingNetworkError(notVerifiedText)));
}

runtime::Async<Service::VerificationResult> Service::flightBody(Configuration configuration,
                                                                std::string scopeFingerprint,
                                                                std::shared_ptr<accounts::HostedAccountState> state,
                                                                Deadline deadline) {
    auto checking = checkHostedService(configuration, scopeFingerprint, state, deadline);
    const auto checked = co_await std::move(checking);
    if (checked) co_return Verified{*checked, Source::api};
    const bool connectivity = isConnectivityFailure(checked.error());
    // A cancelled flight's answer is dropped by every waiter: no fallback.
    if (!configuration.connectorFallback || runtime::isCancelled()) co_return Unavailable{connectivity};
    auto asking = configuration.connectorFallback(scopeFingerprint, deadline);
    const auto answered = co_await std::move(asking);
    if (answered) co_return Verified{*answered, Source::connector};
    co_return Unavailable{connectivity || isConnectivityFailure(Failure(answered.error()))};
}

}  // namespace norvalis::app::onboarding
