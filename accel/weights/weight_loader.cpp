/*
 * Turns a weight file into a typed record in two stages: a load function reads the whole file into
 * memory, and the matching parse function walks the bytes with a single cursor. The tag check puts
 * the cursor at 4 and each successful read moves it on, so fields must be read in exactly the
 * order they are stored. A failed read or check returns at once and drops the partly built record.
 * Bytes after the last expected field are not looked at.
 */
#include "accel/weights/weight_loader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace MPSWeightLoader {
namespace {

// An empty file gives an empty vector rather than nothing; the tag check in the parsers then turns
// it away.
std::optional<Bytes> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    // A failed tellg gives -1, which has to be caught while still signed: cast to size_t it would
    // ask for an enormous vector.
    if (size < 0) return std::nullopt;
    f.seekg(0, std::ios::beg);
    Bytes b(static_cast<std::size_t>(size));
    if (size > 0 && !f.read(reinterpret_cast<char *>(b.data()), size)) return std::nullopt;
    return b;
}

// The magic is four ASCII letters; any other byte (0xC3 of a UTF-8 lead, a
// lower-case letter) fails the comparison.
bool opening(const Bytes &file, const char magic[4], std::size_t *cursor) {
    // The size test comes first so that memcmp cannot read past the end of a shorter file.
    if (file.size() < 4 || std::memcmp(file.data(), magic, 4) != 0) return false;
    *cursor = 4;
    return true;
}

// weightCount, weights, biasCount, bias: the UNET and DCNN layer record.
bool read_layer(std::size_t *cursor, const Bytes &file, std::vector<float> *weight,
                std::vector<float> *bias, std::uint32_t *weight_count, std::uint32_t *bias_count) {
    // The order of the chain matters: each count must be read before the run it sizes, and the
    // first failure skips the reads after it.
    return readUInt32(cursor, file, weight_count) &&
           readFloats(*weight_count, cursor, file, weight) &&
           readUInt32(cursor, file, bias_count) && readFloats(*bias_count, cursor, file, bias);
}

}  // namespace

bool readUInt32(std::size_t *cursor, const Bytes &file, std::uint32_t *value) {
    // The first test keeps the unsigned subtraction from wrapping, and comparing the bytes left
    // avoids a cursor + 4 that could overflow. With 10 bytes and the cursor at 8, 2 are left and
    // the read fails.
    if (*cursor > file.size() || file.size() - *cursor < 4) return false;
    const std::uint8_t *p = file.data() + *cursor;
    *value = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
             static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    *cursor += 4;
    return true;
}

bool readFloats(std::uint64_t count, std::size_t *cursor, const Bytes &file,
                std::vector<float> *values) {
    if (*cursor > file.size()) return false;
    // The limit is found by dividing the bytes left, since count * 4 could wrap for a large 64-bit
    // count. With 10 bytes left, 10 / 4 is 2, so a count of 2 passes and 3 fails.
    const std::uint64_t left = file.size() - *cursor;
    // Checked before allocating: a count cannot ask for more than the file holds.
    if (count > left / 4) return false;
    values->resize(static_cast<std::size_t>(count));
    const std::uint8_t *p = file.data() + *cursor;
    for (std::size_t i = 0; i < values->size(); ++i, p += 4) {
        // Built byte by byte, so neither the host's byte order nor the alignment of p matters. The
        // bits are then copied, not converted: 0x3F800000 becomes 1.0, where a cast would give
        // 1065353216.0.
        const std::uint32_t u =
            static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        std::memcpy(&(*values)[i], &u, 4);
    }
    *cursor += static_cast<std::size_t>(count) * 4;
    return true;
}

// A row's input need not equal the output of the row before: in version 1 the sixth row gives 64
// channels and the seventh takes 128. Row order is file order, because parseUNet reads one layer
// record per row.
std::vector<std::pair<std::int64_t, std::int64_t>> unetLayerTable(std::int64_t version,
                                                                  std::int64_t in,
                                                                  std::int64_t out) {
    switch (version) {
        case 1:
            return {{in, 32},  {32, 32},  {32, 64}, {64, 64}, {64, 128},
                    {128, 64}, {128, 64}, {64, 32}, {64, 32}, {32, out}};
        case 2:
            return {{in, 32},   {32, 32},  {32, 64},  {64, 64}, {64, 128},
                    {128, 256}, {128, 64}, {64, 128}, {64, 32}, {32, out}};
        case 3:
            return {{in, 32},   {32, 32},   {32, 64},   {64, 64},   {64, 128},
                    {128, 128}, {128, 256}, {256, 512}, {256, 128}, {128, 256},
                    {128, 64},  {64, 128},  {64, 32},   {32, out}};
        default:
            return {};
    }
}

