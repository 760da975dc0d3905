// Alerts and file panels, shown without blocking the event loop: each call
// returns at once and reports the user's answer through its callback. Views
// take a Dialogs object so tests can answer panels and alerts in code.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

#include <QMessageBox>
#include <QPixmap>

class QWidget;

namespace ui {

struct AlertButton {
    // Return presses the Cancel button when there is one, else the first
    // Default button; a Destructive button is never pressed by a key.
    enum class Role { Default, Cancel, Link, Destructive };
    QString text;
    Role role = Role::Default;
    QUrl link;  // opened in the web browser when a Link button is pressed
};

struct Alert {
    QString title;
    QString message;
    QList<AlertButton> buttons;
    // Drawn beside the texts; null: the warning sign of a problem.
    QPixmap picture;
};

class Dialogs : public QObject {
    Q_OBJECT
  public:
    explicit Dialogs(QObject *parent = nullptr) : QObject(parent) {}
    ~Dialogs() override;

    // Shows `alert` over `parent`'s window. `closed` runs once with the index
    // of the pressed button (Escape presses the Cancel button). A second
    // alert over the same window replaces the first one's message.
    virtual void showAlert(QWidget *parent, const Alert &alert, std::function<void(int)> closed);
    // True while an alert of this service is open.
    virtual bool alertOpen() const;

    // Panels: `chosen` runs once, with the chosen path or an empty text when
    // the panel was cancelled.
    virtual void chooseFile(QWidget *parent, const QString &title, const QStringList &nameFilters,
                            std::function<void(QString)> chosen);
    virtual void chooseFolder(QWidget *parent, const QString &title,
                              std::function<void(QString)> chosen);
    virtual void chooseSaveFile(QWidget *parent, const QString &title, const QString &suggested,
                                std::function<void(QString)> chosen);

    // The narrowest an alert's texts are laid out: its title reads whole in
    // the window's title bar, and a path in its message wraps in few lines.
    static constexpr int kMinimumTextWidth = 380;

    // The open alert box (tests press its buttons).
    QMessageBox *currentAlertBox() const { return box_; }

  private:
    QPointer<QMessageBox> box_;
    std::shared_ptr<bool> boxAnswered_ = std::make_shared<bool>(true);
};

}  // namespace ui
