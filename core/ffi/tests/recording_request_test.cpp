/*
 * Reads recording requests from their JSON text and checks which operation comes out, or that the
 * whole request is refused. A table of texts is compared by the index of the variant alternative
 * that read_recording_request gives, and a second test opens some of the alternatives to look at
 * defaults and kept values. A refusal is an empty optional, so a text is either read whole or not
 * at all. The plain numbers in the table are positions in the variant, so they have to change
 * together with its order of alternatives.
 */
#include "recording_request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace ffi = norvalis::ffi;
namespace ro = norvalis::ffi::recording_op;

// Counted from zero, as index() counts. Object and positional texts of the same operation are held
// to the same number, so both forms must end in the same alternative.
constexpr std::size_t kStartAlternative = 4;
constexpr std::size_t kCheckpointAlternative = 6;

// A refusal needs the empty optional because 0 is a real position: set_automation_timing is read
// as alternative 0.
struct RequestReadCase {
    std::string text;
    std::optional<std::size_t> operation;  // the alternative read, or none when the read fails
};

// Gives each field a value and leaves both lists empty. The times are strings of digits here,
// unlike now_ms of a checkpoint, which is refused as a string. It is spliced into the outer
// request as an object, without quotes.
const std::string kMinimalPlanRequest =
    R"({"schema_version":1,"now_ms":"5","lead_time_ms":"1","late_grace_ms":"0","background_enabled":true,)"
    R"("calendar_sync_enabled":true,"local_setup_complete":true,"hosted_automation_allowed":true,)"
    R"("auto_record_popups_allowed":true,"suppressed_claim_aliases":[],"sources":[]})";

// Builds levels - 1 arrays inside the request object. For 127 that is 126 opening and 126 closing
// brackets, 127 levels in all, which is still read; 128 is refused. Pass at least 2: with 1 the
// config has no value and the text is no longer JSON, and 0 wraps round in the subtraction.
std::string config_nested_to(std::size_t levels) {
    // The outer request object is the first level.
    return R"({"operation":"set_automation_timing","config":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
}

