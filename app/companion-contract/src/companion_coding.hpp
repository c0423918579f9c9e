#pragma once

// Lists of companion records through the coding layer: every element reads
// and writes by its own type's rules, and one bad element fails the list
// (the failure's path names its position).

#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::encodeJSON;

// The reader of a list of T, for RecordReader's `required(key, out, read)`.
template <Decodable T>
Decoded<std::vector<T>> decodeCompanionList(const JSON& value, const CodingPath& path) {
    return decodeList<T>(value, path, &decodeValue<T>);
}

// Found by ObjectEncoder for a list member of a companion record.
template <class T>
OrderedJSON encodeJSON(const std::vector<T>& values) {
    OrderedJSON out = OrderedJSON::array();
    for (const auto& value : values) out.push_back(encodeJSON(value));
    return out;
}

}  // namespace norvalis::app::companion_contract
