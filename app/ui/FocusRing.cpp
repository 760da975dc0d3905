/*
 * Watches the whole application's events and keeps a painted outline around the control that the
 * keyboard last gave focus to. The event filter decides between attach and detach, and place keeps
 * the outline on its control as that moves or resizes. The outline is a sibling of the control, so
 * both share one coordinate system. Both pointers are QPointers, so they turn null when Qt deletes
 * the widgets.
 */
#include "app/ui/FocusRing.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFocusEvent>
#include <QPainter>
#include <QToolButton>

#include "app/ui/SegmentedControl.h"
#include "app/ui/Theme.h"

namespace ui {

namespace {

constexpr int kGap = 3;

class RingWidget : public QWidget {
  public:
    explicit RingWidget(QWidget *parent) : QWidget(parent) {
        // The ring lies above its control, so without this it would take the clicks meant for the
        // control.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("focusRing"));
    }

  protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(theme::withOpacity(theme::accent(), 0.6), 2.5));
        p.setBrush(Qt::NoBrush);
        // The inset of 1.5 leaves room for half of the 2.5 wide pen, which would otherwise be
        // clipped at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 6, 6);
    }
};

bool fromKeyboard(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

}  // namespace

FocusRing::FocusRing(QObject *parent) : QObject(parent) {
    qApp->installEventFilter(this);
}

FocusRing::~FocusRing() {
    detach();
}

bool FocusRing::wantsRing(const QWidget *w) {
    if (!w) return false;
    if (qobject_cast<const SegmentedControl *>(w) || qobject_cast<const QToolButton *>(w))
        return true;
    // Looks at the button's own style sheet; one inherited from an ancestor does not count.
    return qobject_cast<const QAbstractButton *>(w) && !w->styleSheet().isEmpty();
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
        case QEvent::FocusIn: {
            auto *w = qobject_cast<QWidget *>(watched);
            const auto *e = static_cast<QFocusEvent *>(event);
            if (w && w == QApplication::focusWidget()) {
                // A click on the control, or another control taking focus,
                // ends the ring; focus that the keyboard moved draws it.
                if (wantsRing(w) && fromKeyboard(e->reason()))
                    attach(w);
                else if (w != target_)
                    detach();
            }
            break;
        }
        case QEvent::FocusOut:
            if (watched == target_) detach();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (watched == target_) place();
            break;
        case QEvent::Hide:
        case QEvent::Destroy:
            if (watched == target_) detach();
            break;
        default:
            break;
    }
    // The filter just observes: false lets the event go on to its receiver.
    return false;
}

void FocusRing::attach(QWidget *w) {
    if (w == target_ && ring_) return;
    detach();
    if (!w->parentWidget()) return;
    target_ = w;
    ring_ = new RingWidget(w->parentWidget());
    place();
    ring_->show();
}

void FocusRing::detach() {
    target_ = nullptr;
    // Deleted later, not now: focus leaves a control while its parent hides
    // its children one by one, and a sibling deleted under that walk is
    // read after it is freed.
    if (QWidget *gone = ring_.data()) {
        ring_ = nullptr;
        gone->hide();
        gone->deleteLater();
    }
}

void FocusRing::place() {
    if (!target_ || !ring_) return;
    // A control at (10, 10) of 80 by 24 gets a ring at (7, 7) of 86 by 30.
    ring_->setGeometry(target_->geometry().adjusted(-kGap, -kGap, kGap, kGap));
    ring_->raise();
}

}  // namespace ui
