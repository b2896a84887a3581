/*
 * Checks that parseBounded takes JSON nested up to maxNesting levels and gives a discarded value
 * for deeper or malformed text. A table of documents, most of them built by nested, probes both
 * sides of the bound and is compared with the library's own parse. The remaining tests cover the
 * optional arguments: comments, a caller's callback, reading one value out of a longer text, and
 * the JSON type that is returned.
 */
#include "json_depth.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace
{

using common::json::maxNesting;
using common::json::parseBounded;

// Puts open in front of inside and close behind it, levels times each: nested(2, "[", "]") gives
// [[1]]. A scalar inside adds no level, so the depth equals levels, but an inside of "[]" makes it
// one more.
std::string nested(int levels, const std::string& open,
                   const std::string& close, const std::string& inside = "1")
{
    std::string text;
    for (int i = 0; i < levels; ++i)
    {
        text += open;
    }
    text += inside;
    for (int i = 0; i < levels; ++i)
    {
        text += close;
    }
    return text;
}

struct Case
{
    // Becomes the gtest case name, so it must be unique and hold no spaces or punctuation.
    const char* name;
    std::string text;
    // False both for text that is too deep and for text that is not JSON, since either gives a
    // discarded value.
    bool parses;
};

class Bound : public ::testing::TestWithParam<Case>
{};

TEST_P(Bound, RefusesOnlyWhatIsTooDeepOrNotJson)
{
    const auto doc = parseBounded(GetParam().text);
    EXPECT_EQ(!doc.is_discarded(), GetParam().parses);
    // The plain parse throws on malformed text, so only the documents expected to parse are
    // compared with it.
    if (GetParam().parses)
    {
        EXPECT_EQ(doc, nlohmann::json::parse(GetParam().text));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Bound,
    ::testing::Values(
        Case{"scalar", "42", true},
        Case{"arraysAtTheBound", nested(maxNesting, "[", "]"), true},
        Case{"arraysOneBeyond", nested(maxNesting + 1, "[", "]"), false},
        Case{"objectsAtTheBound", nested(maxNesting, "{\"a\":", "}"), true},
        Case{"objectsOneBeyond", nested(maxNesting + 1, "{\"a\":", "}"), false},
        Case{"emptyInnermostBeyond", nested(maxNesting, "[", "]", "[]"), false},
        // Depth in a later member, behind a shallow one.
        Case{"deepSecondMember",
             "{\"x\": 1, \"y\": " + nested(maxNesting, "[", "]") + "}", false},
        Case{"wideButShallow", nested(maxNesting, "[", "]", "1,2,3,4,5,6"),
             true},
        Case{"manyShallowSiblings", "[[1],[2],[3],{\"a\":[4]}]", true},
        Case{"notJson", "{\"a\": [1, 2,]}", false},
        Case{"deepAndUnterminated", std::string(200000, '['), false},
        Case{"deepAndTerminated", nested(200000, "[", "]"), false},
        Case{"sensorFileThatCrashed",
             "{\"GPU_1_DIE_TEMP\": {\"Threshold\": {\"Fatal\": " +
                 nested(200000, "[", "]") + "}}}",
             false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedParse, ReadsStreamsAndTakesCommentsWhenAsked)
{
    // The comment ends at the newline, so the closing brace on the next line still belongs to the
    // document.
    std::istringstream file("{\"a\": [1] // note\n}");
    EXPECT_EQ(parseBounded(file, true), nlohmann::json({{"a", {1}}}));
    EXPECT_TRUE(parseBounded("{\"a\": 1 /* no */}").is_discarded());
}

// A reader's own callback still drops what it drops, with the library's
// depths, and never sees the levels past the bound.
TEST(BoundedParse, InnerCallbackSeesTheValuesWithinTheBound)
{
    // Below any depth the callback can be given, so the first call replaces it.
    int deepest = -1;
    const nlohmann::json::parser_callback_t dropB =
        [&](int depth, nlohmann::json::parse_event_t event,
            nlohmann::json& parsed) {
            deepest = std::max(deepest, depth);
            return !(event == nlohmann::json::parse_event_t::key &&
                     parsed == "b");
        };
    EXPECT_EQ(parseBounded(std::string(R"({"a": 1, "b": [2]})"), false, dropB),
              nlohmann::json({{"a", 1}}));
    // Start afresh, or the depth from the small document above would be mixed into this check.
    deepest = -1;
    EXPECT_TRUE(
        parseBounded(nested(1000, "[", "]"), false, dropB).is_discarded());
    EXPECT_LT(deepest, maxNesting);
}

TEST(BoundedParse, ReadsOneValueAndLeavesTheRestWhenNotStrict)
{
    EXPECT_EQ(parseBounded(std::string("[1] junk"), false, nullptr, false),
              nlohmann::json({1}));
    EXPECT_TRUE(parseBounded(std::string("[1] junk")).is_discarded());
    // Not being strict forgives only what follows the value; the value itself must still keep to
    // the bound.
    EXPECT_TRUE(parseBounded(nested(maxNesting + 1, "[", "]") + " junk", false,
                             nullptr, false)
                    .is_discarded());
}

TEST(BoundedParse, KeepsTheCallersJsonType)
{
    const auto doc = parseBounded<nlohmann::ordered_json>(
        std::string(R"({"z": 1, "a": 2})"));
    // The default json type sorts its keys and would have "a" first; ordered_json keeps the order
    // of the text.
    EXPECT_EQ(doc.begin().key(), "z");
}

} // namespace
