/*
 * Converts the argument records of control actions between JSON and C++ structs, and checks opaque
 * tokens and whether a platform lists an action. A decoder hands its set of allowed keys to
 * StrictRecordReader, reads the fields one after another, and lets finish produce the result; the
 * reader carries the first failure through the remaining reads. The encoders mirror the decoders
 * key by key, and the way a field is read fixes how it must be written: left out, null or a value.
 * Adding a field therefore means changing the key set, the read and the encoder together.
 */
#include "norvalis/app/recording_contract/recording_control_action_contract.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "norvalis/app/recording_contract/recording_status_contract.hpp"

namespace norvalis::app::recording_contract {

using support::decodeJSON;
using support::rawValue;

namespace recording_control_action_contract {

// Both length bounds are inclusive and count bytes. The length is tested first, so an overlong
// text is refused without being scanned. The casts bring the bounds to the unsigned type of size()
// before comparing.
bool isValidOpaqueToken(std::string_view text) noexcept {
    if (text.size() < static_cast<std::size_t>(minimumOpaqueTokenLength) ||
        text.size() > static_cast<std::size_t>(maximumOpaqueTokenLength)) {
        return false;
    }
    // Plain ASCII ranges do not depend on the locale, and bytes of non-ASCII characters match none
    // of them. A dot, a space or '=' padding is refused: "abc=" fails at its last character
    // whatever the length limits are.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Forwards to the status contract so that both contracts accept exactly the same names:
// "calendar.v2" passes, "calendar" does not because it has no version suffix.
bool isValidCapabilityName(std::string_view text) { return recording_status_contract::isValidCapabilityName(text); }

// Matches by the raw name of the action, so the platform lists must spell a name exactly as
// rawValue returns it. An action missing from the list of its platform is simply unsupported.
bool isSupported(ControlAction action, ControlPlatform platform) noexcept {
    // Refused before the lookup, so unknown stays unsupported whatever its raw name is and
    // whatever the lists hold.
    if (action == ControlAction::unknown) return false;
    const std::string_view name = rawValue(action);
    // The parameter is generic because the two lists need not share a type, for instance when they
    // are arrays of different lengths.
    auto listed = [name](const auto& list) { return std::find(list.begin(), list.end(), name) != list.end(); };
    // There is no default label, so a compiler that warns about unhandled enumerators will point
    // here when a platform is added.
    switch (platform) {
        case ControlPlatform::darwinUniversal:
        case ControlPlatform::darwinArm64:
        case ControlPlatform::darwinX64: return listed(darwinActionNames);
        case ControlPlatform::windowsX64:
        case ControlPlatform::windowsArm64: return listed(windowsActionNames);
        case ControlPlatform::unknown: return false;
    }
    // Reached only when the value matches none of the labels above, such as an integer cast to the
    // enum.
    return false;
}

}  // namespace recording_control_action_contract

namespace {

namespace rcac = recording_control_action_contract;

// The field names of one record, built once per record type.
using AllowedKeys = std::set<std::string, std::less<>>;

// A RecordReader that first refuses any key the record does not declare, so
// that no field of an object with a stray key is read, and that knows the two
// presence rules of this contract that the status records do not use.
class StrictRecordReader : public support::RecordReader {
public:
    // The key check runs in the constructor, before a decoder can ask for its first field. If the
    // base class has already failed, that error is kept and the keys are not looked at. The set is
    // only used during construction and no reference to it is stored here.
    StrictRecordReader(const support::JSON& value, const support::CodingPath& path, const AllowedKeys& allowed)
        : support::RecordReader(value, path) {
        if (failed()) return;
        for (const auto& key : decoder().allKeys()) {
            if (!allowed.contains(key)) {
                // The error carries the path of the record and a fixed text, so it tells which
                // object was refused but not which key caused it. One stray key is enough, and the
                // search stops there.
                fail(support::DecodingError::dataCorrupted(decoder().codingPath(),
                                                           std::string(rcac::unexpectedArgumentDescription)));
                return;
            }
        }
    }

