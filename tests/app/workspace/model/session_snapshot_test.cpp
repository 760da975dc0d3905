/*
 * Checks that a session snapshot survives being written as JSON text and read back, and that
 * decoding turns away text it cannot trust to mean what it says. Most tests start from one fully
 * populated snapshot, change a field or edit the encoded JSON, then compare the decoded result
 * with the value they began with. Encoding and decoding both report failure through an empty
 * result, so tests assert on that before looking inside. Snapshots stored under an older output
 * key, the check of id text and the conversion between colours and hex digits are covered as well.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "app/workspace/model/SessionSnapshot.h"

using Json = nlohmann::ordered_json;
using namespace std::chrono;

namespace {

// Fields get distinct, mostly non-default values, so that one dropped or swapped in either
// direction shows up as an inequality after a round trip. Tests that need a gap or a bad value
// take a fresh copy and change only that.
SessionSnapshot fullSnapshot() {
    SessionSnapshot s;
    s.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    s.label = "A001_C002.mov";
    s.formatColorHex = "FF8000";
    s.inputPath = "/footage/A001_C002.mov";
    s.outputPath = "/out/A001_C002_denoised.mov";
    s.strength = 1.2f;
    s.windowSize = 11.0;
    s.spatialStrength = 0.3f;
    s.presetName = "Standard";
    s.protectSubjects = true;
    s.invertMask = false;
    s.autoDarkFrame = true;
    s.temporalFilterMode = TemporalFilterMode::VstBilateral;
    s.useML = false;
    s.outputFormat = OUTPUT_FORMAT_EXR;
    s.selectedRanges = {{0, 24}, {48, 96}};
    s.lutPath = "/luts/rec709.cube";
    s.lutBlend = 0.75f;
    s.lutEnabled = true;
    // The initialisers are positional, so their order must follow the struct's declaration. The
    // two items differ in every field, which exposes an encoder that repeats the first item or
    // mixes up neighbours. Here the window size is a 32-bit integer, while the snapshot's own is a
    // floating-point number.
    s.queueItems = {{"/a.mov", "/a_out.mov", 0.8f, 7, 0.0f, true, 0, -1, OUTPUT_FORMAT_PRORES_RAW},
                    {"/b.braw", "/b_out.braw", 1.5f, 15, 0.25f, false, 10, 20, OUTPUT_FORMAT_BRAW}};
    // Whole seconds only, because the written text has no fraction; a finer value would make the
    // equality checks fail after reading back.
    s.timestamp = sys_days{2026y / 12 / 14} + 19h + 20min + 5s;
    s.videoWidth = 4096;
    s.videoHeight = 2160;
    s.frameCount = 240;
    s.showHub = false;
    s.tabOrder = 3;
    // Must be true here: a false flag is left out of the text, and the key list expected of a full
    // snapshot includes it.
    s.runInProgress = true;
    return s;
}

// Returns the keys in the order the object holds them. That equals file order only because Json is
// the ordered variant; the default nlohmann type sorts keys alphabetically. The argument must be
// an object, since key() throws on elements of an array.
std::vector<std::string> keys(const Json &j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace

TEST(SessionSnapshot, RoundTripKeepsEveryFieldAndWritesKeysInFileOrder) {
    SessionSnapshot s = fullSnapshot();
    auto text = encodeSessionSnapshot(s);
    ASSERT_TRUE(text);
    Json j = Json::parse(*text);
    // Compares the whole list, so an added, lost or moved key fails here even when the values
    // still read back correctly.
    EXPECT_EQ(keys(j), (std::vector<std::string>{"id",
                                                 "label",
                                                 "formatColorHex",
                                                 "inputPath",
                                                 "outputPath",
                                                 "strength",
                                                 "windowSize",
                                                 "spatialStrength",
                                                 "presetName",
                                                 "protectSubjects",
                                                 "invertMask",
                                                 "autoDarkFrame",
                                                 "temporalFilterMode",
                                                 "useML",
                                                 "outputFormat",
                                                 "selectedRanges",
                                                 "lutPath",
                                                 "lutBlend",
                                                 "lutEnabled",
                                                 "queueItems",
                                                 "timestamp",
                                                 "videoWidth",
                                                 "videoHeight",
                                                 "frameCount",
                                                 "showHub",
                                                 "tabOrder",
                                                 "runInProgress"}));
    EXPECT_EQ(keys(j["selectedRanges"][0]), (std::vector<std::string>{"start", "end"}));
    EXPECT_EQ(keys(j["queueItems"][0]),
              (std::vector<std::string>{"inputPath", "outputPath", "strength", "windowSize",
                                        "spatialStrength", "useML", "startFrame", "endFrame",
                                        "outputFormat"}));
    // Pretty-printed, floats as their short text, the date in UTC to the second.
    EXPECT_NE(text->find("\n  \"label\": \"A001_C002.mov\",\n"), std::string::npos);
    // A float widened to double before printing would come out as 1.2000000476837158, so this pins
    // the shortest text that still reads back to the same float.
    EXPECT_NE(text->find("\"strength\": 1.2,"), std::string::npos);
    EXPECT_NE(text->find("\"timestamp\": \"2026-12-14T19:20:05Z\""), std::string::npos);
    // The decoded optional is compared directly with the snapshot. An empty optional equals no
    // value, so this also fails when decoding refuses the text.
    EXPECT_EQ(decodeSessionSnapshot(*text), s);
}

TEST(SessionSnapshot, AbsentPathsAreLeftOutAndReadBackAbsent) {
    SessionSnapshot s = fullSnapshot();
    s.inputPath.reset();
    s.outputPath.reset();
    s.lutPath.reset();
    s.tabOrder.reset();  // as files of earlier versions have it
    // False is represented by a missing key, so the final comparison proves that a missing key
    // reads back as false.
    s.runInProgress = false;
    s.selectedRanges.clear();
    s.queueItems.clear();
    auto text = encodeSessionSnapshot(s);
    ASSERT_TRUE(text);
    Json j = Json::parse(*text);
    // Absent means no key at all, not a key holding null, although the decoder accepts null for an
    // optional path too.
    EXPECT_FALSE(j.contains("inputPath"));
    EXPECT_FALSE(j.contains("outputPath"));
    EXPECT_FALSE(j.contains("lutPath"));
    EXPECT_FALSE(j.contains("tabOrder"));
    EXPECT_FALSE(j.contains("runInProgress"));
    EXPECT_EQ(decodeSessionSnapshot(*text), s);
}

TEST(SessionSnapshot, TimestampIsWrittenToTheWholeSecond) {
    SessionSnapshot s = fullSnapshot();
    // 19:20:05.999 must still be written as 19:20:05. Rounding to the nearest second would give
    // 19:20:06 and fail the comparison.
    s.timestamp += 999ms;
    auto back = decodeSessionSnapshot(*encodeSessionSnapshot(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp, fullSnapshot().timestamp);
}

TEST(SessionSnapshot, NumbersThatAreNotFiniteCannotBeEncoded) {
    // Each pass begins with a fresh snapshot, so exactly one number is bad and a refusal can be
    // traced to it. JSON has no text for NaN or infinity, and the library would write null, which
    // could not be read back as a number.
    for (int field = 0; field < 3; ++field) {
        SessionSnapshot s = fullSnapshot();
        if (field == 0) s.strength = std::numeric_limits<float>::quiet_NaN();
        if (field == 1) s.windowSize = std::numeric_limits<double>::infinity();
        // The bad value sits in the second item, so a check that looks only at the snapshot's own
        // numbers or at the first item is not enough.
        if (field == 2) s.queueItems[1].spatialStrength = -std::numeric_limits<float>::infinity();
        EXPECT_FALSE(encodeSessionSnapshot(s)) << field;
    }
    SessionSnapshot s = fullSnapshot();
    // The byte 0xFF occurs nowhere in valid UTF-8. The library's default reaction when dumping
    // such text is to throw, yet the caller must see an empty result instead.
    s.label = "bad \xff utf-8";
    EXPECT_FALSE(encodeSessionSnapshot(s));
}

TEST(SessionSnapshot, StrictDecodingRefusesMalformedFiles) {
    const Json good = Json::parse(*encodeSessionSnapshot(fullSnapshot()));
    // One edit to a good document and whether the result may still be read. Only readability is
    // checked here, not the values obtained.
    struct Case {
        const char *what;
        std::function<void(Json &)> edit;
        bool readable;
    };
    // The readable cases mark how far leniency goes: unknown keys, null for an optional, and
    // numbers whose value fits the field however they are spelled. The overflow cases sit just
    // past a limit: 2147483648 is 2^31, one above the int32 maximum, and 9223372036854775808 is
    // 2^63. 4294967296 is 2^32, which plain narrowing to 32 bits would turn into 0. 1e39 is a
    // valid double but exceeds the float maximum of about 3.4e38.
    const std::vector<Case> cases = {
        {"unknown key", [](Json &j) { j["extra"] = 1; }, true},
        {"optional path null", [](Json &j) { j["inputPath"] = nullptr; }, true},
        {"whole integer written as 3.0", [](Json &j) { j["videoWidth"] = 3.0; }, true},
        {"integer for a float", [](Json &j) { j["strength"] = 2; }, true},
        {"offset timestamp", [](Json &j) { j["timestamp"] = "2026-12-14T20:20:05+01:00"; }, true},
        {"required key missing", [](Json &j) { j.erase("showHub"); }, false},
        {"required key null", [](Json &j) { j["label"] = nullptr; }, false},
        {"optional path not text", [](Json &j) { j["lutPath"] = 5; }, false},
        {"flag as number", [](Json &j) { j["useML"] = 1; }, false},
        {"run flag as number", [](Json &j) { j["runInProgress"] = 1; }, false},
        {"text as number", [](Json &j) { j["presetName"] = 3; }, false},
        {"number as text", [](Json &j) { j["strength"] = "1.2"; }, false},
        {"integer not whole", [](Json &j) { j["frameCount"] = 2.5; }, false},
        {"int32 overflow", [](Json &j) { j["temporalFilterMode"] = 2147483648LL; }, false},
        {"int64 overflow", [](Json &j) { j["videoHeight"] = 9223372036854775808ULL; }, false},
        {"float out of range", [](Json &j) { j["lutBlend"] = 1e39; }, false},
        {"timestamp a number", [](Json &j) { j["timestamp"] = 1765740005; }, false},
        {"timestamp not a date", [](Json &j) { j["timestamp"] = "yesterday"; }, false},
        {"timestamp impossible day", [](Json &j) { j["timestamp"] = "2026-02-30T10:00:00Z"; },
         false},
        {"timestamp beyond the clock's range",
         [](Json &j) { j["timestamp"] = "9999-12-31T23:59:59Z"; }, false},
        {"timestamp without zone", [](Json &j) { j["timestamp"] = "2026-12-14T19:20:05"; }, false},
        {"ranges not an array", [](Json &j) { j["selectedRanges"] = Json::object(); }, false},
        {"range missing end", [](Json &j) { j["selectedRanges"][0].erase("end"); }, false},
        {"range not an object", [](Json &j) { j["selectedRanges"][1] = 4; }, false},
        {"queue item int32 overflow",
         [](Json &j) { j["queueItems"][0]["windowSize"] = 4294967296LL; }, false},
        {"queue item flag null", [](Json &j) { j["queueItems"][1]["useML"] = nullptr; }, false},
    };
    for (const auto &c : cases) {
        // Edits work on a copy, so one case cannot affect the next.
        Json j = good;
        c.edit(j);
        EXPECT_EQ(decodeSessionSnapshot(j.dump()).has_value(), c.readable) << c.what;
    }
    // Covers what edits to an object cannot produce: empty or broken text, and valid JSON whose
    // top level is not an object.
    for (const char *text : {"", "not json", "[]", "null", "{\"id\":", "\"text\""})
        EXPECT_FALSE(decodeSessionSnapshot(text)) << text;
}

// A file as earlier versions wrote it: the picker's output under
// "dngOutputFormat", beside a "brawOutputFormat" nothing reads.
constexpr const char *kEarlierFile = R"({
  "id": "6F9619FF-8B86-D011-B42D-00C04FC964FF",
  "label": "A001",
  "formatColorHex": "FF8000",
  "inputPath": "/footage/A001",
  "strength": 1.5,
  "windowSize": 15.0,
  "spatialStrength": 0.0,
  "presetName": "Strong",
  "protectSubjects": false,
  "invertMask": false,
  "autoDarkFrame": true,
  "temporalFilterMode": 2,
  "useML": false,
  "dngOutputFormat": 1,
  "brawOutputFormat": 3,
  "selectedRanges": [],
  "lutBlend": 1.0,
  "lutEnabled": false,
  "queueItems": [{"inputPath": "/a.mov", "outputPath": "/a_out.dng", "strength": 1.5,
                  "windowSize": 15, "spatialStrength": 0.0, "useML": false,
                  "startFrame": 0, "endFrame": -1, "outputFormat": 2}],
  "timestamp": "2026-12-14T19:20:05Z",
  "videoWidth": 4096,
  "videoHeight": 2160,
  "frameCount": 240,
  "showHub": false
})";

// The old key is only a fallback for reading: code 1 under it must give the same format as code 1
// under the new key, and encoding must move it over.
TEST(SessionSnapshot, FilesOfEarlierVersionsKeepTheirOutputChoice) {
    const auto old = decodeSessionSnapshot(kEarlierFile);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->outputFormat, OUTPUT_FORMAT_PRORES_RAW);
    EXPECT_EQ(old->temporalFilterMode, TemporalFilterMode::VstBilateral);
    ASSERT_EQ(old->queueItems.size(), 1u);
    EXPECT_EQ(old->queueItems[0].outputFormat, OUTPUT_FORMAT_DNG);
    // Written again, the choice is under the new key only, and reads back.
    const Json again = Json::parse(*encodeSessionSnapshot(*old));
    EXPECT_EQ(again["outputFormat"], 1);
    EXPECT_FALSE(again.contains("dngOutputFormat") || again.contains("brawOutputFormat"));
    // Both sides are optionals, and two empty ones would compare equal; the earlier assertion that
    // old holds a value is what gives this check its force.
    EXPECT_EQ(decodeSessionSnapshot(again.dump()), old);

    struct Case {
        const char *what;
        std::function<void(Json &)> edit;
        std::optional<OutputFormat> read;  // none: unreadable
    };
    // The old key stays in place unless a case edits it. So 4 under the new key must beat the old
    // 1, and a null new key makes the file unreadable rather than falling back to the old one. A
    // number that matches no format reads as automatic, even one too large for 32 bits, whereas a
    // missing or non-numeric choice is refused.
    const std::vector<Case> cases = {
        {"the new key wins", [](Json &j) { j["outputFormat"] = 4; }, OUTPUT_FORMAT_EXR},
        {"old key a code no output has",
         [](Json &j) { j["dngOutputFormat"] = 9223372036854775807LL; }, OUTPUT_FORMAT_AUTO},
        {"neither key", [](Json &j) { j.erase("dngOutputFormat"); }, std::nullopt},
        {"old key not a number", [](Json &j) { j["dngOutputFormat"] = "1"; }, std::nullopt},
        {"new key null", [](Json &j) { j["outputFormat"] = nullptr; }, std::nullopt},
    };
    for (const auto &c : cases) {
        Json j = Json::parse(kEarlierFile);
        c.edit(j);
        const auto s = decodeSessionSnapshot(j.dump());
        EXPECT_EQ(s.has_value(), c.read.has_value()) << c.what;
        // A mismatch above does not stop the test, so both sides are checked before either is
        // dereferenced.
        if (s && c.read) {
            EXPECT_EQ(s->outputFormat, *c.read) << c.what;
        }
    }
}

TEST(SessionSnapshot, OffsetTimestampMeansTheSameInstant) {
    Json j = Json::parse(*encodeSessionSnapshot(fullSnapshot()));
    // Local time minus the offset gives UTC: 14:50:05 plus 4 h 30 min is 19:20:05. The half hour
    // and the negative sign catch a parser that drops the minutes or applies the sign to the hours
    // alone.
    j["timestamp"] = "2026-12-14T14:50:05-04:30";
    EXPECT_EQ(decodeSessionSnapshot(j.dump())->timestamp, fullSnapshot().timestamp);
}

TEST(SessionSnapshot, UuidTextIsTheOnlyAcceptedId) {
    EXPECT_TRUE(isUuidText("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_TRUE(isUuidText("6f9619ff-8b86-d011-b42d-00c04fc964ff"));
    // Length alone is not enough: the text with its first dash moved to the end still has 36
    // characters. Path-like text must fail too, as must one digit too few or too many and a G
    // among the hex digits.
    for (const char *bad :
         {"", "../../x", "6F9619FF-8B86-D011-B42D-00C04FC964F",
          "6F9619FF-8B86-D011-B42D-00C04FC964FFF", "6F9619FF8B86-D011-B42D-00C04FC964FF-",
          "6F9619FF-8B86-D011-B42D-00C04FC964G0", "../../../../../etc/passwd-000000000"})
        EXPECT_FALSE(isUuidText(bad)) << bad;
}

TEST(SessionSnapshot, ColourHexText) {
    struct Case {
        RgbColor color;
        const char *hex;
    };
    // Each channel is clamped to 0..1, scaled by 255 and truncated, so 0.5 gives 127.5 and then
    // 7F. A NaN in one channel makes the whole colour mid grey, even though the other two are
    // valid zeros.
    const Case cases[] = {
        {{1, 0, 0}, "FF0000"},
        {{0.5, 0.5, 0.5}, "7F7F7F"},  // truncated, not rounded
        {{0, 1, 1}, "00FFFF"},
        {{1.4, -0.2, 0.0}, "FF0000"},  // clamped, never more than two digits
        {{std::nan(""), 0, 0}, "808080"},
    };
    for (const auto &c : cases) EXPECT_EQ(colorToHex(c.color), c.hex) << c.hex;

    for (const char *hex : {"1A2B3C", "#1a2b3c", "ffffff", "#000000"}) {
        auto color = colorFromHex(hex);
        ASSERT_TRUE(color) << hex;
        // Output is always upper case without a leading #, so the expected text is the input
        // brought to that form.
        std::string upper = hex[0] == '#' ? hex + 1 : hex;
        for (auto &ch : upper) ch = static_cast<char>(std::toupper(ch));
        // Since colorToHex truncates, this also requires that a digit pair divided by 255 and
        // scaled back does not land just below its integer, which would lose one.
        EXPECT_EQ(colorToHex(*color), upper);
    }
    EXPECT_EQ(*colorFromHex("FF8000"), (RgbColor{1.0, 128 / 255.0, 0.0}));
    // The # is optional but may appear once, and exactly six hex digits must follow. The last
    // entry has six characters, yet a number parser that skips leading blanks would accept it.
    for (const char *bad : {"12345", "1234567", "#12345", "12345G", "##123456", "", " 12345"})
        EXPECT_FALSE(colorFromHex(bad)) << bad;
}
