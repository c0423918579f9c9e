/*
 * Turns each operation into one request and reduces the outcome to that operation's plain result.
 * The three members are set in the constructor and not changed afterwards, so whatever lasts
 * between calls lives behind the request function, not here. Keys are built first, the request
 * runs inline, and an error is dropped on the spot. Only the answer to changes is parsed, by the
 * static stringObjects.
 */
#include "norvalis/app/home_cache/home_cache_runtime.hpp"

#include <ctime>
#include <utility>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::home_cache {

std::int64_t VelmoraNorvalisHomeCacheRuntime::currentUTCOffsetSeconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // A failed conversion counts as UTC, so start always has an integer to send.
    if (::localtime_r(&now, &local) == nullptr) return 0;
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

std::string VelmoraNorvalisHomeCacheRuntime::fileURLBesideSettings(std::string_view settingsURL) {
    const auto slash = settingsURL.rfind('/');
    // For "/a/b/settings.json" the directory is "/a/b" and the result "/a/b/home-cache-v1.json";
    // the slash is cut off here and put back below.
    const std::string_view directory =
        slash == std::string_view::npos ? std::string_view() : settingsURL.substr(0, slash);
    std::string path(directory);
    path += '/';
    path += fileName;
    return path;
}

// An empty offset source is replaced by the local zone's, so start can call it unchecked; request
// gets no such default and must be callable.
VelmoraNorvalisHomeCacheRuntime::VelmoraNorvalisHomeCacheRuntime(runtime::asio::any_io_executor actors, Request request,
                                                                 std::string fileURL, UTCOffsetSource utcOffset)
    : Actor(std::move(actors)),
      request_(std::move(request)),
      fileURL_(std::move(fileURL)),
      utcOffset_(utcOffset ? std::move(utcOffset) : UTCOffsetSource(currentUTCOffsetSeconds)) {}

void VelmoraNorvalisHomeCacheRuntime::start(std::string sessionEpoch) {
    (void)request_("home_cache_start", nlohmann::json{{"path", fileURL_},
                                                      {"session_epoch", std::move(sessionEpoch)},
                                                      {"utc_offset_seconds", utcOffset_()}});
}

void VelmoraNorvalisHomeCacheRuntime::refresh() { (void)request_("home_cache_refresh", nlohmann::json::object()); }

std::optional<std::string> VelmoraNorvalisHomeCacheRuntime::snapshot(std::string accountScopeFingerprint,
                                                                     std::optional<std::string> notesSource) {
    // The double braces make an object with one key; a single pair of braces would give a
    // two-element array.
    nlohmann::json keys{{"account_scope_fingerprint", std::move(accountScopeFingerprint)}};
    if (notesSource) keys["notes_source"] = std::move(*notesSource);
    auto answer = request_("home_cache_snapshot", std::move(keys));
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

VelmoraNorvalisHomeCacheRuntime::Changes VelmoraNorvalisHomeCacheRuntime::changes(std::string accountScopeFingerprint) {
    auto answer = request_("home_cache_changes",
                           nlohmann::json{{"account_scope_fingerprint", std::move(accountScopeFingerprint)}});
    if (!answer) return {};
    return stringObjects(*answer);
}

bool VelmoraNorvalisHomeCacheRuntime::revoke() {
    return request_("home_cache_revoke", nlohmann::json::object()).has_value();
}

void VelmoraNorvalisHomeCacheRuntime::stop() { (void)request_("home_cache_stop", nlohmann::json::object()); }

// All or nothing: one element that is not an object, or one value that is not a string, discards
// the entries already collected, so a caller never gets part of an answer.
VelmoraNorvalisHomeCacheRuntime::Changes VelmoraNorvalisHomeCacheRuntime::stringObjects(std::string_view answer) {
    auto parsed = support::parseJSON(answer);
    if (!parsed || !parsed->is_array()) return {};
    Changes changes;
    changes.reserve(parsed->size());
    for (const auto& element : *parsed) {
        if (!element.is_object()) return {};
        std::map<std::string, std::string> entry;
        for (const auto& [key, value] : element.items()) {
            if (!value.is_string()) return {};
            entry.emplace(key, value.get<std::string>());
        }
        changes.push_back(std::move(entry));
    }
    return changes;
}

}  // namespace norvalis::app::home_cache
