// The core's two training-data hooks, made real: the consent question reads
// the user's consent, and each submitted patch pair is copied and handed to
// the training store. Installed into the platform bridge at start-up, after
// the accelerators; store and settings live for the rest of the process.
#pragma once

class TrainingDataManager;
class TrainingSettings;

namespace TrainingHooks {

void install(TrainingDataManager &store, TrainingSettings &settings);
// From here on consent reads as off and patches are dropped, so a store
// about to stop receives nothing more.
void uninstall();

}  // namespace TrainingHooks
