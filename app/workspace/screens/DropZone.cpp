/*
 * Draws a drop target and turns drags, drops and clicks into signals. The drag handlers don't
 * change the highlight themselves: they emit dragOverChanged, and the owner answers with
 * setDragOver, which sets the flag and starts the spring. Painting uses the flag for colours and
 * line width, which switch at once, and the spring's value for growth and the icon's tint, which
 * glide. A drop is read by the same droppedURL that decided whether to accept the drag.
 */
#include "app/workspace/screens/DropZone.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/ui/Icons.h"
#include "app/ui/Theme.h"

namespace {
constexpr double kBoxHeight = 160, kRadius = 14;

// Blends each channel in a straight line, alpha included: t of 0 gives a, 1 gives b. The caller
// keeps t within 0 to 1, as fromRgbF needs channels in that range.
QColor mix(const QColor &a, const QColor &b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}
}  // namespace

DropZone::DropZone(QWidget *parent) : QWidget(parent), hover_(0.0, this) {
    setAcceptDrops(true);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(int(kBoxHeight));
    setAccessibleName(tr("Drop zone"));
    setAccessibleDescription(tr("Drop a RAW file or a folder of frames here or click to browse"));
    connect(&hover_, &ui::AnimatedValue::valueChanged, this, qOverload<>(&QWidget::update));
}

void DropZone::setDragOver(bool over) {
    if (over == dragOver_) return;
    dragOver_ = over;
    hover_.setTarget(over ? 1.0 : 0.0, ui::Curve::spring(0.3, 0.7));
    update();
}

// Keeps the box 160 high and centred in whatever height the layout gives: a widget 260 high has
// its box start at 50.
QRectF DropZone::boxRect() const {
    return QRectF(0, (height() - kBoxHeight) / 2.0, width(), kBoxHeight);
}

// Looks at the first URL alone, so further files in a drop are ignored. An invalid first URL is
// not final; the raw bytes are tried next.
std::optional<QUrl> DropZone::droppedURL(const QMimeData *data) {
    if (!data) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (!urls.isEmpty()) {
        if (urls.first().isValid()) return urls.first();
    }
    // Some sources hand over only the raw bytes of a file URL.
    const QByteArray raw = data->data(QStringLiteral("text/uri-list")).trimmed();
    if (!raw.isEmpty()) {
        // The list may hold several lines ending in CR LF; splitting at the newline leaves a CR,
        // which trimmed removes.
        const QUrl u = QUrl::fromEncoded(raw.split('\n').first().trimmed());
        if (u.isValid() && !u.isEmpty()) return u;
    }
    return std::nullopt;
}

void DropZone::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The limits keep the box's scale between 0.996 and 1.024.
    const double h = std::clamp(hover_.value(), -0.2, 1.2);  // a spring may overshoot
    const QRectF box = boxRect();
    // Moving the centre to the origin and back makes the box grow evenly about its middle, not
    // from its top left corner.
    p.translate(box.center());
    const double grow = 1.0 + 0.02 * h;
    p.scale(grow, grow);
    p.translate(-box.center());

    const QColor accent = ui::theme::accent(), secondary = ui::theme::secondaryLabel();
    const bool over = dragOver_;
    QPainterPath shape;
    // Stroked inside the edge: inset by half the line.
    const double line = over ? 2.0 : 1.5;
    shape.addRoundedRect(box.adjusted(line / 2, line / 2, -line / 2, -line / 2), kRadius, kRadius);
    p.fillPath(shape, over ? ui::theme::withOpacity(accent, 0.1)
                           : ui::theme::withOpacity(secondary, 0.05));
    QPen dash(over ? accent : ui::theme::withOpacity(secondary, 0.35), line, Qt::CustomDashLine,
              Qt::FlatCap, Qt::MiterJoin);
    dash.setMiterLimit(10);
    // Qt counts dashes in pen widths, so dividing by the line keeps them at 6 and 4 points: a line
    // of 2 gives 3 and 2, and a line of 1.5 gives 4 and about 2.67.
    dash.setDashPattern({6.0 / line, 4.0 / line});
    p.setPen(dash);
    p.drawPath(shape);

    // Symbol, title and hint, centred with 10 points between them.
    const QFont title = ui::theme::font(ui::TextStyle::Headline);
    const QFont hint = ui::theme::font(ui::TextStyle::Callout);
    const int th = QFontMetrics(title).height(), hh = QFontMetrics(hint).height();
    const double icon = 40;
    const double total = icon + 10 + th + 10 + hh;
    double y = box.center().y() - total / 2;
    const double iconScale = 1.0 + 0.15 * h;
    const QColor iconColour =
        mix(ui::theme::withOpacity(secondary, 0.5), accent, std::clamp(h, 0.0, 1.0));
    p.save();
    p.translate(box.center().x(), y + icon / 2);
    p.scale(iconScale, iconScale);
    const qreal dpr = devicePixelRatioF();
    // The symbol is rendered at 48 and drawn at 40, so the icon growing by 1.15 to 46 still has
    // enough pixels to stay sharp. The empty source rectangle means the whole pixmap.
    p.drawPixmap(QRectF(-icon / 2, -icon / 2, icon, icon),
                 ui::symbol(QStringLiteral("arrow.down.circle"), iconColour, int(icon * 1.2), dpr),
                 QRectF());
    p.restore();
    y += icon + 10;
    p.setFont(title);
    p.setPen(ui::theme::primaryLabel());
    p.drawText(QRectF(box.left(), y, box.width(), th), Qt::AlignCenter,
               tr("Drop RAW file or folder here"));
    y += th + 10;
    p.setFont(hint);
    p.setPen(secondary);
    p.drawText(QRectF(box.left(), y, box.width(), hh), Qt::AlignCenter, tr("or click to browse"));
}

void DropZone::dragEnterEvent(QDragEnterEvent *e) {
    if (!droppedURL(e->mimeData())) {
        e->ignore();
        return;
    }
    e->acceptProposedAction();
    emit dragOverChanged(true);
}

void DropZone::dragLeaveEvent(QDragLeaveEvent *) {
    emit dragOverChanged(false);
}

void DropZone::dropEvent(QDropEvent *e) {
    // Qt sends no leave event after a drop, so the highlight is ended here, before the URL is
    // checked.
    emit dragOverChanged(false);
    const auto url = droppedURL(e->mimeData());
    if (!url) {
        e->ignore();
        return;
    }
    e->acceptProposedAction();
    // Let the drag end before the session starts loading (probes may take a while).
    const QUrl chosen = *url;
    // The URL is captured by value because the event's data is gone by then. With this as context,
    // the call is dropped if the widget is destroyed first.
    QMetaObject::invokeMethod(
        this, [this, chosen] { emit fileDropped(chosen); }, Qt::QueuedConnection);
}

// A click needs a left press here and a left release inside the widget; letting go outside cancels
// it.
void DropZone::mousePressEvent(QMouseEvent *e) {
    pressed_ = e->button() == Qt::LeftButton;
}

void DropZone::mouseReleaseEvent(QMouseEvent *e) {
    if (pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        emit clicked();
    pressed_ = false;
}
