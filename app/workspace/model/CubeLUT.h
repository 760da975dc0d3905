// A colour lookup table read from a ".cube" text file, for the preview only.
// Plain C++ (no Qt) so the reader can be fuzzed on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CubeLUTError {
    enum class Kind {
        sizeMismatch,       // the row count differs from the declared size
        noSizeDeclaration,  // no size line that reads as a number
        emptyFile,
        sizeTooSmall,  // below 2 entries per axis: nothing to interpolate
        sizeTooLarge,  // a declared cube beyond any file we read
        notFinite,     // infinity or not-a-number in a domain or a row
        fileTooLarge,
        notUtf8,
        unreadable,
    };
    Kind kind = Kind::emptyFile;
    std::int64_t expected = 0;
    std::int64_t got = 0;
    std::string detail;  // the size or the system's reason, where one applies

    std::string description() const;
};

struct CubeLUTResult;

struct CubeLUT {
    enum class LUTType { oneD, threeD };
    using Triple = std::array<float, 3>;

    LUTType type = LUTType::threeD;
    std::int64_t size = 0;
    Triple domainMin{0.f, 0.f, 0.f};
    Triple domainMax{1.f, 1.f, 1.f};
    // 3D: red index fastest, then green, then blue. 1D: entry k per channel.
    std::vector<Triple> data;
    std::string title;

    // Files above this size are refused before they are read.
    static constexpr std::int64_t maxFileBytes = 64LL << 20;

    static CubeLUTResult load(const std::string &path);
    // Parses the text of a file; title is the default title (the file's name
    // without its extension).
    static CubeLUTResult parse(std::string_view bytes, std::string title);

    friend bool operator==(const CubeLUT &, const CubeLUT &) = default;
};

struct CubeLUTResult {
    std::optional<CubeLUT> lut;
    CubeLUTError error;  // meaningful only without a table
};
