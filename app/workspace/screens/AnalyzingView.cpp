/*
 * Shows how far the analysis has come and passes a press of Cancel on as a signal. setProgress
 * feeds both the bar and the text from one number, and the constructor calls it with 0 so that
 * neither starts blank.
 */
#include "app/workspace/screens/AnalyzingView.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/ui/Spinner.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"

// Cuts rather than rounds, so "100%" appears only at the full value: 0.996 gives 99.6 and then
// "99%". NaN and infinities count as 0, and finite values outside 0 to 1 are clamped.
QString AnalyzingView::percent(double progress) {
    const double p = std::isfinite(progress) ? progress : 0.0;
    return QStringLiteral("%1%").arg(qint64(std::trunc(std::clamp(p, 0.0, 1.0) * 100.0)));
}

AnalyzingView::AnalyzingView(QWidget *parent) : QWidget(parent) {
    auto *col = new QVBoxLayout(this);
    col->setSpacing(24);
    col->addStretch(1);
    auto *stack = new QVBoxLayout;
    stack->setSpacing(12);
    auto *spin = new ui::Spinner(32, this);
    stack->addWidget(spin, 0, Qt::AlignHCenter);
    auto *title = ui::textLabel(this, tr("Analyzing motion..."), ui::TextStyle::Headline);
    stack->addWidget(title, 0, Qt::AlignHCenter);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedSize(200, 6);
    stack->addWidget(bar_, 0, Qt::AlignHCenter);
    percent_ = ui::textLabel(this, {}, ui::TextStyle::Caption, true);
    stack->addWidget(percent_, 0, Qt::AlignHCenter);
    col->addLayout(stack);
    cancel_ = new QPushButton(tr("Cancel"), this);
    connect(cancel_, &QPushButton::clicked, this, &AnalyzingView::cancelClicked);
    col->addWidget(cancel_, 0, Qt::AlignHCenter);
    col->addStretch(1);
    setProgress(0);
}

// The bar moves in thousandths and is rounded, so 0.996 puts it at 996 while the text reads "99%".
void AnalyzingView::setProgress(double progress) {
    const double p = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    bar_->setValue(int(std::lround(p * 1000)));
    percent_->setText(percent(progress));
}

QString AnalyzingView::percentText() const {
    return percent_->text();
}
