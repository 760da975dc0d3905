/*
 * Builds the settings form in the constructor and keeps it in step with a Preferences object. A
 * click or a pick writes through a preference setter; the object's changed signal leads to
 * refresh(), which sets the controls from the stored values again. The refreshing_ flag keeps the
 * switches from storing what refresh() has just put into them. Section makes the titled boxes and
 * their rows, while the folder dialog, the reveal action, the device name and the pending byte
 * count come in through deps_.
 */
#include "app/shell/SettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/engine/Preferences.h"
#include "app/ui/Dialogs.h"
#include "app/ui/ElidedLabel.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"

namespace {

// A folder inside the home folder as "~/...".
QString homeAbbreviated(const QString &folder) {
    const QString home = QDir::homePath();
    if (folder == home) return QStringLiteral("~");
    // The slash in the test keeps a folder that merely begins with the same letters from matching.
    // With the home folder /home/u, /home/u/Movies becomes ~/Movies, while /home/user2/x is
    // returned whole.
    if (folder.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + folder.mid(home.size());
    return folder;
}

// A borderless button whose one-line title is cut in the middle to fit.
class ElidedButton : public QPushButton {
  public:
    using QPushButton::QPushButton;
    // The width is a small constant and not that of the text, so a long path cannot widen its row.
    // minimumSizeHint() must give the same, since the one of QPushButton is computed from the full
    // title.
    QSize sizeHint() const override { return {40, fontMetrics().height() + 4}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    // Replaces the button's whole drawing, so neither a frame nor a pressed look appears. text()
    // keeps the full title and the cut is made anew at each paint for the current width; cutting
    // in the middle leaves both the start of a path and its file name readable.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setPen(ui::theme::accent());
        p.setFont(font());
        p.drawText(rect(), Qt::AlignRight | Qt::AlignVCenter,
                   fontMetrics().elidedText(text(), Qt::ElideMiddle, width()));
    }
};

QFrame *hairline(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: rgba(0,0,0,20);"));
    return line;
}

// A label that runs an action when clicked.
class ClickLabel : public QLabel {
  public:
    ClickLabel(const QString &text, QWidget *parent, std::function<void()> clicked)
        : QLabel(text, parent), clicked_(std::move(clicked)) {
        // By default QLabel guesses from the text whether it is markup; this shows the title
        // exactly as written.
        setTextFormat(Qt::PlainText);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent *e) override {
        QLabel::mouseReleaseEvent(e);
        // The action runs last, after the base class is done with the event, and an empty function
        // is skipped.
        if (clicked_) clicked_();
    }

  private:
    std::function<void()> clicked_;
};

// One group of the form: a header over a rounded box of rows with hairlines
// between them.
class Section {
  public:
    // A Section is only a builder. The header and the box are parented to the page, so they live
    // on when the Section object ends with its block in the constructor.
    Section(QWidget *parent, QVBoxLayout *form, const QString &title) {
        QLabel *header = ui::textLabel(parent, title, ui::TextStyle::Subheadline, true, true);
        header->setContentsMargins(10, 0, 0, 0);
        form->addWidget(header);
        box_ = new QFrame(parent);
        box_->setObjectName(QStringLiteral("settingsGroup"));
        // The selector with the object name limits the style to the box itself; a bare rule would
        // be inherited by the labels and buttons inside it.
        box_->setStyleSheet(
            QStringLiteral("#settingsGroup { background: white; border: 1px solid rgba(0,0,0,20);"
                           " border-radius: 8px; }"));
        rows_ = new QVBoxLayout(box_);
        rows_->setContentsMargins(12, 4, 12, 4);
        rows_->setSpacing(0);
        form->addWidget(box_);
        form->addSpacing(14);
    }
    QWidget *parent() const { return box_; }
    // Adds a row; every row after the first gets a hairline above it.
    void add(QWidget *row, bool withLine = true) {
        // The count stands left of the && and so rises even for a row that declines its line. The
        // first row sees 0 and gets none, the second sees 1 and gets one.
        if (count_++ > 0 && withLine) rows_->addWidget(hairline(box_));
        // These margins belong to the row widget and add to those of its layout. Callers therefore
        // set their row layouts to 0, which leaves 6 above and below each row.
        row->setContentsMargins(0, 6, 0, 6);
        rows_->addWidget(row);
    }
    // A label on the left and a value on the right.
    QWidget *labelled(const QString &label, QWidget *value) {
        auto *row = new QWidget(box_);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(ui::textLabel(row, label, ui::TextStyle::Body));
        h->addStretch(1);
        // The value may arrive without a parent; from here the row owns it.
        value->setParent(row);
        h->addWidget(value, 0, Qt::AlignRight | Qt::AlignVCenter);
        add(row);
        return row;
    }
    // A form's switch: the label on the left, the box at the right edge;
    // a click on the label flips it too.
    QCheckBox *toggle(const QString &label) {
        auto *row = new QWidget(box_);
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto *t = new QCheckBox(row);
        // The box carries no text of its own, as its label is a separate widget, so assistive
        // tools need the name from here.
        t->setAccessibleName(label);
        // click() behaves like a press on the box: toggled is emitted, and a disabled box stays as
        // it is. The box and the label share the row as parent, so the captured pointer is good
        // for as long as the label can be clicked.
        auto *text = new ClickLabel(label, row, [t] { t->click(); });
        text->setFont(ui::theme::font(ui::TextStyle::Body));
        h->addWidget(text, 1);
        h->addWidget(t, 0, Qt::AlignRight | Qt::AlignVCenter);
        add(row);
        return t;
    }

  private:
    QFrame *box_;
    QVBoxLayout *rows_;
    int count_ = 0;
};

// The label has no parent yet, so each caller must put it into a row that takes it over, as
// labelled() and counterRow do.
QLabel *valueLabel(const QString &text = {}) {
    QLabel *l = ui::textLabel(nullptr, text, ui::TextStyle::Body, true);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

// Window-size picker values, in the picker's order.
constexpr int kWindowSizes[] = {3, 5, 7, 9, 11, 13, 15};

}  // namespace

// Each missing part is replaced on its own: "1.2" without a build gives "1.2 (?)", and two empty
// strings give "? (?)".
QString SettingsView::appVersion(const QString &shortVersion, const QString &build) {
    return (shortVersion.isEmpty() ? QStringLiteral("?") : shortVersion) + QStringLiteral(" (") +
           (build.isEmpty() ? QStringLiteral("?") : build) + QStringLiteral(")");
}

// The second column is lined up with spaces, so a new option must be padded to the same column,
// and the lines match up only in a fixed-width font.
QString SettingsView::usageText() {
    return QStringList{
        QStringLiteral("calmgrain --headless --input <path> [options]"),
        QStringLiteral("  --output <path>        Output file path"),
        QStringLiteral("  --frames <N>           Process first N frames"),
        QStringLiteral("  --window <N>           Temporal window size (3-15)"),
        QStringLiteral("  --strength <F>         Denoise strength (0.5-2.0)"),
        QStringLiteral("  --output-format <fmt>  mov, dng, braw, exr, cineform"),
        QStringLiteral("  --contribute-data      Upload anonymous training patches"),
    }
        .join(QLatin1Char('\n'));
}

// The divisor is 1024 * 1024, so 1572864 bytes read "1.5 MB". One decimal is kept, and a few
// kilobytes round to "0.0 MB".
QString SettingsView::megabytes(qint64 bytes) {
    return QString::asprintf("%.1f MB", double(bytes) / 1048576.0);
}

SettingsView::SettingsView(Deps deps, QWidget *parent) : QWidget(parent), deps_(std::move(deps)) {
    setWindowTitle(tr("Settings"));
    setObjectName(QStringLiteral("settingsWindow"));
    setFixedSize(kWidth, kHeight);
    // A settings window closes like the other small windows of the desktop.
    for (const QKeySequence &keys :
         {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto *shortcut = new QShortcut(keys, this);
        // With this context the keys work whenever the window is active, whichever control inside
        // it has the focus.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The page takes the width of the viewport, so the wrapped notes break at the window's edge
    // and only the height scrolls. The window has a fixed size, so a form taller than it is
    // reached through this area.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto *page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("settingsPage"));
    page->setStyleSheet(QStringLiteral("#settingsPage { background: %1; }")
                            .arg(ui::theme::windowBackground().name()));
    auto *form = new QVBoxLayout(page);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(6);
    scroll->setWidget(page);
    // Must not be null. The lambdas below capture the object this refers to, not the local name,
    // so they stay valid after the constructor for as long as the Preferences object lives.
    Preferences &prefs = *deps_.prefs;

    // Output
    {
        Section s(page, form, tr("Output"));
        auto *row = new QWidget(s.parent());
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(ui::textLabel(row, tr("Default output directory"), ui::TextStyle::Body));
        outputPath_ = new ui::ElidedLabel(QString(), row);
        // Cutting on the left keeps the end of the path, where the folder's own name is.
        outputPath_->setElideMode(Qt::ElideLeft);
        outputPath_->setFont(ui::theme::font(ui::TextStyle::Caption));
        outputPath_->setColor(ui::theme::secondaryLabel());
        texts->addWidget(outputPath_);
        h->addLayout(texts, 1);
        resetOutput_ = new QPushButton(tr("Reset"), row);
        resetOutput_->setFlat(true);
        resetOutput_->setFont(ui::theme::font(ui::TextStyle::Caption));
        resetOutput_->setStyleSheet(
            QStringLiteral("QPushButton { border: none; color: %1; padding: 2px 4px; }")
                .arg(ui::theme::secondaryLabel().name(QColor::HexArgb)));
        connect(resetOutput_, &QPushButton::clicked, this, &SettingsView::clearOutputDirectory);
        h->addWidget(resetOutput_);
        choose_ = new QPushButton(QStringLiteral("Choose..."), row);
        choose_->setFont(ui::theme::font(ui::TextStyle::Callout));
        connect(choose_, &QPushButton::clicked, this, &SettingsView::chooseOutputFolder);
        h->addWidget(choose_);
        s.add(row);
        autoReveal_ = s.toggle(tr("Auto-reveal output in file manager"));
        connect(autoReveal_, &QCheckBox::toggled, this, [this, &prefs](bool on) {
            if (!refreshing_) prefs.setAutoRevealInFinder(on);
        });
    }
    // Notifications
    {
        Section s(page, form, tr("Notifications"));
        playSound_ = s.toggle(tr("Play sound on completion"));
        connect(playSound_, &QCheckBox::toggled, this, [this, &prefs](bool on) {
            if (!refreshing_) prefs.setPlaySoundOnCompletion(on);
        });
        notification_ = s.toggle(tr("Show system notification on completion"));
        connect(notification_, &QCheckBox::toggled, this, [this, &prefs](bool on) {
            if (!refreshing_) prefs.setShowNotificationOnCompletion(on);
        });
    }
    // Processing
    {
        Section s(page, form, tr("Processing"));
        temporalMode_ = new QComboBox;
        temporalMode_->addItem(QStringLiteral("VST + Bilateral"),
                               static_cast<int>(TemporalFilterMode::VstBilateral));
        temporalMode_->addItem(QStringLiteral("NLM"), static_cast<int>(TemporalFilterMode::Nlm));
        s.labelled(tr("Default temporal mode"), temporalMode_);
        // activated is emitted for a choice by the user and not for setCurrentIndex(), so the
        // pickers need no refreshing_ test as the switches do. The value is read from the item's
        // data; the order and wording of the items do not matter.
        connect(temporalMode_, &QComboBox::activated, this, [this, &prefs](int index) {
            prefs.setDefaultTemporalMode(
                static_cast<TemporalFilterMode>(temporalMode_->itemData(index).toInt()));
        });
        windowSize_ = new QComboBox;
        // The number travels as item data, so the visible text can be translated freely, and
        // refresh() finds the item by the same number.
        for (int n : kWindowSizes) windowSize_->addItem(tr("%1 frames").arg(n), n);
        s.labelled(tr("Default window size"), windowSize_);
        connect(windowSize_, &QComboBox::activated, this, [this, &prefs](int index) {
            prefs.setDefaultWindowSize(windowSize_->itemData(index).toInt());
        });
    }
    // General
    {
        Section s(page, form, tr("General"));
        remember_ = s.toggle(tr("Remember slider settings between sessions"));
        connect(remember_, &QCheckBox::toggled, this, [this, &prefs](bool on) {
            if (!refreshing_) prefs.setRememberSettings(on);
        });
        resetAll_ = new QPushButton(tr("Reset All Settings to Defaults"), s.parent());
        resetAll_->setFlat(true);
        resetAll_->setFont(ui::theme::font(ui::TextStyle::Callout));
        resetAll_->setStyleSheet(
            QStringLiteral("QPushButton { border: none; color: %1; text-align: left;"
                           " padding: 2px 0; }")
                .arg(ui::theme::red().name()));
        connect(resetAll_, &QPushButton::clicked, this, &SettingsView::resetAllSettings);
        s.add(resetAll_);
    }
    // Training Data
    {
        Section s(page, form, tr("Training Data"));
        consent_ = s.toggle(tr("Contribute anonymous patches to improve denoising"));
        connect(consent_, &QCheckBox::toggled, this, [this, &prefs](bool on) {
            if (!refreshing_) prefs.setTrainingDataConsent(on);
        });
        QLabel *note = ui::textLabel(
            s.parent(),
            tr("Small pixel patches are collected during processing and uploaded in the "
               "background. No personal information is included."),
            ui::TextStyle::Caption, true);
        note->setWordWrap(true);
        s.add(note);
        // One widget around both counter rows lets refresh() show or hide them with a single call.
        counters_ = new QWidget(s.parent());
        auto *c = new QVBoxLayout(counters_);
        c->setContentsMargins(0, 0, 0, 0);
        c->setSpacing(6);
        // The rows' hairline goes with them when they hide.
        c->addWidget(hairline(counters_));
        // Section::labelled() would not do here: its rows go straight into the box, each with its
        // own hairline, and would stay when counters_ hides.
        auto counterRow = [this, c](const QString &label, QLabel *value) {
            auto *row = new QHBoxLayout;
            row->addWidget(ui::textLabel(counters_, label, ui::TextStyle::Body));
            row->addStretch(1);
            value->setParent(counters_);
            row->addWidget(value);
            c->addLayout(row);
        };
        patches_ = valueLabel();
        counterRow(tr("Patches contributed"), patches_);
        pending_ = valueLabel();
        counterRow(tr("Pending upload"), pending_);
        // No line from add(), because counters_ begins with its own; a second one would show
        // beside it and remain when the counters are hidden.
        s.add(counters_, false);
    }
    // Command Line
    {
        Section s(page, form, tr("Command Line"));
        auto *box = new QWidget(s.parent());
        auto *v = new QVBoxLayout(box);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(6);
        QLabel *intro = ui::textLabel(
            box,
            tr("Calmgrain can be run headless from the terminal for batch processing and "
               "automation."),
            ui::TextStyle::Caption, true);
        intro->setWordWrap(true);
        v->addWidget(intro);
        usage_ = ui::textLabel(box, usageText(), ui::TextStyle::Caption);
        QFont mono = ui::theme::monospacedDigits(ui::TextStyle::Caption);
        mono.setStyleHint(QFont::Monospace);
        usage_->setFont(mono);
        // Lets the user mark and copy a command or an option from the text.
        usage_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        v->addWidget(usage_);
        s.add(box);
    }
    // About
    {
        Section s(page, form, tr("About"));
        version_ = valueLabel();
        s.labelled(tr("Version"), version_);
        gpu_ = valueLabel();
        s.labelled(tr("Compute device"), gpu_);
        logButton_ = new ElidedButton(deps_.logFile);
        logButton_->setFont(ui::theme::font(ui::TextStyle::Caption));
        logButton_->setCursor(Qt::PointingHandCursor);
        logButton_->setToolTip(deps_.logFile);
        // The row aligns the button to the right, which gives it no more than its size hint, and
        // that is only 40 wide. The minimum raises it to 220; the tooltip shows what is still cut.
        logButton_->setMinimumWidth(220);
        connect(logButton_, &QPushButton::clicked, this, &SettingsView::revealLogFile);
        s.labelled(tr("Log file"), logButton_);
        support_ = new QLabel;
        support_->setFont(ui::theme::font(ui::TextStyle::Body));
        // A link needs an absolute address. An invalid one, or one without a scheme, leaves only
        // the host as plain text.
        if (deps_.supportUrl.isValid() && !deps_.supportUrl.isRelative()) {
            support_->setTextFormat(Qt::RichText);
            // Address and host are escaped because a quote or an ampersand would otherwise be read
            // as markup. One arg() call with all three values replaces them in a single pass;
            // chained calls would take a "%2F" inside the encoded address for the marker %2.
            support_->setText(
                QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none\">%3</a>")
                    .arg(deps_.supportUrl.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                         ui::theme::accent().name(), deps_.supportHost.toHtmlEscaped()));
            support_->setOpenExternalLinks(true);
        } else {
            support_->setTextFormat(Qt::PlainText);
            support_->setText(deps_.supportHost);
        }
        s.labelled(tr("Support"), support_);
    }
    // Takes up spare height below the last group, which would otherwise be spread between the
    // groups.
    form->addStretch(1);

    // Listening to the object rather than to the own controls means a change made elsewhere shows
    // here too. Both lines come last because refresh() uses the controls created above.
    connect(&prefs, &Preferences::changed, this, &SettingsView::refresh);
    refresh();
}

// Runs in full for each changed signal. The device name is asked for every time, the pending byte
// count only while consent is on, so slow callbacks in deps_ would be felt at each switch.
void SettingsView::refresh() {
    Preferences &prefs = *deps_.prefs;
    // The toggled handlers run inside the setChecked() calls below, so a plain flag is enough. It
    // has to be cleared on every way out: left set, the switches would still move but store
    // nothing.
    refreshing_ = true;
    const QString out = prefs.defaultOutputDirectory();
    // An empty setting means that no folder was chosen. Then the movies folder is shown,
    // shortened, and Reset is hidden; a chosen folder is shown as stored.
    outputPath_->setText(out.isEmpty() ? homeAbbreviated(deps_.moviesFolder) : out);
    resetOutput_->setVisible(!out.isEmpty());
    autoReveal_->setChecked(prefs.autoRevealInFinder());
    playSound_->setChecked(prefs.playSoundOnCompletion());
    notification_->setChecked(prefs.showNotificationOnCompletion());
    // A stored value the pickers do not offer shows no item.
    const auto mode = prefs.defaultTemporalMode();
    // The cast gives findData() the same int that the items were filled with. A mode without a
    // value goes to -1 directly.
    temporalMode_->setCurrentIndex(mode ? temporalMode_->findData(static_cast<int>(*mode)) : -1);
    // A stored 4, for example, is not among kWindowSizes, so findData() returns -1 and the picker
    // is left blank.
    windowSize_->setCurrentIndex(windowSize_->findData(prefs.defaultWindowSize()));
    remember_->setChecked(prefs.rememberSettings());
    const bool consent = prefs.trainingDataConsent();
    consent_->setChecked(consent);
    counters_->setVisible(consent);
    if (consent) {
        patches_->setText(QString::number(prefs.trainingPatchesContributed()));
        // Without a callback the line reads "0.0 MB".
        pending_->setText(megabytes(deps_.pendingStorageBytes ? deps_.pendingStorageBytes() : 0));
    }
    version_->setText(appVersion(deps_.shortVersion, deps_.buildVersion));
    const QString gpu = deps_.gpuName ? deps_.gpuName() : QString();
    gpu_->setText(gpu.isEmpty() ? tr("Not available") : gpu);
    refreshing_ = false;
}

void SettingsView::clearOutputDirectory() {
    deps_.prefs->setDefaultOutputDirectory(QString());
}

void SettingsView::chooseOutputFolder() {
    // One picker at a time: further clicks do nothing until the callback has cleared the flag.
    if (pickerOpen_ || !deps_.dialogs) return;
    // Set before the call, because the callback might run before chooseFolder() returns; setting
    // it afterwards would then leave it true and the button dead.
    pickerOpen_ = true;
    // The view may be destroyed while the dialog is open. The guarded pointer then turns null and
    // the callback returns without touching it.
    QPointer<SettingsView> self(this);
    deps_.dialogs->chooseFolder(this, tr("Choose Output Folder"), [self](const QString &path) {
        if (!self) return;
        self->pickerOpen_ = false;
        self->outputFolderPicked(path);
    });
}

void SettingsView::outputFolderPicked(const QString &path) {
    // An empty path is ignored, as storing it would erase the folder chosen earlier.
    if (!path.isEmpty()) deps_.prefs->setDefaultOutputDirectory(path);
}

void SettingsView::resetAllSettings() {
    // The setters take effect one by one, so a refresh() set off by one of them may show old and
    // new values mixed until the last is done.
    Preferences &p = *deps_.prefs;
    p.setDefaultOutputDirectory(QString());
    p.setAutoRevealInFinder(false);
    p.setRememberSettings(true);
    p.setPlaySoundOnCompletion(true);
    p.setShowNotificationOnCompletion(true);
    // The filter and window a new session runs with, as the window shows
    // them before anything is chosen.
    p.setDefaultTemporalMode(TemporalFilterMode::Nlm);
    p.setDefaultWindowSize(Preferences::kDefaultWindowFrames);
}

void SettingsView::revealLogFile() {
    // The reveal action is optional; without it the button does nothing.
    if (deps_.reveal) deps_.reveal(deps_.logFile);
}
