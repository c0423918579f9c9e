/*
 * Builds, writes and reads the JSON document that carries upcoming events, notes and a recent
 * recording to a widget. Calendar events are sorted, cut to a maximum count, checked and given
 * normalized titles to become rows. Encoding and decoding mirror each other key by key, so a field
 * added to one side needs its counterpart on the other. Decoding stops at the first error and
 * hands it to the caller, while encoding answers with no value when a text cannot be written as
 * JSON.
 */
#include "norvalis/app/settings/widget_snapshot_document.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/support/iso8601_instant.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::settings {

using support::rawValue;

namespace {

constexpr std::size_t maximumTimestampBytes = 64;
constexpr int32_t maximumTitleCharacters = 256;

// ---- timestamps ----

bool isValidRowTimestamp(const std::string& text) {
    // The length is checked first, so an overlong text is turned down without being parsed.
    return text.size() <= maximumTimestampBytes && parseISO8601Timestamp(text).has_value();
}

// ---- text form ----

nlohmann::json upcomingObject(const VelmoraNorvalisWidgetUpcomingRow& row) {
    return nlohmann::json{{"id", row.id}, {"title", row.title}, {"startTime", row.startTime}, {"endTime", row.endTime}};
}

nlohmann::json noteObject(const VelmoraNorvalisWidgetNoteRow& row) {
    nlohmann::json object{{"id", row.id}, {"title", row.title}, {"startTime", row.startTime}, {"status", row.status}};
    // A missing end time leaves the key out altogether, unlike sourceMeetingId in recentObject,
    // which is written as an explicit null.
    if (row.endTime) object["endTime"] = *row.endTime;
    return object;
}

nlohmann::json recentObject(const VelmoraNorvalisWidgetRecentRecording& recent) {
    return nlohmann::json{
        {"id", recent.id},
        {"sourceMeetingId", recent.sourceMeetingId ? nlohmann::json(*recent.sourceMeetingId) : nlohmann::json(nullptr)},
        {"hostedNoteId", recent.hostedNoteId},
        {"status", recent.status},
    };
}

// Reads a required array. A missing key, a null and a value of another type each give their own
// error, while an empty array is accepted and gives no rows.
template <class T, class ReadObject>
support::Decoded<std::vector<T>> readList(const support::ObjectDecoder& object, std::string_view key,
                                          ReadObject readObject) {
    const support::JSON* list = object.find(key);
    if (!list) return std::unexpected(object.keyNotFound(key));
    if (list->is_null()) return std::unexpected(object.valueNotFound(key));
    if (!list->is_array()) return std::unexpected(typeMismatch(object.pathOf(key), "array", *list));
    std::vector<T> rows;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // The index becomes part of the coding path, so an error in the third row points at index
        // 2 under the key. One bad row fails the whole list; no partial result is returned.
        auto row = readObject((*list)[i], appending(object.pathOf(key), i));
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

support::Decoded<VelmoraNorvalisWidgetUpcomingRow> readUpcoming(const support::JSON& value,
                                                                const support::CodingPath& path) {
    auto object = support::ObjectDecoder::open(value, path);
    if (!object) return std::unexpected(std::move(object.error()));
    VelmoraNorvalisWidgetUpcomingRow row;
    // Each key is paired with a pointer to the member it fills, so one loop handles all the
    // required texts. The keys must match those written by upcomingObject, and the first one that
    // fails decides the error.
    for (auto [key, field] : {std::pair{"id", &row.id}, std::pair{"title", &row.title},
                              std::pair{"startTime", &row.startTime}, std::pair{"endTime", &row.endTime}}) {
        auto text = object->decodeRequired<std::string>(key);
        if (!text) return std::unexpected(std::move(text.error()));
        *field = std::move(*text);
    }
    return row;
}

support::Decoded<VelmoraNorvalisWidgetNoteRow> readNote(const support::JSON& value, const support::CodingPath& path) {
    auto object = support::ObjectDecoder::open(value, path);
    if (!object) return std::unexpected(std::move(object.error()));
    VelmoraNorvalisWidgetNoteRow row;
    for (auto [key, field] : {std::pair{"id", &row.id}, std::pair{"title", &row.title},
                              std::pair{"startTime", &row.startTime}, std::pair{"status", &row.status}}) {
        auto text = object->decodeRequired<std::string>(key);
        if (!text) return std::unexpected(std::move(text.error()));
        *field = std::move(*text);
    }
    // The end time is read apart from the loop because noteObject may leave it out. An error from
    // the decoder still fails the row.
    auto endTime = object->decodeLenientOptional<std::string>("endTime");
    if (!endTime) return std::unexpected(std::move(endTime.error()));
    row.endTime = std::move(*endTime);
    return row;
}

support::Decoded<VelmoraNorvalisWidgetRecentRecording> readRecent(const support::JSON& value,
                                                                  const support::CodingPath& path) {
    auto object = support::ObjectDecoder::open(value, path);
    if (!object) return std::unexpected(std::move(object.error()));
    VelmoraNorvalisWidgetRecentRecording recent;
    for (auto [key, field] : {std::pair{"id", &recent.id}, std::pair{"hostedNoteId", &recent.hostedNoteId},
                              std::pair{"status", &recent.status}}) {
        auto text = object->decodeRequired<std::string>(key);
        if (!text) return std::unexpected(std::move(text.error()));
        *field = std::move(*text);
    }
    // The only field here that may be absent, since recentObject writes null when there is no
    // source meeting.
    auto source = object->decodeLenientOptional<std::string>("sourceMeetingId");
    if (!source) return std::unexpected(std::move(source.error()));
    recent.sourceMeetingId = std::move(*source);
    return recent;
}

// ---- titles ----

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// Tries the form with a fraction first and falls back to the one without, so both "12:00:00.5Z"
// and "12:00:00Z" endings are tried. More than nine fraction digits ends the attempt at once, with
// no fallback.
std::optional<WidgetTimestamp> parseISO8601Timestamp(std::string_view text) {
    auto instant = support::readISO8601Instant(text, {.fraction = true});
    // A fraction is read to the millisecond, from at most nine digits.
    if (instant && instant->fractionDigits > 9) return std::nullopt;
    if (!instant) instant = support::readISO8601Instant(text, {.fraction = false});
    if (!instant) return std::nullopt;
    // The integer division drops anything below a millisecond: 123,999,000 nanoseconds become 123
    // ms, not 124.
    return WidgetTimestamp{std::chrono::seconds{instant->seconds}} +
           std::chrono::milliseconds{instant->nanoseconds / 1'000'000};
}

std::string formatISO8601FractionalTimestamp(WidgetTimestamp time) {
    using namespace std::chrono;
    // floor rounds towards the past, which keeps the clock part non-negative before 1970. One
    // millisecond before the epoch gives the day 1969-12-31 and the text
    // "1969-12-31T23:59:59.999Z"; a plain cast would round towards zero and pick the wrong day.
    const auto dayStart = floor<days>(time);
    const year_month_day date{dayStart};
    const hh_mm_ss<milliseconds> clock{time - dayStart};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

// Collapses white space and control characters to single spaces, trims both ends and keeps at most
// 256 user-perceived characters. Absent text and text with nothing visible left both give no
// value, which lets makeRows use its untitled fallback for either.
std::optional<std::string> widgetNormalizedTitle(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Invalid bytes read as U+FFFD, the way a platform string would hold them.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    const auto length = static_cast<int32_t>(text->size());
    icu::UnicodeString collapsed;
    bool pendingSpace = false;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // ICU's own macro reads and advances the index in one condition.
        U8_NEXT(bytes, i, length, c);  // NOLINT(bugprone-inc-dec-in-conditions)
        if (c < 0) c = 0xFFFD;
        // Control characters such as NUL or DEL are turned into spaces first, so they separate
        // words as white space does instead of joining them.
        if (c < 32 || c == 127) c = ' ';
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            pendingSpace = true;
            continue;
        }
        // A space is written only once a later visible character arrives and something precedes
        // it. That drops leading and trailing space without a separate trim: "  Team \t sync "
        // becomes "Team sync".
        if (pendingSpace && !collapsed.isEmpty()) collapsed.append(static_cast<UChar32>(' '));
        pendingSpace = false;
        collapsed.append(c);
    }
    if (collapsed.isEmpty()) return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    // Counting by grapheme cluster keeps an emoji sequence or a letter with combining marks whole
    // at the cut. The root locale keeps the user's language settings from affecting the
    // boundaries.
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator the title is returned uncut, so the length limit does not hold on this
    // path.
    if (U_FAILURE(status) || !clusters) return toUTF8(collapsed);
    clusters->setText(collapsed);
    int32_t end = clusters->first();
    for (int32_t counted = 0; counted < maximumTitleCharacters; ++counted) {
        const int32_t next = clusters->next();
        if (next == icu::BreakIterator::DONE) break;
        // Holds the last boundary reached. A title of 300 clusters ends after the 256th, while a
        // shorter one reaches DONE with end at its full length.
        end = next;
    }
    return toUTF8(icu::UnicodeString(collapsed, 0, end));
}

std::vector<VelmoraNorvalisWidgetUpcomingRow> VelmoraNorvalisWidgetSnapshotDocument::makeRows(
    const std::vector<calendar_contract::CalendarEvent>& events) {
    // Sorting pointers avoids copying the events. They point into the caller's vector, which must
    // stay unchanged until the rows are built.
    std::vector<const calendar_contract::CalendarEvent*> ordered;
    ordered.reserve(events.size());
    for (const auto& event : events) ordered.push_back(&event);
    // Stable, so events with the same start time keep their input order and the cut below picks
    // the same ones for the same input.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const calendar_contract::CalendarEvent* a, const calendar_contract::CalendarEvent* b) {
                         return a->startTimeMs < b->startTimeMs;
                     });
    // The cut comes before validation: an invalid early event still uses
    // one of the places, so a later valid one cannot move up.
    if (ordered.size() > maximumUpcomingRows) ordered.resize(maximumUpcomingRows);

    std::vector<VelmoraNorvalisWidgetUpcomingRow> rows;
    for (const calendar_contract::CalendarEvent* event : ordered) {
        // Ordering uses the millisecond field, but the rows carry the ISO texts, so both texts are
        // checked here. One bad text skips the event.
        if (!isValidRowTimestamp(event->startTimeISO) || !isValidRowTimestamp(event->endTimeISO)) continue;
        auto title = widgetNormalizedTitle(event->summary);
        // The row id is a digest made from the event id under the "upcoming" prefix, so the event
        // id itself is not copied into the row.
        rows.push_back({
            .id = account_contract::credential_token_digest::prefixedDigest("upcoming", event->id),
            .title = title ? std::move(*title) : support::norvalis_l10n::string("meeting.title.untitled"),
            .startTime = event->startTimeISO,
            .endTime = event->endTimeISO,
        });
    }
    return rows;
}

