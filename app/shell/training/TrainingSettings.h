// What the training store and uploader read and write of the preferences,
// safe to call from their own threads.
#pragma once

#include <QString>

#include <optional>

class TrainingSettings {
  public:
    virtual ~TrainingSettings() = default;

    // The user's consent to contribute training data, as of now.
    virtual bool consent() const = 0;
    // The collection service's base address when the user set one.
    virtual std::optional<QString> endpoint() const = 0;
    // The installation's id, made and kept on first use.
    virtual QString deviceID() = 0;
    // The program's version for the service; "unknown" when there is none.
    virtual QString appVersion() const = 0;
    // Adds to the count of patches written to batch files.
    virtual void addContributed(qint64 count) = 0;
};
