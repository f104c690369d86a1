// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/IntegerText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a table of strings through readIntegerText and checks that each gives either its number
// with a null fault, or no number with the reason for the refusal.
TEST(IntegerText, TheWholeTextIsTheNumberOrItIsRefusedWithItsReason) {
    struct Case {
        std::string text;
        std::optional<int64_t> value;
        const char* fault;
    };
    const char* kForm = "is not a whole decimal number";
    // Both ends of int64_t are accepted, while 9223372036854775808, one past the top, is refused
    // for its range. The row built with length 3 keeps its NUL byte, which a plain literal would
    // lose.
    const Case cases[] = {
        {"8080", 8080, nullptr},
        {"0", 0, nullptr},
        {"08080", 8080, nullptr},
        {"+80", 80, nullptr},
        {"-1", -1, nullptr},
        {"9223372036854775807", INT64_MAX, nullptr},
        {"-9223372036854775808", INT64_MIN, nullptr},
        {"", std::nullopt, "is empty"},
        {"8O80", std::nullopt, kForm},
        {"abc", std::nullopt, kForm},
        {" 80", std::nullopt, kForm},
        {"80 ", std::nullopt, kForm},
        {"8 0", std::nullopt, kForm},
        {"+", std::nullopt, kForm},
        {"-", std::nullopt, kForm},
        {"+-5", std::nullopt, kForm},
        {"--5", std::nullopt, kForm},
        {"0x50", std::nullopt, kForm},
        {"80.0", std::nullopt, kForm},
        {std::string("80\0", 3), std::nullopt, kForm},
        {"9223372036854775808", std::nullopt, "is beyond the 64-bit range"},
        {"-99999999999999999999", std::nullopt, "is beyond the 64-bit range"},
    };
    for (const Case& c : cases) {
        const IntegerText read = readIntegerText(c.text);
        EXPECT_EQ(read.value, c.value) << '"' << c.text << '"';
        // EXPECT_STREQ takes two null pointers as equal, so accepted rows also prove that no fault
        // is set.
        EXPECT_STREQ(read.fault, c.fault) << '"' << c.text << '"';
    }
}

}  // namespace
