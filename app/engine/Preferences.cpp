/*
 * Keeps the preferences in one QSettings INI store, with typed accessors that pass their key to a
 * few shared helpers. A read converts the stored variant and falls back to a default when the key
 * is absent or the value does not convert; the remembered session values are also brought into
 * range. Changes go through write() and remove(), which emit changed only after the store holds
 * the new state, so a slot that calls a getter sees the new value.
 */
#include "app/engine/Preferences.h"

#include <algorithm>
#include <cmath>

#include <QUuid>

Preferences::Preferences(QObject *parent)
    : QObject(parent),
      settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("Calmgrain"),
                                            QStringLiteral("Calmgrain"))) {}

Preferences::Preferences(const QString &iniFile, QObject *parent)
    : QObject(parent), settings_(std::make_unique<QSettings>(iniFile, QSettings::IniFormat)) {}

Preferences::~Preferences() = default;

Preferences &Preferences::shared() {
    // The object is never destroyed, so QSettings does not get to flush in its destructor; pending
    // changes reach the disk from the event loop or through sync().
    static Preferences *instance = new Preferences();  // lives for the process
    return *instance;
}

bool Preferences::toBool(const QVariant &value, bool fallback) {
    if (!value.isValid() || value.isNull()) return fallback;
    // A value set in this process still has its own type, while one loaded from an INI file comes
    // back as text, so both forms are handled. For numeric types anything but zero is true: the
    // number 2 gives true, but the text "2" matches no word below and gives the fallback.
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            return value.toLongLong() != 0;
        case QMetaType::Double:
            return value.toDouble() != 0.0;
        default:
            break;
    }
    const QString t = value.toString().trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("1"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("0"))
        return false;
    return fallback;
}

bool Preferences::readBool(const char *key, bool fallback) const {
    return toBool(settings_->value(QLatin1String(key)), fallback);
}

double Preferences::readDouble(const char *key, double fallback) const {
    bool ok = false;
    // An absent key gives an invalid variant, which fails the conversion and so takes the
    // fallback. The texts "nan" and "inf" do convert, which is why the remembered values are
    // checked again in remembered().
    const double v = settings_->value(QLatin1String(key)).toDouble(&ok);
    return ok ? v : fallback;
}

qint64 Preferences::readInt(const char *key, qint64 fallback) const {
    const QVariant v = settings_->value(QLatin1String(key));
    bool ok = false;
    const qint64 i = v.toLongLong(&ok);
    if (ok) return i;
    // A whole number stored as a float ("15.0") still reads as that number.
    const double d = v.toDouble(&ok);
    // The range is tested before the cast because converting a double that does not fit qint64 is
    // undefined. NaN fails both comparisons and takes the fallback. The fraction is cut off, so
    // the text "15.7" reads as 15.
    if (ok && d >= -9.0e18 && d <= 9.0e18) return static_cast<qint64>(d);
    return fallback;
}

void Preferences::write(const QString &key, const QVariant &value) {
    const QVariant old = settings_->value(key);
    // The comparison is with what is stored, not with a getter's default: writing true to an
    // absent key that defaults to true still stores it and emits changed.
    if (settings_->contains(key) && old == value) return;
    settings_->setValue(key, value);
    emit changed(key);
}

bool Preferences::contains(const QString &key) const {
    return settings_->contains(key);
}

void Preferences::remove(const QString &key) {
    if (!settings_->contains(key)) return;
    settings_->remove(key);
    emit changed(key);
}

void Preferences::sync() {
    settings_->sync();
}

QString Preferences::defaultOutputDirectory() const {
    return settings_->value(QLatin1String(kDefaultOutputDirectory)).toString();
}
void Preferences::setDefaultOutputDirectory(const QString &folder) {
    write(QLatin1String(kDefaultOutputDirectory), folder);
}

bool Preferences::autoRevealInFinder() const {
    return readBool(kAutoRevealInFinder, false);
}
void Preferences::setAutoRevealInFinder(bool on) {
    write(QLatin1String(kAutoRevealInFinder), on);
}

bool Preferences::rememberSettings() const {
    return readBool(kRememberSettings, true);
}
void Preferences::setRememberSettings(bool on) {
    write(QLatin1String(kRememberSettings), on);
}

namespace {

// A remembered value within what a session can hold: a value that is not a
// number, or lies far outside what the sidebar sets, was not saved by it (a
// settings file edited or damaged); the default stands in for one that is
// not a number, the nearest bound for one beyond them. A NaN strength would
// otherwise stop every later snapshot of the session, and a window of 1e308
// frames reach the run.
double remembered(double v, double fallback, double lo, double hi) {
    // The test has to come before the clamp, since std::clamp hands NaN back unchanged. Infinity
    // also takes the default here, not the nearest bound.
    return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}

}  // namespace

double Preferences::savedStrength() const {
    // The first 1.0 stands in for an absent or unreadable value, the second for one that parsed as
    // NaN or infinity. A stored 25 reads as 10 and a stored -2 as 0.
    return remembered(readDouble(kSavedStrength, 1.0), 1.0, 0.0, 10.0);
}
// Stores the value as given; the bounds are applied when it is read back.
void Preferences::setSavedStrength(double value) {
    write(QLatin1String(kSavedStrength), value);
}

