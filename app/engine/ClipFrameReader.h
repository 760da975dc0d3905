// One clip opened for reading single frames by index, for previews and scrub
// thumbnails. A source that can seek reads the frame directly; any other is
// read forward from where it stands (re-opened when the frame lies behind).
// Not thread-safe: one caller at a time.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "app/engine/FrameRender.h"
#include "core/formats/frame_source.h"

class ClipFrameReader {
  public:
    ClipFrameReader() = default;
    ~ClipFrameReader();
    ClipFrameReader(const ClipFrameReader &) = delete;
    ClipFrameReader &operator=(const ClipFrameReader &) = delete;

    // Opens the clip; false when it cannot be read.
    bool open(const QString &path);
    bool isOpen() const { return open_; }
    int width() const { return static_cast<int>(src_.width); }
    int height() const { return static_cast<int>(src_.height); }
    int frameCount() const { return static_cast<int>(src_.frame_count); }
    // The container's frame rate; 0 when it gives none.
    float fps() const { return src_.fps; }

    // Frame index as a picture (index clamped to the clip); a null image when
    // the frame cannot be read.
    FrameImage render(int index, const RenderOptions &options);
    // The white balance the clip's metadata gives (1 and 1 without).
    float redGain() const { return redGain_; }
    float blueGain() const { return blueGain_; }

  private:
    bool reopen();
    bool readFrame(int index);

    std::string path_;
    FrameSource src_{};
    bool open_ = false;
    std::vector<std::uint16_t> buffer_;
    float redGain_ = 1.0f;
    float blueGain_ = 1.0f;
};
