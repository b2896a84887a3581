#pragma once

// Parsing of JSON files and messages with a bound on their nesting.  The
// library's parser itself does not recurse, but the trees it builds are
// walked recursively (by our readers and by the library's own dump and
// comparison), so a document nested many thousands of levels deep ends a
// daemon on its stack.  No file or message of ours nests more than a
// handful of levels: a deeper one is refused as soon as the parser sees the
// level past the bound, before anything below it is built.

#include <nlohmann/json.hpp>

namespace common::json
{

// Levels of arrays and objects, the outermost counting as one.
inline constexpr int maxNesting = 64;

namespace detail
{

// A tree builder of the library that stops the parse at the first array or
// object past the bound.
template <typename Builder>
class DepthBounded : public Builder
{
  public:
    using Builder::Builder;

    bool start_object(std::size_t n)
    {
        return enter() && Builder::start_object(n);
    }
    bool start_array(std::size_t n)
    {
        return enter() && Builder::start_array(n);
    }
    bool end_object()
    {
        --depth_;
        return Builder::end_object();
    }
    bool end_array()
    {
        --depth_;
        return Builder::end_array();
    }

  private:
    bool enter()
    {
        return ++depth_ <= maxNesting;
    }

    int depth_ = 0;
};

template <typename Builder, typename BasicJson, typename Input>
bool build(Builder& builder, Input&& input, bool strict, bool ignoreComments)
{
    return BasicJson::sax_parse(std::forward<Input>(input), &builder,
                                BasicJson::input_format_t::json, strict,
                                ignoreComments);
}

} // namespace detail

// As BasicJson::parse(input, inner, false, ignoreComments): a discarded
// value for text that is not JSON and, too, for a document nested deeper
// than maxNesting.  inner, when given, filters as the library's parser
// callback does.  strict false reads one value and leaves what follows it,
// as the library's stream extraction does.
template <typename BasicJson = nlohmann::json, typename Input>
BasicJson parseBounded(Input&& input, bool ignoreComments = false,
                       typename BasicJson::parser_callback_t inner = nullptr,
                       bool strict = true)
{
    BasicJson doc;
    bool parsed = false;
    if (inner)
    {
        detail::DepthBounded<
            nlohmann::detail::json_sax_dom_callback_parser<BasicJson>>
            builder(doc, inner, false);
        parsed = detail::build<decltype(builder), BasicJson>(
            builder, std::forward<Input>(input), strict, ignoreComments);
        if (parsed && doc.is_discarded())
        {
            doc = nullptr; // the callback dropped the whole document
        }
    }
    else
    {
        detail::DepthBounded<nlohmann::detail::json_sax_dom_parser<BasicJson>>
            builder(doc, false);
        parsed = detail::build<decltype(builder), BasicJson>(
            builder, std::forward<Input>(input), strict, ignoreComments);
    }
    return parsed ? doc : BasicJson(BasicJson::value_t::discarded);
}

} // namespace common::json
