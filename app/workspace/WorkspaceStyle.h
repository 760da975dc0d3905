// Small drawing pieces the sidebar, queue, progress and completion widgets
// share: named colours, filled rounded boxes and capsules, dots, symbols and
// the bordered button styles.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QWidget>

#include "app/ui/Theme.h"
#include "app/workspace/model/DisplayTexts.h"

namespace ws {

QColor namedColor(NamedColor c);
QColor blue();
QColor purple();

// A widget that paints a rounded rectangle of one fill behind its children;
// a negative radius draws a capsule.
class FilledBox : public QWidget {
    Q_OBJECT
  public:
    FilledBox(const QColor &fill, double radius, QWidget *parent = nullptr);
    void setFill(const QColor &fill);
    QColor fill() const { return fill_; }

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QColor fill_;
    double radius_;
};

// A filled circle of a fixed diameter.
class Dot : public QWidget {
    Q_OBJECT
  public:
    Dot(int diameter, const QColor &colour, QWidget *parent = nullptr);
    void setColour(const QColor &c);
    QColor colour() const { return colour_; }

  protected:
    void paintEvent(QPaintEvent *) override;

  private:
    QColor colour_;
};

// A text on a capsule: the pills and chips.
class Pill : public FilledBox {
    Q_OBJECT
  public:
    Pill(const QColor &fill, const QFont &font, const QColor &textColour, int padX, int padY,
         QWidget *parent = nullptr);
    void setText(const QString &t);
    QString text() const;

  private:
    QLabel *label_;
};

// A symbol drawn at `px` pixels in `colour`.
QLabel *symbolLabel(QWidget *parent, const QString &name, const QColor &colour, int px);
void setSymbol(QLabel *label, const QString &name, const QColor &colour, int px);
// A label's text colour.
void setTextColour(QWidget *w, const QColor &c);

// A thin vertical scroll bar on a clear track, its handle drawn only while
// there is something to scroll.
void slimScrollBar(QScrollBar *bar);

enum class ButtonStyle { Prominent, Bordered, Plain };
enum class ButtonSize { Small, Regular, Large };
QPushButton *button(QWidget *parent, const QString &title, ButtonStyle style, ButtonSize size,
                    const QString &symbol = {}, const QColor &tint = QColor());

}  // namespace ws
