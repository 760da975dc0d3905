/*
 * Shows the state of a run that is driven from outside: each setProgress call overwrites the
 * percentage, bar, frame line and remaining time together. The screen keeps no progress of its own
 * and measures no time. Cancel only emits a signal, so stopping the run is up to the receiver.
 */
#include "app/workspace/ProcessingScreen.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/AnalyzingView.h"

ProcessingScreen::ProcessingScreen(QWidget *parent) : QWidget(parent) {
    auto *col = new QVBoxLayout(this);
    col->setSpacing(14);
    col->addStretch(1);
    auto *title = ui::textLabel(this, tr("Denoising..."), ui::TextStyle::Headline);
    col->addWidget(title, 0, Qt::AlignHCenter);
    percent_ = ui::textLabel(this, {}, ui::TextStyle::LargeTitle, false, true);
    col->addWidget(percent_, 0, Qt::AlignHCenter);
    bar_ = new QProgressBar(this);
    // Thousandths let the bar move in finer steps than whole percents.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedSize(320, 6);
    col->addWidget(bar_, 0, Qt::AlignHCenter);
    frames_ = ui::textLabel(this, {}, ui::TextStyle::Callout);
    col->addWidget(frames_, 0, Qt::AlignHCenter);
    eta_ = ui::textLabel(this, {}, ui::TextStyle::Caption, true);
    col->addWidget(eta_, 0, Qt::AlignHCenter);
    cancel_ = new QPushButton(tr("Cancel"), this);
    connect(cancel_, &QPushButton::clicked, this, &ProcessingScreen::cancelClicked);
    col->addWidget(cancel_, 0, Qt::AlignHCenter);
    col->addStretch(1);
    // Writes to every label and the bar, so it must follow their creation.
    setProgress(0, 0, 0, {}, 0);
}

void ProcessingScreen::setProgress(double progress, int frame, int total, const QString &eta,
                                   double fps) {
    // Clamping alone would let NaN through, so non-finite values, infinity included, count as 0. A
    // progress of 0.4567 sets the bar to 457, and 1.2 fills it at 1000.
    const double p = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    bar_->setValue(int(std::lround(p * 1000)));
    // Uses the clamped value, so the text and the bar agree.
    percent_->setText(AnalyzingView::percent(p));
    frames_->setText(tr("Frame %1 of %2 \u00b7 %3 fps").arg(frame).arg(total).arg(fps, 0, 'f', 1));
    eta_->setText(eta);
}

QString ProcessingScreen::percentText() const { return percent_->text(); }
