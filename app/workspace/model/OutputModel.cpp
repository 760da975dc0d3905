#include "app/workspace/model/OutputModel.h"

#include <QDir>
#include <QFileInfo>

#include "app/engine/DenoiseEngine.h"
#include "app/engine/OutputClaims.h"

OutputModel::OutputModel(FieldChanges &changes, DenoiseEngine &engine, Deps deps)
    : changes_(changes), engine_(engine), deps_(std::move(deps)) {}

OutputFormat OutputModel::outputFormatCode() const {
    return OutputRules::formatCode(deps_.inputKind(), outputFormat_);
}

QString OutputModel::defaultOutputName() const {
    return OutputRules::defaultOutputName(deps_.inputPath(), deps_.inputKind(), outputFormat_);
}

QString OutputModel::resolveOutputPath() const {
    return OutputRules::resolveOutputPath(deps_.inputPath(), deps_.inputKind(), outputFormat_,
                                          deps_.places());
}

QString OutputModel::runOutputPath() const {
    return outputPath_ ? *outputPath_ : resolveOutputPath();
}

QString OutputModel::outputNameToWrite() const {
    if (!deps_.inputPath()) return defaultOutputName();
    // While the run works its own claim on the name must not renumber it.
    if (engine_.state().is(EngineState::Kind::Processing) && !runOutputName_.isEmpty())
        return runOutputName_;
    return QFileInfo(engine_.outputClaims().available(runOutputPath(), outputPath_.has_value()))
        .fileName();
}

bool OutputModel::outputPickerWantsFolder() const {
    return OutputRules::writesFolder(deps_.inputKind(), outputFormatCode());
}

void OutputModel::setOutputFormat(OutputFormat code) {
    FieldAction a(changes_);
    if (outputFormat_ == code) return;
    changes_.assign(outputFormat_, code, SessionField::outputFormat);
    // An output chosen earlier was named for the other format.
    clearPick();
}

void OutputModel::handleOutputPick(const std::optional<QString> &path) {
    if (!path) return;
    FieldAction a(changes_);
    changes_.assign(outputPath_, path, SessionField::outputPath);
}

void OutputModel::clearPick() {
    FieldAction a(changes_);
    changes_.assign(outputPath_, std::optional<QString>(), SessionField::outputPath);
}

void OutputModel::restoreFormat(OutputFormat format) {
    FieldAction a(changes_);
    changes_.assign(outputFormat_, format, SessionField::outputFormat);
}

bool OutputModel::checkTarget(const QString &path) {
    // The system's folder for videos is where outputs go unless told
    // otherwise; a fresh account may not have it yet, so it is made, as the
    // desktop would make it, rather than failing the first run.
    const QString parent = QFileInfo(path).absolutePath();
    const QString movies = deps_.places().moviesDir;
    if (!movies.isEmpty() && QDir::cleanPath(parent) == QDir::cleanPath(movies))
        QDir().mkpath(parent);
    const auto problem = OutputRules::checkOutputTarget(path, outputPickerWantsFolder());
    if (!problem) return true;
    deps_.targetError(*problem);
    return false;
}

void OutputModel::runStarted() {
    runOutputName_ = outputNameToWrite();
}
