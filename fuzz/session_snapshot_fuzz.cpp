// The session snapshot reader on arbitrary text. A snapshot it accepts must
// survive being written and read again unchanged. Plain C++ without Qt, so
// the source is compiled in here directly.
#include <cstdlib>

#include "app/workspace/model/SessionSnapshot.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto s =
        decodeSessionSnapshot(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!s) return 0;
    if (auto text = encodeSessionSnapshot(*s)) {
        auto again = decodeSessionSnapshot(*text);
        if (!again || !(*again == *s)) std::abort();
    }
    return 0;
}
