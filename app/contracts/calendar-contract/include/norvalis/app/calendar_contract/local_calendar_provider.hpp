#pragma once

// Device calendars beside the hosted calendar, and the merge that decides
// which device events are listed next to the hosted ones.
//
// NorvalisLocalCalendarAuthorizationStatus reads its six words exactly
// (case-sensitive). NorvalisLocalCalendarDescriptor is the JSON object
// {"id","title","isDefault"}, all three required. There is no device calendar
// store on Linux: NorvalisLocalCalendarProvider holds an optional store that
// the application never sets, and only the merge is used.
//
// mergedDisplayEvents returns the reference identifiers of the device display
// events to show: those that no hosted event already lists. It pairs them with
// meeting_calendar_contract::match in batches of device events sorted by (start,
// reference): a batch spans less than ten days from its first start and holds
// at most 1024 events, and each call sees only the hosted events starting
// within 1000 ms of the batch's first and last start (at most 4096 of them,
// in their order) — no other hosted event can pair with the batch, and the
// bounds keep every call inside match's limits, which would otherwise answer
// nothing for a busy week. Each batch lists at most 250 unpaired events. A
// device event starting before 1970 or at 2^53 - 1 ms or later is never
// listed. Identifiers it derives (fp16 is the first 16 characters of the
// fingerprint after its 3-character "v1:" prefix, the body):
//   hosted calendar        "norvalis-hosted-" + fp16
//   hosted source instance "norvalis-hosted-source-" + fp16
//   device source instance "norvalis-device-source-" + fp16
//   hosted reference       "hosted-" + hexDigest(body U+001F id U+001F start)
// A fingerprint whose body is not 64 lower-case hexadecimal digits lists
// nothing. Pure; runs anywhere.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "norvalis/app/calendar_contract/calendar_event.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::calendar_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class NorvalisLocalCalendarAuthorizationStatus {
    notDetermined,
    authorized,
    denied,
    restricted,
    writeOnly,
    unavailable
};

}  // namespace norvalis::app::calendar_contract

namespace norvalis::app::support {

template <>
struct EnumWords<calendar_contract::NorvalisLocalCalendarAuthorizationStatus> {
    using E = calendar_contract::NorvalisLocalCalendarAuthorizationStatus;
    static constexpr std::string_view typeName = "NorvalisLocalCalendarAuthorizationStatus";
    static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
        {E::notDetermined, "notDetermined"},
        {E::authorized, "authorized"},
        {E::denied, "denied"},
        {E::restricted, "restricted"},
        {E::writeOnly, "writeOnly"},
        {E::unavailable, "unavailable"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::calendar_contract {

struct NorvalisLocalCalendarDescriptor {
    std::string id;
    std::string title;
    bool isDefault = false;
    friend bool operator==(const NorvalisLocalCalendarDescriptor&, const NorvalisLocalCalendarDescriptor&) = default;
};

support::Decoded<NorvalisLocalCalendarDescriptor> decodeJSON(std::type_identity<NorvalisLocalCalendarDescriptor>,
                                                             const support::JSON& value,
                                                             const support::CodingPath& path);
support::OrderedJSON encodeJSON(const NorvalisLocalCalendarDescriptor& value);

struct NorvalisLocalCalendarProjection {
    CalendarEvent event;
    std::string calendarID;
    friend bool operator==(const NorvalisLocalCalendarProjection&, const NorvalisLocalCalendarProjection&) = default;
};

struct NorvalisLocalCalendarDisplayEvent {
    std::string referenceID;
    std::string calendarID;
    CalendarEvent event;
};

// Where device calendars are read from; none exists on Linux.
class NorvalisLocalCalendarStore {
public:
    virtual ~NorvalisLocalCalendarStore() = default;
    virtual runtime::Async<NorvalisLocalCalendarAuthorizationStatus> authorizationStatus() = 0;
    virtual runtime::Async<NorvalisLocalCalendarAuthorizationStatus> requestAccess() = 0;
    virtual runtime::Async<std::vector<NorvalisLocalCalendarDescriptor>> calendars() = 0;
    virtual runtime::Async<std::vector<NorvalisLocalCalendarProjection>> events(
        std::vector<std::string> calendarIDs, std::chrono::system_clock::time_point start,
        std::chrono::system_clock::time_point end) = 0;
};

class NorvalisLocalCalendarProvider {
public:
    explicit NorvalisLocalCalendarProvider(std::shared_ptr<NorvalisLocalCalendarStore> store = nullptr)
        : store(std::move(store)) {}

    std::shared_ptr<NorvalisLocalCalendarStore> store;

    static std::set<std::string> mergedDisplayEvents(
        const std::vector<CalendarEvent>& hostedEvents,
        const std::vector<NorvalisLocalCalendarDisplayEvent>& displayEvents,
        const std::vector<std::string>& selectedCalendarIDs, const std::string& ownerFingerprint);
};

}  // namespace norvalis::app::calendar_contract
