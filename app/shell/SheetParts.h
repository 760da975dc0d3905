// Small pieces the shell's sheets and settings window share: the prominent
// tinted button, the bordered one, a symbol label and the sizing of a sheet
// whose height follows its wrapped text.
#pragma once

#include <QColor>
#include <QString>

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace SheetParts {

// A filled button in `tint` with white text; `large` is the large control size.
QPushButton *prominentButton(const QString &text, const QColor &tint, bool large, QWidget *parent);
// A bordered (plain) button.
QPushButton *borderedButton(const QString &text, QWidget *parent);
// A symbol as a picture label, `size` pixels square.
QLabel *symbolLabel(const QString &symbol, const QColor &colour, int size, QWidget *parent);
// Fixes the sheet to `width` and the height its content needs at that width.
void fitToWidth(QDialog *sheet, int width);

}  // namespace SheetParts
