/*
 * Codes the per-lane stream cursors and supplies the bounded 64-bit integer coding that the other
 * stream records share. Reading and writing apply the same upper limit, so a number that passes
 * one passes the other. Cursors delegate to their two lanes, each lane to the safe-integer
 * helpers, and a refusal travels back up unchanged with the path where it arose.
 */
#include "norvalis/app/record_stream/audio_streaming_contract.hpp"

#include "streaming_coding.hpp"

namespace norvalis::app::record_stream {

using support::decodeJSON;
using support::encodeJSON;

namespace {

// Cast once to the unsigned type of the values, so that the comparison below doesn't mix signed
// and unsigned.
constexpr std::uint64_t kSafeMaximum =
    static_cast<std::uint64_t>(velmora_norvalis_audio_streaming_contract::maximumSafeInteger);

}  // namespace

// The bound sits in the reader, so a missing key and an oversized number both come back as a
// DecodingError from this one call.
support::Decoded<std::uint64_t> decodeSafeUInt64(const support::ObjectDecoder& container, std::string_view key) {
    return container.decodeRequired<std::uint64_t>(key, safeUInt64Reader());
}

support::Encoded<void> encodeSafeUInt64(std::uint64_t value, support::OrderedJSON& container,
                                        const support::CodingPath& containerPath, std::string_view key) {
    // Checked before the container is touched, so a refused value leaves it unchanged.
    // kSafeMaximum itself passes; kSafeMaximum + 1 is returned in the error with the path extended
    // by the key.
    if (value > kSafeMaximum) {
        return std::unexpected(support::EncodingError{support::OrderedJSON(value),
                                                      appending(containerPath, std::string(key)),
                                                      std::string(unsafeStreamingIntegerDescription)});
    }
    // Assigning through the key replaces an entry that is already there.
    container[std::string(key)] = value;
    return {};
}

// Forwards to the text-key overload, so lane keys are spelled in stringValue alone, for reading
// and writing alike.
support::Decoded<std::uint64_t> decodeSafeUInt64(const support::ObjectDecoder& container,
                                                 VelmoraNorvalisAudioStreamLaneCursor::CodingKeys key) {
    return decodeSafeUInt64(container, VelmoraNorvalisAudioStreamLaneCursor::stringValue(key));
}

support::Encoded<void> encodeSafeUInt64(std::uint64_t value, support::OrderedJSON& container,
                                        const support::CodingPath& containerPath,
                                        VelmoraNorvalisAudioStreamLaneCursor::CodingKeys key) {
    return encodeSafeUInt64(value, container, containerPath, VelmoraNorvalisAudioStreamLaneCursor::stringValue(key));
}

support::Decoded<VelmoraNorvalisAudioStreamLaneCursor> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamLaneCursor>, const support::JSON& value,
    const support::CodingPath& path) {
    using Keys = VelmoraNorvalisAudioStreamLaneCursor::CodingKeys;
    // The value must open as an object before a member is read; object holds no decoder to
    // dereference otherwise.
    auto object = support::ObjectDecoder::open(value, path);
    if (!object) return std::unexpected(std::move(object.error()));
    auto nextSequence = decodeSafeUInt64(*object, Keys::nextSequence);
    if (!nextSequence) return std::unexpected(std::move(nextSequence.error()));
    auto sampleCursor = decodeSafeUInt64(*object, Keys::sampleCursor);
    if (!sampleCursor) return std::unexpected(std::move(sampleCursor.error()));
    // Filled by position: both members are 64-bit integers, so swapping the two would compile and
    // silently exchange sequence and sample position.
    return VelmoraNorvalisAudioStreamLaneCursor{*nextSequence, *sampleCursor};
}

support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamLaneCursor& value,
                                                  const support::CodingPath& path) {
    using Keys = VelmoraNorvalisAudioStreamLaneCursor::CodingKeys;
    support::OrderedJSON out = support::OrderedJSON::object();
    // Each failure returns at once, so if both integers are too large the error names
    // nextSequence.
    if (auto ok = encodeSafeUInt64(value.nextSequence, out, path, Keys::nextSequence); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = encodeSafeUInt64(value.sampleCursor, out, path, Keys::sampleCursor); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return out;
}

// Both lanes are required; a lane without progress still has to be sent, for instance with zeros.
support::Decoded<VelmoraNorvalisAudioStreamCursors> decodeJSON(std::type_identity<VelmoraNorvalisAudioStreamCursors>,
                                                               const support::JSON& value,
                                                               const support::CodingPath& path) {
    VelmoraNorvalisAudioStreamCursors out;
    support::RecordReader in(value, path);
    in.required("microphone", out.microphone);
    in.required("system", out.system);
    return in.finish(out);
}

// The encoder extends the path by the lane's key, so an error tells which lane held the oversized
// integer.
support::Encoded<support::OrderedJSON> encodeJSON(const VelmoraNorvalisAudioStreamCursors& value,
                                                  const support::CodingPath& path) {
    CheckedObjectEncoder out(path);
    out.encode("microphone", value.microphone);
    out.encode("system", value.system);
    return std::move(out).finish();
}

}  // namespace norvalis::app::record_stream
