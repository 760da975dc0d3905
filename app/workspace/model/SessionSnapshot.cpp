/*
 * Turns a session snapshot into indented JSON text and back, along with the timestamp, UUID and
 * colour texts that go with it. Encoding builds an ordered JSON object through an Encoder whose
 * single ok flag gathers number errors from the snapshot and its queue items. Decoding goes
 * through a Reader whose ok flag drops once and stays down, so fields are read in a row and the
 * flag is tested at the end. Both directions are all or nothing: one bad value, even inside a list
 * element, yields nullopt and not a partly filled result. A key or type changed on one side must
 * be changed on the other.
 */
#include "app/workspace/model/SessionSnapshot.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

using Json = nlohmann::ordered_json;

namespace {

// A float written as the shortest text that reads back as the same float
// (1.2, not 1.2000000476837158), which is how the files have always looked.
Json floatNumber(float v) {
    char buf[64];
    // The shortest form of a float fits the 64 bytes with room for the terminator, which to_chars
    // does not write and strtod needs.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    *r.ptr = '\0';
    // Going through text gives the double nearest to the short decimal. Converting the float
    // directly would carry its binary error into the file.
    return Json(std::strtod(buf, nullptr));
}

// Remembers whether any number was not finite. JSON has no form for NaN or infinity, and the
// library would write null, which the strict reader refuses. The caller therefore has to test ok
// before using the result.
struct Encoder {
    bool ok = true;

    Json f32(float v) {
        if (!std::isfinite(v)) ok = false;
        return floatNumber(v);
    }
    Json f64(double v) {
        if (!std::isfinite(v)) ok = false;
        return Json(v);
    }
};

Json encodeRange(const CodableFrameRange &r) {
    Json j = Json::object();
    j["start"] = r.start;
    j["end"] = r.end;
    return j;
}

// Takes the snapshot's own Encoder by reference, so one bad strength in a queue item fails the
// whole snapshot. windowSize is a whole number here, while the snapshot's own is a double.
Json encodeItem(Encoder &e, const CodableQueueItem &q) {
    Json j = Json::object();
    j["inputPath"] = q.inputPath;
    j["outputPath"] = q.outputPath;
    j["strength"] = e.f32(q.strength);
    j["windowSize"] = q.windowSize;
    j["spatialStrength"] = e.f32(q.spatialStrength);
    j["useML"] = q.useML;
    j["startFrame"] = q.startFrame;
    j["endFrame"] = q.endFrame;
    j["outputFormat"] = static_cast<std::int32_t>(q.outputFormat);
    return j;
}

// Reads one member strictly; any mismatch clears ok and yields a default.
class Reader {
  public:
    // Keeps only a reference, so the JSON value must outlive the reader. A value that is not an
    // object starts with ok false, and every later read then returns its default.
    explicit Reader(const Json &obj) : obj_(obj) { ok = obj.is_object(); }
    bool ok;

    // The gate for the strict reads: a missing key and an explicit null both fail. The returned
    // pointer leads into the document and is not a copy.
    const Json *required(const char *key) {
        if (!ok) return nullptr;
        auto it = obj_.find(key);
        if (it == obj_.end() || it->is_null()) {
            ok = false;
            return nullptr;
        }
        return &*it;
    }

    std::string text(const char *key) {
        const Json *v = required(key);
        if (!v) return {};
        if (!v->is_string()) return fail<std::string>();
        return v->get<std::string>();
    }

    // Absence is allowed but a wrong type is not: a number under this key clears ok, where a
    // missing key gives nullopt and leaves ok alone.
    std::optional<std::string> optionalText(const char *key) {
        if (!ok) return std::nullopt;
        auto it = obj_.find(key);
        if (it == obj_.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) return fail<std::optional<std::string>>();
        return it->get<std::string>();
    }

    bool flag(const char *key) {
        const Json *v = required(key);
        if (!v) return false;
        if (!v->is_boolean()) return fail<bool>();
        return v->get<bool>();
    }

    // Absent (or null): false; present, as strict as flag().
    bool optionalFlag(const char *key) {
        if (!ok) return false;
        auto it = obj_.find(key);
        if (it == obj_.end() || it->is_null()) return false;
        return flag(key);
    }

