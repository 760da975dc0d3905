// Subject protection's person masks on real frames with people: opencv-doc's
// walking-people video (fixed camera) with everyone in seven frames marked by
// hand (vtest_people.json). Each frame is mosaicked to an RGGB frame in linear
// light, one quad per video pixel, and goes through the person segmentor as a
// run's frames do. A person's pixels are those of their box that differ from
// the video's median background; the table gives the share of each person's
// pixels that the mask covers (mask >= 0.5) and the share of everything else
// it covers. Then the cost of a mask per frame at 1080p and 4096x2160, and
// what the CNN post-filter takes out of a noisy frame inside and outside the
// mask with subject protection off and on.
//
//   build/cg_person_mask [--boxes FILE] [--video FILE] [--pictures FOLDER]
//
// --pictures writes each marked frame with its mask tinted blue and the
// marked boxes in red ("frame_<n>.ppm"), to look at.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "accel/accel_bridge.h"
#include "accel/person_mask/hog_person_backend.h"
#include "accel/person_mask/person_segmentor.h"
#include "core/denoise/bridge.h"
#include "core/formats/io/child_process.h"
#include "core/formats/io/tool_paths.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Rgb = std::vector<std::uint8_t>;  // rgb24, row-major

struct Video {
    int width = 0, height = 0;
};

Video probe(const std::string &path) {
    const ChildResult r =
        run_child({tool_path_ffprobe(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=width,height", "-of", "csv=p=0", absolute_path(path)},
                  60000);
    Video v;
    if (r.exit_status != 0 || std::sscanf(r.output.c_str(), "%d,%d", &v.width, &v.height) != 2)
        return {};
    return v;
}

// The frames that ffmpeg's select filter keeps, in order.
std::vector<Rgb> decode(const std::string &path, const Video &v, const std::string &select) {
    testkit::TempDir dir;
    const std::string out = dir.file("frames.rgb");
    const ChildResult r = run_child({tool_path_ffmpeg(), "-v", "error", "-y", "-i",
                                     absolute_path(path), "-vf", "select=" + select, "-fps_mode",
                                     "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", out},
                                    600000);
    if (r.exit_status != 0) return {};
    const std::vector<std::uint8_t> bytes = testkit::read_file(out);
    const std::size_t size = static_cast<std::size_t>(v.width) * v.height * 3;
    std::vector<Rgb> frames;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size)
        frames.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    return frames;
}

// Per pixel and channel, the median of the frames: the scene without anyone.
Rgb median_background(const std::vector<Rgb> &frames) {
    Rgb bg(frames.front().size());
    std::vector<std::uint8_t> values(frames.size());
    for (std::size_t i = 0; i < bg.size(); ++i) {
        for (std::size_t f = 0; f < frames.size(); ++f) values[f] = frames[f][i];
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        bg[i] = values[values.size() / 2];
    }
    return bg;
}

// Pixels that differ from the background by more than 30 in some channel,
// cleaned of single specks and closed over small gaps.
cv::Mat foreground(const Rgb &frame, const Rgb &bg, const Video &v) {
    cv::Mat fg(v.height, v.width, CV_8UC1);
    for (int i = 0; i < v.width * v.height; ++i) {
        int d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(frame[3 * i + c] - bg[3 * i + c]));
        fg.data[i] = d > 30 ? 255 : 0;
    }
    cv::morphologyEx(fg, fg, cv::MORPH_OPEN, cv::Mat::ones(2, 2, CV_8UC1));
    cv::morphologyEx(fg, fg, cv::MORPH_CLOSE, cv::Mat::ones(5, 3, CV_8UC1));
    return fg;
}

