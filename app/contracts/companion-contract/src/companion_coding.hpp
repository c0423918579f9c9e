#pragma once

// Lists of companion records through the coding layer: every element reads
// and writes by its own type's rules, and one bad element fails the list
// (the failure's path names its position).

#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::encodeJSON;

// The reader of a list of T, for RecordReader's `required(key, out, read)`.
template <support::Decodable T>
support::Decoded<std::vector<T>> decodeCompanionList(const support::JSON& value, const support::CodingPath& path) {
    return support::decodeList<T>(value, path, &support::decodeValue<T>);
}

// Found by ObjectEncoder for a list member of a companion record.
template <class T>
support::OrderedJSON encodeJSON(const std::vector<T>& values) {
    support::OrderedJSON out = support::OrderedJSON::array();
    for (const auto& value : values) out.push_back(encodeJSON(value));
    return out;
}

}  // namespace norvalis::app::companion_contract
