// The queue list's and watch panel's offers by queue state.
#include <gtest/gtest.h>

#include "app/workspace/model/QueuePresentation.h"
#include "tests/app/workspace/model/qt_print.h"

namespace {

// Checks what the queue list and the watch panel offer in a given state. The helper builds one
// queue item from a status and an optional frame range, and the tests hand such items to
// QueuePresentation functions, then compare the returned buttons, texts, icons and colours. The
// default range of 0 and -1 means the whole clip, so a row built with it carries no range badge.
// The tests share nothing but this helper.
QueueItem item(QueueItemStatus status, int start = 0, int end = -1) {
    QueueItem q;
    q.inputURL = QUrl::fromLocalFile("/clips/A001.mov");
    q.status = status;
    q.startFrame = start;
    q.endFrame = end;
    return q;
}

TEST(QueuePresentation, HeaderButtons) {
    using S = QueueItemStatus;
    struct Case {
        QList<QueueItem> queue;
        // The run flag is passed apart from the item statuses because the two can disagree. In the
        // last case an item is still processing while the flag is false, so neither Start nor
        // Cancel is offered, only Clear.
        bool running;
        bool start, cancel, clear;
    } cases[] = {
        {{}, false, false, false, true},
        {{item(S::done()), item(S::failed("Cancelled."))}, false, false, false, true},
        {{item(S::done()), item(S::pending())}, false, true, false, true},
        {{item(S::processing(0, 0, 0, "x", 0)), item(S::pending())}, true, false, true, false},
        // Cancel All cleared the run while its job has not returned yet.
        {{item(S::processing(0.4, 4, 10, "x", 2)), item(S::pending())}, false, false, false, true},
    };
    for (const Case &c : cases) {
        const auto h = QueuePresentation::header(c.queue, c.running);
        EXPECT_EQ(h.startQueue, c.start);
        EXPECT_EQ(h.cancelAll, c.cancel);
        EXPECT_EQ(h.clear, c.clear);
    }
    EXPECT_EQ(QueuePresentation::header({}, false).title, "Queue (0)");
    EXPECT_FALSE(QueuePresentation::listShown({}, false));
    // With an empty queue the second argument alone decides whether the list shows.
    EXPECT_TRUE(QueuePresentation::listShown({}, true));
}

TEST(QueuePresentation, Rows) {
    const auto pending = QueuePresentation::row(item(QueueItemStatus::pending()));
    EXPECT_EQ(pending.fileName, "A001.mov");
    EXPECT_FALSE(pending.rangeBadge);
    EXPECT_EQ(pending.statusLine, "Waiting...");
    EXPECT_TRUE(pending.removable);

    const auto running = QueuePresentation::row(
        item(QueueItemStatus::processing(0, 0, 0, QString::fromUtf8("—"), 0), 0, 120));
    EXPECT_EQ(running.rangeBadge, QString::fromUtf8("[0–120]"));
    // The first dash is the separator and the second is the text passed in for the remaining time.
    // The speed is 0 here, so the line leaves it out.
    EXPECT_EQ(running.statusLine, QString::fromUtf8("Frame 0/0 — —"));
    EXPECT_TRUE(running.icon.isEmpty());
    EXPECT_FALSE(running.removable);

    const auto failed = QueuePresentation::row(item(QueueItemStatus::failed("Cancelled.")));
    EXPECT_EQ(failed.statusLine, "Cancelled.");
    EXPECT_EQ(failed.iconColor, NamedColor::red);
    const auto done = QueuePresentation::row(item(QueueItemStatus::done()));
    EXPECT_EQ(done.statusLine, "Complete");
    EXPECT_EQ(done.statusColor, NamedColor::green);
    // A finished row names the file it wrote.
    QueueItem written = item(QueueItemStatus::done());
    // The row shows the last part of the output path only, so /out/ does not appear in the text.
    written.outputURL = QUrl::fromLocalFile("/out/A001_denoised_2.mov");
    EXPECT_EQ(QueuePresentation::row(written).statusLine,
              QString::fromUtf8("Complete \u2192 A001_denoised_2.mov"));

    // A job waiting for another job's use of the core says so, not "Frame 0/0".
    RunProgress wait;
    wait.waiting = true;
    const auto waiting = QueuePresentation::row(item(QueueItemStatus::processing(wait)));
    // The waiting flag takes precedence over the frame counts, which this progress value leaves at
    // their defaults.
    EXPECT_EQ(waiting.statusLine, "Waiting for another job to finish...");
    EXPECT_TRUE(waiting.progress);

    // A run that replaced frames is not shown as a plain success.
    const QString text =
        "1 frame (3, counted from 0) could not be read and was replaced by a neighbouring frame";
    const auto replaced = QueuePresentation::row(item(QueueItemStatus::done(text)));
    // Text given to done() replaces the usual "Complete" line and turns the row orange.
    EXPECT_EQ(replaced.statusLine, text);
    EXPECT_EQ(replaced.statusColor, NamedColor::orange);
    EXPECT_EQ(replaced.iconColor, NamedColor::orange);
    EXPECT_EQ(replaced.icon, "exclamationmark.triangle.fill");
    EXPECT_FALSE(replaced.removable);
}

TEST(QueuePresentation, WatchPanel) {
    const auto idle = QueuePresentation::watchPanel({}, false);
    EXPECT_EQ(idle.button, "Choose Folder...");
    // The folder name is optional: an empty path gives none.
    EXPECT_FALSE(idle.folderName);
    const auto on = QueuePresentation::watchPanel("/data/Incoming", true);
    EXPECT_EQ(on.button, "Stop");
    EXPECT_EQ(on.folderName, "Incoming");
    EXPECT_EQ(on.note, "New RAW files will be auto-queued with current settings.");
}

}  // namespace
