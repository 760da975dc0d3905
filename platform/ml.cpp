/*
 * Loads ONNX networks through OpenCV's dnn module and runs them behind a mutex. The loaders differ
 * in where the model comes from; file and byte loading both pass through ready(), which rejects an
 * empty network and pins it to the CPU. Exceptions from OpenCV end in set_error and a null or
 * false result. predict() copies its result out, so nothing the caller holds refers to the
 * network's own memory.
 */
#include "platform/ml.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <exception>
#include <mutex>

#include "platform/resources.h"

struct MlNetwork::Impl {
    std::mutex mutex;  // a cv::dnn::Net keeps per-run state and is not re-entrant
    cv::dnn::Net net;
};

MlNetwork::MlNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MlNetwork::~MlNetwork() = default;

namespace {

// One line for the callers' reports: OpenCV's messages end in a newline.
void set_error(std::string *error, const std::string &what) {
    if (!error) return;
    *error = what;
    // "bad layer\n" becomes "bad layer", and a line break inside the text becomes a space.
    for (char &c : *error)
        if (c == '\n' || c == '\r') c = ' ';
    while (!error->empty() && error->back() == ' ') error->pop_back();
}

// OpenCV logs every failed layer over several lines; the callers report a
// failure once, in their own words.
void quiet_opencv() {
    // The static's initialiser runs once even when several threads load together. The level it
    // sets is OpenCV's global one, so it silences the whole process.
    static const bool once = [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        return true;
    }();
    (void)once;
}

std::unique_ptr<cv::dnn::Net> ready(cv::dnn::Net net, std::string *error) {
    if (net.empty()) {
        set_error(error, "the file holds no network");
        return nullptr;
    }
    // Chosen before the first forward(), which sets up the layers for the backend and target in
    // force.
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    return std::make_unique<cv::dnn::Net>(std::move(net));
}

}  // namespace

std::unique_ptr<MlNetwork> MlNetwork::load(const std::string &path, std::string *error) {
    quiet_opencv();
    try {
        auto net = ready(cv::dnn::readNetFromONNX(path), error);
        if (!net) return nullptr;
        auto impl = std::make_unique<Impl>();
        impl->net = std::move(*net);
        // The constructor is private, so make_unique cannot reach it.
        return std::unique_ptr<MlNetwork>(new MlNetwork(std::move(impl)));
    } catch (const std::exception &e) {  // cv::Exception and whatever the parser throws
        set_error(error, e.what());
        return nullptr;
    }
}

std::unique_ptr<MlNetwork> MlNetwork::load_resource(const std::string &name) {
    const auto path = resource_path("models/" + name, "onnx");
    // An absent resource and an unreadable one both come back as null, with no reason passed on.
    return path ? load(*path) : nullptr;
}

std::unique_ptr<MlNetwork> MlNetwork::load_bytes(const std::vector<std::uint8_t> &bytes,
                                                 std::string *error) {
    if (bytes.empty()) {
        set_error(error, "empty model");
        return nullptr;
    }
    quiet_opencv();
    try {
        auto net = ready(
            cv::dnn::readNetFromONNX(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
            error);
        if (!net) return nullptr;
        auto impl = std::make_unique<Impl>();
        impl->net = std::move(*net);
        return std::unique_ptr<MlNetwork>(new MlNetwork(std::move(impl)));
    } catch (const std::exception &e) {
        set_error(error, e.what());
        return nullptr;
    }
}

bool MlNetwork::predict(const std::vector<MlInput> &inputs, const std::string &output,
                        MlOutput *out, std::string *error) {
    // Cleared before anything can fail, so the early returns below leave no values of an earlier
    // call. out must not be null.
    out->shape.clear();
    out->data.clear();
    // Held until the values are copied out: inputs are set on the shared net, and the result may
    // lie in memory the next run overwrites.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    try {
        for (const MlInput &in : inputs) {
            // The length of data is not known here: the caller must supply the product of the
            // shape, 48 floats for {1, 3, 4, 4}.
            if (!in.data || in.shape.empty()) {
                set_error(error, "input \"" + in.name + "\" has no values");
                return false;
            }
            // The blob borrows the caller's values: setInput copies them.
            cv::Mat blob(static_cast<int>(in.shape.size()), in.shape.data(), CV_32F,
                         const_cast<float *>(in.data));
            impl_->net.setInput(blob, in.name);
        }
        cv::Mat result = impl_->net.forward(output);
        if (result.depth() != CV_32F || result.dims < 1 || result.total() == 0) {
            set_error(error, "output \"" + output + "\" is not a float tensor");
            return false;
        }
        // The copy below walks a single pointer over total() values, which needs them without
        // gaps; a {1, 2, 3} result gives 6 floats.
        if (!result.isContinuous()) result = result.clone();
        out->shape.assign(result.size.p, result.size.p + result.dims);
        const float *p = result.ptr<float>();
        out->data.assign(p, p + result.total());
        return true;
    } catch (const std::exception &e) {
        set_error(error, e.what());
        // The shape is filled before the values, so a failed allocation between the two would
        // otherwise leave a shape without data.
        out->shape.clear();
        out->data.clear();
        return false;
    }
}
