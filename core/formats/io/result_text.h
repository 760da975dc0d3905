// Result codes are 0 or negative numbers, named per module (the same number
// means different things in different modules). Each module keeps one table of
// its codes' texts and looks a code up here.
#pragma once

#include <cstddef>
#include <cstdint>

struct ResultText {
    std::int32_t code;
    const char *text;
};

// The text of code in table; unknown for a code the module does not use.
template <std::size_t N>
constexpr const char *result_text(const ResultText (&table)[N], std::int32_t code,
                                  const char *unknown = "unknown result") {
    for (const ResultText &e : table)
        if (e.code == code) return e.text;
    return unknown;
}
