// The process-wide training-data services over the user's preferences and
// data folder, made on first use and never torn down: the settings binding,
// the patch store and the uploader. The entry installs the core's hooks with
// one of the two start functions before any run.
#pragma once

class PreferencesTrainingSettings;
class TrainingDataManager;
class TrainingDataUploader;

namespace TrainingServices {

// Main thread only, the first time.
PreferencesTrainingSettings &settings();
TrainingDataManager &store();
TrainingDataUploader &uploader();

// The window application: hooks installed; the uploader starts after each
// batch written and now when consent is on; withdrawing consent, wherever it
// is switched off, deletes the local training data.
void startForWindowApp();

// The engine's flush after a successful run (EngineServices::flushTrainingData):
// writes the store's partly filled batch.
void flush();

// A headless run: hooks installed, batches written as they fill; they are
// uploaded by the next start of the window application with consent on.
void installForHeadless();
// The end of that run, before the process ends: the batch being written is
// finished and the store's thread has ended when this returns.
void finishHeadless();

}  // namespace TrainingServices
