#pragma once

// Compact JSON objects written member by member into a caller's buffer, in
// call order: the common part of the network module's document writers.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/support/json.hpp"

namespace norvalis::network::detail {

class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    void close() { out_.push_back('}'); }

    // Opens a member and gives the buffer to write its value into.
    std::string& key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_.append(name);  // member names are plain ASCII literals
        out_.append("\":");
        return out_;
    }
    void text(std::string_view name, std::string_view value) { support::append_json_string(key(name), value); }
    void optional_text(std::string_view name, const std::optional<std::string>& value) {
        if (value) text(name, *value);
    }
    void boolean(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
    void optional_boolean(std::string_view name, const std::optional<bool>& value) {
        if (value) boolean(name, *value);
    }
    void integer(std::string_view name, std::uint64_t value) { append_integer(key(name), value); }
    void signed_integer(std::string_view name, std::int64_t value) { append_integer(key(name), value); }
    void null(std::string_view name) { key(name).append("null"); }
    void text_list(std::string_view name, const std::vector<std::string>& values) {
        std::string& out = key(name);
        out.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) out.push_back(',');
            support::append_json_string(out, values[i]);
        }
        out.push_back(']');
    }

    template <class Int>
    static void append_integer(std::string& out, Int value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace norvalis::network::detail
