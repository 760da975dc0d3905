// The parsers of a source movie on the writing side: the frame-header
// template copy and the metadata-atom copy.
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "core/formats/prores_raw/mov_writer.h"
#include "core/formats/prores_raw/prores_raw_enc.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string path = fuzz::write_temp(data, size, ".mov");
    std::vector<std::uint8_t> header;
    prores_raw_header_from_mov(path.c_str(), &header);
    MovWriter writer;
    mov_writer_copy_metadata(&writer, path.c_str());
    unlink(path.c_str());
    return 0;
}
