/*
 * Reads a text colour table into a CubeLUT, or reports why it cannot. load() checks the path and
 * size and hands the bytes to parse(), which cuts them into lines and sorts each into title, size,
 * domain or data row. The declared size is compared with the rows only after the last line, so the
 * declaration may stand anywhere. Rows that cannot be read are skipped, and show up as a wrong
 * count.
 */
#include "app/workspace/model/CubeLUT.h"

#include <locale.h>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using Kind = CubeLUTError::Kind;

// Leaves the table empty beside the error, so a failed result never carries a partly read table.
CubeLUTResult failure(Kind kind, std::int64_t expected = 0, std::int64_t got = 0,
                      std::string detail = {}) {
    return {std::nullopt, CubeLUTError{kind, expected, got, std::move(detail)}};
}

bool validUtf8(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Written as a subtraction so it cannot overflow; it refuses a sequence cut off by the end
        // of the text.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static constexpr std::uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 80
        // decode to 0, which is below the two-byte minimum of 0x80.
        if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Length of the line break at s[i], 0 when there is none: LF, CR, VT, FF,
// NEL, LS and PS each end a line.
std::size_t lineBreakAt(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // CR and LF each end a line, so a CRLF pair yields an extra empty line, which parse() ignores.
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto d = static_cast<unsigned char>(s[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

// Length of a space separator or tab starting at s[i] (forward), 0 if none.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    // Reads past the end give 0, which matches no separator byte, so a separator cut short is not
    // recognised.
    auto b = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    if (b(0) == ' ' || b(0) == '\t') return 1;
    if (b(0) == 0xC2 && b(1) == 0xA0) return 2;
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF)) return 3;
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

std::string_view trim(std::string_view s) {
    for (std::size_t n; !s.empty() && (n = spaceAt(s, 0)) > 0;) s.remove_prefix(n);
    // From the end: try each separator length that could end the text.
    for (bool more = true; more && !s.empty();) {
        more = false;
        for (std::size_t len : {1u, 2u, 3u}) {
            // The length must match too, so that the separator ends exactly at the end of the
            // text. For a trailing C2 A0, length 1 sees only A0 and fails; length 2 matches and
            // both bytes go.
            if (s.size() >= len && spaceAt(s, s.size() - len) == len) {
                s.remove_suffix(len);
                more = true;
                break;
            }
        }
    }
    return s;
}

// Splits at the plain space only, while trim() knows other separators too. Runs of spaces give no
// empty words, and the views point into the caller's text.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t b = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > b) out.push_back(line.substr(b, i - b));
    }
    return out;
}

std::optional<std::int64_t> readInteger(std::string_view w) {
    std::size_t i = 0;
    bool negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
    if (i == w.size()) return std::nullopt;
    // Accumulate toward the sign so INT64_MIN reads too.
    std::int64_t v = 0;
    for (; i < w.size(); ++i) {
        if (w[i] < '0' || w[i] > '9') return std::nullopt;
        const int d = w[i] - '0';
        if (negative) {
            if (v < (INT64_MIN + d) / 10) return std::nullopt;
            v = v * 10 - d;
        } else {
            // Tested before multiplying, so overflow is refused and never happens. With v =
            // 922337203685477580 a next digit of 7 still fits INT64_MAX, and 8 does not.
            if (v > (INT64_MAX - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
    }
    return v;
}

// A whole word in the C locale's float notation, whatever the user's locale.
std::optional<float> readFloat(std::string_view w) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtof_l would skip leading white space, so a word that starts with a tab has to be refused
    // here.
    if (w.empty() || std::isspace(static_cast<unsigned char>(w.front()))) return std::nullopt;
    const std::string text(w);
    char *end = nullptr;
    const float v = strtof_l(text.c_str(), &end, cLocale);
    // Refuses leftovers, as in "0.5x". Words such as "nan" and "inf" do pass, and parse() rejects
    // them if they end up in the table or domain.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

// Drops words that are not numbers instead of failing the line: "0.1 x 0.2 0.3" gives three
// values.
std::vector<float> floatsOf(const std::vector<std::string_view> &ws, std::size_t from) {
    std::vector<float> out;
    for (std::size_t i = from; i < ws.size(); ++i)
        if (auto f = readFloat(ws[i])) out.push_back(*f);
    return out;
}

bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

bool finite(const CubeLUT::Triple &t) {
    return std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]);
}

}  // namespace

std::string CubeLUTError::description() const {
    switch (kind) {
        case Kind::sizeMismatch:
            return "Expected " + std::to_string(expected) + " entries, got " + std::to_string(got);
        case Kind::noSizeDeclaration:
            return "No LUT_1D_SIZE or LUT_3D_SIZE found";
        case Kind::emptyFile:
            return "File is empty";
        case Kind::sizeTooSmall:
            return "LUT size " + detail + " is too small: at least 2 entries per axis are needed";
        case Kind::sizeTooLarge:
            return "LUT size " + detail + " is too large";
        case Kind::notFinite:
            return "The table holds a value that is not a finite number";
        case Kind::fileTooLarge:
            return "The file is larger than " + detail;
        case Kind::notUtf8:
            return "The file is not UTF-8 text";
        case Kind::unreadable:
            return "The file could not be read: " + detail;
    }
    return {};
}

