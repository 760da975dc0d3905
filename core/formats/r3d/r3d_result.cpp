/*
 * Maps the codes of the R3D and N-RAW reader to message texts through a fixed table that
 * result_text searches.
 */
#include "core/formats/r3d/r3d_result.h"

#include "core/formats/io/result_text.h"

const char *r3d_message(R3dResult code) {
    static constexpr ResultText kTexts[] = {
        {R3D_OK, "done"},
        {R3D_ERR, "the clip cannot be probed"},
        {R3D_ERR_FORMAT, "not an R3D or N-RAW clip"},
        {R3D_ERR_UNSUPPORTED, "R3D and N-RAW clips are recognised but cannot be decoded"},
    };
    return result_text(kTexts, code);
}
