/*
 * Turns events, metrics, session updates and scope snapshots into ordered JSON and reads all but
 * the session updates back. Encoders leave out an optional member that is unset, and readers take
 * a missing key as unset. A reader collects members through a RecordReader and answers the record
 * or a decoding error; nested objects and lists are read by passing another reader along. Encoder
 * and reader of one type must use the same keys, so change them together. Times are cut to whole
 * milliseconds when written, so finer digits do not survive a round trip.
 */
#include "envelope_coding.hpp"

#include <cmath>

#include "norvalis/support/rfc3339_millis.hpp"

namespace norvalis::app::linux_crash_report::crash_report {

using namespace std::chrono;

// After toMillisecond() the cast to milliseconds is exact, so the text and toMillisecond() agree
// on which millisecond a time falls in.
std::string formatTime(ports::CrashReportTime time) {
    return norvalis::support::format_rfc3339_millis(
        duration_cast<milliseconds>(toMillisecond(time).time_since_epoch()).count());
}

// Rounds towards the past, not towards zero: 1.2345 s becomes 1.234 s, and half a millisecond
// before the epoch becomes one whole millisecond before it. To compare a time in memory with one
// read back, cut it with this first.
ports::CrashReportTime toMillisecond(ports::CrashReportTime time) {
    return ports::CrashReportTime(
        duration_cast<ports::CrashReportTime::duration>(floor<milliseconds>(time.time_since_epoch())));
}

using app::support::CodingPath;
using app::support::Decoded;
using app::support::DecodingError;
using app::support::JSON;
using app::support::OrderedJSON;
using app::support::RecordReader;
using namespace ports;

namespace {

// Serves both directions, so the word written for a level is the one read back. A new level needs
// an entry here and a larger array size.
constexpr std::array<std::pair<CrashReportLevel, std::string_view>, 5> kLevels{{
    {CrashReportLevel::debug, "debug"},
    {CrashReportLevel::info, "info"},
    {CrashReportLevel::warning, "warning"},
    {CrashReportLevel::error, "error"},
    {CrashReportLevel::fatal, "fatal"},
}};

std::string levelWord(CrashReportLevel level) {
    for (const auto& [l, word] : kLevels) {
        if (l == level) return std::string(word);
    }
    // Reached only for a level that is not in the table; it then reads back as info.
    return "info";
}

Decoded<CrashReportLevel> readLevel(const JSON& value, const CodingPath& path) {
    if (!value.is_string()) return std::unexpected(app::support::typeMismatch(path, "string", value));
    for (const auto& [l, word] : kLevels) {
        // get_ref throws on a value of another type, so the string check must stay ahead of this
        // loop. The match is exact: "Error" is refused, with no fallback like the one in
        // levelWord().
        if (word == value.get_ref<const std::string&>()) return l;
    }
    return std::unexpected(DecodingError::dataCorrupted(path, "Unknown level"));
}

Decoded<CrashReportTime> readTime(const JSON& value, const CodingPath& path) {
    if (!value.is_string()) return std::unexpected(app::support::typeMismatch(path, "string", value));
    auto millis = norvalis::support::parse_rfc3339_millis(value.get_ref<const std::string&>());
    if (!millis) return std::unexpected(DecodingError::dataCorrupted(path, "Invalid time"));
    // The inverse of formatTime(): the parsed count is milliseconds since the epoch, widened to
    // the clock's own unit, so 1500 becomes 1.5 s.
    return CrashReportTime(std::chrono::duration_cast<CrashReportTime::duration>(std::chrono::milliseconds(*millis)));
}

// Passes free-form JSON through unchecked, in the shape the record reader expects of a reader
// function.
Decoded<CrashReportValue> readAny(const JSON& value, const CodingPath&) { return value; }

Decoded<std::map<std::string, std::string>> readTextMap(const JSON& value, const CodingPath& path) {
    if (!value.is_object()) return std::unexpected(app::support::typeMismatch(path, "object", value));
    std::map<std::string, std::string> out;
    for (const auto& [key, member] : value.items()) {
        auto text = app::support::decodeValue<std::string>(member, app::support::appending(path, key));
        // One member that is not text fails the whole map; the key was appended to the path, so
        // the error can name that member.
        if (!text) return std::unexpected(text.error());
        out.emplace(key, std::move(*text));
    }
    return out;
}

// Members are taken as they are, so the only failure is a value that is not an object.
Decoded<std::map<std::string, CrashReportValue>> readValueMap(const JSON& value, const CodingPath& path) {
    if (!value.is_object()) return std::unexpected(app::support::typeMismatch(path, "object", value));
    std::map<std::string, CrashReportValue> out;
    for (const auto& [key, member] : value.items()) out.emplace(key, member);
    return out;
}

// A reader of a list whose items read with `read`.
template <class T>
auto listOf(Decoded<T> (*read)(const JSON&, const CodingPath&)) {
    // Captures just the function pointer, by value, so the returned reader does not depend on this
    // call's frame. Because the parameter is a plain function pointer, T is deduced from the
    // argument: listOf(readFrame) reads a list of frames.
    return [read](const JSON& value, const CodingPath& path) { return app::support::decodeList<T>(value, path, read); };
}

// Converts between the two JSON types by way of text: the value is written out and parsed again,
// and members keep the order in which dump() wrote them. The cost grows with the size of the
// value.
OrderedJSON toOrdered(const CrashReportValue& value) { return OrderedJSON::parse(value.dump()); }

template <class Map>
OrderedJSON mapJSON(const Map& map) {
    // Starting from object() makes an empty map come out as {} and not as null, which the map
    // readers would refuse.
    OrderedJSON out = OrderedJSON::object();
    for (const auto& [key, value] : map) {
        // Text is assigned directly and is spared the dump and parse that other values go through.
        if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
            out[key] = value;
        } else {
            out[key] = toOrdered(value);
        }
    }
    return out;
}

// An empty optional adds no key at all, not a null. A value that is set but empty or false is
// still written: an optional holding false gives a member with false.
template <class T>
void put(OrderedJSON& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

// --- the smaller objects -----------------------------------------------------

OrderedJSON frameJSON(const CrashReportFrame& f) {
    OrderedJSON out = OrderedJSON::object();
    // The JSON type is ordered, so members appear in the order of these calls.
    put(out, "symbol_addr", f.symbolAddress);
    put(out, "image_addr", f.imageAddress);
    put(out, "instruction_addr", f.instructionAddress);
    put(out, "function", f.function);
    put(out, "module", f.module);
    put(out, "filename", f.fileName);
    put(out, "lineno", f.lineNumber);
    put(out, "in_app", f.inApp);
    put(out, "stack_start", f.stackStart);
    return out;
}

OrderedJSON stacktraceJSON(const CrashReportStacktrace& s) {
    OrderedJSON out = OrderedJSON::object();
    OrderedJSON frames = OrderedJSON::array();
    for (const auto& f : s.frames) frames.push_back(frameJSON(f));
    // Written even when empty, because readStacktrace() requires the key. Registers are left out
    // when empty instead, which reads back as the same empty map.
    out["frames"] = std::move(frames);
    if (!s.registers.empty()) out["registers"] = mapJSON(s.registers);
    put(out, "snapshot", s.snapshot);
    return out;
}

OrderedJSON mechanismJSON(const CrashReportMechanism& m) {
    OrderedJSON out = OrderedJSON::object();
    // Written unconditionally because readMechanism() requires it; the type of an exception and
    // the id of a thread follow the same rule.
    out["type"] = m.type;
    put(out, "handled", m.handled);
    put(out, "synthetic", m.synthetic);
    return out;
}

OrderedJSON exceptionJSON(const CrashReportException& e) {
    OrderedJSON out = OrderedJSON::object();
    out["type"] = e.type;
    put(out, "value", e.value);
    put(out, "thread_id", e.threadId);
    if (e.mechanism) out["mechanism"] = mechanismJSON(*e.mechanism);
    if (e.stacktrace) out["stacktrace"] = stacktraceJSON(*e.stacktrace);
    return out;
}

OrderedJSON threadJSON(const CrashReportThread& t) {
    OrderedJSON out = OrderedJSON::object();
    out["id"] = t.threadId;
    put(out, "crashed", t.crashed);
    put(out, "current", t.current);
    put(out, "main", t.main);
    if (t.stacktrace) out["stacktrace"] = stacktraceJSON(*t.stacktrace);
    return out;
}

OrderedJSON imageJSON(const CrashReportDebugImage& d) {
    OrderedJSON out = OrderedJSON::object();
    put(out, "debug_id", d.debugId);
    put(out, "type", d.type);
    put(out, "image_size", d.imageSize);
    put(out, "image_addr", d.imageAddress);
    put(out, "image_vmaddr", d.imageVmAddress);
    put(out, "code_file", d.codeFile);
    return out;
}

// A user with no member set gives {}, which encodeEvent() still writes, so it stays distinct from
// an event without a user.
OrderedJSON userJSON(const CrashReportUser& u) {
    OrderedJSON out = OrderedJSON::object();
    put(out, "id", u.userId);
    put(out, "username", u.username);
    put(out, "email", u.email);
    return out;
}

// An empty list gives [], so a list that is set but empty is kept apart from one that is not set.
// `each` turns one item into JSON and is called in list order, which the output keeps.
template <class T, class F>
OrderedJSON listJSON(const std::vector<T>& list, F&& each) {
    OrderedJSON out = OrderedJSON::array();
    for (const auto& item : list) out.push_back(each(item));
    return out;
}

// No member is required, so an empty object reads as a frame with nothing set.
Decoded<CrashReportFrame> readFrame(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportFrame f;
    in.strictOptional("symbol_addr", f.symbolAddress);
    in.strictOptional("image_addr", f.imageAddress);
    in.strictOptional("instruction_addr", f.instructionAddress);
    in.strictOptional("function", f.function);
    in.strictOptional("module", f.module);
    in.strictOptional("filename", f.fileName);
    in.strictOptional("lineno", f.lineNumber);
    in.strictOptional("in_app", f.inApp);
    in.strictOptional("stack_start", f.stackStart);
    return in.finish(std::move(f));
}

Decoded<CrashReportStacktrace> readStacktrace(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportStacktrace s;
    in.required("frames", s.frames, listOf(readFrame));
    // The field itself is a plain map, so presence is tracked in a local optional and the map is
    // filled only when the key was there.
    std::optional<std::map<std::string, std::string>> registers;
    in.strictOptional("registers", registers, readTextMap);
    in.strictOptional("snapshot", s.snapshot);
    if (registers) s.registers = std::move(*registers);
    return in.finish(std::move(s));
}

Decoded<CrashReportMechanism> readMechanism(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportMechanism m;
    in.required("type", m.type);
    in.strictOptional("handled", m.handled);
    in.strictOptional("synthetic", m.synthetic);
    return in.finish(std::move(m));
}

Decoded<CrashReportException> readException(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportException e;
    in.required("type", e.type);
    in.strictOptional("value", e.value);
    in.strictOptional("thread_id", e.threadId);
    in.strictOptional("mechanism", e.mechanism, readMechanism);
    in.strictOptional("stacktrace", e.stacktrace, readStacktrace);
    return in.finish(std::move(e));
}

Decoded<CrashReportThread> readThread(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportThread t;
    in.required("id", t.threadId);
    in.strictOptional("crashed", t.crashed);
    in.strictOptional("current", t.current);
    in.strictOptional("main", t.main);
    in.strictOptional("stacktrace", t.stacktrace, readStacktrace);
    return in.finish(std::move(t));
}

// Nothing is required and nothing is compared: sizes and addresses are not checked against each
// other.
Decoded<CrashReportDebugImage> readImage(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportDebugImage d;
    in.strictOptional("debug_id", d.debugId);
    in.strictOptional("type", d.type);
    in.strictOptional("image_size", d.imageSize);
    in.strictOptional("image_addr", d.imageAddress);
    in.strictOptional("image_vmaddr", d.imageVmAddress);
    in.strictOptional("code_file", d.codeFile);
    return in.finish(std::move(d));
}

Decoded<CrashReportUser> readUser(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportUser u;
    in.strictOptional("id", u.userId);
    in.strictOptional("username", u.username);
    in.strictOptional("email", u.email);
    return in.finish(std::move(u));
}

// The counterpart of the message object that encodeEvent() builds inline. Missing params leave the
// list empty, which matches the encoder leaving out an empty one.
Decoded<CrashReportMessage> readMessage(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportMessage m;
    in.required("formatted", m.formatted);
    in.strictOptional("message", m.message);
    std::optional<std::vector<std::string>> params;
    in.strictOptional("params", params);
    if (params) m.params = std::move(*params);
    return in.finish(std::move(m));
}

OrderedJSON encodeBreadcrumb(const CrashReportBreadcrumb& b) {
    OrderedJSON out = OrderedJSON::object();
    // Time and level must become text first, so they cannot go through put().
    if (b.timestamp) out["timestamp"] = formatTime(*b.timestamp);
    if (b.level) out["level"] = levelWord(*b.level);
    put(out, "category", b.category);
    put(out, "type", b.type);
    put(out, "origin", b.origin);
    put(out, "message", b.message);
    if (b.data) out["data"] = toOrdered(*b.data);
    return out;
}

Decoded<CrashReportBreadcrumb> readBreadcrumb(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportBreadcrumb b;
    in.strictOptional("timestamp", b.timestamp, readTime);
    in.strictOptional("level", b.level, readLevel);
    in.strictOptional("category", b.category);
    in.strictOptional("type", b.type);
    in.strictOptional("origin", b.origin);
    in.strictOptional("message", b.message);
    in.strictOptional("data", b.data, readAny);
    return in.finish(std::move(b));
}

}  // namespace

// The event id is written even when empty, since readEvent() requires the key. Maps and lists of
// the event that are set but empty still appear, as {} or [], so reading back can tell them from
// unset ones.
OrderedJSON encodeEvent(const CrashReportEvent& e) {
    OrderedJSON out = OrderedJSON::object();
    out["event_id"] = e.eventId;
    if (e.timestamp) out["timestamp"] = formatTime(*e.timestamp);
    if (e.startTimestamp) out["start_timestamp"] = formatTime(*e.startTimestamp);
    if (e.level) out["level"] = levelWord(*e.level);
    put(out, "type", e.type);
    if (e.message) {
        OrderedJSON m = OrderedJSON::object();
        m["formatted"] = e.message->formatted;
        put(m, "message", e.message->message);
        // The exception to that: params is a plain list with no unset state, so an empty one is
        // simply left out.
        if (!e.message->params.empty()) m["params"] = e.message->params;
        out["message"] = std::move(m);
    }
    put(out, "error", e.error);
    put(out, "logger", e.logger);
    put(out, "server_name", e.serverName);
    put(out, "transaction", e.transaction);
    put(out, "release", e.releaseName);
    put(out, "dist", e.dist);
    put(out, "environment", e.environment);
    if (e.tags) out["tags"] = mapJSON(*e.tags);
    if (e.contexts) out["contexts"] = mapJSON(*e.contexts);
    if (e.extra) out["extra"] = mapJSON(*e.extra);
    put(out, "fingerprint", e.fingerprint);
    if (e.user) out["user"] = userJSON(*e.user);
    if (e.breadcrumbs) out["breadcrumbs"] = listJSON(*e.breadcrumbs, encodeBreadcrumb);
    // Some keys differ from the field names: exceptions go under "exception" and debugImages under
    // "debug_meta", both as plain lists. readEvent() looks for the same keys.
    if (e.exceptions) out["exception"] = listJSON(*e.exceptions, exceptionJSON);
    if (e.threads) out["threads"] = listJSON(*e.threads, threadJSON);
    if (e.stacktrace) out["stacktrace"] = stacktraceJSON(*e.stacktrace);
    if (e.debugImages) out["debug_meta"] = listJSON(*e.debugImages, imageJSON);
    if (e.modules) out["modules"] = mapJSON(*e.modules);
    if (e.request) out["request"] = toOrdered(*e.request);
    return out;
}

// Reads full events and also the stored scope, which decodeScopeSnapshot() passes through here.
// Tightening a rule for events therefore changes which snapshots can still be read.
Decoded<CrashReportEvent> readEvent(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportEvent e;
    // The one required member; a scope snapshot carries none, so its decoder adds one before
    // calling.
    in.required("event_id", e.eventId);
    in.strictOptional("timestamp", e.timestamp, readTime);
    in.strictOptional("start_timestamp", e.startTimestamp, readTime);
    in.strictOptional("level", e.level, readLevel);
    in.strictOptional("type", e.type);
    in.strictOptional("message", e.message, readMessage);
    in.strictOptional("error", e.error);
    in.strictOptional("logger", e.logger);
    in.strictOptional("server_name", e.serverName);
    in.strictOptional("transaction", e.transaction);
    in.strictOptional("release", e.releaseName);
    in.strictOptional("dist", e.dist);
    in.strictOptional("environment", e.environment);
    // Tag and module values go through the string decoder, while contexts and extra accept any
    // JSON under each key.
    in.strictOptional("tags", e.tags, readTextMap);
    in.strictOptional("contexts", e.contexts, readValueMap);
    in.strictOptional("extra", e.extra, readValueMap);
    in.strictOptional("fingerprint", e.fingerprint);
    in.strictOptional("user", e.user, readUser);
    in.strictOptional("breadcrumbs", e.breadcrumbs, listOf(readBreadcrumb));
    in.strictOptional("exception", e.exceptions, listOf(readException));
    in.strictOptional("threads", e.threads, listOf(readThread));
    in.strictOptional("stacktrace", e.stacktrace, readStacktrace);
    in.strictOptional("debug_meta", e.debugImages, listOf(readImage));
    in.strictOptional("modules", e.modules, readTextMap);
    in.strictOptional("request", e.request, readAny);
    return in.finish(std::move(e));
}

OrderedJSON encodeMetric(const CrashReportMetric& m) {
    OrderedJSON out = OrderedJSON::object();
    out["timestamp"] = formatTime(m.timestamp);
    out["name"] = m.name;
    put(out, "trace_id", m.traceId);
    put(out, "span_id", m.spanId);
    // The alternative held by the variant decides the type word, and that word tells readMetric()
    // how to read the number back.
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, CrashReportCounterValue>) {
                out["type"] = "counter";
                out["value"] = v.value;
            } else if constexpr (std::is_same_v<V, CrashReportGaugeValue>) {
                out["type"] = "gauge";
                out["value"] = v.value;
            } else {
                // This is the catch-all branch: a further alternative with a `value` member would
                // compile and be written as a distribution, so give a new one its own branch.
                out["type"] = "distribution";
                out["value"] = v.value;
            }
        },
        m.value);
    // The format has a single unit word, written for any unit that is set; readMetric() refuses
    // every other word. A second unit needs a choice here and in the reader.
    if (m.unit) out["unit"] = "byte";
    // Written even when there are no attributes, because readMetric() refuses a metric without
    // this object.
    OrderedJSON attributes = OrderedJSON::object();
    for (const auto& [key, value] : m.attributes) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                OrderedJSON a = OrderedJSON::object();
                // Exact type tests, so at most one of them applies: true is labelled "boolean" and
                // never "integer". The label is needed because a bare JSON number does not say
                // which C++ type it came from.
                if constexpr (std::is_same_v<V, std::string>) a["type"] = "string";
                if constexpr (std::is_same_v<V, bool>) a["type"] = "boolean";
                if constexpr (std::is_same_v<V, std::int64_t>) a["type"] = "integer";
                if constexpr (std::is_same_v<V, double>) a["type"] = "double";
                a["value"] = v;
                attributes[key] = std::move(a);
            },
            value);
    }
    out["attributes"] = std::move(attributes);
    return out;
}

