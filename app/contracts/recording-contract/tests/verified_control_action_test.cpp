/*
 * Tests control actions and their JSON arguments on two separate paths: a yes-or-no check of the
 * arguments, and a decoding that yields a typed action or an error. One table states both results
 * for the same input, because they can differ: decoding accepts well-typed values that are out of
 * range, and the check accepts nested documents that decoding refuses. Neither result can stand in
 * for the other. Further tests cover explicit nulls, empty arguments for each action and the
 * limits on calendar lists.
 */
#include "norvalis/app/recording_contract/verified_control_action.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "json_coding_test_support.hpp"

namespace norvalis::app::recording_contract {

using support::encodeJSON;
using support::rawValue;

namespace verified_control_action_tests {

using namespace testing;
using namespace norvalis::app::support::test_support;
using A = ControlAction;
using V = VerifiedControlAction;
namespace rcac = recording_control_action_contract;

// Both wordings are expected with an empty path, as the fault lies with the request as a whole.
// For an unknown action its own wording wins, even when a member is present that status would
// refuse as unexpected.
constexpr std::string_view kUnexpectedArgument = "Unexpected recording control action argument";
constexpr std::string_view kUnknownAction = "Unknown recording control action";

// The 16 hex digits four times over, which gives the 64 needed after the hosted- and recording-
// prefixes. The table shows a recording identifier with one digit more being refused.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSession = "session_0123456789abcdef0123456789abcdef";
// The same visible character spelt in two ways: one scalar in two bytes, or two scalars in three
// bytes. Their bytes differ, so the pair shows whether texts are compared by canonical
// equivalence.
const std::string kEAcute = "\xc3\xa9";        // U+00E9
const std::string kEDecomposed = "e\xcc\x81";  // U+0065 U+0301

// The string constructor repeats a single char, so a character of several bytes needs this loop.
std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// The check and the decoding of one request.
struct Request {
    const char* name;
    A action;
    support::JSON arguments;
    // The expected answer of the check alone. With a calendar limit of 65 it is false although
    // decoding succeeds, and with empty policy and calendar documents it is true although decoding
    // fails.
    bool valid;
    // The decoding's outcome: the verified action, or the error it fails with
    // (a kind and a path where the text is the reader's own).
    std::variant<V, support::DecodingError, Failure> decoded;
};

// Case cannot be deduced, so the caller names it, while the argument type follows from the value
// passed.
template <class Case, class Arguments>
V verified(Arguments arguments) {
    Case c;
    c.arguments = std::move(arguments);
    return V{std::move(c)};
}

// Limits are tried on both sides. 45 days are 45 times 86,400,000, or 3,888,000,000 ms, so a start
// of 1 allows an end of 3888000001, and the check refuses 3888000002. An out-of-range number still
// decodes and is expected just as it was given. A wrong type or a missing top-level member fails
// on both paths, and the decoding names the member. Types are strict: 1.0 is no integer and 1 is
// no boolean.
std::vector<Request> requests() {
    // 512 of these take 2,048 bytes or 1,024 UTF-16 units, yet such a title passes and 513 fail,
    // so the title limit counts scalars.
    const std::string astral = "\xf0\x9f\x8e\x99";  // one scalar, four bytes
    return {
        {"status with nothing", A::status, tree("{}"), true, V{V::status{}}},
        {"status with a member", A::status, tree(R"({"x":1})"), false, corrupted({}, kUnexpectedArgument)},
        {"unknown", A::unknown, tree("{}"), false, corrupted({}, kUnknownAction)},
        {"unknown with a member", A::unknown, tree(R"({"x":1})"), false, corrupted({}, kUnknownAction)},

        {"calendar, exactly 45 days", A::getLocalCalendar,
         tree(R"({"startAtMillis":1,"endAtMillis":3888000001,"limit":64})"), true,
         verified<V::getLocalCalendar>(GetLocalCalendarActionArguments{1, 3888000001, 64})},
        {"calendar, a millisecond too long", A::getLocalCalendar,
         tree(R"({"startAtMillis":1,"endAtMillis":3888000002,"limit":64})"), false,
         verified<V::getLocalCalendar>(GetLocalCalendarActionArguments{1, 3888000002, 64})},
        {"calendar, start equal to end", A::getLocalCalendar, tree(R"({"startAtMillis":5,"endAtMillis":5,"limit":1})"),
         false, verified<V::getLocalCalendar>(GetLocalCalendarActionArguments{5, 5, 1})},
        {"calendar, limit 0", A::getLocalCalendar, tree(R"({"startAtMillis":1,"endAtMillis":2,"limit":0})"), false,
         verified<V::getLocalCalendar>(GetLocalCalendarActionArguments{1, 2, 0})},
        {"calendar, limit 65", A::getLocalCalendar, tree(R"({"startAtMillis":1,"endAtMillis":2,"limit":65})"), false,
         verified<V::getLocalCalendar>(GetLocalCalendarActionArguments{1, 2, 65})},
        {"calendar, start 1.0", A::getLocalCalendar, tree(R"({"startAtMillis":1.0,"endAtMillis":2,"limit":1})"), false,
         Failure{support::DecodingErrorKind::typeMismatch, path("startAtMillis")}},
        {"calendar, start true", A::getLocalCalendar, tree(R"({"startAtMillis":true,"endAtMillis":2,"limit":1})"),
         false, Failure{support::DecodingErrorKind::typeMismatch, path("startAtMillis")}},
        {"calendar, start 2^53", A::getLocalCalendar,
         tree(R"({"startAtMillis":9007199254740992,"endAtMillis":9007199254740993,"limit":1})"), false,
         verified<V::getLocalCalendar>(GetLocalCalendarActionArguments{9007199254740992, 9007199254740993, 1})},
        {"calendar without arguments", A::getLocalCalendar, tree("{}"), false,
         Failure{support::DecodingErrorKind::keyNotFound, path("startAtMillis")}},

        {"stop with a session", A::stop, tree(R"({"expectedSessionId":")" + kSession + "\"}"), true,
         verified<V::stop>(SessionFencedActionArguments{kSession})},
        {"stop with a uuid session", A::stop,
         tree(R"({"expectedSessionId":"session-01234567-89ab-cdef-0123-456789abcdef"})"), true,
         verified<V::stop>(SessionFencedActionArguments{"session-01234567-89ab-cdef-0123-456789abcdef"})},
        {"stop with x", A::stop, tree(R"({"expectedSessionId":"x"})"), false,
         verified<V::stop>(SessionFencedActionArguments{"x"})},
        {"pause with upper-case hex", A::pause,
         tree(R"({"expectedSessionId":"session_0123456789ABCDEF0123456789abcdef"})"), false,
         verified<V::pause>(SessionFencedActionArguments{"session_0123456789ABCDEF0123456789abcdef"})},
        {"resume with nothing", A::resume, tree("{}"), true, verified<V::resume>(SessionFencedActionArguments{})},

        {"settings, a null device", A::updateSettings, tree(R"({"microphoneDeviceId":null})"), true,
         verified<V::updateSettings>(UpdateSettingsActionArguments{
             .microphoneDeviceId = {support::ThreeState<std::string>::Presence::null, std::nullopt}})},
        {"settings, an empty device", A::updateSettings, tree(R"({"systemAudioDeviceId":""})"), true,
         verified<V::updateSettings>(UpdateSettingsActionArguments{
             .systemAudioDeviceId = {support::ThreeState<std::string>::Presence::value, ""}})},
        {"settings, canonically equal calendars", A::updateSettings,
         tree(R"({"selectedLocalCalendarIDs":["caf)" + kEAcute + R"(","caf)" + kEDecomposed + R"("]})"), false,
         verified<V::updateSettings>(UpdateSettingsActionArguments{
             .selectedLocalCalendarIDs = std::vector<std::string>{"caf" + kEAcute, "caf" + kEDecomposed}})},
        {"settings, an empty calendar id", A::updateSettings, tree(R"({"selectedLocalCalendarIDs":["a",""]})"), false,
         verified<V::updateSettings>(
             UpdateSettingsActionArguments{.selectedLocalCalendarIDs = std::vector<std::string>{"a", ""}})},
        {"settings, interval 4", A::updateSettings, tree(R"({"syncIntervalMinutes":4})"), false,
         verified<V::updateSettings>(UpdateSettingsActionArguments{.syncIntervalMinutes = 4})},
        {"settings, interval 1440", A::updateSettings, tree(R"({"syncIntervalMinutes":1440})"), true,
         verified<V::updateSettings>(UpdateSettingsActionArguments{.syncIntervalMinutes = 1440})},
        {"settings, a boolean as 1", A::updateSettings, tree(R"({"backgroundEnabled":1})"), false,
         Failure{support::DecodingErrorKind::typeMismatch, path("backgroundEnabled")}},
        {"settings, a null fingerprint", A::updateSettings,
         tree(R"({"expectedLocalCalendarOwnerScopeFingerprint":null})"), false,
         Failure{support::DecodingErrorKind::valueNotFound, path("expectedLocalCalendarOwnerScopeFingerprint")}},

        {"start, 512 astral characters", A::start, tree(R"({"title":")" + repeated(astral, 512) + "\"}"), true,
         verified<V::start>(StartActionArguments{.title = repeated(astral, 512)})},
        {"start, 513 astral characters", A::start, tree(R"({"title":")" + repeated(astral, 513) + "\"}"), false,
         verified<V::start>(StartActionArguments{.title = repeated(astral, 513)})},
        {"start, a meeting id of 256", A::start, tree(R"({"meetingId":")" + std::string(256, 'm') + "\"}"), true,
         verified<V::start>(StartActionArguments{.meetingId = std::string(256, 'm')})},
        {"start, a meeting id of 257", A::start, tree(R"({"meetingId":")" + std::string(257, 'm') + "\"}"), false,
         verified<V::start>(StartActionArguments{.meetingId = std::string(257, 'm')})},
        {"start, a meeting id after a full stop", A::start, tree(R"({"meetingId":".m"})"), false,
         verified<V::start>(StartActionArguments{.meetingId = ".m"})},

        {"note", A::getNoteDetail, tree(R"({"noteId":"hosted-)" + kHex64 + "\"}"), true,
         verified<V::getNoteDetail>(NoteDetailActionArguments{"hosted-" + kHex64})},
        // "$" matches before a final line break; the match then ends short of the value.
        {"note with a line break", A::getNoteDetail, tree(R"({"noteId":"hosted-)" + kHex64 + "\\n\"}"), false,
         verified<V::getNoteDetail>(NoteDetailActionArguments{"hosted-" + kHex64 + "\n"})},
        {"retry target", A::retryUploadTarget, tree(R"({"recordingId":"recording-)" + kHex64 + "\"}"), true,
         verified<V::retryUploadTarget>(TargetedRetryActionArguments{"recording-" + kHex64})},
        {"retry target, one digit more", A::retryUploadTarget, tree(R"({"recordingId":"recording-)" + kHex64 + "0\"}"),
         false, verified<V::retryUploadTarget>(TargetedRetryActionArguments{"recording-" + kHex64 + "0"})},
        {"sync now, automatic 1", A::syncNow, tree(R"({"automatic":1})"), false,
         Failure{support::DecodingErrorKind::typeMismatch, path("automatic")}},
        {"sync now, automatic false", A::syncNow, tree(R"({"automatic":false})"), true,
         verified<V::syncNow>(SyncNowActionArguments{false})},
        // The check leaves nested documents to decoding.
        {"automation, empty documents", A::syncAutomation,
         tree(R"({"scopeFingerprint":")" + kHex64 + R"(","policy":{},"calendar":{}})"), true,
         Failure{support::DecodingErrorKind::keyNotFound, path("policy", "status")}},
        {"automation, a policy array", A::syncAutomation,
         tree(R"({"scopeFingerprint":")" + kHex64 + R"(","policy":[],"calendar":{}})"), false,
         Failure{support::DecodingErrorKind::typeMismatch, path("policy")}},
    };
}

