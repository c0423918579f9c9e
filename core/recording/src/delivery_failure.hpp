#pragma once

// Why delivering a recording failed, as the runtime stores it in the
// recording's `recovery_failure` text, logs it and later decides from it
// whether to retry.
//
// The structured code is six fields joined by ":", nothing before or after:
//   "v1" : letter : stage : kind : status : attempt
// - letter: "p" permanent (blocked until a recovery path or the user acts),
//   "t" transient (retried automatically); "x" is read like "t" and never
//   written;
// - stage and kind: the words below;
// - status: the HTTP status in decimal, 0 for none or 100 to 599, with at
//   most one leading "+";
// - attempt: a decimal number below 10000.
// A "p" code stays permanent only for the kinds protocol, missing, corrupt,
// unsafe, receipt and ack, or for a create-stage 409, a resume-stage http
// 404, any upload-stage code, or a recovery-stage internal failure; every
// other code reads as transient, whatever its letter.
//
// Other paths store a bare word instead (the whole text is the word); each
// stands for a fixed failure (delivery_failure.cpp lists them). Any other
// text does not parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/recording/records.hpp"
#include "norvalis/store/recording_stream.hpp"

namespace norvalis::recording {

// "create" ... "recovery", and "request" ... "unknown"; empty past the end.
std::string_view delivery_failure_stage_name(std::uint8_t stage) noexcept;
std::string_view delivery_error_kind_name(std::uint8_t kind) noexcept;

// The code with the given letter ("p" when `permanent`).
std::string encode_delivery_failure_code(const DeliveryFailure& failure, bool permanent);

// A structured code or a bare word; none for any other text.
std::optional<DeliveryFailure> parse_delivery_failure_code(std::string_view text);

// The parsed failure, made permanent for a blocked recording whose upload
// recovery was attempted.
std::optional<DeliveryFailure> classify_delivery_failure(const store::recording_stream::RecordingStreamState& record,
                                                         std::string_view text);

// The kind a record-stream client error stands for, by its position.
FailureKind delivery_error_kind_of(const network::record_stream::RecordStreamError& error) noexcept;

// A failure at `stage` from a client error: its kind and the status it
// records.
DeliveryFailure delivery_failure_from_error(FailureStage stage, const network::record_stream::RecordStreamError& error,
                                            std::uint32_t attempt, bool permanent) noexcept;

// The stage of a failed stream step: step 9 with sub-step 0 to 2 is upload,
// receipt or recovery; 11 finalize; 15 resume; 16 audio; any other create.
FailureStage failed_step_stage(std::uint8_t step, std::uint8_t sub_step) noexcept;

}  // namespace norvalis::recording
