/*
 * Looks up a file extension's badge colour in the format catalogue; an unlisted extension gives
 * nothing.
 */
#include "app/workspace/model/FormatColor.h"

#include "app/engine/FormatCatalogue.h"

std::optional<RgbColor> formatColor(const QString &ext) {
    const std::optional<FormatCatalogue::Colour> c = FormatCatalogue::badgeColour(ext);
    if (!c) return std::nullopt;
    return RgbColor{c->r, c->g, c->b};
}
