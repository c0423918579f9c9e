#include "json_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace ostrel {

namespace {

struct NotEncodable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool isValidUTF8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::string quoted(const std::string& text) {
    if (!isValidUTF8(text)) throw NotEncodable("text is not UTF-8");
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string jsonDouble(double value) {
    if (!std::isfinite(value)) throw NotEncodable("a number that JSON cannot hold");
    return shortestDecimal(value, false);
}

// Members are kept in a sorted map, so the keys come out in byte order.
std::string object(const std::map<std::string, std::string>& members) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        out += quoted(key) + ':' + value;
    }
    return out + "}";
}

template <class Encode>
std::string lineOrFallback(Encode&& encode) {
    try {
        return encode() + "\n";
    } catch (...) {
        return kFallbackJSONLine;
    }
}

void writeStandardOutput(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

}  // namespace

std::string shortestDecimal(double value, bool pointZero) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc{} ? end : buffer);
    if (pointZero && std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string jsonLine(const PermissionResult& result) {
    return lineOrFallback([&] {
        std::map<std::string, std::string> members{
            {"granted", boolean(result.granted)},
            {"requested", boolean(result.requested)},
        };
        if (result.message) members["message"] = quoted(*result.message);
        if (result.failureKind) members["failureKind"] = quoted(*result.failureKind);
        return object(members);
    });
}

std::string jsonLine(const HandoffSelfTestResult& result) {
    return lineOrFallback([&] {
        std::string sequences = "[";
        for (std::size_t i = 0; i < result.sequences.size(); ++i) {
            sequences += (i ? "," : "") + std::to_string(result.sequences[i]);
        }
        std::string sampleTimes = "[";
        for (std::size_t i = 0; i < result.sampleTimes.size(); ++i) {
            sampleTimes += (i ? "," : "") + jsonDouble(result.sampleTimes[i]);
        }
        return object({
            {"passed", boolean(result.passed)},
            {"pcmHex", quoted(result.pcmHex)},
            {"sequences", sequences + "]"},
            {"sampleTimes", sampleTimes + "]"},
            {"workerWrites", std::to_string(result.workerWrites)},
            {"idleWakeupsPerSecond", std::to_string(result.idleWakeupsPerSecond)},
            {"maxIdleBackoffMicros", std::to_string(result.maxIdleBackoffMicros)},
            {"normalCadenceCallbacksDuringMaxIdle", std::to_string(result.normalCadenceCallbacksDuringMaxIdle)},
            {"idleBurstDrained", boolean(result.idleBurstDrained)},
            {"overflowFailure", std::to_string(result.overflowFailure)},
            {"terminalFlushFrames", std::to_string(result.terminalFlushFrames)},
        });
    });
}

void emitJSON(const PermissionResult& result) { writeStandardOutput(jsonLine(result)); }
void emitJSON(const HandoffSelfTestResult& result) { writeStandardOutput(jsonLine(result)); }

}  // namespace ostrel
