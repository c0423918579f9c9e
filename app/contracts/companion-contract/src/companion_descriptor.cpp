/*
 * Reads and writes the companion descriptor and the executable identity nested in it as JSON
 * objects. Each decoder fills a default-built record key by key through a RecordReader and hands
 * it over in finish(); each encoder adds the same keys in the same order to an ObjectEncoder. The
 * key texts are repeated by hand in both directions, so a key renamed in one function must be
 * renamed in its counterpart or a written record no longer reads back.
 */
#include "norvalis/app/companion_contract/companion_descriptor.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

// The unnamed type_identity argument only selects the overload, because C++ cannot overload on the
// return type alone.
support::Decoded<CompanionExecutableIdentity> decodeJSON(std::type_identity<CompanionExecutableIdentity>,
                                                         const support::JSON& value, const support::CodingPath& path) {
    CompanionExecutableIdentity out;
    support::RecordReader in(value, path);
    in.required("path", out.path);
    in.required("sha256", out.sha256);
    // Path and hash are demanded above, while these three may be absent, so a reader of the
    // identity must handle a record without them.
    in.lenientOptional("device", out.device);
    in.lenientOptional("inode", out.inode);
    in.lenientOptional("processStartedAtMillis", out.processStartedAtMillis);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionExecutableIdentity& value) {
    support::ObjectEncoder out;
    out.encode("path", value.path);
    out.encode("sha256", value.sha256);
    // Written only when set, which matches the optional reads in the decoder.
    out.encodeIfPresent("device", value.device);
    out.encodeIfPresent("inode", value.inode);
    out.encodeIfPresent("processStartedAtMillis", value.processStartedAtMillis);
    return std::move(out).finish();
}

support::Decoded<CompanionDescriptor> decodeJSON(std::type_identity<CompanionDescriptor>, const support::JSON& value,
                                                 const support::CodingPath& path) {
    CompanionDescriptor out;
    support::RecordReader in(value, path);
    in.required("protocolVersion", out.protocolVersion);
    in.required("ownerEpoch", out.ownerEpoch);
    in.required("pid", out.pid);
    in.required("platform", out.platform);
    in.required("architecture", out.architecture);
    in.required("transport", out.transport);
    in.required("endpoint", out.endpoint);
    in.required("companionVersion", out.companionVersion);
    in.required("requestTTLMillis", out.requestTTLMillis);
    in.required("maxFrameBytes", out.maxFrameBytes);
    // A nested record, so its own rules apply inside a key that must itself be there.
    in.required("executableIdentity", out.executableIdentity);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionDescriptor& value) {
    support::ObjectEncoder out;
    out.encode("protocolVersion", value.protocolVersion);
    out.encode("ownerEpoch", value.ownerEpoch);
    out.encode("pid", value.pid);
    out.encode("platform", value.platform);
    out.encode("architecture", value.architecture);
    out.encode("transport", value.transport);
    out.encode("endpoint", value.endpoint);
    out.encode("companionVersion", value.companionVersion);
    out.encode("requestTTLMillis", value.requestTTLMillis);
    out.encode("maxFrameBytes", value.maxFrameBytes);
    out.encode("executableIdentity", value.executableIdentity);
    // finish() is called on an rvalue, so the encoder is used up here and every key must be added
    // before it.
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
