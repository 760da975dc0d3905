// The keyboard focus drawn around controls that draw none of their own:
// buttons styled by a style sheet (a style sheet takes the platform's focus
// frame away), tool buttons and segmented controls. Shown when focus comes
// from the keyboard (Tab, a shortcut), as platforms do, not after a click.
// One per application; it follows focus across windows and sheets.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace ui {

class FocusRing : public QObject {
    Q_OBJECT
  public:
    explicit FocusRing(QObject *parent = nullptr);
    ~FocusRing() override;

    // Whether `w` gets the ring when it has keyboard focus.
    static bool wantsRing(const QWidget *w);
    // The control the ring is drawn around; null when none shows.
    QWidget *target() const { return target_; }
    // The ring's own widget (a sibling above the control), for tests.
    QWidget *ringWidget() const { return ring_; }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    void attach(QWidget *w);
    void detach();
    void place();

    QPointer<QWidget> target_;
    QPointer<QWidget> ring_;
};

}  // namespace ui