Decoded<CrashReportMetric> readMetric(const JSON& value, const CodingPath& path) {
    RecordReader in(value, path);
    CrashReportMetric m;
    std::string type;
    in.required("timestamp", m.timestamp, readTime);
    in.required("name", m.name);
    in.strictOptional("trace_id", m.traceId);
    in.strictOptional("span_id", m.spanId);
    in.required("type", type);
    // Stops before the type is looked at: after a failed read it may still be empty, and would be
    // taken below for an unknown metric type.
    if (in.failed()) return in.finish(std::move(m));
    if (type == "counter") {
        // Counters are read as 64-bit integers and not as double, which cannot hold every whole
        // number above 2^53 exactly.
        std::uint64_t v = 0;
        in.required("value", v);
        m.value = CrashReportCounterValue{v};
    } else if (type == "gauge" || type == "distribution") {
        double v = 0;
        in.required("value", v);
        if (type == "gauge") {
            m.value = CrashReportGaugeValue{v};
        } else {
            m.value = CrashReportDistributionValue{v};
        }
    } else {
        // Only records the failure; control runs on through the unit and leaves at the next
        // failed() test, before any attribute is read.
        in.fail(DecodingError::dataCorrupted(app::support::appending(path, "type"), "Unknown metric type"));
    }
    std::optional<std::string> unit;
    in.strictOptional("unit", unit);
    // An empty optional compares unequal to "byte" and is false in the second test, so a missing
    // unit passes both branches without an error.
    if (unit == "byte") m.unit = CrashReportMetricUnit::byte;
    else if (unit) in.fail(DecodingError::dataCorrupted(app::support::appending(path, "unit"), "Unknown unit"));
    if (in.failed()) return in.finish(std::move(m));
    const JSON* attributes = in.decoder().find("attributes");
    // {} is accepted as no attributes; a missing key, a list or a null is refused.
    if (attributes == nullptr || !attributes->is_object()) {
        in.fail(DecodingError::dataCorrupted(app::support::appending(path, "attributes"), "Missing attributes"));
        return in.finish(std::move(m));
    }
    for (const auto& [key, a] : attributes->items()) {
        // The path includes the attribute's own key, so the error points at the one that is
        // malformed.
        const CodingPath at = app::support::appending(app::support::appending(path, "attributes"), key);
        // Must come before the lookups below: on a const JSON value operator[] requires the key to
        // exist.
        if (!a.is_object() || !a.contains("type") || !a.contains("value")) {
            in.fail(DecodingError::dataCorrupted(at, "Malformed attribute"));
            break;
        }
        const JSON& v = a["value"];
        const JSON& t = a["type"];
        // The label chooses the C++ type and the value has to agree with it. An "integer" of 2.5
        // is refused, while a "double" of 2 is accepted as 2.0, since is_number() covers whole
        // numbers too. An unknown label ends in the last branch.
        if (t == "string" && v.is_string()) m.attributes.emplace(key, v.get<std::string>());
        else if (t == "boolean" && v.is_boolean()) m.attributes.emplace(key, v.get<bool>());
        else if (t == "integer" && v.is_number_integer()) m.attributes.emplace(key, v.get<std::int64_t>());
        else if (t == "double" && v.is_number()) m.attributes.emplace(key, v.get<double>());
        else {
            in.fail(DecodingError::dataCorrupted(at, "Malformed attribute"));
            // The first malformed attribute ends the loop; finish() is then called on a reader
            // already marked as failed.
            break;
        }
    }
    return in.finish(std::move(m));
}

