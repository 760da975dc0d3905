/*
 * Tracks which frame the preview shows and derives two results from the rendered picture: a
 * LUT-applied picture, and a scope measured on whichever picture is displayed. The setters only
 * record a field inside a FieldAction; react and previewChanged then start the background work.
 * Each kind of work has its own LatestWins, and its delivery writes the result back in a fresh
 * action. A delivered LUT picture starts another scope measurement, so the scope catches up last.
 */
#include "app/workspace/model/PreviewModel.h"

#include <QFileInfo>
#include <cmath>
#include <utility>

#include "app/workspace/model/LatestWins.h"
#include "app/workspace/model/LutApplier.h"

namespace {
constexpr int kScopeColumns = 300;
}  // namespace

// Two separate queues, because a newer request supersedes whatever its own queue holds: a scope
// measurement must not cancel a LUT pass.
PreviewModel::PreviewModel(FieldChanges &changes, Deps deps)
    : changes_(changes),
      deps_(std::move(deps)),
      scopeWork_(std::make_unique<LatestWins>()),
      lutWork_(std::make_unique<LatestWins>()) {}

// Defined here because unique_ptr needs the complete LatestWins to delete it. Both queues are
// declared last, so they are destroyed first and wait for running work while the other fields
// still exist.
PreviewModel::~PreviewModel() = default;

FrameImage PreviewModel::displayedImage() const {
    // The switch is tested as well as the picture, since turning it off leaves the old LUT picture
    // in place until react clears it.
    if (lutEnabled_ && loadedLUT_ && !lutAppliedPreview_.isNull()) return lutAppliedPreview_;
    return deps_.preview();
}

bool PreviewModel::busy() const {
    return scopeWork_->busy() || lutWork_->busy();
}

// The slider holds a fraction while frames are whole: at 41.7 the chosen frame is 41, so a shown
// frame 41 is not stale. Without a picture or a known frame the answer is false.
bool PreviewModel::previewIsStale() const {
    return deps_.anyPicture() && previewFrame_ &&
           *previewFrame_ != static_cast<qint64>(std::trunc(previewFrameIndex_));
}

void PreviewModel::setPreviewFrameIndex(double v) {
    FieldAction a(changes_);
    changes_.assign(previewFrameIndex_, v, SessionField::previewFrameIndex);
}

void PreviewModel::requestPreview() {
    FieldAction a(changes_);
    const int frame = static_cast<int>(previewFrameIndex_);
    // A refused render leaves the frame numbers and any earlier request as they were.
    if (!deps_.render(frame)) return;
    requestedPreviewFrame_ = frame;
    // With nothing on screen yet, the frame asked for is the one to come.
    if (!deps_.anyPicture())
        changes_.assign(previewFrame_, std::optional<qint64>(frame), SessionField::previewFrame);
}

void PreviewModel::clearFrames() {
    FieldAction a(changes_);
    changes_.assign(previewFrameIndex_, 0.0, SessionField::previewFrameIndex);
    changes_.assign(previewFrame_, std::optional<qint64>(), SessionField::previewFrame);
    requestedPreviewFrame_.reset();
}

void PreviewModel::sourceFrameShown(qint64 frame) {
    FieldAction a(changes_);
    changes_.assign(previewFrame_, std::optional<qint64>(frame), SessionField::previewFrame);
    // Forgets the pending request, so a later previewChanged does not relabel the pictures with
    // its frame.
    requestedPreviewFrame_.reset();
}

void PreviewModel::setLutEnabled(bool on) {
    FieldAction a(changes_);
    changes_.assign(lutEnabled_, on, SessionField::lutEnabled);
}
void PreviewModel::setLutBlend(float v) {
    FieldAction a(changes_);
    changes_.assign(lutBlend_, v, SessionField::lutBlend);
}
void PreviewModel::setScopeMode(ScopeMode m) {
    FieldAction a(changes_);
    changes_.assign(scopeMode_, m, SessionField::scopeMode);
}
void PreviewModel::toggleScope() {
    FieldAction a(changes_);
    changes_.assign(scopeEnabled_, !scopeEnabled_, SessionField::scopeEnabled);
}

void PreviewModel::loadLUT(const std::optional<QString> &path) {
    if (!path) return;
    FieldAction a(changes_);
    const CubeLUTResult r = CubeLUT::load(path->toStdString());
    // On failure the earlier table, path and switch stay in force.
    if (!r.lut) {
        deps_.lutError(QStringLiteral("Failed to load LUT: ") +
                       QString::fromStdString(r.error.description()));
        return;
    }
    loadedLUT_ = r.lut;
    changes_.mark(SessionField::loadedLUT);
    changes_.assign(lutPath_, path, SessionField::lutPath);
    changes_.assign(lutEnabled_, true, SessionField::lutEnabled);
    // Needed here because react does not look at loadedLUT: a new table loaded while the switch is
    // already on would otherwise not be applied.
    refreshLUTPreview();
}

void PreviewModel::removeLUT() {
    FieldAction a(changes_);
    if (loadedLUT_) {
        loadedLUT_.reset();
        changes_.mark(SessionField::loadedLUT);
    }
    changes_.assign(lutPath_, std::optional<QString>(), SessionField::lutPath);
    changes_.assign(lutEnabled_, false, SessionField::lutEnabled);
    // Dropped before the picture is cleared, or a pass still running would deliver and put the
    // removed LUT's picture back.
    lutWork_->drop();
    changes_.assign(lutAppliedPreview_, FrameImage{}, SessionField::lutAppliedPreview);
    refreshScope();
}

