// ProRes 4444 QuickTime movies from planar 16-bit RGB frames, over libavcodec's
// ProRes encoder and libavformat's QuickTime muxer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ProRes444Writer {
  public:
    // Null when the movie cannot be started (the reason is printed).
    // The frame rate is fps_num / fps_den frames per second.
    static std::unique_ptr<ProRes444Writer> create(const std::string &path, std::int64_t width,
                                                   std::int64_t height, int fps_num, int fps_den);
    ~ProRes444Writer();
    ProRes444Writer(const ProRes444Writer &) = delete;
    ProRes444Writer &operator=(const ProRes444Writer &) = delete;

    // Three planes R, G, B of width x height samples. False when the frame
    // could not be encoded or written; the frame count does not advance.
    bool appendFrame(const std::uint16_t *rgb);
    // Flushes the encoder and completes the movie; false when that failed.
    bool finish();
    std::int64_t frameIndex() const { return frame_index_; }

    struct Impl;

  private:
    ProRes444Writer() = default;
    std::unique_ptr<Impl> impl_;
    std::int64_t width_ = 0;
    std::int64_t height_ = 0;
    std::int64_t frame_index_ = 0;
    bool finished_ = false;
};
