/*
 * Checks the JSON arguments of a control action and turns them into the typed variant case for
 * that action. argumentsAreValid looks the action up in a constant table and tests required keys,
 * accepted keys and each value's rule, then compares the two ends of a calendar window.
 * VerifiedControlAction::make does not consult that table itself: it writes the JSON out as text
 * and leaves the judgement to the decoder of the record that belongs to the action. action() goes
 * the other way, from the variant's index back to the enumerator. The table is immutable after its
 * first use, so the checks share no changing state.
 */
#include "norvalis/app/recording_contract/verified_control_action.hpp"

#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "norvalis/app/support/strict_json_number.hpp"

namespace norvalis::app::recording_contract {

using support::member;

namespace {

namespace rcac = recording_control_action_contract;

// What one argument value must be. All bounds are inclusive.
struct IntegerRule {
    std::int64_t minimum;
    std::int64_t maximum;
};
// There is no lower bound on the count, so an empty array passes. The length bounds apply to each
// element, and elements must also differ from one another after canonical decomposition.
struct StringArrayRule {
    std::int64_t maximumCount;
    std::int64_t minimumLength;
    std::int64_t maximumLength;
};
// Lengths are counted in code points, not in bytes or UTF-16 units. A null value is decided by
// allowsNull alone and never reaches the length or pattern test.
struct StringRule {
    std::int64_t minimumLength;
    std::int64_t maximumLength;
    // Borrowed from the RuleTable that also holds this rule, so a rule must not outlive its table.
    const icu::RegexPattern* pattern;  // none: any text
    bool allowsNull;
};
// These two rules test the JSON type and nothing more; what an object holds is not looked at here.
struct BooleanRule {};
struct ObjectRule {};
using ControlArgumentRule = std::variant<IntegerRule, StringArrayRule, StringRule, BooleanRule, ObjectRule>;

// A required key must be listed in accepted as well, because argumentsAreValid refuses a key that
// has no rule there, which would leave the action with no valid arguments at all.
struct ActionRules {
    std::vector<std::string> required;
    std::map<std::string, ControlArgumentRule, std::less<>> accepted;
};

// Flags of 0 keep matching case-sensitive, so a class such as [a-f0-9] refuses upper-case hex
// digits.
std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, where, status));
    // The patterns are constants of this file: one that does not compile is a
    // fault of the build, not of a request.
    if (U_FAILURE(status) || !compiled) std::abort();
    return compiled;
}

// The constant table, built once. Compiled patterns are immutable and may be
// shared between threads; every check makes its own matcher.
struct RuleTable {
    // The patterns are declared before actions and are initialized before the constructor body
    // runs, which is why the body can take their raw pointers. The quantifier gives one leading
    // letter or digit plus up to 255 more characters, 256 in all, the same maximum as in the rules
    // that use it.
    std::unique_ptr<icu::RegexPattern> identifier = compile("^[A-Za-z0-9][A-Za-z0-9._:@-]{0,255}$");
    // The two forms have fixed lengths of 8 + 32 = 40 and 8 + 36 = 44 characters, so the looser
    // bound of 128 in the session rule never decides for a text that matches.
    std::unique_ptr<icu::RegexPattern> session =
        compile("^(session_[a-f0-9]{32}|session-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})$");
    // The prefix has 10 characters and the digits 64, which gives the exact length of 74 that the
    // rule for recordingId asks for.
    std::unique_ptr<icu::RegexPattern> recordingId = compile("^recording-[a-f0-9]{64}$");
    std::unique_ptr<icu::RegexPattern> hex64 = compile("^[a-f0-9]{64}$");
    std::unique_ptr<icu::RegexPattern> hostedNote = compile("^hosted-[a-f0-9]{64}$");
    std::map<ControlAction, ActionRules> actions;

