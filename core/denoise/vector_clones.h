#pragma once

// Moved beside the platform code, which uses it too.
#include "platform/vector_clones.h"