double srgb_to_linear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// An RGGB frame of twice the picture's size in linear light: each pixel
// becomes one quad.
std::vector<std::uint16_t> mosaic(const cv::Mat &rgb) {
    static const std::vector<std::uint16_t> lut = [] {
        std::vector<std::uint16_t> t(256);
        for (int i = 0; i < 256; ++i)
            t[i] = static_cast<std::uint16_t>(std::lround(65535 * srgb_to_linear(i / 255.0)));
        return t;
    }();
    const int w = rgb.cols, h = rgb.rows, fw = 2 * w;
    std::vector<std::uint16_t> bayer(static_cast<std::size_t>(fw) * 2 * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const cv::Vec3b p = rgb.at<cv::Vec3b>(y, x);
            std::uint16_t *q = bayer.data() + static_cast<std::size_t>(2 * y) * fw + 2 * x;
            q[0] = lut[p[0]];
            q[1] = lut[p[1]];
            q[fw] = lut[p[1]];
            q[fw + 1] = lut[p[2]];
        }
    return bayer;
}

cv::Mat as_mat(const Rgb &frame, const Video &v) {
    return cv::Mat(v.height, v.width, CV_8UC3, const_cast<std::uint8_t *>(frame.data()));
}

// The video frame scaled to cover a picture of w x h (cropped in the middle),
// mosaicked: a camera frame of 2w x 2h.
std::vector<std::uint16_t> camera_frame(const Rgb &frame, const Video &v, int w, int h) {
    const double s = std::max(static_cast<double>(w) / v.width, static_cast<double>(h) / v.height);
    cv::Mat big;
    cv::resize(as_mat(frame, v), big,
               cv::Size(static_cast<int>(std::ceil(v.width * s)),
                        static_cast<int>(std::ceil(v.height * s))),
               0, 0, cv::INTER_LINEAR);
    const cv::Rect crop((big.cols - w) / 2, (big.rows - h) / 2, w, h);
    return mosaic(big(crop).clone());
}

// The frame with the mask tinted blue and the boxes outlined in red.
void write_picture(const std::string &path, const Rgb &frame, const Video &v, const float *mask,
                   const std::vector<std::array<int, 4>> &boxes) {
    cv::Mat img = as_mat(frame, v).clone();
    for (int i = 0; i < v.width * v.height; ++i)
        if (mask[i] >= 0.5f) {
            std::uint8_t *p = img.data + 3 * i;
            p[0] = static_cast<std::uint8_t>(p[0] / 2);
            p[1] = static_cast<std::uint8_t>(p[1] / 2);
            p[2] = static_cast<std::uint8_t>(p[2] / 2 + 127);
        }
    for (const auto &b : boxes)
        cv::rectangle(img, cv::Rect(b[0], b[1], b[2], b[3]), cv::Scalar(255, 0, 0));
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << v.width << " " << v.height << "\n255\n";
    out.write(reinterpret_cast<const char *>(img.data),
              static_cast<std::streamsize>(img.total() * 3));
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Each window of frames through a new segmentor, as a run's frames come: one
// whole search, then the searches near the people found.
void cost(const std::vector<std::vector<Rgb>> &windows, const Video &v, int fw, int fh) {
    // Wall and processor time, of every frame, of the whole searches and of
    // the searches near the people.
    double wall[3] = {}, cpu[3] = {};
    int count[3] = {};
    for (const auto &window : windows) {
        PersonSegmentor segmentor(std::make_unique<HogPersonBackend>());
        for (std::size_t i = 0; i < window.size(); ++i) {
            const std::vector<std::uint16_t> bayer = camera_frame(window[i], v, fw / 2, fh / 2);
            const std::clock_t c0 = std::clock();
            const auto t0 = std::chrono::steady_clock::now();
            segmentor.segment(bayer.data(), fw, fh);
            const double ms = ms_since(t0);
            const double c = 1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
            for (int k : {0, i % HogPersonBackend::kSearchEvery == 0 ? 1 : 2}) {
                wall[k] += ms;
                cpu[k] += c;
                ++count[k];
            }
        }
    }
    std::printf(
        "  %dx%d, ms per frame (wall, processor): %.0f, %.0f; a whole search %.0f, %.0f; "
        "a search near the people %.0f, %.0f (%d frames)\n",
        fw, fh, wall[0] / count[0], cpu[0] / count[0], wall[1] / count[1], cpu[1] / count[1],
        wall[2] / count[2], cpu[2] / count[2], count[0]);
}

// What the post-filter took out of `noisy` (RMS, 16-bit units) where the mask
// is on and where it is off.
std::pair<double, double> removed(const std::vector<std::uint16_t> &noisy,
                                  const std::vector<std::uint16_t> &out, const float *mask, int w,
                                  int h) {
    double in_sum = 0, out_sum = 0;
    std::size_t in_n = 0, out_n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            const double d = static_cast<double>(out[i]) - noisy[i];
            if (mask[static_cast<std::size_t>(y / 2) * (w / 2) + x / 2] >= 0.5f) {
                in_sum += d * d;
                ++in_n;
            } else {
                out_sum += d * d;
                ++out_n;
            }
        }
    return {std::sqrt(in_sum / std::max<std::size_t>(in_n, 1)),
            std::sqrt(out_sum / std::max<std::size_t>(out_n, 1))};
}

