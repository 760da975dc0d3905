#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <vector>

#include "accel/person_mask/hog_person_backend.h"

namespace {

// A person seen from the front, feet together, `height` tall with the top of
// the head at (cx, top): head, neck, shoulders and torso, arms, legs.
void draw_person(cv::Mat &img, double cx, double top, double height, int shade) {
    const double s = height / 100.0;
    auto pt = [&](double x, double y) {
        return cv::Point(static_cast<int>(std::lround(cx + x * s)),
                         static_cast<int>(std::lround(top + y * s)));
    };
    auto poly = [&](std::vector<cv::Point> p) { cv::fillConvexPoly(img, p, cv::Scalar(shade)); };
    cv::ellipse(img, pt(0, 7), cv::Size(static_cast<int>(6 * s), static_cast<int>(7.5 * s)), 0, 0,
                360, cv::Scalar(shade), cv::FILLED);
    poly({pt(-3, 13), pt(3, 13), pt(3, 18), pt(-3, 18)});
    poly({pt(-12, 17), pt(12, 17), pt(10, 55), pt(-10, 55)});
    for (int side : {-1, 1}) {
        poly({pt(side * 12, 18), pt(side * 16, 20), pt(side * 15, 55), pt(side * 11, 54)});
        poly({pt(side * 1, 54), pt(side * 10, 54), pt(side * 9, 100), pt(side * 3, 100)});
    }
}

struct Scene {
    GreyPicture picture;
    cv::Mat person;  // 255 where the person is
};

// A lit grey wall with a shade gradient, grain and a few dark posts (edges
// that are not people), and a person in front of it; with `linear` the
// picture holds light as a camera's quad means do, dark and unencoded.
Scene scene(int w, int h, double cx, double top, double height, bool linear,
            bool with_person = true, unsigned seed = 1) {
    cv::Mat img(h, w, CV_8UC1);
    std::mt19937 rng(seed);
    std::normal_distribution<double> grain(0, 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at<std::uint8_t>(y, x) =
                cv::saturate_cast<std::uint8_t>(150 + 40.0 * x / w - 20.0 * y / h + grain(rng));
    cv::rectangle(img, cv::Rect(w / 8, 0, w / 40 + 2, h), cv::Scalar(70), cv::FILLED);
    cv::rectangle(img, cv::Rect(w * 7 / 8, h / 3, w / 30 + 2, h), cv::Scalar(90), cv::FILLED);
    cv::Mat person(h, w, CV_8UC1, cv::Scalar(0));
    if (with_person) {
        draw_person(person, cx, top, height, 255);
        img.setTo(cv::Scalar(45), person);
    }
    // Soft edges, as a lens makes them.
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0.8);
    Scene s;
    s.person = person;
    s.picture.width = w;
    s.picture.height = h;
    s.picture.linear = linear;
    s.picture.pixels.assign(img.datastart, img.dataend);
    if (linear)
        for (std::uint8_t &v : s.picture.pixels)
            v = static_cast<std::uint8_t>(std::lround(255 * std::pow(v / 255.0, 2.2)));
    return s;
}

struct Coverage {
    double person = 0, rest = 0;  // shares of each covered by the mask
};

Coverage coverage(const GreyPicture &mask, const cv::Mat &person) {
    std::size_t in = 0, in_on = 0, out = 0, out_on = 0;
    for (int y = 0; y < person.rows; ++y)
        for (int x = 0; x < person.cols; ++x) {
            const bool on = mask.pixels[static_cast<std::size_t>(y) * mask.width + x] >= 128;
            if (person.at<std::uint8_t>(y, x)) {
                ++in;
                in_on += on;
            } else {
                ++out;
                out_on += on;
            }
        }
    return {static_cast<double>(in_on) / in, static_cast<double>(out_on) / out};
}

TEST(GroupPersonHits, OneBoxPerPerson) {
    struct Case {
        const char *what;
        std::vector<PersonHit> hits;
        double support;
        std::vector<PersonHit> want;  // x, y, width, height, score
    };
    const Case cases[] = {
        {"overlapping windows make one person, placed by their scores",
         {{10, 10, 40, 80, 1.0}, {14, 10, 40, 80, 3.0}},
         1.0,
         {{13, 10, 40, 80, 4.0}}},
        {"people side by side stay apart",
         {{0, 0, 40, 80, 2.0}, {30, 0, 40, 80, 1.5}},
         1.0,
         {{0, 0, 40, 80, 2.0}, {30, 0, 40, 80, 1.5}}},
        {"a lone weak window is no one", {{0, 0, 40, 80, 0.6}, {200, 0, 40, 80, 0.3}}, 1.0, {}},
        {"near a tracked person weaker evidence will do",
         {{0, 0, 40, 80, 0.6}},
         0.5,
         {{0, 0, 40, 80, 0.6}}},
        {"windows below the margin still count a little",
         {{0, 0, 40, 80, 1.2}, {2, 0, 40, 80, -0.2}},
         1.0,
         {{0.0 + 2 * 0.01 / 1.21, 0, 40, 80, 1.0}}},
        {"the strongest person first",
         {{0, 0, 40, 80, 1.1}, {100, 0, 40, 80, 0.6}, {102, 0, 40, 80, 0.6}},
         1.0,
         {{101, 0, 40, 80, 1.2}, {0, 0, 40, 80, 1.1}}},
    };
    for (const Case &c : cases) {
        const std::vector<PersonHit> got = group_person_hits(c.hits, c.support);
        ASSERT_EQ(got.size(), c.want.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].x, c.want[i].x, 1e-9) << c.what;
            EXPECT_NEAR(got[i].y, c.want[i].y, 1e-9) << c.what;
            EXPECT_NEAR(got[i].width, c.want[i].width, 1e-9) << c.what;
            EXPECT_NEAR(got[i].score, c.want[i].score, 1e-9) << c.what;
        }
    }
}

