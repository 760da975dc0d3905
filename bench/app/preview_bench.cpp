// From a move of the LUT intensity slider to a new picture on screen, with a
// 4K (4096x2160) denoised preview: the LUT applied on the session's worker,
// the scopes measured from the new picture, and the preview pane repainted
// with it. Reported as the time per slider move.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/engine/Preferences.h"
#include "app/workspace/FittedImage.h"
#include "app/workspace/model/LutApplier.h"
#include "app/workspace/model/SessionModel.h"
#include "app/workspace/preview/PreviewImageArea.h"
#include "app/workspace/preview/PreviewPane.h"
#include "tests/app/ui/gui_app.h"

namespace {

FrameImage frame4k() {
    const int w = 4096, h = 2160;
    FrameImage img{w, h, QByteArray(qsizetype(w) * h * 4, '\0')};
    auto *p = reinterpret_cast<std::uint8_t *>(img.rgba.data());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t *px = p + (qsizetype(y) * w + x) * 4;
            px[0] = std::uint8_t(x * 255 / w);
            px[1] = std::uint8_t(y * 255 / h);
            px[2] = std::uint8_t((x ^ y) & 0xff);
            px[3] = 255;
        }
    return img;
}

// A 33-point 3D table that bends every channel a little.
QByteArray cube33() {
    QByteArray text = "LUT_3D_SIZE 33\n";
    for (int b = 0; b < 33; ++b)
        for (int g = 0; g < 33; ++g)
            for (int r = 0; r < 33; ++r) {
                const auto f = [](int i) { return std::pow(i / 32.0, 0.8); };
                text += QByteArray::number(f(r), 'f', 6) + ' ' + QByteArray::number(f(g), 'f', 6) +
                        ' ' + QByteArray::number(f(b), 'f', 6) + '\n';
            }
    return text;
}

void BM_LutSliderToPicture4K(benchmark::State &state) {
    guiApp();
    QTemporaryDir dir;
    const QString path = dir.path() + "/bend.cube";
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(cube33());
    }
    Preferences prefs(dir.path() + "/prefs.ini");
    SessionModel::Deps deps;
    deps.preferences = &prefs;
    deps.sdkAvailable = [] { return false; };
    SessionModel model(std::move(deps), DenoisingSession{});
    PreviewPane pane(&model);
    pane.resize(600, 520);
    pane.show();
    model.engine().setPreviewImage(frame4k());
    model.preview().toggleScope();
    model.preview().loadLUT(path);
    if (!model.preview().loadedLUT()) {
        state.SkipWithError("table not loaded");
        return;
    }
    if (!QTest::qWaitFor([&] { return !model.backgroundBusy(); }, 60000)) {
        state.SkipWithError("first picture never came");
        return;
    }

    int step = 0;
    for (auto _ : state) {
        step = (step + 1) % 19;
        model.preview().setLutBlend(0.05f * float(step + 1));
        if (!QTest::qWaitFor([&] { return !model.backgroundBusy(); }, 60000)) {
            state.SkipWithError("picture never came");
            return;
        }
        pane.imageArea()->singleImage()->repaint();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["Mpx/s"] = benchmark::Counter(double(state.iterations()) * 4096 * 2160 / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LutSliderToPicture4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The two halves of that path on their own: the LUT pass and the scope
// measurement of one 4K picture.
void BM_LutApply4K(benchmark::State &state) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/bend.cube";
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(cube33());
    }
    const CubeLUTResult lut = CubeLUT::load(path.toStdString());
    if (!lut.lut) {
        state.SkipWithError("table not loaded");
        return;
    }
    const FrameImage src = frame4k();
    // Into bytes already touched, as the session's worker reuses them.
    QByteArray dst(src.rgba.size(), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(LutApplier::applyInto(
            *lut.lut, reinterpret_cast<const std::uint8_t *>(src.rgba.constData()),
            reinterpret_cast<std::uint8_t *>(dst.data()), src.width, src.height, 0.8f));
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(state.iterations()) * 4096 * 2160 / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LutApply4K)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScopeMeasure4K(benchmark::State &state) {
    const FrameImage src = frame4k();
    for (auto _ : state) {
        auto d = ScopeData::compute(reinterpret_cast<const std::uint8_t *>(src.rgba.constData()),
                                    src.width, src.height, 300);
        benchmark::DoNotOptimize(d);
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(state.iterations()) * 4096 * 2160 / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScopeMeasure4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
