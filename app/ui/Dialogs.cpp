/*
 * Builds message boxes and file panels, opens them without a nested event loop and passes the
 * answer to a callback. An alert can end by a button or by closing, so both signals lead to one
 * handler, and a flag shared with the Dialogs object lets just the first answer through. The three
 * choosers share one helper that makes the panel and wires its result; each then sets its mode and
 * opens it.
 */
#include "app/ui/Dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "app/ui/Theme.h"

namespace ui {

Dialogs::~Dialogs() {
    // The box belongs to the parent's window or to nobody, so it would outlive this object. The
    // pointer is already null if the box has closed and deleted itself.
    if (box_) box_->deleteLater();
}

void Dialogs::showAlert(QWidget *parent, const Alert &alert, std::function<void(int)> closed) {
    if (box_) {
        // One alert at a time: a newer one replaces the shown one, whose
        // callback no longer runs (the newer callback answers for both).
        *boxAnswered_ = true;
        // The flag is set before this call because closing can emit finished, whose handler would
        // otherwise run the old callback.
        box_->close();
    }
    auto *box = new QMessageBox(parent ? parent->window() : nullptr);
    box->setWindowTitle(alert.title);
    // The title is shown as rich text, so it is escaped: "a<b" becomes "a&lt;b" and is not read as
    // a tag.
    box->setText(QStringLiteral("<b>%1</b>").arg(alert.title.toHtmlEscaped()));
    box->setTextFormat(Qt::RichText);
    // Messages quote paths and names as they are ("<", "&", quotes): the
    // informative label would take escaped text for plain and show the
    // entities, so it is told the text is plain.
    box->setInformativeText(alert.message);
    if (auto *info = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        info->setTextFormat(Qt::PlainText);
    if (alert.picture.isNull())
        box->setIcon(QMessageBox::Warning);
    else
        box->setIconPixmap(alert.picture);
    for (const char *name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
        if (auto *label = box->findChild<QLabel *>(QLatin1String(name)))
            label->setMinimumWidth(kMinimumTextWidth);
    // Without a parent there is no window to block, so the whole application is blocked instead.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Kept in the order of alert.buttons, so a position here is the index the callback receives.
    QList<QAbstractButton *> buttons;
    for (const AlertButton &b : alert.buttons) {
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        if (b.role == AlertButton::Role::Cancel) role = QMessageBox::RejectRole;
        if (b.role == AlertButton::Role::Link) role = QMessageBox::ActionRole;
        if (b.role == AlertButton::Role::Destructive) role = QMessageBox::DestructiveRole;
        QPushButton *pb = box->addButton(b.text, role);
        if (b.role == AlertButton::Role::Cancel) {
            box->setEscapeButton(pb);
            box->setDefaultButton(pb);
        }
        buttons << pb;
    }
    if (!box->defaultButton())
        for (int i = 0; i < alert.buttons.size(); ++i)
            if (alert.buttons[i].role == AlertButton::Role::Default) {
                box->setDefaultButton(qobject_cast<QPushButton *>(buttons[i]));
                break;
            }
    auto answered = std::make_shared<bool>(false);
    const QList<AlertButton> spec = alert.buttons;
    // The handler is copied into two connections, so the flag is shared and not a captured bool,
    // which each copy would hold for itself. It is set before the callback runs, because the
    // callback may show another alert and so close this box. The button list is copied since the
    // alert may be gone by then.
    auto finish = [box, buttons, spec, closed, answered](QAbstractButton *pressed) {
        if (*answered) return;
        *answered = true;
        int index = int(buttons.indexOf(pressed));
        // No listed button was pressed. With the buttons Delete and Cancel the index goes from -1
        // to 1; without a Cancel button the callback gets -1.
        if (index < 0) {
            for (int i = 0; i < spec.size(); ++i)
                if (spec[i].role == AlertButton::Role::Cancel) index = i;
        }
        if (index >= 0 && spec[index].role == AlertButton::Role::Link && spec[index].link.isValid())
            QDesktopServices::openUrl(spec[index].link);
        if (closed) closed(index);
        box->close();
    };
    QObject::connect(box, &QMessageBox::buttonClicked, box, finish);
    QObject::connect(box, &QDialog::finished, box, [box, finish] { finish(box->clickedButton()); });
    box_ = box;
    boxAnswered_ = answered;
    box->open();
}

bool Dialogs::alertOpen() const {
    // A closed box exists until its deferred deletion, so the pointer alone does not show that an
    // alert is open.
    return box_ && box_->isVisible();
}

namespace {
// One non-blocking panel: `chosen` hears the first selected path, or an empty
// text when the panel is cancelled.
QFileDialog *panel(QWidget *parent, const QString &title, std::function<void(QString)> chosen) {
    auto *d = new QFileDialog(parent ? parent->window() : nullptr, title);
    d->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(d, &QFileDialog::finished, d, [d, chosen](int result) {
        // A cancelled panel can still name a path here, such as the current folder, so the result
        // is tested as well.
        const QStringList files = d->selectedFiles();
        chosen(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
    });
    return d;
}
}  // namespace

void Dialogs::chooseFile(QWidget *parent, const QString &title, const QStringList &nameFilters,
                         std::function<void(QString)> chosen) {
    QFileDialog *d = panel(parent, title, std::move(chosen));
    // The helper returns the panel unopened, so that mode and filters are set before it is shown.
    d->setFileMode(QFileDialog::ExistingFile);
    d->setNameFilters(nameFilters);
    d->open();
}

void Dialogs::chooseFolder(QWidget *parent, const QString &title,
                           std::function<void(QString)> chosen) {
    QFileDialog *d = panel(parent, title, std::move(chosen));
    d->setFileMode(QFileDialog::Directory);
    // Takes effect in Directory mode only, which is set just above.
    d->setOption(QFileDialog::ShowDirsOnly);
    d->open();
}

void Dialogs::chooseSaveFile(QWidget *parent, const QString &title, const QString &suggested,
                             std::function<void(QString)> chosen) {
    QFileDialog *d = panel(parent, title, std::move(chosen));
    // The file mode stays at Qt's default, AnyFile, so a name that does not exist yet can be
    // chosen.
    d->setAcceptMode(QFileDialog::AcceptSave);
    d->selectFile(suggested);
    d->open();
}

}  // namespace ui
