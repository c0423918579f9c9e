// The tree made straight from a written document must be the tree its text
// parses to: the state payloads compare numbers by kind (unsigned counts)
// and print NaN as null, so a direct copy that kept the writer's kinds
// would publish a different document.

#include "parsed_tree.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace norvalis::app::control_bridge {
namespace {

struct Case {
    const char* name;
    support::OrderedJSON written;
};

TEST(ParsedTree, EqualsTheTreeOfTheWrittenText) {
    const Case cases[] = {
        {"non-negative integers read back unsigned", support::OrderedJSON{{"zero", 0}, {"count", 42}}},
        {"negative integers stay signed", support::OrderedJSON{{"offset", -7}}},
        {"largest unsigned", support::OrderedJSON{{"bytes", std::numeric_limits<std::uint64_t>::max()}}},
        {"floats keep their value", support::OrderedJSON{{"level", 0.1}, {"whole", 2.0}, {"negativeZero", -0.0}}},
        {"non-finite numbers read back null",
         support::OrderedJSON{{"nan", std::nan("")}, {"inf", std::numeric_limits<double>::infinity()}}},
        {"nested objects and arrays in writer order",
         support::OrderedJSON{
             {"z", support::OrderedJSON::array({1, -1, support::OrderedJSON{{"b", true}, {"a", nullptr}}})},
             {"a", support::OrderedJSON::object()},
             {"empty", support::OrderedJSON::array()}}},
        {"text with escapes and non-ASCII", support::OrderedJSON{{"title", "caf\xc3\xa9 \"q\"\n/"}}},
        {"a scalar document", support::OrderedJSON(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const support::JSON direct = parsedTree(c.written);
        const support::JSON reparsed = support::JSON::parse(c.written.dump());
        EXPECT_EQ(direct, reparsed);
        EXPECT_EQ(direct.dump(), reparsed.dump());
        // Equality compares numbers by value; the kinds must agree too.
        const auto kinds = [](const support::JSON& tree) {
            std::string out;
            const auto walk = [&out](const auto& self, const support::JSON& node) -> void {
                out += std::to_string(static_cast<int>(node.type()));
                if (node.is_structured()) {
                    for (const auto& child : node) self(self, child);
                }
            };
            walk(walk, tree);
            return out;
        };
        EXPECT_EQ(kinds(direct), kinds(reparsed));
    }
}

}  // namespace
}  // namespace norvalis::app::control_bridge
