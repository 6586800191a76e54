#pragma once

// A table of written inputs and what one class parser says for each (nullopt: the class declines).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm_test {

struct WrittenCase {
    std::string input;
    std::optional<std::string> spoken;
};

template <typename Parse>
void expectReadings(Parse parse, const std::vector<WrittenCase>& cases) {
    for (const auto& [input, spoken] : cases) {
        const std::optional<std::string> got = parse(std::string_view(input));
        EXPECT_EQ(got, spoken) << "input: \"" << input << "\"";
    }
}

}  // namespace textnorm_test