    RuleTable() {
        using A = ControlAction;
        // These actions take no arguments, so just an empty object passes. They still need an
        // entry, since an action missing from the table is refused.
        for (A action : {A::status, A::getSettings, A::listAudioDevices, A::requestMicrophone, A::requestSystemAudio,
                         A::retryUpload, A::refreshHomeCache, A::openLogViewer, A::quitForUpdate}) {
            actions[action] = {};
        }
        // Zero and negative times are refused. The upper end is the largest safe integer, which
        // also keeps the later subtraction of two times within range.
        const IntegerRule millis{1, rcac::maximumSafeInteger};
        // The rules bound each value alone. That the end comes after the start, and not too far
        // after it, is checked in argumentsAreValid.
        actions[A::getLocalCalendar] = {{"startAtMillis", "endAtMillis", "limit"},
                                        {{"startAtMillis", millis},
                                         {"endAtMillis", millis},
                                         {"limit", IntegerRule{1, rcac::maximumLocalCalendarLimit}}}};
        const StringRule fingerprint{64, 64, hex64.get(), false};
        // Nothing is required, so an empty object is valid and a caller may send only the settings
        // it wants to change. Null is accepted for the thread ID and the two device IDs and
        // refused for every other key; a device ID may also be an empty string.
        actions[A::updateSettings] = {{},
                                      {{"backgroundEnabled", BooleanRule{}},
                                       {"calendarSyncEnabled", BooleanRule{}},
                                       {"calendarReminderEnabled", BooleanRule{}},
                                       {"meetingDetectionEnabled", BooleanRule{}},
                                       {"expectedMeetingDetectionOwnerScopeFingerprint", fingerprint},
                                       {"soundEffectsEnabled", BooleanRule{}},
                                       {"localCalendarSyncEnabled", BooleanRule{}},
                                       {"selectedLocalCalendarIDs", StringArrayRule{64, 1, 512}},
                                       {"localCalendarThreadID", StringRule{1, 256, identifier.get(), true}},
                                       {"expectedLocalCalendarOwnerScopeFingerprint", fingerprint},
                                       {"syncIntervalMinutes", IntegerRule{5, 1440}},
                                       {"microphoneDeviceId", StringRule{0, 512, nullptr, true}},
                                       {"systemAudioDeviceId", StringRule{0, 512, nullptr, true}}}};
        actions[A::start] = {{},
                             {{"meetingId", StringRule{1, 256, identifier.get(), false}},
                              {"title", StringRule{1, 512, nullptr, false}},
                              {"meetingUrl", StringRule{1, 2048, nullptr, false}}}};
        // The session ID may be left out, but when the key is present its value must be a matching
        // string, as null is not allowed.
        for (A action : {A::stop, A::pause, A::resume, A::dismissActivityWarning}) {
            actions[action] = {{}, {{"expectedSessionId", StringRule{1, 128, session.get(), false}}}};
        }
        actions[A::retryUploadTarget] = {{"recordingId"},
                                         {{"recordingId", StringRule{74, 74, recordingId.get(), false}}}};
        actions[A::syncNow] = {{"automatic"}, {{"automatic", BooleanRule{}}}};
        actions[A::syncAutomation] = {
            {"scopeFingerprint", "policy", "calendar"},
            {{"scopeFingerprint", fingerprint}, {"policy", ObjectRule{}}, {"calendar", ObjectRule{}}}};
        // The pattern alone fixes the length.
        actions[A::getNoteDetail] = {
            {"noteId"}, {{"noteId", StringRule{0, std::numeric_limits<std::int64_t>::max(), hostedNote.get(), false}}}};
    }
};

// A function-local static is built on first use, and the language makes concurrent first callers
// wait for that one construction. Callers get a reference to the single table, so the pattern
// pointers inside its rules stay valid between calls.
const RuleTable& ruleTable() {
    static const RuleTable table;
    return table;
}

// A character outside the basic plane counts as one here, while UnicodeString::length() would
// count its two surrogates.
std::int64_t scalarCount(const icu::UnicodeString& text) { return text.countChar32(); }

// Only a first match that begins at the first character and ends at the last
// counts.
bool firstMatchSpansWhole(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher) return false;
    if (!matcher->find(status) || U_FAILURE(status)) return false;
    // start and end are offsets in UTF-16 units, so the end is compared with length() and not with
    // scalarCount. The comparison matters even though the patterns carry ^ and $: in ICU, $ also
    // matches before a final line break, so 64 hex digits followed by a newline give an end of 64
    // against a length of 65 and are refused.
    const std::int32_t begin = matcher->start(status);
    const std::int32_t end = matcher->end(status);
    return U_SUCCESS(status) && begin == 0 && end == text.length();
}

