// The cube LUT reader and the preview applier on arbitrary text. Both are
// plain C++ without Qt, so their sources are compiled in here directly and
// the target keeps the fuzz build free of the application layer.
#include <unistd.h>

#include "app/workspace/model/CubeLUT.cpp"
#include "app/workspace/model/LutApplier.cpp"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto parsed =
        CubeLUT::parse(std::string_view(reinterpret_cast<const char *>(data), size), "fuzz");
    if (parsed.lut && parsed.lut->data.size() <= (1u << 16)) {
        auto img = std::make_shared<RgbaImage>();
        img->width = 16;
        img->height = 16;
        img->pixels.resize(16 * 16 * 4);
        for (std::size_t i = 0; i < img->pixels.size(); ++i) img->pixels[i] = std::uint8_t(i * 37);
        LutApplier::applyLUT(*parsed.lut, img, 0.7f);
    }
    const std::string path = fuzz::write_temp(data, size, ".cube");
    CubeLUT::load(path);
    unlink(path.c_str());
    return 0;
}
