// The name of a parameterised test case, taken from its table row.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace board_test {

// For rows with a `name` field: INSTANTIATE_TEST_SUITE_P(..., CaseName()).
struct CaseName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace board_test
