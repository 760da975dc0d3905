// Where a remembered window goes on the screen it opens on.
#include <gtest/gtest.h>

#include "app/shell/WindowState.h"

namespace {

QString text(const QRect &r) {
    return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

// A window from a larger screen is made to fit a smaller one, frame and all,
// and is never made smaller than its least size; one that fits stays as it
// was.
TEST(WindowState, ARememberedWindowFitsTheScreenItOpensOn) {
    const QSize frame(16, 48);  // 8 left, right and below; 40 above
    const QSize least(1000, 600);
    const QRect laptop(0, 0, 1280, 720), panelBelow(0, 0, 1366, 740);
    const struct {
        const char *what;
        QRect wanted, room, fitted;
    } cases[] = {
        {"fits as it was", QRect(200, 100, 1100, 620), QRect(0, 0, 1920, 1080),
         QRect(200, 100, 1100, 620)},
        {"from a 1920x1080 screen", QRect(200, 100, 1500, 900), laptop, QRect(8, 40, 1264, 672)},
        {"taller than the room above a panel", QRect(0, 40, 1200, 760), panelBelow,
         QRect(0 + 8, 40, 1200, 692)},
        {"off the right and bottom edges", QRect(900, 500, 1100, 620), laptop,
         QRect(172, 92, 1100, 620)},
        {"on a second screen to the right", QRect(2500, 300, 1500, 900), QRect(1920, 0, 1366, 768),
         QRect(1928, 40, 1350, 720)},
        {"never below its least size", QRect(0, 0, 1500, 900), QRect(0, 0, 800, 500),
         QRect(8, 40, 1000, 600)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(WindowState::fitted(c.wanted, c.room, frame, least)), text(c.fitted))
            << c.what;
}