// In an object an optional field may be missing, but in the positional form it can need its place:
// set_automation_timing is read from an object without config, yet its array must carry the null.
// Defaulted fields differ again: upload_queue_snapshot may leave offset off the end of the array,
// while an offset of null is refused. Extra elements are refused too, as in the checkpoint with a
// fourth one.
TEST(RecordingRequestReading, ReadsTagsFormsAndKinds) {
    // The integer rows sit on the edges of the types. now_ms takes 18446744073709551615 and
    // refuses one more, a minus sign, 1.0 and 1e3, although the last two are whole numbers;
    // utc_offset_seconds takes -2147483648 and refuses 2147483648. Unknown members depend on the
    // operation: wake_all reads past x and z, while a checkpoint with an offset is refused.
    const std::vector<RequestReadCase> cases = {
        // The tag: a string anywhere, exact, once.
        {R"({"operation":"wake_all","x":[{"y":[1,{}]}],"z":null})", 36},
        {R"({"operation":"checkpoint","recording_id":"r","now_ms":1})", kCheckpointAlternative},
        {R"({"recording_id":"r","now_ms":1,"operation":"checkpoint"})", kCheckpointAlternative},
        {R"({"operation":"checkpoint","recording_id":"r","now_ms":1,"offset":0})", std::nullopt},
        {R"({"operation":"wake_all","operation":"wake_all"})", std::nullopt},
        {R"({"recording_id":"r"})", std::nullopt},
        {R"({"operation":"Start"})", std::nullopt},
        {R"({"operation":4,"recording_id":"r"})", std::nullopt},
        {R"({"operation":"no_such_operation"})", std::nullopt},
        {R"("wake_all")", std::nullopt},
        {"null", std::nullopt},
        // Integer widths.
        {R"({"operation":"checkpoint","recording_id":"r","now_ms":18446744073709551615})", kCheckpointAlternative},
        {R"({"operation":"checkpoint","recording_id":"r","now_ms":-1})", std::nullopt},
        {R"({"operation":"checkpoint","recording_id":"r","now_ms":1.0})", std::nullopt},
        {R"({"operation":"checkpoint","recording_id":"r","now_ms":1e3})", std::nullopt},
        {R"({"operation":"checkpoint","recording_id":"r","now_ms":18446744073709551616})", std::nullopt},
        {R"({"operation":"checkpoint","recording_id":"r","now_ms":"1"})", std::nullopt},
        {R"({"operation":"checkpoint","recording_id":"","now_ms":0})", kCheckpointAlternative},
        {R"({"operation":"home_cache_start","path":"/p","session_epoch":"e","utc_offset_seconds":-2147483648})", 30},
        {R"({"operation":"home_cache_start","path":"/p","session_epoch":"e","utc_offset_seconds":2147483648})",
         std::nullopt},
        {R"({"operation":"activity_tick","recording_id":"r","generation":1,"active_capture_ms":0,"calendar_end_delta_ms":-5})",
         8},
        // Required, optional and defaulted fields.
        {R"({"operation":"stop","recording_id":"r","now_ms":1})", std::nullopt},
        {R"({"operation":"stop","recording_id":"r","recording_ended_at":"t","now_ms":1})", 5},
        {R"({"operation":"stop","recording_id":null,"recording_ended_at":"t","now_ms":1})", std::nullopt},
        {R"({"operation":"activity_tick","recording_id":"r","generation":1,"active_capture_ms":0,"observations_current":null})",
         std::nullopt},
        {R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":"f","offset":null})", std::nullopt},
        {R"({"operation":"calendar_refresh","force":null})", std::nullopt},
        {R"({"operation":"set_automation_timing"})", 0},
        {R"({"operation":"set_automation_timing","config":null})", 0},
        {R"({"operation":"set_automation_timing","config":"x"})", 0},
        {R"({"operation":"set_automation_timing","config":{"a":1,"a":2}})", std::nullopt},
        {R"({"operation":"start","recording_id":"r","recording_epoch":"e","journal_name":"j.mfrm","recording_started_at":"t","device_platform":"macos","title":null,"now_ms":0})",
         kStartAlternative},
        {R"({"operation":"start","recording_id":"r","recording_epoch":"e","journal_name":"j.mfrm","now_ms":0})",
         std::nullopt},
        // Words.
        {R"({"operation":"home_cache_snapshot","account_scope_fingerprint":"f","notes_source":"private_notes"})",
         std::nullopt},
        {R"({"operation":"home_cache_snapshot","account_scope_fingerprint":"f","notes_source":"Meetings"})",
         std::nullopt},
        {R"({"operation":"home_cache_snapshot","account_scope_fingerprint":"f","notes_source":1})", std::nullopt},
        {R"({"operation":"aec_capture_discontinuity","recording_id":"r","reason":{"output_device_changed":1}})",
         std::nullopt},
        {R"({"operation":"aec_capture_discontinuity","recording_id":"r","reason":{"output_device_changed":null,"microphone_device_changed":null}})",
         std::nullopt},
        // Nested documents fail the whole request when they fail.
        {R"({"operation":"consent_countdown","request":{"kind":"cancel","attempt_id":1}})", 2},
        {R"({"operation":"consent_countdown","request":{"kind":"cancel"}})", std::nullopt},
        {R"({"operation":"meeting_detection","request":{"kind":"next_check"}})", 3},
        {R"({"operation":"notifications","request":{"kind":"shown","id":1}})", 1},
        {R"({"operation":"notifications","request":{"kind":"shown"}})", std::nullopt},
        {R"({"operation":"activity_reset","recording_id":"r","generation":1,"audio_capture_plan":{"microphone":true,"systemAudio":false}})",
         7},
        {R"({"operation":"activity_reset","recording_id":"r","generation":1,"audio_capture_plan":{"microphone":true}})",
         std::nullopt},
        {R"({"operation":"calendar_reminder_plan","request":)" + kMinimalPlanRequest + "}", 25},
        {R"({"operation":"calendar_reminder_plan","request":{"schema_version":1}})", std::nullopt},
        // The positional form.
        {R"(["checkpoint","r",5])", kCheckpointAlternative},
        {R"(["checkpoint","r"])", std::nullopt},
        {R"(["checkpoint","r",5,6])", std::nullopt},
        {R"(["wake_all"])", 36},
        {R"(["wake_all",1])", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["set_automation_timing"])", std::nullopt},
        {R"(["set_automation_timing",null])", 0},
        {R"(["activity_lid_observation","r",1,2,3])", std::nullopt},
        {R"(["activity_lid_observation","r",1,2,3,null,true])", 10},
        {R"(["home_cache_snapshot","f"])", std::nullopt},
        {R"(["home_cache_snapshot","f",null])", 32},
        {R"(["activity_tick","r",1,0])", 8},
        {R"(["start","r","e","j","t",null,"macos",null,null,null,3])", kStartAlternative},
        {R"(["upload_queue_snapshot","f"])", 23},
        // Only white space after the document.
        {"{\"operation\":\"recordings\"} \n\r\t", 19},
        {R"({"operation":"recordings"} {})", std::nullopt},
        {R"({"operation":"recordings"}x)", std::nullopt},
        // Nesting, the outer object counted.
        {config_nested_to(127), 0},
        {config_nested_to(128), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = ffi::read_recording_request(c.text);
        // Presence is compared first and ends the test on a mismatch, so the index below is
        // dereferenced only when both sides hold a value. Rows after a mismatch are not run.
        ASSERT_EQ(read.has_value(), c.operation.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(read->index(), *c.operation) << c.text;
        }
    }
}

// Each result is asserted before it is dereferenced, and std::get throws if another alternative
// was read, so a wrong tag fails here as well.
TEST(RecordingRequestReading, FillsDefaultsAndKeepsValues) {
    // The default of observations_current is true, not the false of a zeroed bool. The missing
    // elapsed time stays empty, which keeps it apart from a time of 0.
    const auto tick = ffi::read_recording_request(
        R"({"operation":"activity_tick","recording_id":"r","generation":2,"active_capture_ms":3})");
    ASSERT_TRUE(tick.has_value());
    const auto& t = std::get<ro::ActivityTick>(*tick);
    EXPECT_TRUE(t.observations_current);
    EXPECT_FALSE(t.calendar_end_elapsed_ms.has_value());

    const auto queue =
        ffi::read_recording_request(R"({"operation":"upload_queue_snapshot","account_scope_fingerprint":"f"})");
    ASSERT_TRUE(queue.has_value());
    EXPECT_EQ(std::get<ro::UploadQueueSnapshot>(*queue).offset, 0U);

    const auto refresh = ffi::read_recording_request(R"({"operation":"calendar_refresh"})");
    ASSERT_TRUE(refresh.has_value());
    EXPECT_FALSE(std::get<ro::CalendarRefresh>(*refresh).force);

    // Both flags have three states: a lid whose position is not reported must not read as an open
    // one.
    const auto lid = ffi::read_recording_request(
        R"({"operation":"activity_lid_observation","recording_id":"r","generation":1,"registration_epoch":2,"revision":3})");
    ASSERT_TRUE(lid.has_value());
    EXPECT_FALSE(std::get<ro::ActivityLidObservation>(*lid).closed.has_value());
    EXPECT_FALSE(std::get<ro::ActivityLidObservation>(*lid).awake_external_display.has_value());

    // The reason is an object with one member whose name is the word and whose value is null. The
    // table refuses a value of 1 and an object with two such members.
    const auto reason = ffi::read_recording_request(
        R"({"operation":"aec_capture_discontinuity","recording_id":"r","reason":{"output_device_changed":null}})");
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(std::get<ro::AecCaptureDiscontinuity>(*reason).reason, ro::AecDiscontinuityReason::OutputDeviceChanged);

    // The word is spelled with a hyphen; the table refuses the same word with an underscore.
    const auto notes = ffi::read_recording_request(
        R"({"operation":"home_cache_snapshot","account_scope_fingerprint":"f","notes_source":"private-notes"})");
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ(std::get<ro::HomeCacheSnapshot>(*notes).notes_source, ro::NotesSource::PrivateNotes);

    // The config comes before the tag, so it has to be kept until the operation is known.
    const auto config = ffi::read_recording_request(
        R"({"config":{"audio_encryption_enabled":true},"operation":"set_automation_timing"})");
    ASSERT_TRUE(config.has_value());
    const auto& kept = std::get<ro::SetAutomationTiming>(*config).config;
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->at("audio_encryption_enabled"), true);

    // Eleven elements, the tag included. The platform stands at index 6 between nulls and now_ms
    // at index 10, so a field order shifted by one would show in the checks below.
    const auto start = ffi::read_recording_request(R"(["start","r","e","j","t",null,"macos",null,null,null,3])");
    ASSERT_TRUE(start.has_value());
    const auto& s = std::get<ro::Start>(*start);
    EXPECT_EQ(s.device_platform, "macos");
    EXPECT_FALSE(s.title.has_value());
    EXPECT_EQ(s.now_ms, 3U);
}

}  // namespace