TEST(VerifiedControlAction, CheckAndDecodingOfEachRequest) {
    for (const auto& r : requests()) {
        // The check and the decoding are called separately on the same arguments. Decoding still
        // runs when the check says false, since many of those cases expect a decoded action.
        EXPECT_EQ(rcac::argumentsAreValid(r.arguments, r.action), r.valid) << r.name;
        const auto decoded = V::make(r.action, r.arguments);
        // The alternative held in the table picks the comparison: a whole action, a whole error
        // with its text, or just the kind and path.
        if (const auto* expected = std::get_if<V>(&r.decoded)) {
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // touched after a successful decoding.
            ASSERT_TRUE(decoded.has_value()) << r.name << ": " << decoded.error().description;
            EXPECT_EQ(*decoded, *expected) << r.name;
            EXPECT_EQ(decoded->action(), r.action) << r.name;
        } else if (const auto* error = std::get_if<support::DecodingError>(&r.decoded)) {
            // A result that holds a value compares unequal to std::unexpected, so an unwanted
            // success is caught without asking has_value() first.
            EXPECT_EQ(decoded, std::unexpected(*error)) << r.name;
        } else {
            EXPECT_EQ(failureOf(decoded), std::get<Failure>(r.decoded)) << r.name;
        }
    }
}

