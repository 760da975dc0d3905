// The Qt application object the network tests need for their event loops,
// made once on first use unless the test program already has one.
#pragma once

namespace testkit {
void ensure_qt_app();
}
