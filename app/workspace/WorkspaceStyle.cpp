/*
 * Supplies the colours, small painted widgets and styled controls that the workspace's screens
 * share. The widgets hold their own colour and repaint when it is set, while the free functions
 * configure a Qt widget that is passed in or create one under the given parent, which then owns
 * it. Pill builds on FilledBox for its background and on setTextColour() for its label.
 */
#include "app/workspace/WorkspaceStyle.h"

#include <QHBoxLayout>
#include <QPainter>

#include "app/ui/Icons.h"

namespace ws {

// Blue and purple are fixed here, while the other named colours come from the theme.
QColor blue() {
    return QColor(0x00, 0x7a, 0xff);
}
QColor purple() {
    return QColor(0xaf, 0x52, 0xde);
}

QColor namedColor(NamedColor c) {
    switch (c) {
        case NamedColor::green:
            return ui::theme::green();
        case NamedColor::orange:
            return ui::theme::orange();
        case NamedColor::red:
            return ui::theme::red();
        case NamedColor::blue:
            return blue();
        case NamedColor::purple:
            return purple();
        case NamedColor::secondary:
            break;
    }
    // Reached by `secondary`, and by any value outside the enumeration, so a colour is returned in
    // every case.
    return ui::theme::secondaryLabel();
}

FilledBox::FilledBox(const QColor &fill, double radius, QWidget *parent)
    : QWidget(parent), fill_(fill), radius_(radius) {}

void FilledBox::setFill(const QColor &fill) {
    if (fill_ == fill) return;
    fill_ = fill;
    update();
}

void FilledBox::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    const QRectF r = rect();
    // A negative radius means fully rounded ends, worked out at each paint so that it follows the
    // height: a box 24 pixels high gets a radius of 12. Pill relies on this by passing -1.
    const double radius = radius_ < 0 ? r.height() / 2 : radius_;
    p.drawRoundedRect(r, radius, radius);
}

Dot::Dot(int diameter, const QColor &colour, QWidget *parent) : QWidget(parent), colour_(colour) {
    setFixedSize(diameter, diameter);
}

void Dot::setColour(const QColor &c) {
    colour_ = c;
    update();
}

void Dot::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour_);
    p.drawEllipse(QRectF(rect()));
}

Pill::Pill(const QColor &fill, const QFont &font, const QColor &textColour, int padX, int padY,
           QWidget *parent)
    : FilledBox(fill, -1, parent) {
    auto *l = new QHBoxLayout(this);
    l->setContentsMargins(padX, padY, padX, padY);
    label_ = new QLabel(this);
    // Plain text keeps markup characters in a caller's string from being read as rich text.
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(font);
    setTextColour(label_, textColour);
    l->addWidget(label_);
    // Fixed in both directions, so a layout keeps the pill at the size of its text plus padding
    // instead of stretching it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Pill::setText(const QString &t) {
    label_->setText(t);
}
QString Pill::text() const {
    return label_->text();
}

QLabel *symbolLabel(QWidget *parent, const QString &name, const QColor &colour, int px) {
    auto *l = new QLabel(parent);
    setSymbol(l, name, colour, px);
    return l;
}

void setSymbol(QLabel *label, const QString &name, const QColor &colour, int px) {
    // The pixmap is made for the label's pixel ratio at this moment; call this again if the label
    // moves to a screen with another ratio. The fixed size is in logical pixels.
    label->setPixmap(ui::symbol(name, colour, px, label->devicePixelRatioF()));
    label->setFixedSize(px, px);
    // Keeps the symbol's name readable on the label, since a pixmap cannot tell which symbol it
    // was drawn from.
    label->setProperty("symbol", name);
}

void setTextColour(QWidget *w, const QColor &c) {
    QPalette pal = w->palette();
    ui::theme::setTextColour(pal, c);
    w->setPalette(pal);
}

