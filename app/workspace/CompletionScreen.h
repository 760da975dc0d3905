// The main area when a run is done: a check mark, "Done!", the output's name
// and "Denoise Another". A plain stand-in until the full completion view
// (statistics, reveal, copy path) is built.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

class CompletionScreen : public QWidget {
    Q_OBJECT
public:
    explicit CompletionScreen(QWidget *parent = nullptr);
    void setOutput(const QString &path);
    QString outputName() const;
    QPushButton *anotherButton() const { return another_; }

signals:
    void denoiseAnotherClicked();

private:
    QLabel *name_;
    QPushButton *another_;
};
