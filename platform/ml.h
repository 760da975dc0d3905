// A learned network from an ONNX file (the stand-in of the platform's model
// runtime): OpenCV's dnn module on the CPU, FP32 NCHW tensors in and out.
// Every OpenCV failure is caught here: a file that cannot be loaded gives no
// network, and a prediction that cannot be run reports false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A named input: shape (NCHW) and row-major values, borrowed for the call.
struct MlInput {
    std::string name;
    std::vector<int> shape;
    const float *data;
};

// An output: its shape and its values, row-major and contiguous.
struct MlOutput {
    std::vector<int> shape;
    std::vector<float> data;
};

class MlNetwork {
  public:
    // The network of the ONNX file at `path`; null when the file is missing or
    // OpenCV cannot read it. `error` (optional) receives the reason.
    static std::unique_ptr<MlNetwork> load(const std::string &path, std::string *error = nullptr);
    // The model "models/<name>.onnx" among the program's resources (see
    // platform/resources.h); null when it is absent or unreadable.
    static std::unique_ptr<MlNetwork> load_resource(const std::string &name);
    // The same from the bytes of an ONNX file.
    static std::unique_ptr<MlNetwork> load_bytes(const std::vector<std::uint8_t> &bytes,
                                                 std::string *error = nullptr);
    ~MlNetwork();
    MlNetwork(const MlNetwork &) = delete;
    MlNetwork &operator=(const MlNetwork &) = delete;

    // Sets every input and computes the output named `output`. False (with the
    // reason in `error`, when given) when an input name or shape does not fit
    // the network or the computation fails; `out` is then left empty. Calls on
    // one network are serialised; different networks run in parallel.
    bool predict(const std::vector<MlInput> &inputs, const std::string &output, MlOutput *out,
                 std::string *error = nullptr);

  private:
    struct Impl;
    explicit MlNetwork(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
