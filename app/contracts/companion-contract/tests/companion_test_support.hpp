#pragma once

// Tables of edits to a companion document: each case changes, adds or
// removes one member (named by a JSON pointer) of a good document and says
// whether the document still reads. A failure must be of the expected kind
// and sit exactly at the edited member (its coding path is the pointer), or
// at the member the case names. A
// document that reads is written back, read again to an equal value, and
// its writing holds no null.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json_coding_test_support.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract::test_support {

using namespace norvalis::app::support::test_support;

using support::encodeJSON;

// The document edited at `pointer`: set to `replacement` (JSON text), or the
// member removed when there is none.
inline support::JSON companionEdited(const support::JSON& base, const std::string& pointer,
                                     const std::optional<std::string>& replacement) {
    support::JSON out = base;
    const support::JSON::json_pointer at(pointer);
    if (replacement) {
        out[at] = tree(*replacement);
    } else {
        out[at.parent_pointer()].erase(at.back());
    }
    return out;
}

// "/queue/items/0/phase" as a coding path: all-digit steps are list positions.
inline support::CodingPath companionPathOf(const std::string& pointer) {
    support::CodingPath out;
    std::size_t at = 0;
    while (at < pointer.size()) {
        const std::size_t next = pointer.find('/', at + 1);
        const std::string step = pointer.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        const bool index = !step.empty() && step.find_first_not_of("0123456789") == std::string::npos;
        out.push_back(index ? support::CodingKey::index(std::stoul(step)) : support::CodingKey::key(step));
        at = next == std::string::npos ? pointer.size() : next;
    }
    return out;
}

inline bool companionHoldsNull(const support::OrderedJSON& value) {
    if (value.is_null()) return true;
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (companionHoldsNull(element)) return true;
        }
    }
    return false;
}

struct CompanionEdit {
    CompanionEdit(std::string pointer_, std::optional<std::string> replacement_,
                  std::optional<support::DecodingErrorKind> failure_,
                  std::optional<std::string> failsAt_ = std::nullopt)
        : pointer(std::move(pointer_)),
          replacement(std::move(replacement_)),
          failure(failure_),
          failsAt(std::move(failsAt_)) {}

    std::string pointer;
    std::optional<std::string> replacement;             // none: the member is removed
    std::optional<support::DecodingErrorKind> failure;  // none: the document still reads
    std::optional<std::string> failsAt;                 // where it fails, when not at the edited member
};

// Writes `value`, checks the writing holds no null, and reads it back equal.
template <support::Decodable T>
void expectCompanionRoundTrip(const T& value, const std::string& label) {
    const support::OrderedJSON written = encodeJSON(value);
    EXPECT_FALSE(companionHoldsNull(written)) << label << ": " << support::encodeToText(written);
    const auto again = support::decodeFromText<T>(support::encodeToText(written));
    ASSERT_TRUE(again.has_value()) << label << ": " << support::encodeToText(written);
    EXPECT_TRUE(*again == value) << label << ": " << support::encodeToText(written);
}

template <support::Decodable T>
void expectCompanionEdits(std::string_view base, const std::vector<CompanionEdit>& edits) {
    const support::JSON document = tree(base);
    for (const auto& edit : edits) {
        const std::string label = edit.pointer + " = " + edit.replacement.value_or("(removed)");
        const auto decoded = support::decodeValue<T>(companionEdited(document, edit.pointer, edit.replacement));
        if (!edit.failure) {
            ASSERT_TRUE(decoded.has_value()) << label << ": " << decoded.error().description;
            expectCompanionRoundTrip(*decoded, label);
        } else {
            ASSERT_FALSE(decoded.has_value()) << label;
            EXPECT_EQ(decoded.error().kind, *edit.failure) << label << ": " << decoded.error().description;
            EXPECT_EQ(decoded.error().codingPath, companionPathOf(edit.failsAt.value_or(edit.pointer))) << label;
        }
    }
}

// The document read as T, failing the test when it does not read.
template <support::Decodable T>
T companionRead(std::string_view text) {
    auto decoded = support::decodeFromText<T>(text);
    EXPECT_TRUE(decoded.has_value()) << text << ": " << (decoded ? "" : decoded.error().description);
    return decoded.value_or(T{});
}

// The writing of `value` as one parsed tree, for comparisons that ignore key order.
template <class T>
support::JSON companionWritten(const T& value) {
    return tree(support::encodeToText(encodeJSON(value)));
}

}  // namespace norvalis::app::companion_contract::test_support