void protection(const Rgb &frame, const Video &v) {
    accel_install_bridge();
    if (!mps_postfilter_available()) {
        std::printf(
            "  the CNN post-filter is not available (no weight files among the resources)\n");
        return;
    }
    const int w = 2 * v.width, h = 2 * v.height;
    const std::vector<std::uint16_t> clean = camera_frame(frame, v, v.width, v.height);
    // Signal-dependent noise as a camera makes it: shot noise plus read noise.
    std::mt19937 rng(7);
    std::vector<std::uint16_t> noisy(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        std::normal_distribution<double> n(0, std::sqrt(4.0 * clean[i] + 400.0 * 400.0));
        noisy[i] = static_cast<std::uint16_t>(std::clamp(clean[i] + n(rng), 0.0, 65535.0));
    }
    PersonSegmentor segmentor(std::make_unique<HogPersonBackend>());
    const float *m = segmentor.segment(noisy.data(), w, h);
    if (!m) return;
    const std::vector<float> mask(m, m + segmentor.maskCount());
    for (int protect = 0; protect < 2; ++protect) {
        std::vector<std::uint16_t> out = noisy;
        mps_postfilter_reset_smoothing();
        mps_postfilter_set_subject_protection(protect, 0, 0.9f);
        mps_postfilter_process(out.data(), w, h, 0.65f);
        const auto [in, rest] = removed(noisy, out, mask.data(), w, h);
        std::printf(
            "  protection %-3s: the post-filter changes the frame by %.0f RMS inside the "
            "mask, %.0f outside\n",
            protect ? "on" : "off", in, rest);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string boxes_path = std::string(CG_SOURCE_DIR) + "/bench/person_mask/vtest_people.json";
    std::string video_path, pictures;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--boxes") boxes_path = argv[i + 1];
        if (a == "--video") video_path = argv[i + 1];
        if (a == "--pictures") pictures = argv[i + 1];
    }
    std::ifstream in(boxes_path);
    const nlohmann::json marked = nlohmann::json::parse(in, nullptr, false);
    if (marked.is_discarded()) {
        std::fprintf(stderr, "cg_person_mask: cannot read %s\n", boxes_path.c_str());
        return 1;
    }
    if (video_path.empty()) video_path = marked.value("video", "");
    const Video v = probe(video_path);
    if (v.width < 2 || v.height < 2) {
        std::fprintf(stderr, "cg_person_mask: cannot read %s (install opencv-doc)\n",
                     video_path.c_str());
        return 1;
    }

    // Every 8th frame for the background (the people keep moving).
    const std::vector<Rgb> sample = decode(video_path, v, "not(mod(n\\,8))");
    std::map<int, std::vector<std::array<int, 4>>> people;
    std::string pick;
    // Each marked frame is the last of a window of frames that starts with a
    // whole search: it is found by the searches near the people, the worst case.
    const int span = HogPersonBackend::kSearchEvery;
    for (const auto &[k, list] : marked["frames"].items()) {
        const int n = std::stoi(k);
        auto &boxes = people[n];
        for (const auto &b : list) boxes.push_back({b[0], b[1], b[2], b[3]});
        for (int i = n - span + 1; i <= n; ++i)
            pick += (pick.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(i) + ")";
    }
    const std::vector<Rgb> decoded = decode(video_path, v, pick);
    if (sample.empty() || decoded.size() != people.size() * span) {
        std::fprintf(stderr, "cg_person_mask: ffmpeg could not decode %s\n", video_path.c_str());
        return 1;
    }
    const Rgb bg = median_background(sample);

    // People shorter than this are below what the detector searches for.
    const int smallest = v.height / 12;
    std::printf("Person masks on %s (%dx%d, as the quads of a %dx%d RGGB frame), %s\n",
                video_path.c_str(), v.width, v.height, 2 * v.width, 2 * v.height,
                boxes_path.c_str());
    std::printf("frame  each person's pixels covered (%%; * under %d px tall)       rest covered\n",
                smallest);
    std::vector<std::vector<Rgb>> windows;
    for (std::size_t i = 0; i < decoded.size(); i += span)
        windows.emplace_back(decoded.begin() + i, decoded.begin() + i + span);
    std::vector<double> covers, rests;
    int index = 0;
    for (const auto &[number, boxes] : people) {
        const std::vector<Rgb> &window = windows[index++];
        const Rgb &frame = window.back();
        const cv::Mat fg = foreground(frame, bg, v);
        PersonSegmentor segmentor(std::make_unique<HogPersonBackend>());
        const float *mask = nullptr;
        for (const Rgb &f : window) {
            const std::vector<std::uint16_t> bayer = mosaic(as_mat(f, v));
            mask = segmentor.segment(bayer.data(), 2 * v.width, 2 * v.height);
        }
        cv::Mat anyone(v.height, v.width, CV_8UC1, cv::Scalar(0));
        std::string line;
        for (const auto &b : boxes) {
            const cv::Rect r = cv::Rect(b[0], b[1], b[2], b[3]) & cv::Rect(0, 0, v.width, v.height);
            std::size_t own = 0, covered = 0;
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x) {
                    if (!fg.at<std::uint8_t>(y, x)) continue;
                    anyone.at<std::uint8_t>(y, x) = 1;
                    ++own;
                    covered += mask && mask[static_cast<std::size_t>(y) * v.width + x] >= 0.5f;
                }
            const double share = own ? 100.0 * covered / own : 0;
            const bool small = b[3] < smallest;
            if (!small) covers.push_back(share);
            char cell[16];
            std::snprintf(cell, sizeof cell, "%5.1f%s", share, small ? "*" : " ");
            line += cell;
        }
        std::size_t rest = 0, spilled = 0;
        for (int i = 0; i < v.width * v.height; ++i) {
            if (anyone.data[i]) continue;
            ++rest;
            spilled += mask && mask[i] >= 0.5f;
        }
        const double spill = 100.0 * spilled / std::max<std::size_t>(rest, 1);
        if (!pictures.empty() && mask)
            write_picture(pictures + "/frame_" + std::to_string(number) + ".ppm", frame, v, mask,
                          boxes);
        rests.push_back(spill);
        std::printf("%5d  %-56s %6.2f\n", number, line.c_str(), spill);
    }
    std::sort(covers.begin(), covers.end());
    const auto below = std::count_if(covers.begin(), covers.end(), [](double c) { return c < 70; });
    double mean = 0;
    for (double c : covers) mean += c / covers.size();
    std::printf(
        "people at least %d px tall: %zu; covered >= 70 %%: %zu; lowest %.1f %%, median "
        "%.1f %%, mean %.1f %%\n",
        smallest, covers.size(), covers.size() - below, covers.front(), covers[covers.size() / 2],
        mean);
    std::printf("rest of the frame covered: at most %.2f %%\n",
                *std::max_element(rests.begin(), rests.end()));

    std::printf("Cost of a mask (the person segmentor, this machine's cores):\n");
    cost(windows, v, 1920, 1080);
    cost(windows, v, 4096, 2160);

    std::printf("CNN post-filter on frame %d with noise, blend 0.65:\n", people.begin()->first);
    protection(windows.front().back(), v);
    return 0;
}