std::optional<RestormerWeights> parseRestormer(const Bytes &file) {
    std::size_t c = 0;
    if (!opening(file, "RSTL", &c)) return std::nullopt;
    std::uint32_t version, in, out, levels, blocks, count, reserved;
    if (!readUInt32(&c, file, &version) || version != 1) return std::nullopt;
    if (!readUInt32(&c, file, &in) || !readUInt32(&c, file, &out) ||
        !readUInt32(&c, file, &levels) || !readUInt32(&c, file, &blocks) ||
        !readUInt32(&c, file, &count) || !readUInt32(&c, file, &reserved))
        return std::nullopt;
    RestormerWeights w;
    w.inChannels = in;
    w.outChannels = out;
    w.numLevels = levels;
    w.numBlocks = blocks;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t type, ndims, n;
        // The bound is the highest RestormerTensorType value, which makes the cast below valid; a
        // new tensor type needs it raised as well.
        if (!readUInt32(&c, file, &type) || type > 6) return std::nullopt;
        RestormerTensor t;
        t.type = static_cast<RestormerTensorType>(type);
        if (!readUInt32(&c, file, &ndims)) return std::nullopt;
        // ndims has no limit of its own, but each dimension uses up 4 bytes, so an oversized value
        // fails when the file ends. The shape's product is not compared with the length of data.
        for (std::uint32_t d = 0; d < ndims; ++d) {
            std::uint32_t dim;
            if (!readUInt32(&c, file, &dim)) return std::nullopt;
            t.shape.push_back(dim);
        }
        if (!readUInt32(&c, file, &n) || !readFloats(n, &c, file, &t.data)) return std::nullopt;
        w.tensors.push_back(std::move(t));
    }
    return w;
}

std::optional<UNetWeights> parseUNet(const Bytes &file) {
    std::size_t c = 0;
    if (!opening(file, "UNET", &c)) return std::nullopt;
    std::uint32_t version, in, out, levels;
    // The range matches the versions unetLayerTable knows, so the layer loop below never runs over
    // an empty table.
    if (!readUInt32(&c, file, &version) || version < 1 || version > 3) return std::nullopt;
    if (!readUInt32(&c, file, &in) || !readUInt32(&c, file, &out) || !readUInt32(&c, file, &levels))
        return std::nullopt;
    UNetWeights w;
    w.version = version;
    w.inChannels = in;
    w.outChannels = out;
    w.numLevels = levels;
    for (const auto &[lin, lout] : unetLayerTable(version, in, out)) {
        UNetLayer l;
        std::uint32_t wc, bc;
        if (!read_layer(&c, file, &l.weight, &l.bias, &wc, &bc)) return std::nullopt;
        if (bc != lout) return std::nullopt;
        // A 3x3 kernel per channel pair: a (32, 64) row needs 64 * 32 * 9 = 18432 weights. The
        // product is taken in 64 bits because the header's channel counts can be large enough to
        // wrap a 32-bit one.
        if (std::uint64_t{wc} != std::uint64_t{bc} * static_cast<std::uint64_t>(lin) * 9)
            return std::nullopt;
        l.outChannels = bc;
        l.inChannels = lin;
        w.layers.push_back(std::move(l));
    }
    return w;
}

std::optional<DnCNNWeights> parseDnCNN(const Bytes &file) {
    std::size_t c = 0;
    if (!opening(file, "DCNN", &c)) return std::nullopt;
    std::uint32_t version, first, hidden, layers;
    if (!readUInt32(&c, file, &version) || !readUInt32(&c, file, &first) ||
        !readUInt32(&c, file, &hidden) || !readUInt32(&c, file, &layers) || version != 1)
        return std::nullopt;
    DnCNNWeights w;
    w.inChannels = first;
    w.hiddenChannels = hidden;
    w.numLayers = layers;
    for (std::uint32_t i = 0; i < layers; ++i) {
        DnCNNLayer l;
        std::uint32_t wc, bc;
        if (!read_layer(&c, file, &l.weight, &l.bias, &wc, &bc)) return std::nullopt;
        l.outChannels = bc;
        // The record stores no input width, so it comes from the header: with first 3 and hidden
        // 64, layer 0 takes 3 channels and later layers take 64.
        l.inChannels = i == 0 ? first : hidden;
        w.layers.push_back(std::move(l));
    }
    return w;
}

// A file that cannot be read and one that is malformed both come back as nothing, so the caller
// cannot tell them apart.
std::optional<RestormerWeights> loadRestormer(const std::string &path) {
    const auto b = read_file(path);
    return b ? parseRestormer(*b) : std::nullopt;
}

std::optional<UNetWeights> loadUNet(const std::string &path) {
    const auto b = read_file(path);
    return b ? parseUNet(*b) : std::nullopt;
}

std::optional<DnCNNWeights> loadDnCNN(const std::string &path) {
    const auto b = read_file(path);
    return b ? parseDnCNN(*b) : std::nullopt;
}

}  // namespace MPSWeightLoader
