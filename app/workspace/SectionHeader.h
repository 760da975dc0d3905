// The header of a collapsible sidebar section: symbol and title, and a
// chevron pointing right while closed and down while open. Clicking it
// toggles the section; opening and closing are not animated.
#pragma once

#include <QAbstractButton>

class SectionHeader : public QAbstractButton {
    Q_OBJECT
public:
    SectionHeader(const QString &title, const QString &symbolName, bool expanded,
                  QWidget *parent = nullptr);

    bool expanded() const { return isChecked(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString symbol_;
};
