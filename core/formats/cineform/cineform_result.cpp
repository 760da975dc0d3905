/*
 * Maps a CineForm read result code to a short fixed message through a static table that
 * result_text searches for the code.
 */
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
