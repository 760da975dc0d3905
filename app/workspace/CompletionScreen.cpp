/*
 * Builds a centred column shown after a run and passes the button's click on as a signal, leaving
 * the next step to whoever is connected; the name line stays empty until setOutput fills it.
 */
#include "app/workspace/CompletionScreen.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/Icons.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"

CompletionScreen::CompletionScreen(QWidget *parent) : QWidget(parent) {
    auto *col = new QVBoxLayout(this);
    col->setSpacing(16);
    // This stretch and its equal at the end share the spare height, which keeps the column
    // vertically centred.
    col->addStretch(1);
    auto *check = new QLabel(this);
    check->setPixmap(ui::symbol(QStringLiteral("checkmark.circle.fill"), ui::theme::green(), 56,
                                devicePixelRatioF()));
    col->addWidget(check, 0, Qt::AlignHCenter);
    auto *title = ui::textLabel(this, tr("Done!"), ui::TextStyle::LargeTitle, false, true);
    col->addWidget(title, 0, Qt::AlignHCenter);
    name_ = ui::textLabel(this, {}, ui::TextStyle::Callout);
    col->addWidget(name_, 0, Qt::AlignHCenter);
    another_ = new QPushButton(tr("Denoise Another"), this);
    connect(another_, &QPushButton::clicked, this, &CompletionScreen::denoiseAnotherClicked);
    col->addWidget(another_, 0, Qt::AlignHCenter);
    col->addStretch(1);
}

void CompletionScreen::setOutput(const QString &path) {
    name_->setText(QFileInfo(path).fileName());
    // The label shows just the last path component, so the tooltip is where the full location can
    // be read.
    name_->setToolTip(path);
}

QString CompletionScreen::outputName() const { return name_->text(); }
