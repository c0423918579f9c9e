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

inline JSON parsedTree(const OrderedJSON& written) {
    switch (written.type()) {
        case OrderedJSON::value_t::object: {
            JSON tree = JSON::object();
            for (const auto& [key, value] : written.items()) tree[key] = parsedTree(value);
            return tree;
        }
        case OrderedJSON::value_t::array: {
            JSON tree = JSON::array();
            tree.get_ref<JSON::array_t&>().reserve(written.size());
            for (const auto& value : written) tree.push_back(parsedTree(value));
            return tree;
        }
        case OrderedJSON::value_t::number_integer: {
            const auto number = written.get<OrderedJSON::number_integer_t>();
            if (number >= 0) return JSON(static_cast<JSON::number_unsigned_t>(number));
            return JSON(number);
        }
        case OrderedJSON::value_t::number_float: {
            const auto number = written.get<OrderedJSON::number_float_t>();
            if (!std::isfinite(number)) return JSON(nullptr);
            return JSON(number);
        }
        case OrderedJSON::value_t::binary:
        case OrderedJSON::value_t::discarded:
            // Neither has a text form of its own: the text's answer stands.
            return JSON::parse(written.dump());
        default:
            return JSON(written);
    }
}

}  // namespace norvalis::app::control_bridge
