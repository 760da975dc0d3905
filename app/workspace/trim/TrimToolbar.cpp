/*
 * Turns button clicks and typed frame numbers into calls on the shared model, and shows the
 * model's state in return. Each user action runs in the same order: change the model, refresh this
 * widget, then emit edited() so that the owner can redraw the track as well. refresh() only reads
 * the model and never emits, so the owner may call it from its edited() handler.
 */
#include "app/workspace/trim/TrimToolbar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/Icons.h"
#include "app/ui/TextLabel.h"
#include "app/ui/Theme.h"
#include "app/workspace/model/TrimSliderModel.h"

namespace {

QToolButton *plainButton(QWidget *parent, const QString &tip) {
    auto *b = new QToolButton(parent);
    b->setAutoRaise(true);
    b->setToolTip(tip);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 1px 2px; }"));
    return b;
}

QLineEdit *frameField(QWidget *parent) {
    auto *f = new QLineEdit(parent);
    f->setFixedWidth(60);
    f->setFont(ui::theme::monospacedDigits(ui::TextStyle::Caption));
    return f;
}

}  // namespace

// The model is kept by reference and must outlive every click and refresh of this widget.
TrimToolbar::TrimToolbar(TrimSliderModel &model, QWidget *parent) : QWidget(parent), model_(model) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);

    auto *bar = new QHBoxLayout;
    bar->setSpacing(8);
    summary_ = ui::textLabel(this, {}, ui::TextStyle::Caption2, true);
    bar->addWidget(summary_);
    bar->addStretch(1);
    remove_ = plainButton(this, tr("Remove selected range"));
    remove_->setIcon(ui::symbolIcon(QStringLiteral("trash"), ui::theme::red(), 12));
    remove_->setAccessibleName(tr("Remove selected range"));
    bar->addWidget(remove_);
    add_ = plainButton(this, tr("Add a range section"));
    add_->setIcon(ui::symbolIcon(QStringLiteral("plus"), ui::theme::accent(), 12));
    add_->setAccessibleName(tr("Add a range section"));
    bar->addWidget(add_);
    clear_ = plainButton(this, tr("Clear all ranges (process full clip)"));
    clear_->setText(tr("Clear"));
    clear_->setFont(ui::theme::font(ui::TextStyle::Caption2));
    // Appended to the existing sheet, because setStyleSheet() replaces the old text and would drop
    // the borderless look.
    clear_->setStyleSheet(clear_->styleSheet() +
                          QStringLiteral("QToolButton { color: %1; }")
                              .arg(ui::theme::secondaryLabel().name(QColor::HexArgb)));
    bar->addWidget(clear_);
    col->addLayout(bar);

    fields_ = new QWidget(this);
    auto *row = new QHBoxLayout(fields_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // Takes the member pointer by reference, so that one call both builds a titled field and
    // stores it in in_ or out_.
    auto pair = [&](const QString &title, QLineEdit *&field) {
        auto *l = new QHBoxLayout;
        l->setSpacing(4);
        l->addWidget(ui::textLabel(fields_, title, ui::TextStyle::Caption2, true));
        field = frameField(fields_);
        field->setAccessibleName(title);
        l->addWidget(field);
        row->addLayout(l);
    };
    pair(tr("In"), in_);
    pair(tr("Out"), out_);
    length_ = ui::textLabel(fields_, {}, ui::TextStyle::Caption2, true);
    row->addWidget(length_);
    row->addStretch(1);
    col->addWidget(fields_);

    connect(remove_, &QToolButton::clicked, this, [this] {
        // The id selected when the row was last shown.
        const QVariant id = remove_->property("rangeId");
        // With no selection the property holds an invalid QVariant, and the model is left alone.
        if (id.isValid()) model_.removeSelectedRange(id.toUuid());
        refresh();
        emit edited();
    });
    connect(add_, &QToolButton::clicked, this, [this] {
        model_.addRange();
        refresh();
        emit edited();
    });
    connect(clear_, &QToolButton::clicked, this, [this] {
        model_.clearRanges();
        refresh();
        emit edited();
    });
    // editingFinished comes on Return, when the field still has focus, and on loss of focus;
    // commit() has to work for both.
    connect(in_, &QLineEdit::editingFinished, this, [this] { commit(in_, true); });
    connect(out_, &QLineEdit::editingFinished, this, [this] { commit(out_, false); });
    refresh();
}

void TrimToolbar::commit(QLineEdit *field, bool start) {
    // Text that is no integer changes nothing; the refresh shows the value again.
    if (start)
        model_.commitStartText(field->text());
    else
        model_.commitEndText(field->text());
    // After Return the field still has focus, and refresh() would skip it. This mark lets the
    // accepted, corrected or restored value replace the typed text once.
    field->setProperty("forceText", true);
    refresh();
    emit edited();
}

void TrimToolbar::refresh() {
    summary_->setText(model_.summary());
    const auto sel = model_.selectedRange();
    remove_->setVisible(sel.has_value());
    // Stored on the button so that a click removes the range the user saw, by id and not by
    // position.
    remove_->setProperty("rangeId", sel ? QVariant(sel->id) : QVariant());
    clear_->setVisible(!model_.hitTestOrder().isEmpty());
    fields_->setVisible(sel.has_value());
    // The fields are hidden now and keep their old text until a range is selected again.
    if (!sel) return;
    const QLocale locale;
    // Both fields follow the same rule. While the user types in "In", a refresh still updates
    // "Out", since only the focused field is skipped.
    for (auto [field, value] : {std::pair{in_, sel->start}, std::pair{out_, sel->end}}) {
        // Leave a number being typed alone, unless it was just committed.
        if (field->hasFocus() && !field->property("forceText").toBool()) continue;
        // The mark serves one refresh. Left set, it would let the next refresh overwrite a number
        // being typed.
        field->setProperty("forceText", false);
        field->setText(locale.toString(value));
    }
    length_->setText(tr("%1 frames").arg(sel->length()));
}
