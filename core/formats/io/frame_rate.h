// Frame rates as the exact fractions containers store.
#pragma once

// 23.976 -> 24000/1001, 29.97 -> 30000/1001, 59.94 -> 60000/1001, 12.5 -> 25/2,
// 24 -> 24/1. False for rates that are not finite, not positive or absurd.
bool frame_rate_rational(double fps, int *num, int *den);
