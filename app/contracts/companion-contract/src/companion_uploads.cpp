/*
 * Converts the upload queue records and the retry reply to and from JSON. The records nest: a
 * failure describes one failed upload, an item can carry a failure, a queue lists items, and the
 * uploads result pairs a queue with an account fingerprint. Decoding goes from the outside in,
 * with each record read by its own RecordReader, while the encoders build the same shape back. A
 * key that is optional in a decoder is written with encodeIfPresent in its encoder, and the two
 * have to change together.
 */
#include "norvalis/app/companion_contract/companion_uploads.hpp"

#include "companion_coding.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

support::Decoded<CompanionUploadFailure> decodeJSON(std::type_identity<CompanionUploadFailure>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    CompanionUploadFailure out;
    support::RecordReader in(value, path);
    in.required("stage", out.stage);
    in.required("category", out.category);
    // Optional between required keys, so a failure that has no HTTP status can still be reported.
    // The encoder then leaves the key out instead of writing a placeholder number such as 0.
    in.lenientOptional("httpStatus", out.httpStatus);
    in.required("attempt", out.attempt);
    in.required("retryable", out.retryable);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionUploadFailure& value) {
    support::ObjectEncoder out;
    out.encode("stage", value.stage);
    out.encode("category", value.category);
    out.encodeIfPresent("httpStatus", value.httpStatus);
    out.encode("attempt", value.attempt);
    out.encode("retryable", value.retryable);
    return std::move(out).finish();
}

support::Decoded<CompanionUploadItem> decodeJSON(std::type_identity<CompanionUploadItem>, const support::JSON& value,
                                                 const support::CodingPath& path) {
    CompanionUploadItem out;
    support::RecordReader in(value, path);
    in.required("recordingId", out.recordingId);
    in.required("phase", out.phase);
    in.required("createdAt", out.createdAt);
    in.required("audioDurationMs", out.audioDurationMs);
    in.required("audioBytes", out.audioBytes);
    in.required("canRetry", out.canRetry);
    // An item without a failure is complete, and so is one without memoryOnly. An absent
    // memoryOnly stays distinct from an explicit false, since the encoder writes the key whenever
    // a value is held.
    in.lenientOptional("failure", out.failure);
    in.lenientOptional("memoryOnly", out.memoryOnly);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionUploadItem& value) {
    support::ObjectEncoder out;
    out.encode("recordingId", value.recordingId);
    out.encode("phase", value.phase);
    out.encode("createdAt", value.createdAt);
    out.encode("audioDurationMs", value.audioDurationMs);
    out.encode("audioBytes", value.audioBytes);
    out.encode("canRetry", value.canRetry);
    out.encodeIfPresent("failure", value.failure);
    out.encodeIfPresent("memoryOnly", value.memoryOnly);
    return std::move(out).finish();
}

support::Decoded<CompanionUploadQueue> decodeJSON(std::type_identity<CompanionUploadQueue>, const support::JSON& value,
                                                  const support::CodingPath& path) {
    CompanionUploadQueue out;
    support::RecordReader in(value, path);
    // The one member in these decoders read with an explicit element decoder, passed as a function
    // pointer. The encoder needs no counterpart and writes the list with a plain encode, so a
    // change to how elements are read has to be checked against what encode writes.
    in.required("items", out.items, &decodeCompanionList<CompanionUploadItem>);
    // Taken as sent and not compared with the number of items: a queue with 2 items and a
    // totalCount of 50 decodes without complaint.
    in.required("totalCount", out.totalCount);
    in.lenientOptional("nextOffset", out.nextOffset);
    in.required("revision", out.revision);
    in.required("hasFailedUploads", out.hasFailedUploads);
    in.required("hasUploadsNeedingSignIn", out.hasUploadsNeedingSignIn);
    // Optional and independent of hasFailedUploads; neither value is derived from the other here.
    in.lenientOptional("historyFailure", out.historyFailure);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionUploadQueue& value) {
    support::ObjectEncoder out;
    out.encode("items", value.items);
    out.encode("totalCount", value.totalCount);
    out.encodeIfPresent("nextOffset", value.nextOffset);
    out.encode("revision", value.revision);
    out.encode("hasFailedUploads", value.hasFailedUploads);
    out.encode("hasUploadsNeedingSignIn", value.hasUploadsNeedingSignIn);
    out.encodeIfPresent("historyFailure", value.historyFailure);
    return std::move(out).finish();
}

support::Decoded<CompanionUploadsResult> decodeJSON(std::type_identity<CompanionUploadsResult>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    CompanionUploadsResult out;
    support::RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    // Both keys are mandatory, so an empty queue still has to be sent as a queue object with its
    // own required keys and cannot be expressed by leaving this key out.
    in.required("queue", out.queue);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionUploadsResult& value) {
    support::ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("queue", value.queue);
    return std::move(out).finish();
}

support::Decoded<CompanionRetryUploadResult> decodeJSON(std::type_identity<CompanionRetryUploadResult>,
                                                        const support::JSON& value, const support::CodingPath& path) {
    CompanionRetryUploadResult out;
    support::RecordReader in(value, path);
    // A record of one required key: a reply that is an empty object is an error and does not count
    // as a refusal.
    in.required("accepted", out.accepted);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionRetryUploadResult& value) {
    support::ObjectEncoder out;
    out.encode("accepted", value.accepted);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