app::support::OrderedJSON encodeSession(const SessionUpdate& s) {
    // Indexed by the numeric value of the status, so the words must stand in the order of the
    // enumerators and no enumerator may exceed 3.
    static constexpr std::array<std::string_view, 4> kStatus{"ok", "exited", "crashed", "abnormal"};
    app::support::OrderedJSON out = app::support::OrderedJSON::object();
    out["sid"] = s.sessionId;
    out["init"] = s.init;
    out["status"] = kStatus[static_cast<std::size_t>(s.status)];
    out["started"] = formatTime(s.started);
    out["timestamp"] = formatTime(s.timestamp);
    app::support::OrderedJSON attrs = app::support::OrderedJSON::object();
    if (s.releaseName) attrs["release"] = *s.releaseName;
    if (s.environment) attrs["environment"] = *s.environment;
    // Present even with neither release nor environment, then as {}.
    out["attrs"] = std::move(attrs);
    return out;
}

// Borrows the event encoder: the scope is laid into a fresh event so that its tags, user and
// breadcrumbs take the same form as in a real one. Only these three are carried over. Empty tags
// or breadcrumbs are left unset, which decodes to the same empty containers.
app::support::OrderedJSON encodeScopeSnapshot(const ports::CrashReportScope& scope) {
    ports::CrashReportEvent carrier;
    if (!scope.tags.empty()) carrier.tags = scope.tags;
    carrier.user = scope.user;
    if (!scope.breadcrumbs.empty()) carrier.breadcrumbs = scope.breadcrumbs;
    app::support::OrderedJSON out = encodeEvent(carrier);
    // encodeEvent() writes this key in every case, but a scope has no event id.
    out.erase("event_id");
    return out;
}

// Gives an empty scope for text that is not JSON, is not an object or holds a member readEvent()
// refuses. It is all or nothing: the scope is filled only after the whole carrier has been read,
// so one bad breadcrumb also drops the tags and the user.
ports::CrashReportScope decodeScopeSnapshot(std::string_view text) {
    ports::CrashReportScope scope;
    auto tree = app::support::parseJSON(text);
    if (!tree || !tree->is_object()) return scope;
    (*tree)["event_id"] = "";
    // The path can be empty because the error, and any position in it, is dropped on the next
    // line.
    auto carrier = readEvent(*tree, {});
    if (!carrier) return scope;
    if (carrier->tags) scope.tags = std::move(*carrier->tags);
    scope.user = std::move(carrier->user);
    if (carrier->breadcrumbs) scope.breadcrumbs = std::move(*carrier->breadcrumbs);
    return scope;
}

}  // namespace norvalis::app::linux_crash_report::crash_report
