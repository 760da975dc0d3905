/*
 * Renders one clip frame before and after denoising and publishes the pictures by signals.
 * generate() starts a job that reads the source frame, waits for its turn at the core, denoises
 * into a one-frame movie and reads that back; showSource() starts one that only reads. A job
 * writes into a shared result, which its finished handler reads afterwards. Each request and
 * invalidate() raise a number that the handlers capture, and a handler whose number is no longer
 * the newest publishes no picture.
 */
#include "app/engine/FramePreview.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/ClipFrameReader.h"
#include "app/engine/CoreTurn.h"
#include "app/engine/ErrorLogger.h"
#include "app/engine/RunTexts.h"

// Each output pixel is mapped back to a mask sample by integer division: with a 4-wide mask under
// an 8-wide picture, x = 5 reads column 5 * 4 / 8 = 2. A null mask, an empty size or a stride
// shorter than a mask row gives a null picture.
FrameImage maskOverlay(const std::uint8_t *mask, int mw, int mh, int maskStride, int width,
                       int height, bool invert) {
    if (!mask || mw < 1 || mh < 1 || maskStride < mw || width < 1 || height < 1) return {};
    FrameImage img;
    img.width = width;
    img.height = height;
    img.rgba = QByteArray(static_cast<qsizetype>(width) * height * 4, Qt::Uninitialized);
    auto *out = reinterpret_cast<std::uint8_t *>(img.rgba.data());
    std::vector<int> columns(width);
    for (int x = 0; x < width; ++x)
        columns[x] =
            static_cast<int>(std::min<long long>(mw - 1, static_cast<long long>(x) * mw / width));
    for (int y = 0; y < height; ++y) {
        const long long my = std::min<long long>(mh - 1, static_cast<long long>(y) * mh / height);
        const std::uint8_t *mrow = mask + my * maskStride;
        std::uint8_t *row = out + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            // A sample of 128 ends as alpha 50, or 49 when inverted, since the cast below
            // truncates.
            float m = mrow[columns[x]] / 255.0f;
            if (invert) m = 1.0f - m;
            row[4 * x + 0] = 50;
            row[4 * x + 1] = 120;
            row[4 * x + 2] = 255;
            row[4 * x + 3] = static_cast<std::uint8_t>(std::clamp(m * 100.0f, 0.0f, 100.0f));
        }
    }
    return img;
}

namespace {

// The person overlay of a rendered picture; null when no mask can be made.
FrameImage personOverlay(const FrameImage &image, bool invert, const PersonMasker &masker) {
    if (image.isNull() || !masker) return {};
    const std::optional<PersonMask> mask = masker(image);
    if (!mask) return {};
    // A mask with too few pixels for its size counts as nobody found: one zero sample is stretched
    // over the picture, giving alpha 0 everywhere, or 100 when inverted. A masker that returns no
    // mask gives a null overlay instead.
    if (mask->width < 1 || mask->height < 1 ||
        mask->pixels.size() < static_cast<std::size_t>(mask->width) * mask->height) {
        const std::uint8_t none = 0;
        return maskOverlay(&none, 1, 1, 1, image.width, image.height, invert);
    }
    return maskOverlay(mask->pixels.data(), mask->width, mask->height, mask->width, image.width,
                       image.height, invert);
}

struct DenoisedResult {
    FrameImage original;
    FrameImage image;
    FrameImage overlay;
};

}  // namespace

FramePreview::FramePreview(JobHost &host, PersonMasker masker, QObject *parent)
    : QObject(parent), host_(host), masker_(std::move(masker)) {}

FramePreview::~FramePreview() = default;