    // Accepts any JSON number, so a value written as 5 reads as 5.0.
    double f64(const char *key) {
        const Json *v = required(key);
        if (!v) return 0.0;
        if (!v->is_number()) return fail<double>();
        return v->get<double>();
    }

    float f32(const char *key) {
        double d = f64(key);
        if (!ok) return 0.0f;
        float f = static_cast<float>(d);
        // A double beyond the float range, such as 1e39, turns infinite in the cast and is refused
        // here.
        if (!std::isfinite(f)) return fail<float>();
        return f;
    }

    // Absent (or null): nothing; present, as strict as integer().
    template <typename Int>
    std::optional<Int> optionalInteger(const char *key) {
        if (!ok) return std::nullopt;
        auto it = obj_.find(key);
        if (it == obj_.end() || it->is_null()) return std::nullopt;
        const Int v = integer<Int>(key);
        // integer() returns 0 on failure, which is also a valid value, so ok has to tell the two
        // apart.
        return ok ? std::optional<Int>(v) : std::nullopt;
    }

    // Int must be signed, because the float branch takes its upper bound from -lo. A value outside
    // Int's range fails and is never wrapped or clamped: 2147483648 read as a 32-bit integer
    // clears ok.
    template <typename Int>
    Int integer(const char *key) {
        const Json *v = required(key);
        if (!v) return 0;
        constexpr auto lo = std::numeric_limits<Int>::min();
        constexpr auto hi = std::numeric_limits<Int>::max();
        // This test must come first: the library's is_number_integer() is also true for unsigned
        // values, and reading a huge one as int64 would wrap it to a negative number.
        if (v->is_number_unsigned()) {
            auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(hi)) return fail<Int>();
            return static_cast<Int>(u);
        }
        if (v->is_number_integer()) {
            auto s = v->get<std::int64_t>();
            if (s < lo || s > hi) return fail<Int>();
            return static_cast<Int>(s);
        }
        if (v->is_number_float()) {
            // A whole number written with a fraction part (3.0) still fits.
            double d = v->get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d) return fail<Int>();
            // The upper bound is -lo because hi of a 64-bit integer has no exact double and would
            // round up to 2^63. Comparing with >= against exactly 2^63 keeps the cast below within
            // range.
            if (d < static_cast<double>(lo) || d >= -static_cast<double>(lo)) return fail<Int>();
            auto s = static_cast<std::int64_t>(d);
            if (s < lo || s > hi) return fail<Int>();
            return static_cast<Int>(s);
        }
        return fail<Int>();
    }

    const Json *array(const char *key) {
        const Json *v = required(key);
        if (!v) return nullptr;
        if (!v->is_array()) return fail<const Json *>();
        return v;
    }

  private:
    template <typename T>
    T fail() {
        ok = false;
        return T{};
    }
    const Json &obj_;
};

// Checks only that both ends are present and whole; start may be greater than end, and callers get
// it as stored.
std::optional<CodableFrameRange> decodeRange(const Json &j) {
    Reader r(j);
    CodableFrameRange out;
    out.start = r.integer<std::int64_t>("start");
    out.end = r.integer<std::int64_t>("end");
    if (!r.ok) return std::nullopt;
    return out;
}

std::optional<CodableQueueItem> decodeItem(const Json &j) {
    Reader r(j);
    CodableQueueItem q;
    q.inputPath = r.text("inputPath");
    q.outputPath = r.text("outputPath");
    q.strength = r.f32("strength");
    q.windowSize = r.integer<std::int32_t>("windowSize");
    q.spatialStrength = r.f32("spatialStrength");
    q.useML = r.flag("useML");
    q.startFrame = r.integer<std::int32_t>("startFrame");
    q.endFrame = r.integer<std::int32_t>("endFrame");
    // Any value that fits 32 bits passes this reader; whether it names a known output code is not
    // checked here.
    q.outputFormat = OutputFormat{r.integer<std::int32_t>("outputFormat")};
    if (!r.ok) return std::nullopt;
    return q;
}

// Every element must decode; an absent array (already failed) decodes to nothing.
template <typename T>
bool decodeList(const Json *array, std::optional<T> (*decode)(const Json &), std::vector<T> &out) {
    // A null array means the Reader has already cleared ok, so the caller's final test of ok
    // rejects the snapshot. On false, out may hold the elements decoded so far and must be
    // discarded.
    if (!array) return true;
    for (const auto &e : *array) {
        auto v = decode(e);
        if (!v) return false;
        out.push_back(std::move(*v));
    }
    return true;
}

