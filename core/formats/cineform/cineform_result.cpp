#include "core/formats/cineform/cineform_result.h"

#include "core/formats/io/result_text.h"

const char *cineform_read_message(CineformReadResult code) {
    static constexpr ResultText kTexts[] = {
        {CINEFORM_READ_OK, "done"},
        {CINEFORM_READ_ERR, "the movie or sample cannot be read or decoded"},
        {CINEFORM_READ_ERR_FORMAT, "not a CineForm movie"},
        {CINEFORM_READ_ERR_ALLOC, "out of memory"},
    };
    return result_text(kTexts, code);
}

const char *cineform_write_message(CineformWriteResult code) {
    static constexpr ResultText kTexts[] = {
        {CINEFORM_WRITE_OK, "done"},
        {CINEFORM_WRITE_ERR, "the size, quality or path is refused"},
        {CINEFORM_WRITE_ERR_ALLOC, "out of memory"},
        {CINEFORM_WRITE_ERR_FULL, "the frame does not fit in the movie"},
        {CINEFORM_WRITE_ERR_IO, "the movie could not be written"},
        {CINEFORM_WRITE_ERR_SHORTER,
         "the movie was closed without its last frames: no room was left"},
    };
    return result_text(kTexts, code);
}
