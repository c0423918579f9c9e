// The reader of the reminder plan request: strict records (unknown members
// refused; the array form accepted), enumeration words, and 64-bit values as
// canonical decimal texts.

#include "canonical_decimal.hpp"
#include "plan.hpp"

namespace norvalis::calendar {
namespace {

using support::Decoder;
using support::DecodeResult;
using support::EnumDecoder;
using support::JsonReader;
using support::JsonType;
using support::RecordDecoder;

template <class I, class Parse>
Decoder<I> canonical_decimal_decoder(std::string_view expectation, Parse parse) {
    return Decoder<I>([expectation, parse](JsonReader& r) -> DecodeResult<I> {
        // The type is looked at before anything is read, so a value of the wrong type gets a
        // message naming both the type found and the one expected.
        auto type = r.peek();
        if (!type) return std::unexpected(support::reader_failure(type.error()));
        // Just a JSON string gets through: "1500" goes on to the parser, while the bare number
        // 1500 is refused here. A reader that holds JSON numbers as doubles would turn
        // 9007199254740993 into 9007199254740992; a string keeps every digit.
        if (*type != JsonType::String) {
            return std::unexpected(
                support::decode_failure("invalid type: " + std::string(support::json_type_name(*type)) + ", expected " +
                                        std::string(expectation)));
        }
        auto text = r.read_string();
        if (!text) return std::unexpected(support::reader_failure(text.error()));
        // The parser sees a view into text, which stays alive until the lambda returns, and the
        // number comes back by value.
        const auto value = parse(*text);
        // This asks whether the parser gave a result, not whether the number is zero, so a parsed
        // 0 is returned like other values. Text that the parser refuses is reported as a check
        // failure, apart from the type failure above.
        if (!value) return std::unexpected(support::check_failure(std::string(kNonCanonicalDecimal)));
        return *value;
    });
}

// For times and durations held as std::int64_t. The lambda wraps the parser so that the shared
// template can store it as a plain callable.
Decoder<std::int64_t> signed_decimal() {
    return canonical_decimal_decoder<std::int64_t>(kSignedDecimalExpectation,
                                                   [](std::string_view t) { return parse_canonical_i64(t); });
}

// The unsigned counterpart, used for the generation of a source. It has its own expectation text,
// so a type error describes the unsigned form.
Decoder<std::uint64_t> unsigned_decimal() {
    return canonical_decimal_decoder<std::uint64_t>(kUnsignedDecimalExpectation,
                                                    [](std::string_view t) { return parse_canonical_u64(t); });
}

}  // namespace

// The empty std::type_identity argument picks the overload by type alone. The table is built on
// the first call, with initialisation that is safe across threads, and the returned reference
// stays valid until static objects are destroyed at exit.
const EnumDecoder<SourceKind>& json_decoder(std::type_identity<SourceKind>) {
    static const EnumDecoder<SourceKind> decoder("CalendarSourceKind",
                                                 {{"velmora_connector", SourceKind::VelmoraConnector},
                                                  {"local_calendar", SourceKind::LocalCalendar},
                                                  {"service", SourceKind::Service}});
    return decoder;
}

// The word "unknown" is an ordinary entry that a sender must write out; nothing in this table
// makes it the fallback for an unlisted word.
const EnumDecoder<ResponseStatus>& json_decoder(std::type_identity<ResponseStatus>) {
    static const EnumDecoder<ResponseStatus> decoder("CalendarResponseStatus",
                                                     {{"accepted", ResponseStatus::Accepted},
                                                      {"declined", ResponseStatus::Declined},
                                                      {"tentative", ResponseStatus::Tentative},
                                                      {"needs_action", ResponseStatus::NeedsAction},
                                                      {"unknown", ResponseStatus::Unknown}});
    return decoder;
}

// The word "tentative" also stands in the response status table. The two do not clash, because the
// member's type decides which table is used.
const EnumDecoder<EventStatus>& json_decoder(std::type_identity<EventStatus>) {
    static const EnumDecoder<EventStatus> decoder("CalendarEventStatus", {{"confirmed", EventStatus::Confirmed},
                                                                          {"cancelled", EventStatus::Cancelled},
                                                                          {"tentative", EventStatus::Tentative}});
    return decoder;
}

// These words are the wire format: renaming an enumerator leaves requests readable, but changing a
// quoted word changes which requests are accepted.
const EnumDecoder<EventKind>& json_decoder(std::type_identity<EventKind>) {
    static const EnumDecoder<EventKind> decoder("CalendarEventKind",
                                                {{"meeting", EventKind::Meeting},
                                                 {"all_day", EventKind::AllDay},
                                                 {"birthday", EventKind::Birthday},
                                                 {"focus_time", EventKind::FocusTime},
                                                 {"out_of_office", EventKind::OutOfOffice},
                                                 {"working_location", EventKind::WorkingLocation}});
    return decoder;
}

// The quoted record name carries a Calendar prefix that the C++ type lacks, so the two have to be
// kept apart when renaming.
const EnumDecoder<DetailStatus>& json_decoder(std::type_identity<DetailStatus>) {
    static const EnumDecoder<DetailStatus> decoder(
        "CalendarDetailStatus", {{"complete", DetailStatus::Complete}, {"search_only", DetailStatus::SearchOnly}});
    return decoder;
}

const RecordDecoder<CalendarObservation>& json_decoder(std::type_identity<CalendarObservation>) {
    using O = CalendarObservation;
    // The array form has no member names, so there the order of these calls gives each value its
    // meaning; moving or inserting a line changes how such requests are read. The three entries
    // added with optional may be left out, and the others are required.
    static const RecordDecoder<O> decoder = RecordDecoder<O>("CalendarObservation")
                                                .field("reference_id", &O::reference_id)
                                                .field("provider_event_id", &O::provider_event_id)
                                                .optional("provider_occurrence_id", &O::provider_occurrence_id)
                                                .optional("recurring_event_id", &O::recurring_event_id)
                                                .field("title", &O::title)
                                                .field("start_time_ms", &O::start_time_ms, signed_decimal())
                                                .optional("end_time_ms", &O::end_time_ms, signed_decimal())
                                                .field("join_urls", &O::join_urls)
                                                .field("has_other_attendee", &O::has_other_attendee)
                                                .field("response_status", &O::response_status)
                                                .field("event_status", &O::event_status)
                                                .field("event_kind", &O::event_kind)
                                                .field("detail_status", &O::detail_status);
    return decoder;
}

const RecordDecoder<CalendarSourceSnapshot>& json_decoder(std::type_identity<CalendarSourceSnapshot>) {
    using S = CalendarSourceSnapshot;
    // The three 64-bit members name their decoder explicitly, because the member type alone does
    // not say that the value is written as text. The generation is the unsigned one, the two times
    // are signed.
    static const RecordDecoder<S> decoder = RecordDecoder<S>("CalendarSourceSnapshot")
                                                .field("source_instance_id", &S::source_instance_id)
                                                .field("source_kind", &S::source_kind)
                                                .field("provider", &S::provider)
                                                .field("generation", &S::generation, unsigned_decimal())
                                                .field("observed_at_ms", &S::observed_at_ms, signed_decimal())
                                                .field("fresh_until_ms", &S::fresh_until_ms, signed_decimal())
                                                .field("authoritative", &S::authoritative)
                                                .field("observations", &S::observations);
    return decoder;
}

const RecordDecoder<CalendarReminderPlanRequest>& json_decoder(std::type_identity<CalendarReminderPlanRequest>) {
    using R = CalendarReminderPlanRequest;
    // This table fixes shape, not meaning: it compares neither schema_version with a supported
    // number nor lead_time_ms and late_grace_ms with a range. The sources come last and bring in
    // the snapshot records, which in turn hold the observations.
    static const RecordDecoder<R> decoder = RecordDecoder<R>("CalendarReminderPlanRequest")
                                                .field("schema_version", &R::schema_version)
                                                .field("now_ms", &R::now_ms, signed_decimal())
                                                .field("lead_time_ms", &R::lead_time_ms, signed_decimal())
                                                .field("late_grace_ms", &R::late_grace_ms, signed_decimal())
                                                .field("background_enabled", &R::background_enabled)
                                                .field("calendar_sync_enabled", &R::calendar_sync_enabled)
                                                .field("local_setup_complete", &R::local_setup_complete)
                                                .field("hosted_automation_allowed", &R::hosted_automation_allowed)
                                                .field("auto_record_popups_allowed", &R::auto_record_popups_allowed)
                                                .field("suppressed_claim_aliases", &R::suppressed_claim_aliases)
                                                .field("sources", &R::sources);
    return decoder;
}

namespace plan {

// Returns either a whole request or the decoding failure, never a half-filled record. The limits
// in plan.hpp, such as kMaxSources of 16, are not applied in this function.
support::DecodeResult<CalendarReminderPlanRequest> read_reminder_plan_request(std::string_view text) {
    return support::decode_json<CalendarReminderPlanRequest>(text);
}

}  // namespace plan
}  // namespace norvalis::calendar
