// The user's preferences: one QSettings store read through typed getters
// with the program's defaults, written through typed setters, with a change
// signal for every key that really changed, whoever wrote it through this
// object. A getter never writes its default; a key stays absent until a
// setter writes it.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

#include "core/denoise/denoise.h"

class Preferences : public QObject {
    Q_OBJECT

  public:
    // The store of the installation ($XDG_CONFIG_HOME/Calmgrain/Calmgrain.ini).
    explicit Preferences(QObject *parent = nullptr);
    // A store in an INI file of its own (tests, tools).
    explicit Preferences(const QString &iniFile, QObject *parent = nullptr);
    ~Preferences() override;

    // The process-wide instance over the installation's store, made on first
    // use on the main thread.
    static Preferences &shared();

    // Keys.
    static constexpr const char *kDefaultOutputDirectory = "defaultOutputDirectory";
    static constexpr const char *kAutoRevealInFinder = "autoRevealInFinder";
    static constexpr const char *kRememberSettings = "rememberSettings";
    static constexpr const char *kSavedStrength = "savedStrength";
    static constexpr const char *kSavedWindowSize = "savedWindowSize";
    static constexpr const char *kSavedSpatialStrength = "savedSpatialStrength";
    static constexpr const char *kPlaySoundOnCompletion = "playSoundOnCompletion";
    static constexpr const char *kShowNotificationOnCompletion = "showNotificationOnCompletion";
    static constexpr const char *kDefaultTemporalMode = "defaultTemporalMode";
    static constexpr const char *kDefaultWindowSize = "defaultWindowSize";
    static constexpr const char *kOnboardingShown = "onboardingShown";
    static constexpr const char *kTrainingDataConsentShown = "trainingDataConsentShown";
    static constexpr const char *kTrainingDataConsent = "trainingDataConsent";
    static constexpr const char *kTrainingPatchesContributed = "trainingPatchesContributed";
    static constexpr const char *kTrainingDataEndpoint = "trainingDataEndpoint";
    static constexpr const char *kTrainingDeviceID = "trainingDeviceID";
    static constexpr const char *kUpdateFeedURL = "updateFeedURL";
    // The built-in addresses of the version feed and the collection service.
    static constexpr const char *kBuiltInUpdateFeedURL = "https://calmgrain.app/version.json";
    static constexpr const char *kBuiltInTrainingEndpoint =
        "https://collect.calmgrain.app/v1/training";

    // Text, "" when absent: the Movies folder is meant.
    QString defaultOutputDirectory() const;
    void setDefaultOutputDirectory(const QString &folder);
    bool autoRevealInFinder() const;  // false
    void setAutoRevealInFinder(bool on);
    bool rememberSettings() const;  // true
    void setRememberSettings(bool on);
    // The remembered values, within what a session holds (strengths 0 to 10,
    // windows 3 to 15 frames); the default for a value that is not a number.
    double savedStrength() const;  // 1.0
    void setSavedStrength(double value);
    double savedWindowSize() const;  // 9.0
    void setSavedWindowSize(double value);
    double savedSpatialStrength() const;  // 0.0
    void setSavedSpatialStrength(double value);
    // True when absent or not a truth value.
    bool playSoundOnCompletion() const;
    void setPlaySoundOnCompletion(bool on);
    bool showNotificationOnCompletion() const;
    void setShowNotificationOnCompletion(bool on);
    // Stored in the settings window's own numbering (0 "VST + Bilateral",
    // 1 "NLM"), which stored files keep; read and written as the run's mode.
    // Absent, it reads as the filter every run uses unless told otherwise;
    // none for a stored number that names no filter.
    std::optional<TemporalFilterMode> defaultTemporalMode() const;  // Nlm
    void setDefaultTemporalMode(TemporalFilterMode mode);
    // The stored numbers of the temporal modes.
    static int storedTemporalMode(TemporalFilterMode mode);
    static std::optional<TemporalFilterMode> temporalModeFromStored(qint64 stored);
    // Absent, it reads as the window a first session starts with (the
    // remembered window's own default).
    static constexpr int kDefaultWindowFrames = 9;
    int defaultWindowSize() const;  // kDefaultWindowFrames
    void setDefaultWindowSize(int frames);
    bool onboardingShown() const;  // false
    void setOnboardingShown(bool shown);
    bool trainingDataConsentShown() const;  // false
    void setTrainingDataConsentShown(bool shown);
    bool trainingDataConsent() const;  // false
    void setTrainingDataConsent(bool on);
    qint64 trainingPatchesContributed() const;  // 0
    void setTrainingPatchesContributed(qint64 count);
    // Absent means the built-in service address.
    std::optional<QString> trainingDataEndpoint() const;
    void setTrainingDataEndpoint(const std::optional<QString> &base);
    // The installation's id: made (upper-case UUID text) and stored on first use.
    QString trainingDeviceID();
    // The version feed's address: the stored text, else the built-in one.
    QString updateFeedURL() const;

    // Whether a key is stored, and removing it (back to its default).
    bool contains(const QString &key) const;
    void remove(const QString &key);
    // Writes pending changes to disk.
    void sync();

    // Truth value of a stored value: true/false, yes/no, 1/0 (text or
    // number); anything else, or absence, gives fallback.
    static bool toBool(const QVariant &value, bool fallback);

  signals:
    // After a key's stored value changed (written or removed).
    void changed(const QString &key);

  private:
    bool readBool(const char *key, bool fallback) const;
    double readDouble(const char *key, double fallback) const;
    qint64 readInt(const char *key, qint64 fallback) const;
    void write(const QString &key, const QVariant &value);

    std::unique_ptr<QSettings> settings_;
};
