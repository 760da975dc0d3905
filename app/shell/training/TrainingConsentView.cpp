/*
 * Builds the consent sheet from top to bottom in its constructor: symbol, title, three explained
 * sections and the two buttons. Both buttons lead to choose(), which writes the answer to the
 * preferences and closes the sheet. The helpers above the class code make the section headings and
 * the wrapped paragraphs.
 */
#include "app/shell/training/TrainingConsentView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/engine/Preferences.h"
#include "app/shell/SheetParts.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"

namespace {

// Makes one heading row, with the symbol and the text in the same colour. The row belongs to
// `parent`, and the stretch at its end keeps both at the left edge.
QWidget *symbolTitle(QWidget *parent, const QString &symbol, const QString &text,
                     const QColor &colour) {
    auto *w = new QWidget(parent);
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(SheetParts::symbolLabel(symbol, colour, 15, w));
    QLabel *label = ui::textLabel(w, text, ui::TextStyle::Body);
    // font() and palette() give values to copy and change; the label shows the change only once
    // they are set back.
    QFont f = label->font();
    f.setWeight(QFont::Medium);
    label->setFont(f);
    QPalette pal = label->palette();
    ui::theme::setTextColour(pal, colour);
    label->setPalette(pal);
    row->addWidget(label);
    row->addStretch(1);
    return w;
}

QLabel *wrapped(QWidget *parent, const QString &text, ui::TextStyle style) {
    QLabel *l = ui::textLabel(parent, text, style, true);
    l->setWordWrap(true);
    return l;
}

}  // namespace

TrainingConsentView::TrainingConsentView(Preferences &prefs, QWidget *parent)
    : QDialog(parent), prefs_(prefs) {
    setWindowTitle(tr("Help Improve Calmgrain Denoising"));
    // Blocks input to the parent window while the sheet is open, but not to unrelated windows of
    // the application.
    setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("consentSheet"));

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(32, 32, 32, 32);
    col->setSpacing(20);
    col->addWidget(SheetParts::symbolLabel(QStringLiteral("brain.head.profile"),
                                           ui::theme::accent(), 48, this),
                   0, Qt::AlignHCenter);
    auto *title =
        ui::textLabel(this, tr("Help Improve Calmgrain Denoising"), ui::TextStyle::Title2);
    QFont tf = title->font();
    tf.setWeight(QFont::DemiBold);
    title->setFont(tf);
    // The symbol above is centred by the layout at its own size, while this label fills the
    // column's width and centres its text inside itself.
    title->setAlignment(Qt::AlignHCenter);
    col->addWidget(title);

    // At most 420 wide: the sheet's 436 inside its padding less 8 a side.
    QWidget *explanation = this;
    // This layout only arranges. The labels and the divider are children of the sheet itself,
    // which also deletes them.
    auto *ex = new QVBoxLayout;
    ex->setContentsMargins(8, 0, 8, 0);
    ex->setSpacing(12);
    ex->addWidget(wrapped(
        explanation,
        tr("Calmgrain can collect small anonymous pixel patches during processing to help train "
           "better denoising models."),
        ui::TextStyle::Body));
    auto *divider = new QFrame(explanation);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    // An alpha of 26 out of 255 is about a tenth, which makes the black line a light grey on a
    // white sheet.
    divider->setStyleSheet(QStringLiteral("color: rgba(0,0,0,26);"));
    ex->addWidget(divider);
    const QColor label = ui::theme::primaryLabel();
    ex->addWidget(symbolTitle(explanation, QStringLiteral("checkmark.circle.fill"),
                              tr("What we collect"), label));
    // The multiplication sign is not ASCII, so the text is decoded as UTF-8 explicitly.
    ex->addWidget(wrapped(
        explanation,
        QString::fromUtf8("Small 256\u00d7256 pixel patches (noisy + denoised pairs), noise level, "
                          "and ISO. No full frames, no filenames, no personal information."),
        ui::TextStyle::Callout));
    ex->addWidget(symbolTitle(explanation, QStringLiteral("xmark.circle.fill"),
                              tr("What we don't collect"), ui::theme::red()));
    ex->addWidget(wrapped(
        explanation,
        tr("No full images, no file paths, no GPS data, no camera model name (hashed only), no "
           "personally identifiable information."),
        ui::TextStyle::Callout));
    ex->addWidget(symbolTitle(explanation, QStringLiteral("arrow.up.circle.fill"),
                              tr("How it works"), label));
    ex->addWidget(wrapped(
        explanation,
        tr("Patches are saved locally and uploaded in the background when you're online. You can "
           "disable this at any time in Settings."),
        ui::TextStyle::Callout));
    // Joins the main column here, between the title and the buttons, and passes to it for
    // ownership.
    col->addLayout(ex);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 4, 0, 0);
    buttons->setSpacing(16);
    buttons->addStretch(1);
    noThanks_ = SheetParts::borderedButton(tr("No Thanks"), this);
    contribute_ = SheetParts::prominentButton(tr("Contribute"), ui::theme::accent(), false, this);
    // Consent is given only by choosing it: neither button is the default,
    // so Return pressed through the first-run sheets answers nothing.
    for (QPushButton *b : {noThanks_, contribute_}) {
        // Push buttons in a dialog are auto-default unless told otherwise, so clearing the default
        // alone would still let Return press one of them.
        b->setDefault(false);
        b->setAutoDefault(false);
    }
    connect(noThanks_, &QPushButton::clicked, this, [this] { choose(false); });
    connect(contribute_, &QPushButton::clicked, this, [this] { choose(true); });
    buttons->addWidget(noThanks_);
    buttons->addWidget(contribute_);
    // Together with the stretch before the buttons, this keeps the pair in the middle.
    buttons->addStretch(1);
    col->addLayout(buttons);

    // Done last, with all the content in place, because the height of wrapped text depends on the
    // width.
    SheetParts::fitToWidth(this, kWidth);
}

void TrainingConsentView::choose(bool answer) {
    // Stored before closing, so code that reacts to the sheet's end can read the answer. Both
    // answers end in accept(), which means the dialog's result does not tell yes from no; the
    // preference does.
    prefs_.setTrainingDataConsent(answer);
    accept();
}