// A plain optional string could not tell null from a missing key, and the text would come out as
// {}. Presence is kept apart from the value, so null survives decoding and encoding.
TEST(VerifiedControlAction, AnExplicitNullIsWrittenBackAsNull) {
    const auto decoded = V::make(A::updateSettings, tree(R"({"microphoneDeviceId":null})"));
    ASSERT_TRUE(decoded.has_value());
    // get_if gives a null pointer when another alternative is held, and the ASSERT stops the test
    // before the pointer is used.
    const auto* settings = std::get_if<V::updateSettings>(&decoded->value);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(support::encodeToText(encodeJSON(settings->arguments)), R"({"microphoneDeviceId":null})");
}

TEST(VerifiedControlAction, EmptyArgumentsPassExactlyWhereNothingIsRequired) {
    const support::JSON empty = support::JSON::object();
    // The actions come from allCases, so one that requires arguments has to be listed in
    // needsArguments, or the expectation below fails for it.
    for (A action : support::allCases<A>()) {
        // unknown is in the list for another reason: it is refused with members as well as
        // without.
        const bool needsArguments = action == A::getLocalCalendar || action == A::retryUploadTarget ||
                                    action == A::syncNow || action == A::syncAutomation || action == A::getNoteDetail ||
                                    action == A::unknown;
        EXPECT_EQ(rcac::argumentsAreValid(empty, action), !needsArguments) << rawValue(action);
        if (!needsArguments) {
            const auto decoded = V::make(action, empty);
            ASSERT_TRUE(decoded.has_value()) << rawValue(action);
            EXPECT_EQ(decoded->action(), action);
        }
    }
    // The arguments must be an object even for status, which accepts no members; an empty array is
    // refused.
    EXPECT_FALSE(rcac::argumentsAreValid(tree("[]"), A::status));
}

