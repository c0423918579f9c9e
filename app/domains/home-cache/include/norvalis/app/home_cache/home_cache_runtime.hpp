#pragma once

// The application's side of the core's home cache: the small document of the
// signed-in account's recent notes and upcoming calendar entries that the
// core keeps in "home-cache-v1.json" beside the settings file and refreshes on
// a thread of its own.
//
// `VelmoraNorvalisHomeCacheRuntime` is an actor holding only the request
// function of the shared calendar handle and the cache file's path. Each
// operation is exactly one request, sent synchronously on the actor, and no
// failure leaves it; each has its fixed result for a failed request:
//   start(epoch)        "home_cache_start" {"path", "session_epoch",
//                       "utc_offset_seconds"}; nothing
//   refresh()           "home_cache_refresh"; nothing
//   snapshot(fp, src)   "home_cache_snapshot" {"account_scope_fingerprint",
//                       "notes_source" only when given (also ""); the answer
//                       bytes untouched, or none
//   changes(fp)         "home_cache_changes" {"account_scope_fingerprint"};
//                       the answer when it is a JSON array of objects whose
//                       values are all strings, else empty
//   revoke()            "home_cache_revoke"; whether the request succeeded
//   stop()              "home_cache_stop"; nothing
// Without a recording runtime attached to the handle every request fails
// (`closed`), so nothing reaches the core; the actor never retries. The
// "utc_offset_seconds" is read at the call from the offset source (seconds
// east of UTC for the current instant, daylight saving included).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/app/account_contract/core_bridge_error.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/settings/shared_calendar_handle.hpp"

namespace norvalis::app::home_cache {

class VelmoraNorvalisHomeCacheRuntime final : public runtime::Actor<VelmoraNorvalisHomeCacheRuntime> {
public:
    // `VelmoraNorvalisSharedCalendarHandle::request`: adds "operation" to the
    // keys, sends them and answers the core's JSON bytes.
    using Request = std::function<std::expected<std::string, account_contract::CoreBridgeError>(
        std::string_view operation, nlohmann::json keys)>;
    using UTCOffsetSource = std::function<std::int64_t()>;
    using Changes = std::vector<std::map<std::string, std::string>>;

    static constexpr std::string_view fileName = "home-cache-v1.json";

    // The offset of the local time zone now (localtime_r's tm_gmtoff).
    static std::int64_t currentUTCOffsetSeconds();
    // The cache file beside the settings file.
    static std::string fileURLBesideSettings(std::string_view settingsURL);

    // The request function of a shared handle, which the runtime keeps alive.
    template <class Recording>
    static Request requestThrough(std::shared_ptr<settings::VelmoraNorvalisSharedCalendarHandle<Recording>> handle) {
        return [handle = std::move(handle)](std::string_view operation, nlohmann::json keys) {
            return handle->request(operation, std::move(keys));
        };
    }

    VelmoraNorvalisHomeCacheRuntime(runtime::asio::any_io_executor actors, Request request, std::string fileURL,
                                    UTCOffsetSource utcOffset = currentUTCOffsetSeconds);

    const std::string& fileURL() const noexcept { return fileURL_; }

    void start(std::string sessionEpoch);
    void refresh();
    std::optional<std::string> snapshot(std::string accountScopeFingerprint, std::optional<std::string> notesSource);
    Changes changes(std::string accountScopeFingerprint);
    bool revoke();
    void stop();

    // The rule `changes` reads an answer by.
    static Changes stringObjects(std::string_view answer);

private:
    Request request_;
    std::string fileURL_;
    UTCOffsetSource utcOffset_;
};

}  // namespace norvalis::app::home_cache