// Reads exactly n decimal digits at pos and takes no sign or space, which a library conversion
// might let through. When it fails, out may be unset or half built, so callers use it only after
// true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int &out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Earlier files wrote the output choice as a 64-bit number; one that no
// output code can be is the automatic choice.
std::int32_t legacyOutputChoice(std::int64_t stored) {
    using Limits = std::numeric_limits<std::int32_t>;
    // For example, a stored 3 stays 3, while 5000000000 does not fit 32 bits and becomes 0.
    return stored < Limits::min() || stored > Limits::max() ? 0 : static_cast<std::int32_t>(stored);
}

}  // namespace

// Writes UTC with whole seconds, so a time point read back has lost its fraction and may differ
// from the one saved.
std::string formatSnapshotTimestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor, not a cast that truncates, keeps the time of day positive before 1970: half a second
    // before the epoch becomes 1969-12-31T23:59:59Z.
    auto secs = floor<seconds>(t);
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    hh_mm_ss hms{secs - days};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    return buf;
}

std::optional<std::chrono::system_clock::time_point> parseSnapshotTimestamp(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d, h, mi, se;
    // The length test comes first, so the fixed positions up to 18 exist and at least one
    // character is left for the zone. Text after the seconds must be the zone itself, so a
    // fraction such as ".5Z" is refused.
    if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    int offsetMinutes = 0;
    std::string_view zone = s.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else {
        int oh, om;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
            zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: "-05:30" gives -330, not -270.
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
    }
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // ok() rejects dates the calendar lacks, such as 30 February. A leap second written as 60 is
    // refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
    // The text gives local time, so the offset is subtracted to reach UTC: 12:00:00+02:00 becomes
    // 10:00:00Z.
    sys_seconds t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offsetMinutes};
    // The clock holds only a few centuries around 1970; a date outside them
    // is no snapshot's.
    const sys_seconds earliest = ceil<seconds>(system_clock::time_point::min());
    // Both limits are rounded inwards to whole seconds and compared in seconds, before the
    // conversion to the clock's finer unit, which could otherwise overflow for a year such as
    // 9999.
    const sys_seconds latest = floor<seconds>(system_clock::time_point::max());
    if (t < earliest || t > latest) return std::nullopt;
    return time_point_cast<system_clock::duration>(t);
}

// Checks the shape only: 36 characters, dashes at 8, 13, 18 and 23, and hex digits of either case
// elsewhere.
bool isUuidText(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : hexDigit(s[i]) < 0) return false;
    }
    return true;
}

