// Fills the platform bridge with the accelerators this build has, keeping the
// entries of those it lacks (or that others installed) as they are. Called
// once at start-up, before any run.
#pragma once

void accel_install_bridge();