// The handle is transparent while there is nothing to scroll, but the bar keeps its 6 pixels. A
// range of 0 to 0 hides the handle; 0 to 120 shows it.
void slimScrollBar(QScrollBar *bar) {
    const QString style = QStringLiteral(
        "QScrollBar:vertical{width:6px;background:transparent;margin:0;}"
        "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:24px;}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}");
    // Restyled only when scrolling becomes possible or stops being so, not at
    // every change of the range while a window is resized.
    auto apply = [bar, style] {
        const bool scrolls = bar->maximum() > bar->minimum();
        const QVariant was = bar->property("slimScrolls");
        // The property is invalid on the first call, so that call always sets a style. Later ones
        // return unless the answer has changed.
        if (was.isValid() && was.toBool() == scrolls) return;
        bar->setProperty("slimScrolls", scrolls);
        bar->setStyleSheet(
            style.arg(scrolls ? QStringLiteral("rgba(0,0,0,60)") : QStringLiteral("transparent")));
    };
    apply();
    // The bar is the context object too, so the lambda's pointer to it cannot outlive it.
    QObject::connect(bar, &QScrollBar::rangeChanged, bar, apply);
}

// An invalid `tint` means the default colours. A valid one fills the background of a Prominent
// button but colours the text of the other two styles. The height is a minimum, so a layout may
// still make the button taller.
QPushButton *button(QWidget *parent, const QString &title, ButtonStyle style, ButtonSize size,
                    const QString &symbol, const QColor &tint) {
    auto *b = new QPushButton(title, parent);
    const int height = size == ButtonSize::Large ? 32 : size == ButtonSize::Regular ? 26 : 22;
    const int px = size == ButtonSize::Small ? 11 : 13;
    const int pad = size == ButtonSize::Small ? 6 : 12;
    b->setMinimumHeight(height);
    b->setCursor(Qt::PointingHandCursor);
    const QColor accent = tint.isValid() ? tint : ui::theme::accent();
    QColor text = ui::theme::primaryLabel();
    QString css;
    switch (style) {
        case ButtonStyle::Prominent:
            text = Qt::white;
            // The arg() calls fill the lowest numbers left, so their order must follow the
            // numbering: %1 accent, %2 font size, %3 and %4 the pressed and disabled fills
            // together, %5 padding.
            css = QStringLiteral(
                      "QPushButton{background:%1;color:white;border:none;border-radius:6px;"
                      "padding:0 %5px;font-size:%2px;}"
                      "QPushButton:pressed{background:%3;}"
                      "QPushButton:disabled{background:%4;color:rgba(255,255,255,200);}")
                      .arg(accent.name())
                      .arg(px)
                      .arg(accent.darker(115).name(),
                           ui::theme::withOpacity(accent, 0.35).name(QColor::HexArgb))
                      .arg(pad);
            break;
        case ButtonStyle::Bordered:
            if (tint.isValid()) text = tint;
            css = QStringLiteral(
                      "QPushButton{background:white;color:%1;border:1px solid rgba(0,0,0,40);"
                      "border-radius:6px;padding:0 %3px;font-size:%2px;}"
                      "QPushButton:pressed{background:rgba(0,0,0,20);}"
                      "QPushButton:disabled{color:rgba(60,60,67,90);background:rgba(255,255,255,"
                      "140);}")
                      .arg(text.name())
                      .arg(px)
                      .arg(pad);
            break;
        case ButtonStyle::Plain:
            if (tint.isValid()) text = tint;
            css = QStringLiteral(
                      "QPushButton{background:transparent;color:%1;border:none;padding:0 2px;"
                      "font-size:%2px;}"
                      "QPushButton:disabled{color:rgba(60,60,67,90);}")
                      .arg(text.name(QColor::HexArgb))
                      .arg(px);
            break;
    }
    b->setStyleSheet(css);
    if (!symbol.isEmpty()) {
        // The icon takes the text colour chosen in the switch, so it must be made after it. It is
        // 2 pixels larger than the font: 15 beside 13-pixel text, 13 beside 11.
        b->setIcon(ui::symbolIcon(symbol, text, px + 2));
        b->setIconSize(QSize(px + 2, px + 2));
    }
    return b;
}

}  // namespace ws