TEST(HogPersonBackend, CutsThePersonOutOfTheFixture) {
    // Display-encoded (the preview's picture) and linear (a run's quad means),
    // at two sizes and places.
    struct Case {
        int w, h;
        double cx, top, height;
        bool linear;
    } const cases[] = {{240, 180, 90, 30, 110, false},
                       {240, 180, 90, 30, 110, true},
                       {320, 200, 220, 20, 150, true}};
    for (const Case &c : cases) {
        const Scene s = scene(c.w, c.h, c.cx, c.top, c.height, c.linear);
        HogPersonBackend backend;
        GreyPicture mask;
        ASSERT_EQ(backend.segment(s.picture, &mask), SegmentationStatus::Mask) << c.w << c.linear;
        ASSERT_EQ(mask.width, c.w);
        ASSERT_EQ(mask.height, c.h);
        const Coverage got = coverage(mask, s.person);
        EXPECT_GE(got.person, 0.7) << c.w << c.linear;
        EXPECT_LE(got.rest, 0.1) << c.w << c.linear;
        // Every person found stands on the figure (a head may be taken for
        // a small person of its own), none on the posts.
        ASSERT_FALSE(backend.people().empty());
        const cv::Rect figure = cv::boundingRect(s.person);
        for (const PersonHit &p : backend.people())
            EXPECT_TRUE(figure.contains(cv::Point(static_cast<int>(p.x + p.width / 2),
                                                  static_cast<int>(p.y + p.height / 2))))
                << c.w << c.linear << " " << p.x << "," << p.y;
    }
}

TEST(HogPersonBackend, NobodyInPicturesWithoutPeople) {
    std::vector<GreyPicture> pictures;
    pictures.push_back(scene(240, 180, 0, 0, 0, true, false).picture);  // posts, grain
    GreyPicture flat{320, 240, std::vector<std::uint8_t>(320 * 240, 128), true};
    pictures.push_back(flat);
    pictures.push_back(GreyPicture{3, 2, std::vector<std::uint8_t>(6, 200), false});
    pictures.push_back(GreyPicture{0, 0, {}, true});
    pictures.push_back(GreyPicture{8, 8, std::vector<std::uint8_t>(10, 1), true});  // short
    for (const GreyPicture &p : pictures) {
        HogPersonBackend backend;
        GreyPicture mask;
        EXPECT_EQ(backend.segment(p, &mask), SegmentationStatus::NoPerson) << p.width;
        EXPECT_TRUE(backend.people().empty());
    }
}

// Between whole searches the backend looks for the people it knows near
// where they were: a walker is followed; someone who walks in while nobody
// is known is found by the next whole search.
TEST(HogPersonBackend, FollowsPeopleBetweenWholeSearches) {
    HogPersonBackend backend;
    GreyPicture mask;
    for (int i = 0; i < HogPersonBackend::kSearchEvery; ++i) {
        const Scene s = scene(320, 180, 80 + 6 * i, 30, 110, true, true, i + 1);
        ASSERT_EQ(backend.segment(s.picture, &mask), SegmentationStatus::Mask) << i;
        EXPECT_GE(coverage(mask, s.person).person, 0.7) << i;
    }
    HogPersonBackend late;
    EXPECT_EQ(late.segment(scene(320, 180, 0, 0, 0, true, false).picture, &mask),
              SegmentationStatus::NoPerson);
    for (int i = 1; i <= HogPersonBackend::kSearchEvery; ++i) {
        const Scene s = scene(320, 180, 160, 30, 110, true, true, i + 1);
        const bool whole = i == HogPersonBackend::kSearchEvery;
        EXPECT_EQ(late.segment(s.picture, &mask),
                  whole ? SegmentationStatus::Mask : SegmentationStatus::NoPerson)
            << i;
    }

    // A new clip starts with a whole search, and the last clip's people are
    // not looked for in it.
    ASSERT_EQ(backend.segment(scene(320, 180, 130, 30, 110, true).picture, &mask),
              SegmentationStatus::Mask);  // a whole search: the next would look near him
    backend.restart();
    EXPECT_EQ(backend.segment(scene(320, 180, 0, 0, 0, true, false).picture, &mask),
              SegmentationStatus::NoPerson);
    HogPersonBackend fresh;
    fresh.segment(scene(320, 180, 0, 0, 0, true, false).picture, &mask);
    fresh.restart();
    EXPECT_EQ(fresh.segment(scene(320, 180, 160, 30, 110, true).picture, &mask),
              SegmentationStatus::Mask);
}

}  // namespace