void PreviewModel::restore(bool enabled, float blend, const std::optional<QString> &path) {
    FieldAction a(changes_);
    changes_.assign(lutBlend_, blend, SessionField::lutBlend);
    changes_.assign(lutEnabled_, enabled, SessionField::lutEnabled);
    if (path && QFileInfo(*path).isFile()) {
        changes_.assign(lutPath_, path, SessionField::lutPath);
        // A file that does not parse leaves the table empty without telling lutError; the path and
        // switch keep their saved values.
        loadedLUT_ = CubeLUT::load(path->toStdString()).lut;
        changes_.mark(SessionField::loadedLUT);
    }
}

void PreviewModel::previewChanged() {
    FieldAction a(changes_);
    // The requested frame becomes the shown one only when a picture has really arrived; a null
    // picture leaves the request pending.
    if (requestedPreviewFrame_ && !deps_.preview().isNull())
        changes_.assign(previewFrame_, std::exchange(requestedPreviewFrame_, std::nullopt),
                        SessionField::previewFrame);
    refreshLUTPreview();
    refreshScope();
}

// Looks only at fields the user's actions set, not at the picture or scope data the refreshes
// write, so its own results do not set it off again.
void PreviewModel::react(const std::set<SessionField> &changed) {
    if (changed.count(SessionField::lutEnabled) || changed.count(SessionField::lutBlend)) {
        refreshLUTPreview();
        refreshScope();
    } else if (changed.count(SessionField::scopeEnabled)) {
        refreshScope();
    }
}

void PreviewModel::refreshLUTPreview() {
    const FrameImage preview = deps_.preview();
    if (!lutEnabled_ || !loadedLUT_ || preview.isNull()) {
        // A result still on its way must not bring the LUT image back.
        lutWork_->drop();
        changes_.assign(lutAppliedPreview_, FrameImage{}, SessionField::lutAppliedPreview);
        lutSpare_.clear();
        return;
    }
    // At this intensity the rendered picture stands in for the LUT picture without a pass. Earlier
    // work is dropped so that it cannot overwrite it.
    if (lutBlend_ <= 0.001f) {
        lutWork_->drop();
        changes_.assign(lutAppliedPreview_, preview, SessionField::lutAppliedPreview);
        return;
    }
    // A 4K picture is 33 MB: fresh bytes for every intensity step cost more in
    // page faults than the pass itself, so the bytes of the picture before the
    // shown one are written again once nothing else holds them.
    lutWork_->run<FrameImage>(
        [lut = *loadedLUT_, preview, blend = lutBlend_,
         spare = std::move(lutSpare_)]() mutable -> FrameImage {
            // Runs on the worker thread using captured copies only. The cast comes first so the
            // product is computed as qsizetype: 3840 x 2160 x 4 gives 33177600 bytes. applyInto
            // does not check buffer lengths, so a mismatch has to stop here.
            const qsizetype need = static_cast<qsizetype>(preview.width) * preview.height * 4;
            if (preview.rgba.size() != need) return {};
            FrameImage out{preview.width, preview.height, {}};
            // Shared bytes are not reused: data() would first copy them all. A scope measurement
            // may still hold them, or they may be the rendered picture's own after a near-zero
            // intensity.
            if (spare.size() == need && spare.isDetached())
                out.rgba = std::move(spare);
            else
                out.rgba = QByteArray(need, Qt::Uninitialized);
            if (!LutApplier::applyInto(
                    lut, reinterpret_cast<const std::uint8_t *>(preview.rgba.constData()),
                    reinterpret_cast<std::uint8_t *>(out.rgba.data()), out.width, out.height,
                    blend))
                return {};
            return out;
        },
        [this](FrameImage result) {
            FieldAction a(changes_);
            // Holds the outgoing bytes across the assignment. With A shown and B delivered, A
            // becomes the spare and the next pass may write into it.
            QByteArray previous = lutAppliedPreview_.rgba;
            changes_.assign(lutAppliedPreview_, result, SessionField::lutAppliedPreview);
            lutSpare_ = std::move(previous);
            // The scope measures what is shown, so it follows the LUT image too.
            refreshScope();
        });
}

void PreviewModel::refreshScope() {
    // Hidden, the scope is not measured; shown again, it measures the picture
    // of that moment.
    const FrameImage d = scopeEnabled_ ? displayedImage() : FrameImage{};
    if (d.isNull()) {
        // Without the drop, a measurement under way would fill the scope again after it was
        // cleared.
        scopeWork_->drop();
        changes_.assign(scopeData_, std::optional<ScopeData>(), SessionField::scopeData);
        return;
    }
    scopeWork_->run<std::optional<ScopeData>>(
        [d]() -> std::optional<ScopeData> {
            // A picture whose bytes do not fit its size delivers nothing, which empties the scope.
            // Until delivery the previous measurement stays visible.
            if (d.rgba.size() != static_cast<qsizetype>(d.width) * d.height * 4)
                return std::nullopt;
            return ScopeData::compute(reinterpret_cast<const std::uint8_t *>(d.rgba.constData()),
                                      d.width, d.height, kScopeColumns);
        },
        [this](std::optional<ScopeData> data) {
            FieldAction a(changes_);
            scopeData_ = std::move(data);
            changes_.mark(SessionField::scopeData);
        });
}
