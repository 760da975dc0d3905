// The outputs this program's jobs are writing, and the rule that gives a new
// job a name that neither a file on disk nor another job has: an existing
// output is never replaced unless the user chose that very path (and so was
// asked by the save panel). Like batch encoders, a taken name becomes the
// first free numbered one beside it, "<stem>_2<ext>", "<stem>_3<ext>", ...;
// a queue runs unattended, so asking would stall it. Main thread only; one
// set is shared by every session of the process.
#pragma once

#include <QSet>
#include <QString>

class OutputClaims {
  public:
    // Claims target when no job has it and (unless replace) nothing is there;
    // else the first free numbered name beside it. The name stays claimed
    // until released.
    QString claim(const QString &target, bool replace = false);
    // The name claim() would give now, claiming nothing: what the window
    // shows as the output a run started now writes.
    QString available(const QString &target, bool replace = false) const;
    void release(const QString &path);
    bool isClaimed(const QString &path) const;

    // "<stem>_<n><ext>" beside path; a name without a short extension (a
    // folder of frames, "A001.C002_denoised") is numbered at its end.
    static QString numbered(const QString &path, int n);

  private:
    static QString key(const QString &path);
    QSet<QString> claimed_;
};