bool lengthWithin(const icu::UnicodeString& text, std::int64_t minimum, std::int64_t maximum) {
    const std::int64_t length = scalarCount(text);
    return length >= minimum && length <= maximum;
}

// A value for which exactInteger gives no result is refused before the bounds are looked at.
bool satisfies(const support::JSON& value, const IntegerRule& rule) {
    const auto v = support::strict_json_number::exactInteger(value);
    return v && *v >= rule.minimum && *v <= rule.maximum;
}

bool satisfies(const support::JSON& value, const StringRule& rule) {
    // Null has to be handled before the string test, which would refuse it even where the rule
    // allows it.
    if (value.is_null()) return rule.allowsNull;
    if (!value.is_string()) return false;
    const auto text = icu::UnicodeString::fromUTF8(value.get_ref<const std::string&>());
    if (!lengthWithin(text, rule.minimumLength, rule.maximumLength)) return false;
    return rule.pattern == nullptr || firstMatchSpansWhole(*rule.pattern, text);
}

bool satisfies(const support::JSON& value, const StringArrayRule& rule) {
    if (!value.is_array()) return false;
    if (static_cast<std::int64_t>(value.size()) > rule.maximumCount) return false;
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr) return false;
    std::set<std::string> seen;  // canonical decompositions
    for (const auto& element : value) {
        if (!element.is_string()) return false;
        const auto text = icu::UnicodeString::fromUTF8(element.get_ref<const std::string&>());
        // The length is taken from the text as sent, before decomposition, so a precomposed U+00E9
        // counts as one code point although its decomposed form has two.
        if (!lengthWithin(text, rule.minimumLength, rule.maximumLength)) return false;
        const icu::UnicodeString canonical = nfd->normalize(text, status);
        if (U_FAILURE(status)) return false;
        std::string key;
        canonical.toUTF8String(key);
        // The set holds decomposed forms, so U+00E9 and the pair U+0065 U+0301 count as the same
        // element, and the second of them refuses the array.
        if (!seen.insert(std::move(key)).second) return false;
    }
    return true;
}

bool satisfies(const support::JSON& value, const BooleanRule&) { return value.is_boolean(); }
bool satisfies(const support::JSON& value, const ObjectRule&) { return value.is_object(); }

// With fragments allowed, a bare value such as 3 is not turned away by the parse, and decodeValue
// judges whether it fits the record.
template <class Arguments>
support::Decoded<Arguments> decodeRecord(const std::string& text) {
    auto tree = support::parseJSON(text, {.fragmentsAllowed = true});
    if (!tree) return std::unexpected(std::move(tree.error()));
    return support::decodeValue<Arguments>(*tree);
}

// The record type is read from the case's own arguments field, so the switch in make names just
// the case. A decoding error is passed on unchanged.
template <class Case>
support::Decoded<VerifiedControlAction> withRecord(const std::string& text) {
    using Arguments = decltype(Case::arguments);
    auto arguments = decodeRecord<Arguments>(text);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    Case c;
    c.arguments = std::move(*arguments);
    return VerifiedControlAction{std::move(c)};
}

// The record is decoded only for the error it may give. Its value is dropped, because the case has
// no fields to fill.
template <class Case>
support::Decoded<VerifiedControlAction> withoutRecord(const std::string& text) {
    auto arguments = decodeRecord<EmptyActionArguments>(text);
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    return VerifiedControlAction{Case{}};
}

}  // namespace

