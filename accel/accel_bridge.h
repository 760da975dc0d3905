// Fills the platform bridge with the accelerators this build has, keeping the
// entries of those it lacks (or that others installed) as they are. Called
// once at start-up, before any run.
#pragma once

#include "accel/postfilter/mps_postfilter.h"

class PersonSegmentor;

void accel_install_bridge();

// The CNN post-filter's person mask taken from `segmentor`: null (the plain
// blend) while it makes no mask, as it does without a segmentation model.
PostfilterMaskProvider accel_person_mask_provider(PersonSegmentor *segmentor);
