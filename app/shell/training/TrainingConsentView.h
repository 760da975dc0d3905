// The sheet that asks once whether small anonymous patches may be collected
// and uploaded: what is collected, what is not, how it works, and the two
// answers. Each button stores the answer in the consent preference, then
// closes the sheet; a sheet closed otherwise leaves the preference alone.
#pragma once

#include <QDialog>

class Preferences;
class QPushButton;

class TrainingConsentView : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kWidth = 500;

    explicit TrainingConsentView(Preferences &prefs, QWidget *parent = nullptr);

    QPushButton *noThanksButton() const { return noThanks_; }
    QPushButton *contributeButton() const { return contribute_; }
    // Stores the answer, then closes.
    void choose(bool answer);

  private:
    Preferences &prefs_;
    QPushButton *noThanks_;
    QPushButton *contribute_;
};