namespace recording_control_action_contract {

bool argumentsAreValid(const support::JSON& arguments, ControlAction action) {
    if (action == ControlAction::unknown || !arguments.is_object()) return false;
    const auto& table = ruleTable().actions;
    const auto rules = table.find(action);
    if (rules == table.end()) return false;
    // This asks for presence alone: a required key whose value is null gets past here and is left
    // to its rule below.
    for (const auto& key : rules->second.required) {
        if (!arguments.contains(key)) return false;
    }
    for (const auto& [key, value] : arguments.items()) {
        const auto rule = rules->second.accepted.find(key);
        // An unknown key refuses the whole object instead of being ignored.
        if (rule == rules->second.accepted.end()) return false;
        // The visit picks the satisfies overload for the rule's type, so a new rule type in the
        // variant needs its own overload to compile.
        if (!std::visit([&value](const auto& r) { return satisfies(value, r); }, rule->second)) return false;
    }
    // An empty window is refused: a start and end of 1000 fail, while 1000 and 1001 pass. A window
    // of exactly the maximum length is still accepted.
    if (action == ControlAction::getLocalCalendar) {
        const auto start = support::strict_json_number::exactInteger(member(arguments, "startAtMillis"));
        const auto end = support::strict_json_number::exactInteger(member(arguments, "endAtMillis"));
        // Both lie within 1 ... 2^53 - 1 here, so the difference cannot overflow.
        if (!start || !end || *end <= *start || *end - *start > maximumLocalCalendarWindowMillis) return false;
    }
    return true;
}

}  // namespace recording_control_action_contract

// Bytes that are not valid UTF-8 are replaced during the dump, where the default handler would
// throw, so the record decoder sees the replacement character in their place.
support::Decoded<VerifiedControlAction> VerifiedControlAction::make(ControlAction action,
                                                                    const support::JSON& arguments) {
    // The decoders read text, as a peer's request would arrive.
    const std::string text = arguments.dump(-1, ' ', false, support::JSON::error_handler_t::replace);
    using A = ControlAction;
    using V = VerifiedControlAction;
    // Each named action returns from its case. Unknown, and a number outside the enumeration,
    // leave the switch and end in the error below.
    switch (action) {
        case A::getLocalCalendar: return withRecord<V::getLocalCalendar>(text);
        case A::updateSettings: return withRecord<V::updateSettings>(text);
        case A::start: return withRecord<V::start>(text);
        case A::stop: return withRecord<V::stop>(text);
        case A::pause: return withRecord<V::pause>(text);
        case A::resume: return withRecord<V::resume>(text);
        case A::dismissActivityWarning: return withRecord<V::dismissActivityWarning>(text);
        case A::retryUploadTarget: return withRecord<V::retryUploadTarget>(text);
        case A::syncNow: return withRecord<V::syncNow>(text);
        case A::syncAutomation: return withRecord<V::syncAutomation>(text);
        case A::getNoteDetail: return withRecord<V::getNoteDetail>(text);
        case A::status: return withoutRecord<V::status>(text);
        case A::getSettings: return withoutRecord<V::getSettings>(text);
        case A::listAudioDevices: return withoutRecord<V::listAudioDevices>(text);
        case A::requestMicrophone: return withoutRecord<V::requestMicrophone>(text);
        case A::requestSystemAudio: return withoutRecord<V::requestSystemAudio>(text);
        case A::retryUpload: return withoutRecord<V::retryUpload>(text);
        case A::refreshHomeCache: return withoutRecord<V::refreshHomeCache>(text);
        case A::openLogViewer: return withoutRecord<V::openLogViewer>(text);
        case A::quitForUpdate: return withoutRecord<V::quitForUpdate>(text);
        case A::unknown: break;
    }
    return std::unexpected(support::DecodingError::dataCorrupted({}, std::string(rcac::unknownActionDescription)));
}

ControlAction VerifiedControlAction::action() const noexcept {
    using A = ControlAction;
    // The entries must stand in the same order as the alternatives of the variant, because the
    // index is the only link between the two.
    static constexpr A byIndex[] = {
        A::getLocalCalendar,
        A::updateSettings,
        A::start,
        A::stop,
        A::pause,
        A::resume,
        A::dismissActivityWarning,
        A::retryUploadTarget,
        A::syncNow,
        A::syncAutomation,
        A::getNoteDetail,
        A::status,
        A::getSettings,
        A::listAudioDevices,
        A::requestMicrophone,
        A::requestSystemAudio,
        A::retryUpload,
        A::refreshHomeCache,
        A::openLogViewer,
        A::quitForUpdate,
    };
    // This catches a missing or surplus entry, but not two entries that have changed places: that
    // would still compile and report the wrong action.
    static_assert(std::size(byIndex) == std::variant_size_v<decltype(value)>);
    return byIndex[value.index()];
}

}  // namespace norvalis::app::recording_contract
