/*
 * Converts the upload records to and from JSON, from a single failure and a queue item up to the
 * queue and the results that answer upload requests. Decoders fill a local record through a
 * RecordReader and return through finish; encoders mirror them with an ObjectEncoder. The queue
 * differs in handing its item list to decodeCompanionList. Counts and flags are taken as sent and
 * are not worked out from the items, so a caller must not assume that decoding has made them
 * agree.
 */
#include "norvalis/app/companion_contract/companion_uploads.hpp"

#include "companion_coding.hpp"

namespace norvalis::app::companion_contract {

Decoded<CompanionUploadFailure> decodeJSON(std::type_identity<CompanionUploadFailure>, const JSON& value,
                                           const CodingPath& path) {
    CompanionUploadFailure out;
    RecordReader in(value, path);
    in.required("stage", out.stage);
    in.required("category", out.category);
    // A failure that has no HTTP status leaves this empty, not 0, and the encoder then omits the
    // key. Test for a value before comparing status codes.
    in.lenientOptional("httpStatus", out.httpStatus);
    in.required("attempt", out.attempt);
    in.required("retryable", out.retryable);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionUploadFailure& value) {
    ObjectEncoder out;
    out.encode("stage", value.stage);
    out.encode("category", value.category);
    out.encodeIfPresent("httpStatus", value.httpStatus);
    out.encode("attempt", value.attempt);
    out.encode("retryable", value.retryable);
    return std::move(out).finish();
}

Decoded<CompanionUploadItem> decodeJSON(std::type_identity<CompanionUploadItem>, const JSON& value,
                                        const CodingPath& path) {
    CompanionUploadItem out;
    RecordReader in(value, path);
    in.required("recordingId", out.recordingId);
    in.required("phase", out.phase);
    in.required("createdAt", out.createdAt);
    in.required("audioDurationMs", out.audioDurationMs);
    in.required("audioBytes", out.audioBytes);
    // canRetry is read from the item itself and not derived from the failure, which may be absent.
    // The retryable flag of a failure is a separate field.
    in.required("canRetry", out.canRetry);
    in.lenientOptional("failure", out.failure);
    // Absent and false stay distinct: a false that was sent is written again, while an absent key
    // stays absent. A caller that needs a plain bool has to choose the default itself.
    in.lenientOptional("memoryOnly", out.memoryOnly);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionUploadItem& value) {
    ObjectEncoder out;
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

Decoded<CompanionUploadQueue> decodeJSON(std::type_identity<CompanionUploadQueue>, const JSON& value,
                                         const CodingPath& path) {
    CompanionUploadQueue out;
    RecordReader in(value, path);
    // The third argument names the function that decodes this key, in place of the conversion
    // required uses when given two arguments. Its template argument must follow the element type
    // of items if that ever changes.
    in.required("items", out.items, &decodeCompanionList<CompanionUploadItem>);
    // The count is not compared with the length of items. A page of 2 items may carry a totalCount
    // of 10 and a nextOffset of 2, and all three are kept as sent.
    in.required("totalCount", out.totalCount);
    in.lenientOptional("nextOffset", out.nextOffset);
    in.required("revision", out.revision);
    in.required("hasFailedUploads", out.hasFailedUploads);
    in.required("hasUploadsNeedingSignIn", out.hasUploadsNeedingSignIn);
    // This belongs to the queue as a whole and is read apart from the items, so it can be set
    // while items is empty.
    in.lenientOptional("historyFailure", out.historyFailure);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionUploadQueue& value) {
    ObjectEncoder out;
    out.encode("items", value.items);
    out.encode("totalCount", value.totalCount);
    out.encodeIfPresent("nextOffset", value.nextOffset);
    out.encode("revision", value.revision);
    out.encode("hasFailedUploads", value.hasFailedUploads);
    out.encode("hasUploadsNeedingSignIn", value.hasUploadsNeedingSignIn);
    out.encodeIfPresent("historyFailure", value.historyFailure);
    return std::move(out).finish();
}

Decoded<CompanionUploadsResult> decodeJSON(std::type_identity<CompanionUploadsResult>, const JSON& value,
                                           const CodingPath& path) {
    CompanionUploadsResult out;
    RecordReader in(value, path);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    in.required("queue", out.queue);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionUploadsResult& value) {
    ObjectEncoder out;
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    out.encode("queue", value.queue);
    return std::move(out).finish();
}

Decoded<CompanionRetryUploadResult> decodeJSON(std::type_identity<CompanionRetryUploadResult>, const JSON& value,
                                               const CodingPath& path) {
    CompanionRetryUploadResult out;
    RecordReader in(value, path);
    in.required("accepted", out.accepted);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const CompanionRetryUploadResult& value) {
    ObjectEncoder out;
    out.encode("accepted", value.accepted);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
