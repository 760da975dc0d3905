// The badge colour a tab takes from its clip's extension.
#pragma once

#include <QString>
#include <optional>

#include "app/workspace/model/SessionSnapshot.h"

// The colour of an extension, compared exactly (the loader lower-cases it);
// nothing means the toolkit's secondary colour.
std::optional<RgbColor> formatColor(const QString &extension);