TEST(VerifiedControlAction, CalendarListsAreBoundedAndFreeOfDuplicates) {
    // The numbered identifiers all differ, so the length of the list alone decides: none and 64
    // pass, 65 do not.
    auto ids = [](std::size_t count) {
        support::JSON list = support::JSON::array();
        for (std::size_t i = 0; i < count; ++i) list.push_back("calendar-" + std::to_string(i));
        support::JSON arguments = support::JSON::object();
        arguments["selectedLocalCalendarIDs"] = std::move(list);
        return arguments;
    };
    EXPECT_TRUE(rcac::argumentsAreValid(ids(0), A::updateSettings));
    EXPECT_TRUE(rcac::argumentsAreValid(ids(64), A::updateSettings));
    EXPECT_FALSE(rcac::argumentsAreValid(ids(65), A::updateSettings));
    // Entries spelt alike are refused here; the table shows the same for entries that are merely
    // canonically equal.
    EXPECT_FALSE(rcac::argumentsAreValid(tree(R"({"selectedLocalCalendarIDs":["a","a"]})"), A::updateSettings));
    EXPECT_FALSE(rcac::argumentsAreValid(tree(R"({"selectedLocalCalendarIDs":["a",null]})"), A::updateSettings));
    // Canonical equivalence does not ignore accents, so these two remain distinct entries.
    EXPECT_TRUE(rcac::argumentsAreValid(tree(R"({"selectedLocalCalendarIDs":["caf)" + kEAcute + R"(","cafe"]})"),
                                        A::updateSettings));
    // Lengths count scalars: the decomposed form is one character longer.
    auto single = [](const std::string& id) {
        support::JSON arguments = support::JSON::object();
        arguments["selectedLocalCalendarIDs"] = support::JSON::array({id});
        return arguments;
    };
    // 511 + 1 = 512 scalars reach the limit exactly, though they take 513 bytes. The decomposed
    // ending gives 511 + 2 = 513 and fails, so the text is not composed before it is counted.
    EXPECT_TRUE(rcac::argumentsAreValid(single(std::string(511, 'a') + kEAcute), A::updateSettings));
    EXPECT_FALSE(rcac::argumentsAreValid(single(std::string(511, 'a') + kEDecomposed), A::updateSettings));
}

}  // namespace verified_control_action_tests
}  // namespace norvalis::app::recording_contract
