#pragma once

// The parsed tree of a document a writer built, made without printing it
// and reading the text back. The result equals what parsing the printed
// text gives: a non-negative integer reads back as unsigned, and a number
// that has no text form (NaN, infinity) as null. The control state is built
// this way on every publication, so the round trip through text was the
// largest part of an idle heartbeat.

#include <cmath>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::control_bridge {

inline support::JSON parsedTree(const support::OrderedJSON& written) {
    switch (written.type()) {
        case support::OrderedJSON::value_t::object: {
            support::JSON tree = support::JSON::object();
            for (const auto& [key, value] : written.items()) tree[key] = parsedTree(value);
            return tree;
        }
        case support::OrderedJSON::value_t::array: {
            support::JSON tree = support::JSON::array();
            tree.get_ref<support::JSON::array_t&>().reserve(written.size());
            for (const auto& value : written) tree.push_back(parsedTree(value));
            return tree;
        }
        case support::OrderedJSON::value_t::number_integer: {
            const auto number = written.get<support::OrderedJSON::number_integer_t>();
            if (number >= 0) return support::JSON(static_cast<support::JSON::number_unsigned_t>(number));
            return support::JSON(number);
        }
        case support::OrderedJSON::value_t::number_float: {
            const auto number = written.get<support::OrderedJSON::number_float_t>();
            if (!std::isfinite(number)) return support::JSON(nullptr);
            return support::JSON(number);
        }
        case support::OrderedJSON::value_t::binary:
        case support::OrderedJSON::value_t::discarded:
            // Neither has a text form of its own: the text's answer stands.
            return support::JSON::parse(written.dump());
        default: return support::JSON(written);
    }
}

}  // namespace norvalis::app::control_bridge
