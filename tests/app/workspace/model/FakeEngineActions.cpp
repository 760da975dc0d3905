/*
 * Records analysis and queue calls and, once an engine is set, moves it to the state such a call
 * would start.
 */
#include "tests/app/workspace/model/FakeEngineActions.h"

void FakeEngineActions::analyze(const QString &path) {
  analysed << path;
  if (engine) engine->setState(EngineState::analyzing(0));
}

void FakeEngineActions::processQueueConcurrently() {
  ++concurrentRuns;
  if (engine) engine->setQueueRunning(true);
}

// Motion is stored before ready, so code reacting to the state finds the new value; engine must be
// set.
void FakeEngineActions::finishAnalysis(float motion) {
  engine->setMotionAvg(motion);
  engine->setState(EngineState::ready());
}