CubeLUTResult CubeLUT::parse(std::string_view bytes, std::string title) {
    // Comes first because the line and space helpers match multi-byte sequences and rely on
    // well-formed text.
    if (!validUtf8(bytes)) return failure(Kind::notUtf8);

    CubeLUT lut;
    lut.title = std::move(title);
    std::optional<std::int64_t> size1d, size3d;

    // Every line break ends a line, so even an empty text is one (empty) line:
    // a zero-byte file ends as "no size", never as "empty".
    auto handle = [&](std::string_view raw) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') return;
        if (startsWith(line, "TITLE")) {
            // Takes everything from the first quote to the last, so quotes inside the title
            // survive. With fewer than two quotes the earlier title stays.
            const std::size_t first = line.find('"');
            const std::size_t last = line.rfind('"');
            if (first != std::string_view::npos && last != first)
                lut.title = std::string(line.substr(first + 1, last - first - 1));
        } else if (startsWith(line, "LUT_1D_SIZE")) {
            // back() is valid because the line holds at least its keyword. A keyword without a
            // number fails to read and leaves the size unset; of several declarations the last one
            // counts.
            size1d = readInteger(words(line).back());
        } else if (startsWith(line, "LUT_3D_SIZE")) {
            size3d = readInteger(words(line).back());
        } else if (startsWith(line, "DOMAIN_MIN") || startsWith(line, "DOMAIN_MAX")) {
            const auto v = floatsOf(words(line), 1);
            if (v.size() == 3)
                (startsWith(line, "DOMAIN_MIN") ? lut.domainMin : lut.domainMax) = {v[0], v[1],
                                                                                    v[2]};
        } else {
            // Unknown keywords land here too: "LUT_3D_INPUT_RANGE 0.0 1.0" yields two numbers and
            // is ignored. Of a longer row the first three values count.
            const auto v = floatsOf(words(line), 0);
            if (v.size() >= 3) lut.data.push_back({v[0], v[1], v[2]});
        }
    };
    std::size_t begin = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t n = lineBreakAt(bytes, i)) {
            handle(bytes.substr(begin, i - begin));
            i += n;
            begin = i;
        } else {
            ++i;
        }
    }
    // The last line may have no line break after it.
    handle(bytes.substr(begin));

    const auto got = static_cast<std::int64_t>(lut.data.size());
    // A 3D size wins when both kinds are declared.
    if (size3d) {
        const std::int64_t n = *size3d;
        // Beyond this edge the cube's entry count leaves 64 bits.
        if (n > 2097151 || n < -2097152)
            return failure(Kind::sizeTooLarge, 0, got, std::to_string(n));
        // An edge of 33 needs 33 * 33 * 33 = 35937 rows. The count is tested before the minimum,
        // so size 1 without rows is a mismatch, while size 1 with one row is too small.
        if (n * n * n != got || n < 0) return failure(Kind::sizeMismatch, n * n * n, got);
        if (n < 2) return failure(Kind::sizeTooSmall, 0, 0, std::to_string(n));
        lut.type = LUTType::threeD;
        lut.size = n;
    } else if (size1d) {
        const std::int64_t n = *size1d;
        if (n != got) return failure(Kind::sizeMismatch, n, got);
        if (n < 2) return failure(Kind::sizeTooSmall, 0, 0, std::to_string(n));
        lut.type = LUTType::oneD;
        lut.size = n;
    } else {
        return failure(Kind::noSizeDeclaration);
    }

    if (!finite(lut.domainMin) || !finite(lut.domainMax)) return failure(Kind::notFinite);
    for (const Triple &t : lut.data)
        if (!finite(t)) return failure(Kind::notFinite);
    return {std::move(lut), {}};
}

CubeLUTResult CubeLUT::load(const std::string &path) {
    namespace fs = std::filesystem;
    // With an error code the filesystem calls report failure through ec instead of throwing.
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return failure(Kind::unreadable, 0, 0, "no such file");
    if (fs::is_directory(status)) return failure(Kind::unreadable, 0, 0, "it is a folder");
    const auto bytes = fs::file_size(path, ec);
    if (ec) return failure(Kind::unreadable, 0, 0, ec.message());
    // Tested before the buffer is allocated, so an oversized file costs no memory. The shift by 20
    // turns bytes into megabytes for the message.
    if (bytes > static_cast<std::uintmax_t>(maxFileBytes))
        return failure(Kind::fileTooLarge, 0, 0, std::to_string(maxFileBytes >> 20) + " MB");

    std::ifstream in(path, std::ios::binary);
    if (!in) return failure(Kind::unreadable, 0, 0, std::strerror(errno));
    std::string text;
    text.resize(static_cast<std::size_t>(bytes));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // The file may have changed size since it was measured; use what was read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    // Only bad() counts as an error: a file that shrank sets the end and fail bits, and its
    // shorter text is still parsed.
    if (in.bad()) return failure(Kind::unreadable, 0, 0, "read error");
    // The file name without its extension serves as the title until a TITLE line replaces it.
    return parse(text, fs::path(path).stem().string());
}
