// The input kind codes the core's format detection gives.
#pragma once

namespace InputKind {
constexpr int unrecognised = -1;
constexpr int proresRaw = 0;
constexpr int cinemaDng = 1;
constexpr int braw = 2;
constexpr int crm = 3;
constexpr int arri = 4;
constexpr int mxf = 5;
constexpr int r3d = 6;  // also N-RAW
constexpr int cineform = 7;
constexpr int zraw = 8;
}  // namespace InputKind