std::optional<std::string> encodeSessionSnapshot(const SessionSnapshot &s) {
    Encoder e;
    Json j = Json::object();
    j["id"] = s.id;
    j["label"] = s.label;
    j["formatColorHex"] = s.formatColorHex;
    // Empty optionals leave their key out altogether, which the decoder reads back as nullopt.
    if (s.inputPath) j["inputPath"] = *s.inputPath;
    if (s.outputPath) j["outputPath"] = *s.outputPath;
    j["strength"] = e.f32(s.strength);
    j["windowSize"] = e.f64(s.windowSize);
    j["spatialStrength"] = e.f32(s.spatialStrength);
    j["presetName"] = s.presetName;
    j["protectSubjects"] = s.protectSubjects;
    j["invertMask"] = s.invertMask;
    j["autoDarkFrame"] = s.autoDarkFrame;
    j["temporalFilterMode"] = static_cast<std::int32_t>(s.temporalFilterMode);
    j["useML"] = s.useML;
    j["outputFormat"] = static_cast<std::int32_t>(s.outputFormat);
    Json ranges = Json::array();
    for (const auto &r : s.selectedRanges) ranges.push_back(encodeRange(r));
    j["selectedRanges"] = std::move(ranges);
    if (s.lutPath) j["lutPath"] = *s.lutPath;
    j["lutBlend"] = e.f32(s.lutBlend);
    j["lutEnabled"] = s.lutEnabled;
    Json items = Json::array();
    for (const auto &q : s.queueItems) items.push_back(encodeItem(e, q));
    j["queueItems"] = std::move(items);
    j["timestamp"] = formatSnapshotTimestamp(s.timestamp);
    j["videoWidth"] = s.videoWidth;
    j["videoHeight"] = s.videoHeight;
    j["frameCount"] = s.frameCount;
    j["showHub"] = s.showHub;
    if (s.tabOrder) j["tabOrder"] = *s.tabOrder;
    // Written only when true; the decoder takes a missing key as false.
    if (s.runInProgress) j["runInProgress"] = true;
    // Must precede the dump, which would not fail on a number that is not finite.
    if (!e.ok) return std::nullopt;
    try {
        return j.dump(2);
    } catch (const Json::exception &) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

std::optional<SessionSnapshot> decodeSessionSnapshot(std::string_view text) {
    // With exceptions off, malformed text comes back as a discarded value, which the next line
    // turns into nullopt.
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Reader r(j);
    SessionSnapshot s;
    s.id = r.text("id");
    s.label = r.text("label");
    s.formatColorHex = r.text("formatColorHex");
    s.inputPath = r.optionalText("inputPath");
    s.outputPath = r.optionalText("outputPath");
    s.strength = r.f32("strength");
    s.windowSize = r.f64("windowSize");
    s.spatialStrength = r.f32("spatialStrength");
    s.presetName = r.text("presetName");
    s.protectSubjects = r.flag("protectSubjects");
    s.invertMask = r.flag("invertMask");
    s.autoDarkFrame = r.flag("autoDarkFrame");
    s.temporalFilterMode = TemporalFilterMode{r.integer<std::int32_t>("temporalFilterMode")};
    s.useML = r.flag("useML");
    // The older key is read only when the newer one is missing. A newer key holding null counts as
    // present, so it fails and does not fall back.
    s.outputFormat =
        OutputFormat{j.contains("outputFormat")
                         ? r.integer<std::int32_t>("outputFormat")
                         : legacyOutputChoice(r.integer<std::int64_t>("dngOutputFormat"))};
    if (!decodeList(r.array("selectedRanges"), decodeRange, s.selectedRanges)) return std::nullopt;
    s.lutPath = r.optionalText("lutPath");
    s.lutBlend = r.f32("lutBlend");
    s.lutEnabled = r.flag("lutEnabled");
    if (!decodeList(r.array("queueItems"), decodeItem, s.queueItems)) return std::nullopt;
    std::string stamp = r.text("timestamp");
    s.videoWidth = r.integer<std::int64_t>("videoWidth");
    s.videoHeight = r.integer<std::int64_t>("videoHeight");
    s.frameCount = r.integer<std::int64_t>("frameCount");
    s.showHub = r.flag("showHub");
    s.tabOrder = r.optionalInteger<std::int64_t>("tabOrder");
    s.runInProgress = r.optionalFlag("runInProgress");
    // The one test for all the reads above. It comes before the timestamp is parsed, since a
    // failed read leaves stamp empty.
    if (!r.ok) return std::nullopt;
    auto t = parseSnapshotTimestamp(stamp);
    if (!t) return std::nullopt;
    s.timestamp = *t;
    return s;
}

std::string colorToHex(const RgbColor &c) {
    // NaN would pass through the clamp unchanged, and converting it to an integer is undefined, so
    // such a colour becomes mid grey. Infinities are left to the clamp.
    if (std::isnan(c.red) || std::isnan(c.green) || std::isnan(c.blue)) return "808080";
    auto channel = [](double v) {
        v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
        // For example, 0.5 gives 127.5, which is cut to 127 and written as 7F.
        return static_cast<int>(v * 255.0);  // truncation toward zero
    };
    // The clamp keeps each channel to two hex digits, so six characters and the terminator fit.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X", channel(c.red), channel(c.green),
                  channel(c.blue));
    return buf;
}

std::optional<RgbColor> colorFromHex(std::string_view text) {
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    // Exactly six digits also means value holds at most 24 bits and cannot overflow. "#FF8000"
    // gives red 1.0, green 128/255, about 0.502, and blue 0.
    if (text.size() != 6) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        value = value * 16 + unsigned(d);
    }
    return RgbColor{((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0,
                    (value & 0xFF) / 255.0};
}