    // The key must be present; null is no value.
    template <class T, class Read>
    void requiredNullable(std::string_view key, std::optional<T>& out, Read&& read) {
        // After a failure the later reads do nothing, so the first error is the one reported.
        // Decoders can therefore call their reads in a row without testing the reader in between.
        if (failed()) return;
        // Three inputs have three outcomes: a missing key is an error, {"cta": null} leaves the
        // optional empty, and any other value goes to the read function.
        const support::JSON* value = decoder().find(key);
        if (value == nullptr) return fail(decoder().keyNotFound(key));
        // Null is handled here and never reaches the read function, so the decoder of T does not
        // have to accept it.
        if (value->is_null()) {
            out.reset();
            return;
        }
        // The path is extended with the key, so an error inside the value points at the field and
        // not just at the record.
        auto decoded = read(*value, decoder().pathOf(key));
        if (!decoded) return fail(std::move(decoded.error()));
        out = std::move(*decoded);
    }
    template <support::Decodable T>
    void requiredNullable(std::string_view key, std::optional<T>& out) {
        // The explicit template argument picks the plain decoder for T, and the overload above
        // does the null and presence checks.
        requiredNullable(key, out, &support::decodeValue<T>);
    }

    // Keeps a missing key, a null and a value apart, which a plain optional cannot do. The target
    // is assigned only after a successful decode, so a failed read leaves it as it was.
    template <support::Decodable T>
    void threeState(std::string_view key, support::ThreeState<T>& out) {
        if (failed()) return;
        auto decoded = decoder().decodeThreeState<T>(key);
        if (!decoded) return fail(std::move(decoded.error()));
        out = std::move(*decoded);
    }
};

// Has the (value, path) shape that the reader expects of a read function, so its address can be
// passed along with a list field.
template <class T>
support::Decoded<std::vector<T>> listOf(const support::JSON& value, const support::CodingPath& path) {
    return support::decodeList<T>(value, path, &support::decodeValue<T>);
}

using support::encodeJSON;

// An already written value, for ObjectEncoder::encode.
struct Written {
    // Wrapping the tree in its own type gives it an encodeJSON overload, so a finished array or
    // null goes through the same encode call as an ordinary field.
    support::OrderedJSON json;
};
// Returns a copy of the stored tree and leaves the wrapper unchanged.
support::OrderedJSON encodeJSON(const Written& value) { return value.json; }

// Writes the elements in vector order. Starting from array() matters for an empty vector: it comes
// out as [], where a default-constructed JSON value would come out as null.
template <class T>
Written encodeList(const std::vector<T>& values) {
    Written out{support::OrderedJSON::array()};
    for (const auto& value : values) out.json.push_back(encodeJSON(value));
    return out;
}

// Counterpart of requiredNullable. An empty optional is written as an explicit null, because
// leaving the key out would make the decoder report it as missing.
template <class T>
Written encodeNullable(const std::optional<T>& value) {
    return Written{value ? encodeJSON(*value) : support::OrderedJSON(nullptr)};
}

// Counterpart of threeState. Take "microphoneDeviceId": an absent state writes no key, a null
// state writes "microphoneDeviceId": null, and a value state writes the value. A state marked as
// value that holds nothing also writes no key, and so reads back as absent.
template <class T>
void encodeThreeState(support::ObjectEncoder& out, std::string_view key, const support::ThreeState<T>& value) {
    using P = typename support::ThreeState<T>::Presence;
    if (value.presence == P::null) {
        out.encode(key, Written{support::OrderedJSON(nullptr)});
    } else if (value.presence == P::value && value.value) {
        out.encode(key, *value.value);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Documents

support::Decoded<ControlAutomationFlags> decodeJSON(std::type_identity<ControlAutomationFlags>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    // The set and the reads below must name the same keys. A key that is read but not listed makes
    // records carrying it fail, and a key that is listed but not read is accepted and dropped. The
    // static is built on the first call and shared by later ones; C++ makes that initialization
    // thread-safe.
    static const AllowedKeys keys{"autoRecordPopupsAllowed", "meetingDetectionAllowed"};
    ControlAutomationFlags out;
    StrictRecordReader in(value, path, keys);
    in.required("autoRecordPopupsAllowed", out.autoRecordPopupsAllowed);
    // The one field here that may be missing; the encoder leaves it out again when it is unset, so
    // its absence survives a round trip.
    in.strictOptional("meetingDetectionAllowed", out.meetingDetectionAllowed);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const ControlAutomationFlags& value) {
    support::ObjectEncoder out;
    out.encode("autoRecordPopupsAllowed", value.autoRecordPopupsAllowed);
    out.encodeIfPresent("meetingDetectionAllowed", value.meetingDetectionAllowed);
    // finish is called on an rvalue, so the encoder is treated as used up and nothing may be added
    // to it afterwards. The other encoders built on ObjectEncoder end the same way.
    return std::move(out).finish();
}

// Label and URL are both required, so half a call to action is an error. Having none at all is
// expressed one level up, by a null "cta" in the policy.
support::Decoded<ControlAutomationPolicyCTA> decodeJSON(std::type_identity<ControlAutomationPolicyCTA>,
                                                        const support::JSON& value, const support::CodingPath& path) {
    static const AllowedKeys keys{"label", "url"};
    ControlAutomationPolicyCTA out;
    StrictRecordReader in(value, path, keys);
    in.required("label", out.label);
    in.required("url", out.url);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const ControlAutomationPolicyCTA& value) {
    support::ObjectEncoder out;
    out.encode("label", value.label);
    out.encode("url", value.url);
    return std::move(out).finish();
}

// The nested "cta" and "automation" objects have decoders with key sets of their own, so a stray
// key inside one of them fails the whole policy even when the outer keys are right.
support::Decoded<ControlAutomationPolicy> decodeJSON(std::type_identity<ControlAutomationPolicy>,
                                                     const support::JSON& value, const support::CodingPath& path) {
    static const AllowedKeys keys{"status", "title", "message", "severity", "cta", "automation"};
    ControlAutomationPolicy out;
    StrictRecordReader in(value, path, keys);
    in.required("status", out.status);
    in.required("title", out.title);
    in.required("message", out.message);
    in.required("severity", out.severity);
    // The key has to be there even when there is nothing to offer: "cta": null is valid, and a
    // policy without the key is refused.
    in.requiredNullable("cta", out.cta);
    in.required("automation", out.automation);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const ControlAutomationPolicy& value) {
    support::ObjectEncoder out;
    out.encode("status", value.status);
    out.encode("title", value.title);
    out.encode("message", value.message);
    out.encode("severity", value.severity);
    // encodeIfPresent would drop the key for an empty optional, and the strict decoder would then
    // refuse what was written here.
    out.encode("cta", encodeNullable(value.cta));
    out.encode("automation", value.automation);
    return std::move(out).finish();
}

// All seven fields are read as required, including the URL. The local calendar event below differs
// there: it takes a null URL.
support::Decoded<ControlAutomationEvent> decodeJSON(std::type_identity<ControlAutomationEvent>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    static const AllowedKeys keys{"meetingId",      "title",           "startAtMillis", "endAtMillis",
                                  "responseStatus", "meetingDecision", "meetingUrl"};
    ControlAutomationEvent out;
    StrictRecordReader in(value, path, keys);
    in.required("meetingId", out.meetingId);
    in.required("title", out.title);
    in.required("startAtMillis", out.startAtMillis);
    in.required("endAtMillis", out.endAtMillis);
    in.required("responseStatus", out.responseStatus);
    in.required("meetingDecision", out.meetingDecision);
    in.required("meetingUrl", out.meetingUrl);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const ControlAutomationEvent& value) {
    support::ObjectEncoder out;
    out.encode("meetingId", value.meetingId);
    out.encode("title", value.title);
    out.encode("startAtMillis", value.startAtMillis);
    out.encode("endAtMillis", value.endAtMillis);
    out.encode("responseStatus", value.responseStatus);
    out.encode("meetingDecision", value.meetingDecision);
    out.encode("meetingUrl", value.meetingUrl);
    return std::move(out).finish();
}

support::Decoded<ControlAutomationCalendar> decodeJSON(std::type_identity<ControlAutomationCalendar>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    // By their keys, the first time is in microseconds and the other three are in milliseconds.
    // They need a factor of 1000 before they can be compared: 5,000,000 micros correspond to 5,000
    // millis.
    static const AllowedKeys keys{
        "authorityIssuedAtMicros", "validatedAtMillis",       "generatedAtMillis",  "freshUntilMillis",
        "authoritative",           "hostedAutomationAllowed", "localSetupComplete", "events"};
    ControlAutomationCalendar out;
    StrictRecordReader in(value, path, keys);
    in.required("authorityIssuedAtMicros", out.authorityIssuedAtMicros);
    in.required("validatedAtMillis", out.validatedAtMillis);
    in.required("generatedAtMillis", out.generatedAtMillis);
    in.required("freshUntilMillis", out.freshUntilMillis);
    in.required("authoritative", out.authoritative);
    in.required("hostedAutomationAllowed", out.hostedAutomationAllowed);
    in.required("localSetupComplete", out.localSetupComplete);
    // The list needs the explicit read function. An event that fails to decode fails the calendar
    // as a whole, so a caller does not receive a shortened list.
    in.required("events", out.events, &listOf<ControlAutomationEvent>);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const ControlAutomationCalendar& value) {
    support::ObjectEncoder out;
    out.encode("authorityIssuedAtMicros", value.authorityIssuedAtMicros);
    out.encode("validatedAtMillis", value.validatedAtMillis);
    out.encode("generatedAtMillis", value.generatedAtMillis);
    out.encode("freshUntilMillis", value.freshUntilMillis);
    out.encode("authoritative", value.authoritative);
    out.encode("hostedAutomationAllowed", value.hostedAutomationAllowed);
    out.encode("localSetupComplete", value.localSetupComplete);
    // A calendar without events still writes "events": [], which the decoder needs because it
    // requires the key.
    out.encode("events", encodeList(value.events));
    return std::move(out).finish();
}

support::Decoded<ControlLocalCalendarEvent> decodeJSON(std::type_identity<ControlLocalCalendarEvent>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    // Keys are compared exactly, including case, and this contract mixes two spellings:
    // "calendarID" here but "meetingId" in other records. A record sent with "calendarId" is
    // refused for a stray key before any field is read.
    static const AllowedKeys keys{"id", "title", "startAtMillis", "endAtMillis", "meetingUrl", "calendarID"};
    ControlLocalCalendarEvent out;
    StrictRecordReader in(value, path, keys);
    in.required("id", out.id);
    in.required("title", out.title);
    in.required("startAtMillis", out.startAtMillis);
    in.required("endAtMillis", out.endAtMillis);
    // A local event without a link must say so with null; leaving the key out is an error.
    in.requiredNullable("meetingUrl", out.meetingUrl);
    in.required("calendarID", out.calendarID);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const ControlLocalCalendarEvent& value) {
    support::ObjectEncoder out;
    out.encode("id", value.id);
    out.encode("title", value.title);
    out.encode("startAtMillis", value.startAtMillis);
    out.encode("endAtMillis", value.endAtMillis);
    // Written as null when empty, to satisfy the requiredNullable read of the same key.
    out.encode("meetingUrl", encodeNullable(value.meetingUrl));
    out.encode("calendarID", value.calendarID);
    return std::move(out).finish();
}

// The list sits inside an object and not at the top level. A query that finds nothing is
// {"events": []}, while {} is refused because the key is missing.
support::Decoded<ControlLocalCalendarQueryResult> decodeJSON(std::type_identity<ControlLocalCalendarQueryResult>,
                                                             const support::JSON& value,
                                                             const support::CodingPath& path) {
    static const AllowedKeys keys{"events"};
    ControlLocalCalendarQueryResult out;
    StrictRecordReader in(value, path, keys);
    in.required("events", out.events, &listOf<ControlLocalCalendarEvent>);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const ControlLocalCalendarQueryResult& value) {
    support::ObjectEncoder out;
    out.encode("events", encodeList(value.events));
    return std::move(out).finish();
}

// ---------------------------------------------------------------------------
// Argument records

support::Decoded<EmptyActionArguments> decodeJSON(std::type_identity<EmptyActionArguments>, const support::JSON& value,
                                                  const support::CodingPath& path) {
    // With an empty set no key is allowed, so {} passes and {"limit": 1} fails.
    static const AllowedKeys keys{};
    // The reader has no fields to read but is still needed, because its constructor performs the
    // check for stray keys.
    StrictRecordReader in(value, path, keys);
    return in.finish(EmptyActionArguments{});
}

// object() gives {}; a default-constructed JSON value would be null, which is not an object that
// the decoder can read.
support::OrderedJSON encodeJSON(const EmptyActionArguments&) { return support::OrderedJSON::object(); }

// The session ID may be left out, so {} decodes to arguments without an expected session. The
// strict key check matters here: a misspelt "expectedSessionID" is an error and does not quietly
// turn a fenced request into an unfenced one.
support::Decoded<SessionFencedActionArguments> decodeJSON(std::type_identity<SessionFencedActionArguments>,
                                                          const support::JSON& value, const support::CodingPath& path) {
    static const AllowedKeys keys{"expectedSessionId"};
    SessionFencedActionArguments out;
    StrictRecordReader in(value, path, keys);
    in.strictOptional("expectedSessionId", out.expectedSessionId);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const SessionFencedActionArguments& value) {
    support::ObjectEncoder out;
    // Without an expected session the output is {}, the same form the decoder reads as having
    // none.
    out.encodeIfPresent("expectedSessionId", value.expectedSessionId);
    return std::move(out).finish();
}

// All three fields are optional and independent of one another, so {} is a valid start request and
// a title may come without a meeting ID.
support::Decoded<StartActionArguments> decodeJSON(std::type_identity<StartActionArguments>, const support::JSON& value,
                                                  const support::CodingPath& path) {
    static const AllowedKeys keys{"meetingId", "title", "meetingUrl"};
    StartActionArguments out;
    StrictRecordReader in(value, path, keys);
    in.strictOptional("meetingId", out.meetingId);
    in.strictOptional("title", out.title);
    in.strictOptional("meetingUrl", out.meetingUrl);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const StartActionArguments& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("meetingId", value.meetingId);
    out.encodeIfPresent("title", value.title);
    out.encodeIfPresent("meetingUrl", value.meetingUrl);
    return std::move(out).finish();
}

support::Decoded<SyncNowActionArguments> decodeJSON(std::type_identity<SyncNowActionArguments>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    static const AllowedKeys keys{"automatic"};
    SyncNowActionArguments out;
    StrictRecordReader in(value, path, keys);
    // Required, so the sender has to state it: {} is refused and does not fall back to a default.
    in.required("automatic", out.automatic);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const SyncNowActionArguments& value) {
    support::ObjectEncoder out;
    out.encode("automatic", value.automatic);
    return std::move(out).finish();
}

// A partial update: no key is required, and a field that was not sent stays distinguishable from
// one that was. {} therefore decodes to an update that names no setting. Three fields go further
// and also keep an explicit null apart from a missing key.
support::Decoded<UpdateSettingsActionArguments> decodeJSON(std::type_identity<UpdateSettingsActionArguments>,
                                                           const support::JSON& value,
                                                           const support::CodingPath& path) {
    static const AllowedKeys keys{"backgroundEnabled",
                                  "calendarSyncEnabled",
                                  "calendarReminderEnabled",
                                  "meetingDetectionEnabled",
                                  "expectedMeetingDetectionOwnerScopeFingerprint",
                                  "soundEffectsEnabled",
                                  "localCalendarSyncEnabled",
                                  "selectedLocalCalendarIDs",
                                  "localCalendarThreadID",
                                  "expectedLocalCalendarOwnerScopeFingerprint",
                                  "syncIntervalMinutes",
                                  "microphoneDeviceId",
                                  "systemAudioDeviceId"};
    UpdateSettingsActionArguments out;
    StrictRecordReader in(value, path, keys);
    in.strictOptional("backgroundEnabled", out.backgroundEnabled);
    in.strictOptional("calendarSyncEnabled", out.calendarSyncEnabled);
    in.strictOptional("calendarReminderEnabled", out.calendarReminderEnabled);
    in.strictOptional("meetingDetectionEnabled", out.meetingDetectionEnabled);
    in.strictOptional("expectedMeetingDetectionOwnerScopeFingerprint",
                      out.expectedMeetingDetectionOwnerScopeFingerprint);
    in.strictOptional("soundEffectsEnabled", out.soundEffectsEnabled);
    in.strictOptional("localCalendarSyncEnabled", out.localCalendarSyncEnabled);
    in.strictOptional("selectedLocalCalendarIDs", out.selectedLocalCalendarIDs);
    // Read as three-state because {} and {"localCalendarThreadID": null} must not collapse into
    // the same result. The two device IDs below follow the same rule.
    in.threeState("localCalendarThreadID", out.localCalendarThreadID);
    in.strictOptional("expectedLocalCalendarOwnerScopeFingerprint", out.expectedLocalCalendarOwnerScopeFingerprint);
    in.strictOptional("syncIntervalMinutes", out.syncIntervalMinutes);
    in.threeState("microphoneDeviceId", out.microphoneDeviceId);
    in.threeState("systemAudioDeviceId", out.systemAudioDeviceId);
    return in.finish(std::move(out));
}

// Writes only the settings that carry something, so an update for one setting stays an object with
// one key. A field moved between the optional and the three-state form has to change in both the
// decoder and this encoder.
support::OrderedJSON encodeJSON(const UpdateSettingsActionArguments& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("backgroundEnabled", value.backgroundEnabled);
    out.encodeIfPresent("calendarSyncEnabled", value.calendarSyncEnabled);
    out.encodeIfPresent("calendarReminderEnabled", value.calendarReminderEnabled);
    out.encodeIfPresent("meetingDetectionEnabled", value.meetingDetectionEnabled);
    out.encodeIfPresent("expectedMeetingDetectionOwnerScopeFingerprint",
                        value.expectedMeetingDetectionOwnerScopeFingerprint);
    out.encodeIfPresent("soundEffectsEnabled", value.soundEffectsEnabled);
    out.encodeIfPresent("localCalendarSyncEnabled", value.localCalendarSyncEnabled);
    out.encodeIfPresent("selectedLocalCalendarIDs", value.selectedLocalCalendarIDs);
    // encodeIfPresent would lose the difference between null and absent, so the three-state fields
    // go through their own helper.
    encodeThreeState(out, "localCalendarThreadID", value.localCalendarThreadID);
    out.encodeIfPresent("expectedLocalCalendarOwnerScopeFingerprint", value.expectedLocalCalendarOwnerScopeFingerprint);
    out.encodeIfPresent("syncIntervalMinutes", value.syncIntervalMinutes);
    encodeThreeState(out, "microphoneDeviceId", value.microphoneDeviceId);
    encodeThreeState(out, "systemAudioDeviceId", value.systemAudioDeviceId);
    return std::move(out).finish();
}

support::Decoded<GetLocalCalendarActionArguments> decodeJSON(std::type_identity<GetLocalCalendarActionArguments>,
                                                             const support::JSON& value,
                                                             const support::CodingPath& path) {
    static const AllowedKeys keys{"startAtMillis", "endAtMillis", "limit"};
    GetLocalCalendarActionArguments out;
    StrictRecordReader in(value, path, keys);
    // Both ends of the range and the limit must be sent; this decoder supplies no default for a
    // missing one.
    in.required("startAtMillis", out.startAtMillis);
    in.required("endAtMillis", out.endAtMillis);
    in.required("limit", out.limit);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const GetLocalCalendarActionArguments& value) {
    support::ObjectEncoder out;
    out.encode("startAtMillis", value.startAtMillis);
    out.encode("endAtMillis", value.endAtMillis);
    out.encode("limit", value.limit);
    return std::move(out).finish();
}

support::Decoded<NoteDetailActionArguments> decodeJSON(std::type_identity<NoteDetailActionArguments>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    static const AllowedKeys keys{"noteId"};
    NoteDetailActionArguments out;
    StrictRecordReader in(value, path, keys);
    // The note ID is the whole request, so {} fails as a missing key and any additional key fails
    // the strict check.
    in.required("noteId", out.noteId);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const NoteDetailActionArguments& value) {
    support::ObjectEncoder out;
    out.encode("noteId", value.noteId);
    return std::move(out).finish();
}

support::Decoded<TargetedRetryActionArguments> decodeJSON(std::type_identity<TargetedRetryActionArguments>,
                                                          const support::JSON& value, const support::CodingPath& path) {
    static const AllowedKeys keys{"recordingId"};
    TargetedRetryActionArguments out;
    StrictRecordReader in(value, path, keys);
    // Required, so a retry without a target is refused here and cannot be taken for a request
    // about all recordings.
    in.required("recordingId", out.recordingId);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const TargetedRetryActionArguments& value) {
    support::ObjectEncoder out;
    out.encode("recordingId", value.recordingId);
    return std::move(out).finish();
}

// The top of the deepest nesting in this contract: the calendar holds events, and the policy holds
// a call to action and flags. The levels have their own strict checks, so one stray key in one
// event rejects the whole sync, and no partly filled record is returned.
support::Decoded<AutomationSyncActionArguments> decodeJSON(std::type_identity<AutomationSyncActionArguments>,
                                                           const support::JSON& value,
                                                           const support::CodingPath& path) {
    static const AllowedKeys keys{"scopeFingerprint", "policy", "calendar"};
    AutomationSyncActionArguments out;
    StrictRecordReader in(value, path, keys);
    in.required("scopeFingerprint", out.scopeFingerprint);
    in.required("policy", out.policy);
    in.required("calendar", out.calendar);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const AutomationSyncActionArguments& value) {
    support::ObjectEncoder out;
    // Keys appear in the order of these calls because the output tree is an ordered one.
    // Reordering the calls changes the written text but not what the decoder accepts.
    out.encode("scopeFingerprint", value.scopeFingerprint);
    out.encode("policy", value.policy);
    out.encode("calendar", value.calendar);
    return std::move(out).finish();
}

// Turns a missing or mismatched piece of an argument record into a compile error in this file and
// not at a distant use. It stands after the encoders and decoders, where their definitions are
// already visible. A new argument record needs its own entry here to be covered.
static_assert(ControlActionArguments<EmptyActionArguments> && ControlActionArguments<SessionFencedActionArguments> &&
              ControlActionArguments<StartActionArguments> && ControlActionArguments<SyncNowActionArguments> &&
              ControlActionArguments<UpdateSettingsActionArguments> &&
              ControlActionArguments<GetLocalCalendarActionArguments> &&
              ControlActionArguments<NoteDetailActionArguments> &&
              ControlActionArguments<TargetedRetryActionArguments> &&
              ControlActionArguments<AutomationSyncActionArguments>);

}  // namespace norvalis::app::recording_contract
