#pragma once

// The verification side of the local control-action contract: two pure,
// independent operations on a request made of a ControlAction and a JSON
// object of arguments (a parsed tree, in which integers, floating-point
// numbers, Booleans and null stay apart).
//
// argumentsAreValid holds the arguments against a constant per-action rule
// table and answers true or false, never saying why:
//   - `unknown` is never valid; every required key must be present and every
//     key must have a rule (an action without rules takes only {});
//   - integers go through strict_json_number::exactInteger (1.0, true and "1"
//     are not integers) and must lie within the rule's bounds;
//   - string lengths count Unicode scalar values, not bytes and not
//     user-perceived characters; a pattern must match (ICU regular
//     expressions, case-sensitive) with its first match spanning the whole
//     value, so a trailing line break that "$" would let through fails;
//   - a string array holds at most its count of strings, none canonically
//     equivalent to an earlier one (precomposed and decomposed "é" are
//     duplicates);
//   - getLocalCalendar also needs endAtMillis > startAtMillis and a window of
//     at most maximumLocalCalendarWindowMillis.
//
// VerifiedControlAction::make writes the arguments as compact JSON text and
// reads the action's argument record back from it with the record's strict
// decoder. It does not run the check: a request may decode and still fail it
// (stop with expectedSessionId "x"), so whoever executes an action runs
// argumentsAreValid first. It fails with dataCorrupted "Unknown recording
// control action" (empty path) for `unknown`, and otherwise with the record
// decoder's error unchanged ("Unexpected recording control action argument"
// for any key of an action without arguments). Writing the text cannot fail:
// invalid UTF-8 in a string is written as U+FFFD.

#include <string_view>
#include <variant>

#include "norvalis/app/recording_contract/recording_control_action_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::recording_contract {

namespace recording_control_action_contract {

inline constexpr std::string_view unknownActionDescription = "Unknown recording control action";

// False for anything but a JSON object.
bool argumentsAreValid(const support::JSON& arguments, ControlAction action);

}  // namespace recording_control_action_contract

struct VerifiedControlAction {
    template <class Arguments>
    struct WithArguments {
        Arguments arguments;
        friend bool operator==(const WithArguments&, const WithArguments&) = default;
    };
    struct getLocalCalendar : WithArguments<GetLocalCalendarActionArguments> {};
    struct updateSettings : WithArguments<UpdateSettingsActionArguments> {};
    struct start : WithArguments<StartActionArguments> {};
    struct stop : WithArguments<SessionFencedActionArguments> {};
    struct pause : WithArguments<SessionFencedActionArguments> {};
    struct resume : WithArguments<SessionFencedActionArguments> {};
    struct dismissActivityWarning : WithArguments<SessionFencedActionArguments> {};
    struct retryUploadTarget : WithArguments<TargetedRetryActionArguments> {};
    struct syncNow : WithArguments<SyncNowActionArguments> {};
    struct syncAutomation : WithArguments<AutomationSyncActionArguments> {};
    struct getNoteDetail : WithArguments<NoteDetailActionArguments> {};

    struct WithoutArguments {
        friend bool operator==(const WithoutArguments&, const WithoutArguments&) = default;
    };
    struct status : WithoutArguments {};
    struct getSettings : WithoutArguments {};
    struct listAudioDevices : WithoutArguments {};
    struct requestMicrophone : WithoutArguments {};
    struct requestSystemAudio : WithoutArguments {};
    struct retryUpload : WithoutArguments {};
    struct refreshHomeCache : WithoutArguments {};
    struct openLogViewer : WithoutArguments {};
    struct quitForUpdate : WithoutArguments {};

    std::variant<getLocalCalendar, updateSettings, start, stop, pause, resume, dismissActivityWarning,
                 retryUploadTarget, syncNow, syncAutomation, getNoteDetail, status, getSettings, listAudioDevices,
                 requestMicrophone, requestSystemAudio, retryUpload, refreshHomeCache, openLogViewer, quitForUpdate>
        value;

    static support::Decoded<VerifiedControlAction> make(ControlAction action, const support::JSON& arguments);

    // The ControlAction of the same name (never `unknown`).
    ControlAction action() const noexcept;

    friend bool operator==(const VerifiedControlAction&, const VerifiedControlAction&) = default;
};

}  // namespace norvalis::app::recording_contract
