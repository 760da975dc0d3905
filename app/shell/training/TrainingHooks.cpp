#include "app/shell/training/TrainingHooks.h"

#include <QString>

#include <atomic>
#include <cstring>

#include "app/shell/training/TrainingDataManager.h"
#include "app/shell/training/TrainingSettings.h"
#include "core/denoise/bridge.h"

namespace {

// The bridge takes plain functions, so the hooks reach the store and the
// settings through these two process-wide pointers.
std::atomic<TrainingDataManager *> g_store{nullptr};
std::atomic<TrainingSettings *> g_settings{nullptr};

bool consentEnabled() {
    TrainingSettings *s = g_settings.load();
    return s && s->consent();
}

void submitPatch(const u16 *noisy, const u16 *denoised, std::int32_t patchW, std::int32_t patchH,
                 std::int32_t frameW, std::int32_t frameH, std::int32_t patchX, std::int32_t patchY,
                 std::int32_t frameIndex, const char *cameraModel, std::int32_t iso,
                 float noiseSigma, float flowMagnitude) {
    TrainingDataManager *store = g_store.load();
    if (!store) return;
    TrainingPatch p;
    // Sizes a batch record cannot hold are refused by the store anyway;
    // they are not copied here first.
    if (patchW > 0 && patchH > 0 && patchW <= 65535 && patchH <= 65535 && noisy && denoised) {
        const std::size_t bytes = 2 * std::size_t(patchW) * std::size_t(patchH);
        p.noisyData.resize(bytes);
        p.denoisedData.resize(bytes);
        std::memcpy(p.noisyData.data(), noisy, bytes);
        std::memcpy(p.denoisedData.data(), denoised, bytes);
    }
    p.patchW = patchW;
    p.patchH = patchH;
    p.frameW = frameW;
    p.frameH = frameH;
    p.patchX = patchX;
    p.patchY = patchY;
    p.frameIdx = frameIndex;
    p.noiseSigma = noiseSigma;
    p.flowMag = flowMagnitude;
    // Invalid UTF-8 becomes U+FFFD.
    p.cameraModel = cameraModel ? QString::fromUtf8(cameraModel).toStdString() : std::string();
    p.iso = iso;
    store->addPatch(std::move(p));
}

}  // namespace

namespace TrainingHooks {

void install(TrainingDataManager &store, TrainingSettings &settings) {
    g_settings = &settings;
    g_store = &store;
    PlatformBridge b = bridge_current();
    b.training_consent_enabled = consentEnabled;
    b.training_submit_patch = submitPatch;
    bridge_install(b);
}

void uninstall() {
    g_store = nullptr;
    g_settings = nullptr;
}

}  // namespace TrainingHooks
