// The tables of parameterized tests hold cases with a `name`: it names the test and is what gtest
// prints for the case.
#pragma once

#include <concepts>
#include <ostream>
#include <string>

namespace wsd_test {

template <class test_case>
concept named_case = requires(const test_case& c) {
    { c.name } -> std::convertible_to<std::string>;
};

// gtest looks PrintTo up by argument-dependent lookup only: a file whose cases live in its unnamed
// namespace brings this one in there with `using wsd_test::PrintTo;`.
template <named_case test_case> void PrintTo(const test_case& c, std::ostream* os) {
    *os << c.name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P.
struct case_name {
    template <class param_info> std::string operator()(const param_info& info) const {
        return info.param.name;
    }
};

} // namespace wsd_test
