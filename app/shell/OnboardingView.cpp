/*
 * Builds the whole welcome sheet in the constructor: two centred heading lines, one icon-and-text
 * row for each entry of the static step list, and the closing button. The rows are generated from
 * steps(), so changing a step's words or adding a step needs no change to the layout code. After
 * construction nothing is updated; a click on the button runs getStarted(), which accepts the
 * dialog. The widgets hang below the dialog in Qt's parent tree and are deleted with it.
 */
#include "app/shell/OnboardingView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/SheetParts.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"

// The list is built on the first call and then kept for the rest of the program, so the returned
// reference stays valid for callers.
const QList<OnboardingStep> &OnboardingView::steps() {
    static const QList<OnboardingStep> list = {
        {QStringLiteral("film"), QStringLiteral("Load Your Footage"),
         QStringLiteral(
             "Drag & drop a RAW video file or click the format orb to browse. Reads ProRes RAW, "
             "Blackmagic RAW, ARRIRAW, CinemaDNG, Canon CRM, ZRAW and CineForm.")},
        {QStringLiteral("slider.horizontal.3"), QStringLiteral("Adjust Settings"),
         QStringLiteral("Use the sidebar to tune temporal strength, window size, and spatial "
                        "filtering. Generate "
                        "a preview to check quality before processing.")},
        {QStringLiteral("bolt.fill"), QStringLiteral("Denoise"),
         QString::fromUtf8(
             "Hit Denoise (Ctrl+D) to process. Calmgrain filters each frame with its neighbours, "
             "aligned by optical flow, on your CPU \u2014 your output keeps the original RAW "
             "format.")},
    };
    return list;
}

OnboardingView::OnboardingView(QWidget *parent) : QDialog(parent) {
    setWindowTitle(tr("Welcome to Calmgrain"));
    // Window-modal blocks the parent window under the sheet but leaves unrelated windows of the
    // program usable.
    setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("onboardingSheet"));

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(32, 32, 32, 32);
    col->setSpacing(24);
    auto *title =
        ui::textLabel(this, tr("Welcome to Calmgrain"), ui::TextStyle::Title, false, true);
    title->setAlignment(Qt::AlignHCenter);
    col->addWidget(title);
    auto *subtitle = ui::textLabel(this, tr("Professional RAW video denoising"),
                                   ui::TextStyle::Subheadline, true);
    subtitle->setAlignment(Qt::AlignHCenter);
    col->addWidget(subtitle);

    auto *list = new QVBoxLayout;
    list->setContentsMargins(8, 0, 8, 0);
    list->setSpacing(20);
    for (const OnboardingStep &step : steps()) {
        auto *row = new QHBoxLayout;
        row->setSpacing(14);
        auto *iconColumn = new QWidget(this);
        // The icon is asked for at 20, so a fixed column of 32 makes the texts of all rows start
        // at the same place, however wide each symbol is.
        iconColumn->setFixedWidth(32);
        auto *iconLayout = new QVBoxLayout(iconColumn);
        iconLayout->setContentsMargins(0, 0, 0, 0);
        iconLayout->addWidget(SheetParts::symbolLabel(step.icon, ui::theme::orange(), 20, this), 0,
                              Qt::AlignHCenter | Qt::AlignTop);
        iconLayout->addStretch(1);
        row->addWidget(iconColumn, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(4);
        texts->addWidget(ui::textLabel(this, step.title, ui::TextStyle::Headline));
        auto *description = ui::textLabel(this, step.description, ui::TextStyle::Callout, true);
        // Without wrapping, a description would ask for the width of its whole text on one line
        // and push the sheet far beyond kWidth.
        description->setWordWrap(true);
        texts->addWidget(description);
        // The texts take all the width the icon leaves. In a sheet of 440 that is 440 - 64 (outer
        // margins) - 16 (list margins) - 32 (icon) - 14 (spacing) = 314.
        row->addLayout(texts, 1);
        list->addLayout(row);
    }
    col->addLayout(list);

    getStarted_ = SheetParts::prominentButton(tr("Get Started"), ui::theme::orange(), true, this);
    // As the default button it is pressed by Return, which then takes the same path as a click.
    getStarted_->setDefault(true);
    getStarted_->setAutoDefault(true);
    connect(getStarted_, &QPushButton::clicked, this, &OnboardingView::getStarted);
    col->addWidget(getStarted_, 0, Qt::AlignHCenter);

    SheetParts::fitToWidth(this, kWidth);
}
