// Where a session's run writes and what it is called: the output the user
// picked, the format the picker holds, the default name and place, and the
// name a run writes when that one is taken.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "app/workspace/model/OutputRules.h"
#include "app/workspace/model/SessionField.h"

class DenoiseEngine;

class OutputModel {
  public:
    struct Deps {
        std::function<std::optional<QString>()> inputPath;
        std::function<int()> inputKind;  // the core's detection of the input, -1 without one
        std::function<OutputRules::Places()> places;
        // Why the place a run would write cannot be used.
        std::function<void(const QString &text)> targetError;
    };
    OutputModel(FieldChanges &changes, DenoiseEngine &engine, Deps deps);

    // The output the user picked; none for the default.
    const std::optional<QString> &outputPath() const { return outputPath_; }
    // The output the picker holds; it stays when another clip is loaded.
    OutputFormat outputFormat() const { return outputFormat_; }

    // The code passed as the run's output format.
    OutputFormat outputFormatCode() const;
    QString defaultOutputName() const;
    QString resolveOutputPath() const;
    // Where a run started now writes: the picked output, else the default.
    QString runOutputPath() const;
    // The file name a run started now writes: the chosen or default output,
    // or the free numbered name beside it when that one is taken.
    QString outputNameToWrite() const;
    // Folder outputs (CinemaDNG, EXR sequences) are chosen as folders.
    bool outputPickerWantsFolder() const;

    void setOutputFormat(OutputFormat code);
    // The output picker's result; a cancelled picker passes nothing.
    void handleOutputPick(const std::optional<QString> &path);
    // Back to the default output (another clip, a reset).
    void clearPick();
    // A saved tab's format; the picked output it had stays.
    void restoreFormat(OutputFormat format);

    // Before a run: whether the place at path can be written; else the
    // problem goes to targetError.
    bool checkTarget(const QString &path);
    // A single run starts now: its name is kept while it works, so its own
    // claim on the name does not renumber it.
    void runStarted();

  private:
    FieldChanges &changes_;
    DenoiseEngine &engine_;
    Deps deps_;
    std::optional<QString> outputPath_;
    OutputFormat outputFormat_ = OUTPUT_FORMAT_AUTO;
    QString runOutputName_;
};