// Made on the first call, and again if the last attempt was not valid. An invalid folder is still
// returned, so callers test isValid(). QTemporaryDir deletes its directory when destroyed; a job
// that shares ownership keeps it in place until its work is done.
std::shared_ptr<QTemporaryDir> FramePreview::folder() {
    if (!folder_ || !folder_->isValid()) {
        // Owner-only: other users of the machine cannot read or plant files
        // among the preview movies.
        auto dir = std::make_shared<QTemporaryDir>(QDir::tempPath() +
                                                   QStringLiteral("/calmgrain_preview_XXXXXX"));
        if (dir->isValid())
            QFile::setPermissions(dir->path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        folder_ = dir;
    }
    return folder_;
}

QString FramePreview::temporaryFolder() const {
    return folder_ && folder_->isValid() ? folder_->path() : QString();
}

// Running work is not stopped here; the raised number alone makes its handlers drop the results.
void FramePreview::invalidate() {
    ++generation_;
    job_ = nullptr;
}

// The handler does not look at the result code: a frame that cannot be read is published as a null
// picture.
void FramePreview::readSource(const QString &absolute, int frame, std::uint64_t generation) {
    auto original = std::make_shared<FrameImage>();
    EngineJob *sourceJob = host_.startJob([absolute, frame, original](ProgressState &) {
        ClipFrameReader reader;
        if (!reader.open(absolute)) return -1;
        *original = reader.render(frame, RenderOptions{});
        return original->isNull() ? -1 : 0;
    });
    sourceJob->stopPolling();
    connect(sourceJob, &EngineJob::finished, this, [this, generation, original](int) {
        if (generation == generation_) emit originalReady(*original);
    });
}

void FramePreview::showSource(const QString &path, int frame) {
    ++generation_;
    emit denoisedReady({});
    emit originalReady({});
    emit overlayReady({});
    readSource(QFileInfo(path).absoluteFilePath(), frame, generation_);
}

void FramePreview::generate(const QString &path, int frame, std::int32_t windowSize,
                            PreparedJob prepared, bool protect, bool invert) {
    ++generation_;
    const std::uint64_t generation = generation_;
    // An older request still waiting for its turn would only render what is
    // dropped; one already rendering ends on its own.
    if (job_) job_->cancel();
    // The pictures on screen stay until the new ones are ready: the render
    // may wait a long time for another job's use of the core, and a pane that
    // empties meanwhile loses its place and its layout.
    emit loadingChanged(true);
    // An older request may have left the waiting state on, and its own handlers can no longer
    // clear it now that the number has moved.
    emit waitingChanged(false);

    const QString absolute = QFileInfo(path).absoluteFilePath();

    // The denoised frame, by the single-run rule with the preview's own
    // window, a single frame and no training data.
    prepared.inputPath = absolute.toStdString();
    prepared.config.window_size = windowSize;
    prepared.config.start_frame = 0;
    prepared.config.end_frame = 0;
    prepared.config.output_format = OUTPUT_FORMAT_AUTO;
    prepared.config.collect_training_data = 0;

    const std::shared_ptr<QTemporaryDir> dir = folder();
    // A fresh name per request keeps an older job that is still rendering from writing or removing
    // this one's movie. Without a valid folder the name stays empty, and the job gives up with -2.
    const QString movie =
        dir->isValid()
            ? dir->filePath(QStringLiteral("calmgrain_preview_") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                            QStringLiteral(".mov"))
            : QString();
    auto result = std::make_shared<DenoisedResult>();
    // The work captures copies and shared pointers but not this, so it touches no member of the
    // preview while it runs. dir is captured only to keep the folder alive.
    EngineJob::Work render = [core = host_.core(), masker = masker_, prepared, absolute, frame,
                              movie, dir, protect, invert, result](ProgressState &progress) {
        // Read first: the frame as shot is shown with the denoised one,
        // so the two halves of a comparison are always the same frame.
        {
            ClipFrameReader reader;
            if (reader.open(absolute)) result->original = reader.render(frame, RenderOptions{});
        }
        if (movie.isEmpty() || !core.denoise_preview_frame) return -2;
        const std::string out = movie.toStdString();
        // The path pointers are set here, from strings in the job's own copy of prepared; pointers
        // taken in generate() would dangle once its parameter is gone.
        DenoiseCConfig cfg = prepared.config;
        cfg.dark_frame_path = prepared.darkFramePath ? prepared.darkFramePath->c_str() : nullptr;
        cfg.hotpixel_profile_path =
            prepared.hotPixelPath ? prepared.hotPixelPath->c_str() : nullptr;
        CoreTurn turn(progress, core.run_lock);
        if (!turn.held()) return static_cast<int>(DENOISE_CANCELLED);
        const int r =
            core.denoise_preview_frame(prepared.inputPath.c_str(), frame, &cfg, out.c_str());
        // Given up before the movie is read back and the mask made, so that another job waiting
        // for the lock does not wait for those too.
        turn.release();
        if (r == 0) {
            ClipFrameReader reader;
            if (reader.open(movie)) result->image = reader.render(0, RenderOptions{});
            if (protect && !result->image.isNull())
                result->overlay = personOverlay(result->image, invert, masker);
        }
        QFile::remove(movie);
        return r;
    };
    EngineJob *job = host_.startJob(std::move(render), JobPool::Lane::Core);
    job_ = job;
    host_.addSessionJob(job);
    connect(job, &EngineJob::polled, this, [this, generation, job] {
        if (generation == generation_) emit waitingChanged(job->progress()->isWaiting());
    });
    connect(job, &EngineJob::finished, this, [this, generation, result, protect](int r) {
        const bool current = generation == generation_;
        if (current) emit waitingChanged(false);
        if (r != 0) {
            // A request given up before its turn is no failure.
            if (r == DENOISE_CANCELLED) {
                if (current) emit loadingChanged(false);
                return;
            }
            // A failure is logged even when the request is outdated; only the newest one is
            // reported to the user.
            const QString text = RunTexts::errorMessage(r);
            host_.logger().logError(QStringLiteral("Preview failed (code %1): %2").arg(r).arg(text),
                                    ErrorLogger::sourceId(__FILE__), __LINE__);
            if (!current) return;
            emit loadingChanged(false);
            emit failed(text);
            return;
        }
        if (!current) return;
        // denoisedReady comes after the other two, so its receivers already have the matching
        // original and overlay. A null overlay replaces one left by an earlier request.
        emit originalReady(result->original);
        emit overlayReady(protect && !result->image.isNull() ? result->overlay : FrameImage{});
        emit denoisedReady(result->image);
        emit loadingChanged(false);
    });
}
