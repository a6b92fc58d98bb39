// For tables of parameterised cases whose struct has a label: the label
// names the case in test names and in messages.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

namespace zirven_test {

template <typename Case>
concept Labelled = requires(const Case& c) {
    { std::string(c.label) };
};

// Found by argument-dependent lookup for a case struct of a test's own
// namespace once that namespace says "using zirven_test::PrintTo;"; it wins
// over googletest's byte dump, which takes any type.
template <Labelled Case>
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.label;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for such a table.
struct CaseLabel {
    template <Labelled Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return std::string(info.param.label);
    }
};

} // namespace zirven_test
