// The welcome sheet of the first start: a title, a subtitle, three steps
// that tell how the program is used, and "Get Started". Closing it in any
// way (the button, Return, Escape, the window's close) ends it alike; what
// follows is the presenter's business, and the sheet stores nothing.
#pragma once

#include <QDialog>
#include <QList>

class QPushButton;

struct OnboardingStep {
    QString icon;  // a symbol name
    QString title;
    QString description;
};

class OnboardingView : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kWidth = 440;

    explicit OnboardingView(QWidget *parent = nullptr);

    // The fixed steps, in order.
    static const QList<OnboardingStep> &steps();

    QPushButton *getStartedButton() const { return getStarted_; }
    // Closes the sheet.
    void getStarted() { accept(); }

  private:
    QPushButton *getStarted_;
};
