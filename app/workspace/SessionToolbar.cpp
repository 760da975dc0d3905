/*
 * Lays out a row of buttons with a device badge and shows only what suits the current state. The
 * setters store the hub flag, the device name and the processing flag, then call refresh(), which
 * works out every widget's visibility from those three. Clicks leave as the toolbar's own signals
 * and change none of that state themselves.
 */
#include "app/workspace/SessionToolbar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "app/ui/Theme.h"
#include "app/ui/ToolButton.h"

SessionToolbar::SessionToolbar(QWidget *parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);

    hub_ = new ui::ToolButton(tr("Hub"), QStringLiteral("chevron.left"), this);
    hub_->setToolTip(tr("Back to format hub"));
    open_ = new ui::ToolButton(tr("Open"), QStringLiteral("folder"), this);
    open_->setToolTip(tr("Open a RAW file (Ctrl+O)"));
    device_ = new QLabel(this);
    device_->setFont(ui::theme::font(ui::TextStyle::Caption2, true));
    const QColor green = ui::theme::green();
    device_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,38);"
                                          " border-radius: 8px; padding: 2px 6px; }")
                               .arg(green.name())
                               .arg(green.red())
                               .arg(green.green())
                               .arg(green.blue()));
    denoise_ = new ui::ToolButton(tr("Denoise"), QStringLiteral("wand.and.sparkles"), this);
    denoise_->setToolTip(tr("Start denoising (Ctrl+D)"));
    cancel_ = new ui::ToolButton(tr("Cancel"), QStringLiteral("xmark.circle"), this);
    cancel_->setToolTip(tr("Cancel processing (Ctrl+.)"));

    row->addWidget(hub_);
    row->addWidget(open_);
    row->addWidget(device_);
    row->addStretch(1);
    row->addWidget(denoise_);
    row->addWidget(cancel_);

    connect(hub_, &QToolButton::clicked, this, &SessionToolbar::hubClicked);
    connect(open_, &QToolButton::clicked, this, &SessionToolbar::openClicked);
    connect(denoise_, &QToolButton::clicked, this, &SessionToolbar::denoiseClicked);
    connect(cancel_, &QToolButton::clicked, this, &SessionToolbar::cancelClicked);
    // hubShown_ starts true, so this call hides every widget until setHubShown(false) arrives.
    refresh();
}

void SessionToolbar::setHubShown(bool hub) {
    hubShown_ = hub;
    refresh();
}

void SessionToolbar::setComputeDevice(const QString &name) {
    // An empty name set at the start also returns here, which is fine because refresh() has
    // already hidden the badge.
    if (name == deviceName_) return;
    deviceName_ = name;
    // The badge is short: the kind of device ("CPU compute device (8
    // threads)" reads "CPU"); the whole name is its tooltip.
    device_->setText(name.section(QLatin1Char(' '), 0, 0));
    device_->setToolTip(tr("Denoising runs on the %1").arg(name));
    device_->setAccessibleName(tr("Compute device: %1").arg(name));
    refresh();
}

void SessionToolbar::setMainAction(bool processing, bool denoiseEnabled) {
    processing_ = processing;
    // Set even while Denoise is hidden, so the button is right when it comes back.
    denoise_->setEnabled(denoiseEnabled);
    refresh();
}

// Denoise and Cancel exclude each other. For example, with the hub away, a device named and a run
// under way, Hub, Open, the badge and Cancel show; when processing_ turns false, Denoise takes
// Cancel's place.
void SessionToolbar::refresh() {
    const bool ws = !hubShown_;
    hub_->setVisible(ws);
    open_->setVisible(ws);
    device_->setVisible(ws && !deviceName_.isEmpty());
    denoise_->setVisible(ws && !processing_);
    cancel_->setVisible(ws && processing_);
}

void SessionToolbar::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), ui::theme::windowBackground().darker(103));
    p.setPen(ui::theme::separator());
    p.drawLine(0, height() - 1, width(), height() - 1);
}
