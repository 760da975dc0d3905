// A toolbar button: a symbol and a title, flat until hovered.
#pragma once

#include <QToolButton>

namespace ui {

class ToolButton : public QToolButton {
    Q_OBJECT
  public:
    ToolButton(const QString &title, const QString &symbolName, QWidget *parent = nullptr);
    void setSymbol(const QString &symbolName);
    void setTitle(const QString &title) { setText(title); }
    QString symbolName() const { return symbol_; }

  protected:
    void changeEvent(QEvent *) override;

  private:
    void refreshIcon();
    QString symbol_;
};

}  // namespace ui