std::optional<std::string> VelmoraNorvalisWidgetSnapshotDocument::encoded() const {
    // nlohmann's default object keeps its members in ascending key order.
    nlohmann::json document{
        {"schemaVersion", schemaVersion},        {"sessionEpoch", sessionEpoch},
        {"state", std::string(rawValue(state))}, {"upcoming", nlohmann::json::array()},
        {"notes", nlohmann::json::array()},
    };
    // Absent optional parts leave their key out, whereas the two lists are written even when empty
    // because decode requires them.
    if (generatedAt) document["generatedAt"] = *generatedAt;
    for (const auto& row : upcoming) document["upcoming"].push_back(upcomingObject(row));
    for (const auto& row : notes) document["notes"].push_back(noteObject(row));
    if (recentRecording) document["recentRecording"] = recentObject(*recentRecording);

    std::string compact;
    try {
        // dump() throws on invalid UTF-8 with its default settings; catching it turns a bad text
        // in any field into an empty result for the whole document.
        compact = document.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
    // Readers of this file expect the escaped solidus; "/" only occurs
    // inside strings, so every one of them is escaped.
    std::string text;
    // Leaves room for 16 added backslashes; with more slashes the string simply grows. As an
    // example, a/b is written as a\/b, which a JSON parser reads back as a/b.
    text.reserve(compact.size() + 16);
    for (char c : compact) {
        if (c == '/') text.push_back('\\');
        text.push_back(c);
    }
    return text;
}

// Fields are read in a fixed order, so when several are wrong the earliest one read here is
// reported. Row texts are taken as they stand: the timestamp checks and title normalizing of
// makeRows are not repeated.
support::Decoded<VelmoraNorvalisWidgetSnapshotDocument> VelmoraNorvalisWidgetSnapshotDocument::decode(
    std::string_view bytes) {
    auto tree = support::parseJSON(bytes);
    if (!tree) return std::unexpected(std::move(tree.error()));
    auto object = support::ObjectDecoder::open(*tree);
    if (!object) return std::unexpected(std::move(object.error()));
    VelmoraNorvalisWidgetSnapshotDocument document;
    auto schema = object->decodeRequired<std::int64_t>("schemaVersion");
    if (!schema) return std::unexpected(std::move(schema.error()));
    document.schemaVersion = *schema;
    auto epoch = object->decodeRequired<std::string>("sessionEpoch");
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    document.sessionEpoch = std::move(*epoch);
    auto generatedAt = object->decodeStrictOptional<std::string>("generatedAt");
    if (!generatedAt) return std::unexpected(std::move(generatedAt.error()));
    document.generatedAt = std::move(*generatedAt);
    auto state = object->decodeRequired<VelmoraNorvalisWidgetSnapshotState>("state");
    if (!state) return std::unexpected(std::move(state.error()));
    document.state = *state;
    auto upcoming = readList<VelmoraNorvalisWidgetUpcomingRow>(*object, "upcoming", readUpcoming);
    if (!upcoming) return std::unexpected(std::move(upcoming.error()));
    document.upcoming = std::move(*upcoming);
    auto notes = readList<VelmoraNorvalisWidgetNoteRow>(*object, "notes", readNote);
    if (!notes) return std::unexpected(std::move(notes.error()));
    document.notes = std::move(*notes);
    // The nested object goes through readRecent, and its error fails the document just like one in
    // a top-level field.
    auto recent = object->decodeStrictOptional<VelmoraNorvalisWidgetRecentRecording>("recentRecording", readRecent);
    if (!recent) return std::unexpected(std::move(recent.error()));
    document.recentRecording = std::move(*recent);
    return document;
}

}  // namespace norvalis::app::settings
