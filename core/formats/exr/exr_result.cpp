/*
 * Turns an EXR writer's result code into a short text by table lookup.
 */
#include "core/formats/exr/exr_result.h"

#include "core/formats/io/result_text.h"

const char *exr_write_message(ExrWriteResult code) {
    static constexpr ResultText kTexts[] = {
        {EXR_WRITE_OK, "done"},
        {EXR_WRITE_ERR, "the EXR file cannot be created or written"},
    };
    return result_text(kTexts, code);
}