double Preferences::savedWindowSize() const {
    // A stored 1 reads as 3 and a stored 40 as 15. Fractions inside the bounds are kept.
    return remembered(readDouble(kSavedWindowSize, 9.0), 9.0, 3.0, 15.0);
}
void Preferences::setSavedWindowSize(double value) {
    write(QLatin1String(kSavedWindowSize), value);
}

double Preferences::savedSpatialStrength() const {
    return remembered(readDouble(kSavedSpatialStrength, 0.0), 0.0, 0.0, 10.0);
}
void Preferences::setSavedSpatialStrength(double value) {
    write(QLatin1String(kSavedSpatialStrength), value);
}

bool Preferences::playSoundOnCompletion() const {
    return readBool(kPlaySoundOnCompletion, true);
}
void Preferences::setPlaySoundOnCompletion(bool on) {
    write(QLatin1String(kPlaySoundOnCompletion), on);
}

bool Preferences::showNotificationOnCompletion() const {
    return readBool(kShowNotificationOnCompletion, true);
}
void Preferences::setShowNotificationOnCompletion(bool on) {
    write(QLatin1String(kShowNotificationOnCompletion), on);
}

namespace {
// These numbers are the file format. They are kept apart from the values of TemporalFilterMode, so
// that changing the enum does not change what saved files mean.
constexpr int kStoredVstBilateral = 0;
constexpr int kStoredNlm = 1;
}  // namespace

int Preferences::storedTemporalMode(TemporalFilterMode mode) {
    // Any mode other than VstBilateral is stored as kStoredNlm. A further mode needs its own
    // number here and in temporalModeFromStored(), or it would read back as Nlm.
    return mode == TemporalFilterMode::VstBilateral ? kStoredVstBilateral : kStoredNlm;
}
std::optional<TemporalFilterMode> Preferences::temporalModeFromStored(qint64 stored) {
    if (stored == kStoredVstBilateral) return TemporalFilterMode::VstBilateral;
    if (stored == kStoredNlm) return TemporalFilterMode::Nlm;
    return std::nullopt;
}

std::optional<TemporalFilterMode> Preferences::defaultTemporalMode() const {
    // An absent or unreadable value becomes kStoredNlm and so Nlm; an empty result therefore means
    // that a number other than 0 or 1 is stored, such as 7.
    return temporalModeFromStored(readInt(kDefaultTemporalMode, kStoredNlm));
}
void Preferences::setDefaultTemporalMode(TemporalFilterMode mode) {
    write(QLatin1String(kDefaultTemporalMode), storedTemporalMode(mode));
}

int Preferences::defaultWindowSize() const {
    return static_cast<int>(readInt(kDefaultWindowSize, kDefaultWindowFrames));
}
void Preferences::setDefaultWindowSize(int frames) {
    write(QLatin1String(kDefaultWindowSize), frames);
}

bool Preferences::onboardingShown() const {
    return readBool(kOnboardingShown, false);
}
void Preferences::setOnboardingShown(bool shown) {
    write(QLatin1String(kOnboardingShown), shown);
}

bool Preferences::trainingDataConsentShown() const {
    return readBool(kTrainingDataConsentShown, false);
}
void Preferences::setTrainingDataConsentShown(bool shown) {
    write(QLatin1String(kTrainingDataConsentShown), shown);
}

bool Preferences::trainingDataConsent() const {
    return readBool(kTrainingDataConsent, false);
}
void Preferences::setTrainingDataConsent(bool on) {
    write(QLatin1String(kTrainingDataConsent), on);
}

qint64 Preferences::trainingPatchesContributed() const {
    return readInt(kTrainingPatchesContributed, 0);
}
void Preferences::setTrainingPatchesContributed(qint64 count) {
    write(QLatin1String(kTrainingPatchesContributed), count);
}

std::optional<QString> Preferences::trainingDataEndpoint() const {
    const QVariant v = settings_->value(QLatin1String(kTrainingDataEndpoint));
    // Only an absent key gives no value. A stored empty text comes back as an empty string, so
    // callers can tell the two apart.
    if (!v.isValid()) return std::nullopt;
    return v.toString();
}
void Preferences::setTrainingDataEndpoint(const std::optional<QString> &base) {
    // Passing no value removes the key, so the getter reports absence again.
    if (base)
        write(QLatin1String(kTrainingDataEndpoint), *base);
    else
        remove(QLatin1String(kTrainingDataEndpoint));
}

QString Preferences::trainingDeviceID() {
    // An empty stored text counts as no id. Once the key is removed, the next call makes a
    // different id.
    const QString stored = settings_->value(QLatin1String(kTrainingDeviceID)).toString();
    if (!stored.isEmpty()) return stored;
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // This write emits changed on the first call, which is why the method is not const, unlike the
    // getters.
    write(QLatin1String(kTrainingDeviceID), id);
    return id;
}

QString Preferences::updateFeedURL() const {
    // Here an empty stored text counts as absent, unlike in trainingDataEndpoint().
    const QString stored = settings_->value(QLatin1String(kUpdateFeedURL)).toString();
    return stored.isEmpty() ? QString::fromLatin1(kBuiltInUpdateFeedURL) : stored;
}
