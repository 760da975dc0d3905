/*
 * Looks up the message for an IoResult code in a constant table through result_text.
 */
#include "core/formats/io/io_result.h"

#include "core/formats/io/result_text.h"

const char *io_message(IoResult code) {
    static constexpr ResultText kTexts[] = {
        {IO_OK, "done"},
        {IO_ERR_PATH, "the path cannot be examined or opened"},
    };
    return result_text(kTexts, code);
}
