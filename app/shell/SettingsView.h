// The settings window: one fixed-size grouped form (Output, Notifications,
// Processing, General, Training Data, Command Line, About). Every control
// reads its preference and writes it the moment it changes; the form follows
// the preferences whoever writes them. There is no Apply or Cancel. Switching
// contribution off deletes the local training data through the training
// services' own reaction to the preference, wherever it is switched off.
#pragma once

#include <QUrl>
#include <QWidget>
#include <functional>

class Preferences;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
namespace ui {
class Dialogs;
class ElidedLabel;
}  // namespace ui

class SettingsView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 450;
    static constexpr int kHeight = 620;

    struct Deps {
        Preferences *prefs = nullptr;
        ui::Dialogs *dialogs = nullptr;  // the folder chooser
        // Bytes of training batches waiting for upload (read at each redraw).
        std::function<qint64()> pendingStorageBytes;
        std::function<QString()> gpuName;  // empty: none
        QString shortVersion;              // empty: "?"
        QString buildVersion;              // empty: "?"
        QString logFile;
        // Where outputs go while no folder is chosen (the system's folder
        // for videos); shown with the home folder as "~".
        QString moviesFolder;
        std::function<void(const QString &)> reveal;
        QString supportHost;
        QUrl supportUrl;  // invalid: the row shows the host without a link
    };

    explicit SettingsView(Deps deps, QWidget *parent = nullptr);

    // "<short> (<build>)", "?" standing in for either when missing.
    static QString appVersion(const QString &shortVersion, const QString &build);
    // The usage of the headless mode, one line per option.
    static QString usageText();
    // "%.1f MB" of a byte count.
    static QString megabytes(qint64 bytes);

    void clearOutputDirectory();
    void chooseOutputFolder();
    void outputFolderPicked(const QString &path);  // empty: cancelled
    void resetAllSettings();
    void revealLogFile();

    // --- the controls (tests) ---
    ui::ElidedLabel *outputPathLabel() const { return outputPath_; }
    QPushButton *resetOutputButton() const { return resetOutput_; }
    QPushButton *chooseButton() const { return choose_; }
    QCheckBox *autoRevealToggle() const { return autoReveal_; }
    QCheckBox *playSoundToggle() const { return playSound_; }
    QCheckBox *notificationToggle() const { return notification_; }
    QComboBox *temporalModePicker() const { return temporalMode_; }
    QComboBox *windowSizePicker() const { return windowSize_; }
    QCheckBox *rememberToggle() const { return remember_; }
    QPushButton *resetAllButton() const { return resetAll_; }
    QCheckBox *consentToggle() const { return consent_; }
    QWidget *countersBox() const { return counters_; }
    QLabel *patchesLabel() const { return patches_; }
    QLabel *pendingLabel() const { return pending_; }
    QLabel *usageLabel() const { return usage_; }
    QLabel *versionLabel() const { return version_; }
    QLabel *gpuLabel() const { return gpu_; }
    QPushButton *logFileButton() const { return logButton_; }
    QLabel *supportLabel() const { return support_; }

    // Re-reads every value from the preferences.
    void refresh();

  private:
    Deps deps_;
    bool refreshing_ = false;
    bool pickerOpen_ = false;
    ui::ElidedLabel *outputPath_;
    QPushButton *resetOutput_;
    QPushButton *choose_;
    QCheckBox *autoReveal_;
    QCheckBox *playSound_;
    QCheckBox *notification_;
    QComboBox *temporalMode_;
    QComboBox *windowSize_;
    QCheckBox *remember_;
    QPushButton *resetAll_;
    QCheckBox *consent_;
    QWidget *counters_;
    QLabel *patches_;
    QLabel *pending_;
    QLabel *usage_;
    QLabel *version_;
    QLabel *gpu_;
    QPushButton *logButton_;
    QLabel *support_;
};
