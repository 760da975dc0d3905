/*
 * CPU arithmetic on dense row-major float tensors: broadcasting binary maths, reductions, matrix
 * products, pooling, resizing and the rearranging of axes. An operation checks its shapes, throws
 * Error on a mismatch, takes storage for a new tensor and fills it, leaving its inputs as they
 * were. That storage comes first from a pool private to the calling thread, which recycle_storage
 * refills, so an uninitialized tensor may hold an earlier tensor's values until it is written.
 * Larger work is split over oneTBB tasks that write separate parts of the output. Matrix products
 * go to BLAS, which is first cut down to one thread per copy. Operations given a Window compute
 * only that part of each plane and leave the rest unset, and the matching _source functions tell
 * which input part it needs.
 */
#include "platform/graph/graph_tensor.h"

#include "platform/graph/bilinear.h"
#include "platform/graph/half.h"

#include <cblas.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace graph {

namespace {

// Callback for dl_iterate_phdr, run once per loaded object with the name list passed through as an
// untyped pointer. Returning 0 keeps the walk going; any other value would stop it early.
int add_object_name(dl_phdr_info *info, std::size_t, void *names) {
    // The main program is usually reported with an empty name, which could not be looked up again
    // with dlopen.
    if (info->dlpi_name && *info->dlpi_name)
        static_cast<std::vector<std::string> *>(names)->push_back(info->dlpi_name);
    return 0;
}

}  // namespace

namespace detail {

// The work buffer the BLAS library takes on a thread's first product (its
// BUFFER_SIZE, 128 MiB on x86-64, and a page). Failing to get it, the library
// retries for ever: under an address-space limit the room is checked first,
// once per thread, so a product that could not run fails as out of memory.
void blas_buffer_room() {
    // The flag is set only at the end, so a thread whose check threw tries again on its next
    // product instead of going on into the library.
    thread_local bool checked = false;
    if (checked) return;
    rlimit limit{};
    // Without a limit on address space the trial allocation is skipped, as this check has nothing
    // to measure against.
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        constexpr std::size_t kBlasBuffer = (std::size_t{128} << 20) + 4096;
        void *room = std::malloc(kBlasBuffer);
        if (!room) throw std::bad_alloc();
        // The block is given straight back: it only proved that the room exists, and the library
        // needs that same room for its own buffer.
        std::free(room);
    }
    checked = true;
}

}  // namespace detail

// The sgemm calls run inside oneTBB tasks, which already fill the cores. The
// BLAS library starts a thread per core as it loads, and each spins a while
// before it sleeps; other libraries load copies of it of their own (as the
// system's BLAS and LAPACK). Each copy is asked for one thread and its
// threads ended, so none takes time from the program's work and none is
// started again.
void single_threaded_blas() {
    static std::once_flag once;
    // Later callers return at once, and callers arriving during the first run wait for it, so no
    // product starts while the threads are being ended.
    std::call_once(once, [] {
        std::vector<std::string> names;
        // Names are gathered first and the objects opened afterwards, so that dlopen is not called
        // from inside the loader's own walk of its list.
        dl_iterate_phdr(add_object_name, &names);
        std::vector<void *> done;
        for (const std::string &name : names) {
            // RTLD_NOLOAD yields a handle only for an object already in the process, so this
            // search never loads a library. It still adds a reference, which the dlclose below
            // drops.
            void *object = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
            if (!object) continue;
            void *set = dlsym(object, "openblas_set_num_threads");
            void *end = dlsym(object, "blas_thread_shutdown_");
            // dlsym on a handle also searches the object's dependencies, so several objects can
            // lead to the same copy of the library. Comparing the address of the shutdown function
            // makes each copy be handled once.
            if (set && end && std::find(done.begin(), done.end(), end) == done.end()) {
                // The count is lowered to one before the threads are ended, so that later products
                // have no cause to bring them back.
                reinterpret_cast<void (*)(int)>(set)(1);
                reinterpret_cast<int (*)()>(end)();
                done.push_back(end);
            }
            dlclose(object);
        }
    });
}

namespace {

// Maps a negative axis to its place counted from the end: with rank 4, -1 becomes 3, while -5
// becomes -1 and throws. The error shows the axis as the caller gave it. A rank of 0 has no valid
// axis.
int norm_axis(int axis, int rank) {
    const int a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank) throw Error("axis " + std::to_string(axis) + " out of range");
    return a;
}

// Product of dims [from, to).
std::int64_t span_count(const Shape &s, int from, int to) {
    // An empty range gives 1, which is what the callers need for the axes before the first or
    // after the last.
    std::int64_t n = 1;
    for (int i = from; i < to; ++i) n *= s[static_cast<std::size_t>(i)];
    return n;
}

// Guards the image operations, which index shape[0] to shape[3] directly; op only names the caller
// in the message.
void require_rank(const Tensor &x, int rank, const char *op) {
    if (x.rank() != rank)
        throw Error(std::string(op) + ": rank " + std::to_string(rank) + " expected, got " +
                    shape_text(x.shape));
}

// Row-major strides of a shape padded on the left to rank r, with 0 where the
// dimension is 1 but the output's is not.
std::vector<std::int64_t> broadcast_strides(const Shape &s, const Shape &out) {
    // The shape must not be longer than the output's, or off would wrap around. For [3, 1] against
    // [2, 3, 4] off is 1 and the strides come out as {0, 1, 0}: the padded and the stretched
    // dimensions both stay on the same element.
    const std::size_t r = out.size(), off = r - s.size();
    std::vector<std::int64_t> st(r, 0);
    std::int64_t acc = 1;
    for (std::size_t i = r; i-- > off;) {
        const std::int64_t d = s[i - off];
        // A dimension of 1 that is 1 in the output too keeps an ordinary stride; its index is
        // always 0, so the value does not matter.
        st[i] = (d == 1 && out[i] != 1) ? 0 : acc;
        acc *= d;
    }
    return st;
}

// Lines the shapes up at their last dimension and reads missing leading ones as 1. [4, 1] with [3]
// gives [4, 3]; [4, 2] with [3] throws, since 2 and 3 differ and neither is 1.
Shape broadcast_shape(const Shape &a, const Shape &b) {
    const std::size_t r = std::max(a.size(), b.size());
    Shape out(r);
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t da = i + a.size() >= r ? a[i + a.size() - r] : 1;
        const std::int64_t db = i + b.size() >= r ? b[i + b.size() - r] : 1;
        if (da != db && da != 1 && db != 1)
            throw Error("cannot broadcast " + shape_text(a) + " with " + shape_text(b));
        // Taking the other side whenever one is 1 lets a dimension of 0 win over 1, so
        // broadcasting against an empty tensor gives an empty result.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

// One element at a time, for the operations that have no loop of their own in binary_loop.
float apply(ops::Binary op, float x, float y) {
    switch (op) {
        case ops::Binary::Add:
            return x + y;
        case ops::Binary::Sub:
            return x - y;
        case ops::Binary::Mul:
            return x * y;
        case ops::Binary::Div:
            return x / y;
        case ops::Binary::Max:
            // A comparison with NaN is false, so y is returned: Max of NaN and 1 is 1, but Max of
            // 1 and NaN is NaN. The order of the operands therefore matters.
            return x > y ? x : y;
    }
    return 0.0f;
}

// Combines n elements, stepping through a and b by their own strides; a stride of 0 repeats one
// value along the whole row. The choice of operation is made outside the loop for the common
// cases, leaving nothing but arithmetic inside.
void binary_loop(ops::Binary op, const float *a, const float *b, float *o, std::int64_t n,
                 std::int64_t sa, std::int64_t sb) {
    switch (op) {
        case ops::Binary::Add:
            for (std::int64_t i = 0; i < n; ++i) o[i] = a[i * sa] + b[i * sb];
            break;
        case ops::Binary::Sub:
            for (std::int64_t i = 0; i < n; ++i) o[i] = a[i * sa] - b[i * sb];
            break;
        case ops::Binary::Mul:
            for (std::int64_t i = 0; i < n; ++i) o[i] = a[i * sa] * b[i * sb];
            break;
        default:
            for (std::int64_t i = 0; i < n; ++i) o[i] = apply(op, a[i * sa], b[i * sb]);
    }
}

// Offsets into a and b of output row `row` (all dims but the last).
void row_offsets(std::int64_t row, const Shape &out, const std::vector<std::int64_t> &sa,
                 const std::vector<std::int64_t> &sb, std::int64_t *oa, std::int64_t *ob) {
    *oa = 0;
    *ob = 0;
    // Peels the row number into indices from the second-last dimension upwards, as digits of a
    // mixed base. For an output of [2, 3, 4], row 5 gives index 2 in the middle and 1 in front.
    // The output must have at least one dimension, or the size minus one would wrap.
    for (std::size_t i = out.size() - 1; i-- > 0;) {
        const std::int64_t idx = row % out[i];
        row /= out[i];
        *oa += idx * sa[i];
        *ob += idx * sb[i];
    }
}

// Sums x over the axes into a double array of the output's size; `centre`
// (optional, the output's shape) is subtracted and the difference squared.
std::vector<double> reduce(const Tensor &x, const std::vector<int> &axes, const Tensor *centre,
                           Shape *out_shape) {
    // Reduced axes stay in the result with length 1, so it broadcasts against x and a mean can be
    // passed on as the centre. Sums are kept in double because many floats added in single
    // precision lose their low digits.
    const int r = x.rank();
    std::vector<bool> red(static_cast<std::size_t>(r), false);
    // Marking axes in a table makes a repeated axis harmless, including the same one given as both
    // -1 and rank - 1.
    for (int a : axes) red[static_cast<std::size_t>(norm_axis(a, r))] = true;
    Shape os = x.shape;
    for (int i = 0; i < r; ++i)
        if (red[static_cast<std::size_t>(i)]) os[static_cast<std::size_t>(i)] = 1;
    std::vector<std::int64_t> ost(static_cast<std::size_t>(r), 0);
    std::int64_t acc = 1;
    for (int i = r; i-- > 0;) {
        // A stride of 0 sends every index of a reduced axis to the same sum. Summing [2, 3] over
        // axis 0 gives strides {0, 1} and three sums; over axis 1 it gives {1, 0} and two.
        ost[static_cast<std::size_t>(i)] = red[static_cast<std::size_t>(i)] ? 0 : acc;
        acc *= os[static_cast<std::size_t>(i)];
    }
    // The centre is indexed with the offsets of the sums, so its shape must be exactly the
    // kept-axis one; a mean with the reduced axes squeezed out is refused.
    if (centre && centre->shape != os)
        throw Error("variance: mean of shape " + shape_text(centre->shape) + " for " +
                    shape_text(x.shape));
    std::vector<double> sum(static_cast<std::size_t>(acc), 0.0);
    // A scalar is treated as one row of one element, and a last dimension of 0 gives no rows,
    // which also avoids dividing by it.
    const std::int64_t inner = r ? x.shape.back() : 1;
    const std::int64_t rows = inner ? x.numel() / inner : 0;
    const std::int64_t si = r ? ost.back() : 0;
    const float *c = centre ? centre->data.data() : nullptr;
    for (std::int64_t row = 0; row < rows; ++row) {
        std::int64_t o = 0, rr = row;
        for (int i = r - 1; i-- > 0;) {
            o += (rr % x.shape[static_cast<std::size_t>(i)]) * ost[static_cast<std::size_t>(i)];
            rr /= x.shape[static_cast<std::size_t>(i)];
        }
        const float *xp = x.data.data() + row * inner;
        // With the last axis reduced, the whole row falls into one sum and can be gathered in a
        // local variable. Otherwise each element of the row has its own sum.
        if (si == 0) {
            double s = 0;
            if (c) {
                const double m = c[o];
                for (std::int64_t i = 0; i < inner; ++i) s += (xp[i] - m) * (xp[i] - m);
            } else {
                for (std::int64_t i = 0; i < inner; ++i) s += xp[i];
            }
            sum[static_cast<std::size_t>(o)] += s;
        } else {
            for (std::int64_t i = 0; i < inner; ++i) {
                const double v = c ? (xp[i] - static_cast<double>(c[o + i])) : xp[i];
                sum[static_cast<std::size_t>(o + i)] += c ? v * v : v;
            }
        }
    }
    *out_shape = os;
    return sum;
}

}  // namespace

// Multiplies the dimensions, testing before each step that the product still fits 64 bits. An
// empty shape counts 1, as a scalar holds one value. The zero test keeps the check from dividing
// by 0.
std::int64_t element_count(const Shape &shape) {
    std::int64_t n = 1;
    for (std::int64_t d : shape) {
        if (d < 0) throw Error("negative dimension in " + shape_text(shape));
        if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / d)
            throw Error("shape too large: " + shape_text(shape));
        n *= d;
    }
    return n;
}

// Gives text such as [1, 3, 64, 64] for error messages, and [] for a scalar.
std::string shape_text(const Shape &shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// The smallest window covering both, gaps included: rows 0 to 2 with rows 4 to 6 give 0 to 6. An
// empty window is passed over first, as its bounds would otherwise stretch the result.
Window window_union(const Window &a, const Window &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.y0, b.y0), std::max(a.y1, b.y1), std::min(a.x0, b.x0), std::max(a.x1, b.x1)};
}

// Cuts a window to a plane of H by W. Bounds are half open, and a window that ends up empty is
// replaced by the default one, so callers do not loop over leftover crossed bounds.
Window window_clip(const Window &a, std::int64_t H, std::int64_t W) {
    const Window c{std::max<std::int64_t>(a.y0, 0), std::min(a.y1, H),
                   std::max<std::int64_t>(a.x0, 0), std::min(a.x1, W)};
    return c.empty() ? Window{} : c;
}

namespace {

// Storage of intermediates a graph run has finished with, kept per thread
// for the next tensors of about the same size. A network run tile by tile
// makes the same tensors over and over; fresh memory for each would cost a
// page fault per 4 KiB, and the allocator hands large blocks back to the
// system as soon as they are freed.
struct SpareStorage {
    // Sizes are counted in floats: 16384 of them, or 64 KiB, is the smallest block worth keeping.
    static constexpr std::size_t kMinFloats = std::size_t{1} << 14;
    static constexpr std::size_t kMaxFloats = std::size_t{12} << 20;  // 48 MiB per thread
    std::vector<Storage> blocks;
    // Always the sum of the capacities in blocks, which take and give must both keep up; it is
    // what holds the pool to its limit.
    std::size_t floats = 0;

    // Picks the tightest block that holds n floats with at most a quarter to spare: for 100000
    // floats, capacities from 100000 to 125000 qualify. The block comes back with its old length
    // and contents, so the caller must set its size. With no match the result is empty and the
    // caller's resize allocates.
    Storage take(std::size_t n) {
        if (n < kMinFloats) return {};
        std::size_t best = blocks.size();
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const std::size_t c = blocks[i].capacity();
            // Blocks larger than asked stay for the tensors they fit: a
            // smaller tensor would leave them short for the next large one.
            if (c < n || c > n + n / 4) continue;
            if (best == blocks.size() || c < blocks[best].capacity()) best = i;
        }
        if (best == blocks.size()) return {};
        Storage v = std::move(blocks[best]);
        // The last block fills the gap, so nothing else has to move.
        blocks[best] = std::move(blocks.back());
        blocks.pop_back();
        floats -= v.capacity();
        return v;
    }

    // Judges a block by its capacity, not its length, since capacity is the memory it really
    // holds. One that is too small, or larger than the whole pool may be, is left to its owner to
    // free.
    void give(Storage &&v) {
        const std::size_t c = v.capacity();
        if (c < kMinFloats || c > kMaxFloats) return;
        // The newest block wins: drop the oldest until it fits.
        while (!blocks.empty() && floats + c > kMaxFloats) {
            floats -= blocks.front().capacity();
            blocks.erase(blocks.begin());
        }
        floats += c;
        blocks.push_back(std::move(v));
    }
};

// One pool per thread needs no lock. A block returns to the pool of the thread that recycles it,
// whichever thread made it.
SpareStorage &spare_storage() {
    thread_local SpareStorage s;
    return s;
}

}  // namespace

// The tensor gives up its storage but keeps its shape, so it must not be read afterwards.
void recycle_storage(Tensor &&t) {
    Storage v = std::move(t.data);
    spare_storage().give(std::move(v));
}

// Every element is written with fill, so a recycled block shows none of its former values.
Tensor::Tensor(Shape s, float fill) : shape(std::move(s)) {
    const std::size_t n = static_cast<std::size_t>(element_count(shape));
    data = spare_storage().take(n);
    data.assign(n, fill);
}

Tensor Tensor::uninitialized(Shape s) {
    Tensor t;
    // The count is taken before the shape is moved away, and a bad shape throws before any storage
    // is taken.
    const std::size_t n = static_cast<std::size_t>(element_count(s));
    t.shape = std::move(s);
    t.data = spare_storage().take(n);
    t.data.resize(n);  // writes nothing, within the capacity or past it
    return t;
}

Tensor Tensor::uninitialized_f16(Shape s) {
    Tensor t;
    const std::size_t n = static_cast<std::size_t>(element_count(s));
    t.shape = std::move(s);
    // Two 16-bit values share one float slot, rounded up: 5 values take 3 slots, and the last half
    // of the third is unused.
    t.data = spare_storage().take((n + 1) / 2);
    t.data.resize((n + 1) / 2);
    t.f16 = true;
    return t;
}

// A tensor already in 32 bits is returned as a copy; otherwise the halves are widened into a new
// one.
Tensor to_f32(const Tensor &t) {
    if (!t.f16) return t;
    Tensor o = Tensor::uninitialized(t.shape);
    detail::halves_to_floats(t.halves(), static_cast<std::size_t>(o.numel()), o.data.data());
    return o;
}

// Copies the values in first and then compares their number with what the shape asks for, throwing
// if they differ.
Tensor::Tensor(Shape s, std::vector<float> values)
    : shape(std::move(s)), data(values.begin(), values.end()) {
    if (element_count(shape) != numel())
        throw Error("tensor of shape " + shape_text(shape) + " given " +
                    std::to_string(data.size()) + " values");
}

std::int64_t Tensor::dim(int axis) const {
    return shape[static_cast<std::size_t>(norm_axis(axis, rank()))];
}

namespace ops {

// Equal shapes are handled as one flat run with no offsets to work out. Otherwise both inputs are
// read through broadcast strides, one output row at a time.
Tensor binary(Binary op, const Tensor &a, const Tensor &b) {
    if (a.shape == b.shape) {
        Tensor o = Tensor::uninitialized(a.shape);
        binary_loop(op, a.data.data(), b.data.data(), o.data.data(), a.numel(), 1, 1);
        return o;
    }
    const Shape os = broadcast_shape(a.shape, b.shape);
    Tensor o = Tensor::uninitialized(os);
    // An empty output leaves here, before its last dimension, which may be 0, is used as a
    // divisor.
    if (os.empty() || o.numel() == 0) {
        if (!o.data.empty()) o.data[0] = apply(op, a.data[0], b.data[0]);
        return o;
    }
    const auto sa = broadcast_strides(a.shape, os), sb = broadcast_strides(b.shape, os);
    const std::int64_t inner = os.back(), rows = o.numel() / inner;
    const auto body = [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t row = r0; row < r1; ++row) {
            std::int64_t oa, ob;
            row_offsets(row, os, sa, sb, &oa, &ob);
            binary_loop(op, a.data.data() + oa, b.data.data() + ob, o.data.data() + row * inner,
                        inner, sa.back(), sb.back());
        }
    };
    // Below 65536 elements the work is done on the calling thread, where handing out tasks would
    // cost more than it gains. Rows do not overlap in the output, so the parallel case needs no
    // locking.
    if (o.numel() < (1 << 16)) {
        body(0, rows);
    } else {
        tbb::parallel_for(
            tbb::blocked_range<std::int64_t>(0, rows),
            [&](const tbb::blocked_range<std::int64_t> &r) { body(r.begin(), r.end()); });
    }
    return o;
}

// Applies op to each element on its own, so the output has the shape of x.
Tensor unary(Unary op, const Tensor &x) {
    Tensor o = Tensor::uninitialized(x.shape);
    const float *s = x.data.data();
    float *d = o.data.data();
    const std::int64_t n = x.numel();
    switch (op) {
        case Unary::Relu:
            // NaN fails the comparison and becomes 0.
            for (std::int64_t i = 0; i < n; ++i) d[i] = s[i] > 0.0f ? s[i] : 0.0f;
            break;
        case Unary::Gelu:
            for (std::int64_t i = 0; i < n; ++i)
                d[i] = 0.5f * s[i] * (1.0f + std::erf(s[i] * 0.70710678118654752f));
            break;
        case Unary::Rsqrt:
            // Zero gives infinity and a negative input gives NaN; neither is caught here.
            for (std::int64_t i = 0; i < n; ++i) d[i] = 1.0f / std::sqrt(s[i]);
            break;
        case Unary::Square:
            for (std::int64_t i = 0; i < n; ++i) d[i] = s[i] * s[i];
            break;
        case Unary::Identity:
            std::copy(s, s + n, d);
            break;
    }
    return o;
}

Tensor reduce_sum(const Tensor &x, const std::vector<int> &axes) {
    Shape os;
    const std::vector<double> s = reduce(x, axes, nullptr, &os);
    Tensor o(os);
    for (std::size_t i = 0; i < s.size(); ++i) o.data[i] = static_cast<float>(s[i]);
    return o;
}

Tensor reduce_mean(const Tensor &x, const std::vector<int> &axes) {
    Shape os;
    const std::vector<double> s = reduce(x, axes, nullptr, &os);
    Tensor o(os);
    // The number of inputs behind each output, the same for all of them: [2, 3, 4] over axis 1
    // gives 24 / 8 = 3. An empty output has nothing to divide, and 1 stands in to avoid a division
    // by zero.
    const double n = o.numel() ? static_cast<double>(x.numel()) / o.numel() : 1.0;
    for (std::size_t i = 0; i < s.size(); ++i) o.data[i] = static_cast<float>(s[i] / n);
    return o;
}

// Divides the squared differences by the full count, not by one less. The mean must have been
// taken over the same axes with those kept at length 1, as reduce_mean returns it.
Tensor variance(const Tensor &x, const Tensor &mean, const std::vector<int> &axes) {
    Shape os;
    const std::vector<double> s = reduce(x, axes, &mean, &os);
    Tensor o(os);
    const double n = o.numel() ? static_cast<double>(x.numel()) / o.numel() : 1.0;
    for (std::size_t i = 0; i < s.size(); ++i) o.data[i] = static_cast<float>(s[i] / n);
    return o;
}

// The last two dimensions are the matrices and those before them are batches, which broadcast. [4,
// 1, 2, 3] by [5, 3, 6] makes 20 products and a result of [4, 5, 2, 6].
Tensor matmul(const Tensor &a, const Tensor &b) {
    if (a.rank() < 2 || b.rank() < 2) throw Error("matmul: rank below 2");
    const std::int64_t M = a.dim(-2), K = a.dim(-1), K2 = b.dim(-2), N = b.dim(-1);
    if (K != K2) throw Error("matmul: " + shape_text(a.shape) + " x " + shape_text(b.shape));
    const Shape la(a.shape.begin(), a.shape.end() - 2), lb(b.shape.begin(), b.shape.end() - 2);
    Shape lo = broadcast_shape(la, lb);
    // These strides count whole matrices, not floats; they are scaled by M * K and K * N when the
    // pointers are formed.
    const auto sa = broadcast_strides(la, lo), sb = broadcast_strides(lb, lo);
    Shape os = lo;
    os.push_back(M);
    os.push_back(N);
    Tensor o(os);
    const std::int64_t batches = element_count(lo);
    // This must come before the tasks start, as each of them may call sgemm from a different
    // thread.
    single_threaded_blas();
    tbb::parallel_for(std::int64_t{0}, batches, [&](std::int64_t bi) {
        // Unravels the batch number over the leading dimensions. In the example above batch 7 is
        // index 1, 2, so it uses matrix 1 of a, whose second dimension is stretched, and matrix 2
        // of b.
        std::int64_t oa = 0, ob = 0, r = bi;
        for (std::size_t i = lo.size(); i-- > 0;) {
            const std::int64_t idx = r % lo[i];
            r /= lo[i];
            oa += idx * sa[i];
            ob += idx * sb[i];
        }
        if (M == 0 || N == 0) return;
        if (K == 0) return;  // the output stays 0
        // Called inside the task because the check belongs to the thread that runs the product. A
        // bad_alloc thrown here is carried by oneTBB to the caller of matmul.
        detail::blas_buffer_room();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(M),
                    static_cast<int>(N), static_cast<int>(K), 1.0f, a.data.data() + oa * M * K,
                    static_cast<int>(K), b.data.data() + ob * K * N, static_cast<int>(N), 0.0f,
                    o.data.data() + bi * M * N, static_cast<int>(N));
    });
    return o;
}

// Normalises along one axis, handling the positions after that axis side by side: mx and sum hold
// one entry for each of them and are reset for every outer block.
Tensor softmax(const Tensor &x, int axis) {
    const int a = norm_axis(axis, x.rank());
    const std::int64_t outer = span_count(x.shape, 0, a),
                       len = x.shape[static_cast<std::size_t>(a)],
                       inner = span_count(x.shape, a + 1, x.rank());
    Tensor o(x.shape);
    std::vector<float> mx(static_cast<std::size_t>(inner)), sum(static_cast<std::size_t>(inner));
    for (std::int64_t ou = 0; ou < outer; ++ou) {
        const float *s = x.data.data() + ou * len * inner;
        float *d = o.data.data() + ou * len * inner;
        std::fill(mx.begin(), mx.end(), -std::numeric_limits<float>::infinity());
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (std::int64_t l = 0; l < len; ++l)
            for (std::int64_t i = 0; i < inner; ++i)
                mx[static_cast<std::size_t>(i)] =
                    std::max(mx[static_cast<std::size_t>(i)], s[l * inner + i]);
        for (std::int64_t l = 0; l < len; ++l)
            for (std::int64_t i = 0; i < inner; ++i) {
                // Subtracting the largest value makes the greatest exponent 0, so exp cannot
                // overflow and, for finite input, the sum is at least 1. Inputs 1000 and 1001
                // become about 0.368 and 1, then 0.269 and 0.731.
                const float e = std::exp(s[l * inner + i] - mx[static_cast<std::size_t>(i)]);
                d[l * inner + i] = e;
                sum[static_cast<std::size_t>(i)] += e;
            }
        for (std::int64_t l = 0; l < len; ++l)
            for (std::int64_t i = 0; i < inner; ++i)
                d[l * inner + i] /= sum[static_cast<std::size_t>(i)];
    }
    return o;
}

// Each output pixel reads a 2 by 2 block, so the bounds double: output rows 1 to 3 need input rows
// 2 to 6.
Window avg_pool2_source(std::int64_t H, std::int64_t W, const Window &out) {
    if (out.empty()) return {};
    return window_clip({2 * out.y0, 2 * out.y1, 2 * out.x0, 2 * out.x1}, H, W);
}

Tensor avg_pool2(const Tensor &x, const Window *window, bool f16_out) {
    require_rank(x, 4, "avg_pool2");
    const std::int64_t NC = x.shape[0] * x.shape[1], H = x.shape[2], W = x.shape[3];
    // An odd last row or column is dropped: a height of 5 gives 2 output rows, read from input
    // rows 0 to 3.
    const std::int64_t Ho = H / 2, Wo = W / 2;
    // Asking for 16-bit output is only a request; where it is not supported the result is 32-bit,
    // so callers must look at the tensor's f16 flag.
    const bool f16 = f16_out && f16_supported();
    const Shape shape{x.shape[0], x.shape[1], Ho, Wo};
    Tensor o = f16 ? Tensor::uninitialized_f16(shape) : Tensor::uninitialized(shape);
    const Window w = window ? window_clip(*window, Ho, Wo) : Window{0, Ho, 0, Wo};
    if (w.empty()) return o;
    // A row at a time: 16-bit input rows are made 32-bit first, and a 16-bit
    // output row is made from 32-bit sums.
    const std::int64_t x0 = 2 * w.x0, n = 2 * (w.x1 - w.x0), m = w.x1 - w.x0;
    tbb::parallel_for(std::int64_t{0}, NC, [&](std::int64_t c) {
        thread_local std::vector<float> buf;
        // One buffer holds two input rows of n floats and then m sums. It is kept by the thread,
        // so after the first plane it seldom has to grow, and the pointers are taken only after
        // the resize.
        buf.resize(static_cast<std::size_t>(2 * n + m));
        float *r0 = buf.data(), *r1 = r0 + n, *sums = r1 + n;
        for (std::int64_t y = w.y0; y < w.y1; ++y) {
            // Offsets are in elements, so the same numbers serve both the 32-bit and the 16-bit
            // view of the input.
            const std::int64_t top = (c * H + 2 * y) * W + x0, bottom = top + W;
            if (x.f16) {
                detail::halves_to_floats(x.halves() + top, static_cast<std::size_t>(n), r0);
                detail::halves_to_floats(x.halves() + bottom, static_cast<std::size_t>(n), r1);
            } else {
                std::copy(x.data.data() + top, x.data.data() + top + n, r0);
                std::copy(x.data.data() + bottom, x.data.data() + bottom + n, r1);
            }
            for (std::int64_t k = 0; k < m; ++k)
                sums[k] = 0.25f * (r0[2 * k] + r0[2 * k + 1] + r1[2 * k] + r1[2 * k + 1]);
            const std::int64_t at = (c * Ho + y) * Wo + w.x0;
            if (f16)
                detail::floats_to_halves(sums, static_cast<std::size_t>(m), o.halves() + at);
            else
                std::copy(sums, sums + m, o.data.data() + at);
        }
    });
    return o;
}

// Spreads each group of r * r channels over blocks of r by r pixels. With r = 2, input channel 6
// is c = 1, i = 1, j = 0 and fills the pixels at odd rows and even columns of output channel 1.
Tensor pixel_shuffle(const Tensor &x, int r) {
    require_rank(x, 4, "pixel_shuffle");
    const std::int64_t N = x.shape[0], Ci = x.shape[1], H = x.shape[2], W = x.shape[3];
    if (r < 1 || Ci % (r * r)) throw Error("pixel_shuffle: channels not divisible");
    const std::int64_t C = Ci / (r * r);
    Tensor o = Tensor::uninitialized({N, C, H * r, W * r});
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t c = 0; c < C; ++c)
            for (int i = 0; i < r; ++i)
                for (int j = 0; j < r; ++j) {
                    const float *s = x.data.data() + ((n * Ci + c * r * r + i * r + j) * H) * W;
                    float *d = o.data.data() + (n * C + c) * H * r * W * r;
                    for (std::int64_t y = 0; y < H; ++y)
                        for (std::int64_t xx = 0; xx < W; ++xx)
                            d[(r * y + i) * W * r + r * xx + j] = s[y * W + xx];
                }
    return o;
}

// The inverse of pixel_shuffle with the same channel order, so one undoes the other. Both sides of
// the plane must divide by r.
Tensor pixel_unshuffle(const Tensor &x, int r) {
    require_rank(x, 4, "pixel_unshuffle");
    const std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
    if (r < 1 || H % r || W % r) throw Error("pixel_unshuffle: size not divisible");
    const std::int64_t Ho = H / r, Wo = W / r;
    Tensor o = Tensor::uninitialized({N, C * r * r, Ho, Wo});
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t c = 0; c < C; ++c)
            for (int i = 0; i < r; ++i)
                for (int j = 0; j < r; ++j) {
                    float *d = o.data.data() + ((n * C * r * r + c * r * r + i * r + j) * Ho) * Wo;
                    const float *s = x.data.data() + (n * C + c) * H * W;
                    for (std::int64_t y = 0; y < Ho; ++y)
                        for (std::int64_t xx = 0; xx < Wo; ++xx)
                            d[y * Wo + xx] = s[(r * y + i) * W + r * xx + j];
                }
    return o;
}

Window resize_bilinear_source(std::int64_t H, std::int64_t W, std::int64_t out_h,
                              std::int64_t out_w, const Window &out) {
    const Window o = window_clip(out, out_h, out_w);
    if (o.empty() || H < 1 || W < 1) return {};
    // Taps move forward with the output position.
    using detail::bilinear_tap;
    // Because of that order the first and last output positions bound all the others. The end is
    // exclusive, hence y1 - 1 going in and + 1 coming out.
    return {bilinear_tap(H, out_h, o.y0).i0, bilinear_tap(H, out_h, o.y1 - 1).i1 + 1,
            bilinear_tap(W, out_w, o.x0).i0, bilinear_tap(W, out_w, o.x1 - 1).i1 + 1};
}

Tensor resize_bilinear(const Tensor &x, std::int64_t out_h, std::int64_t out_w,
                       const Window *window) {
    require_rank(x, 4, "resize_bilinear");
    const std::int64_t NC = x.shape[0] * x.shape[1], H = x.shape[2], W = x.shape[3];
    if (out_h < 1 || out_w < 1 || H < 1 || W < 1) throw Error("resize_bilinear: empty size");
    Tensor o = Tensor::uninitialized({x.shape[0], x.shape[1], out_h, out_w});
    const Window win = window ? window_clip(*window, out_h, out_w) : Window{0, out_h, 0, out_w};
    if (win.empty()) return o;
    // The resize set-up depends only on the sizes, so it is built once and read by all planes,
    // while each task has its own row state.
    const detail::BilinearResize rz(H, W, out_h, out_w);
    tbb::parallel_for(std::int64_t{0}, NC, [&](std::int64_t c) {
        float *d = o.data.data() + c * out_h * out_w;
        detail::BilinearRows rows(rz, x.data.data() + c * H * W, win.x0, win.x1);
        // Rows are asked for from top to bottom, and each is written at its place in the full-size
        // plane, not packed to the window.
        for (std::int64_t y = win.y0; y < win.y1; ++y) rows.row(y, d + y * out_w + win.x0);
    });
    return o;
}

// Joins parts that agree in every dimension but the chosen one. The window is used only for rank 4
// joined along axis 0 or 1, where planes stay whole; in other cases it is ignored and everything
// is copied.
Tensor concat(const std::vector<const Tensor *> &parts, int axis, const Window *window) {
    if (parts.empty()) throw Error("concat: nothing to join");
    const int r = parts[0]->rank();
    const int a = norm_axis(axis, r);
    Shape os = parts[0]->shape;
    os[static_cast<std::size_t>(a)] = 0;
    const Shape rest = os;  // every part's shape with the joined axis at 0
    for (const Tensor *p : parts) {
        Shape s = p->shape;
        if (static_cast<int>(s.size()) != r) throw Error("concat: ranks differ");
        const std::int64_t d = s[static_cast<std::size_t>(a)];
        s[static_cast<std::size_t>(a)] = 0;
        if (s != rest)
            throw Error("concat: " + shape_text(p->shape) + " does not join " +
                        shape_text(parts[0]->shape));
        os[static_cast<std::size_t>(a)] += d;
    }
    Tensor o = Tensor::uninitialized(os);
    if (window && r == 4 && a <= 1) {
        // Each part's planes, one after the other in the output's: only the
        // window of each is copied.
        const std::int64_t H = os[2], W = os[3];
        const Window w = window_clip(*window, H, W);
        std::int64_t at = 0;  // planes before the part's in image 0 (or in all)
        for (const Tensor *p : parts) {
            const std::int64_t pn = p->shape[0], pc = p->shape[1];
            for (std::int64_t n = 0; n < pn; ++n)
                for (std::int64_t c = 0; c < pc; ++c) {
                    // Finds the plane's place in the output. Joining 3 and 5 channels along axis
                    // 1, channel 2 of image 1 in the second part goes to plane 1 * 8 + 3 + 2 = 13.
                    // Along axis 0 the planes simply follow each other.
                    const std::int64_t op = a == 0 ? at + n * pc + c : n * os[1] + at + c;
                    const float *src = p->data.data() + (n * pc + c) * H * W;
                    float *dst = o.data.data() + op * H * W;
                    for (std::int64_t y = w.y0; y < w.y1; ++y)
                        std::copy(src + y * W + w.x0, src + y * W + w.x1, dst + y * W + w.x0);
                }
            at += a == 0 ? pn * pc : pc;
        }
        return o;
    }
    const std::int64_t outer = span_count(os, 0, a), inner = span_count(os, a + 1, r);
    // A row here is everything from the joined axis inwards. Joining [2, 3] and [2, 4] along axis
    // 1 gives output rows of 7, and the second part is written at offsets 3 and 10.
    const std::int64_t orow = os[static_cast<std::size_t>(a)] * inner;
    std::int64_t at = 0;
    for (const Tensor *p : parts) {
        const std::int64_t prow = p->shape[static_cast<std::size_t>(a)] * inner;
        for (std::int64_t ou = 0; ou < outer; ++ou)
            std::copy(p->data.begin() + ou * prow, p->data.begin() + (ou + 1) * prow,
                      o.data.begin() + ou * orow + at);
        at += prow;
    }
    return o;
}

Tensor slice(const Tensor &x, int axis, std::int64_t start, std::int64_t length) {
    const int a = norm_axis(axis, x.rank());
    const std::int64_t d = x.shape[static_cast<std::size_t>(a)];
    // Comparing length with d - start, once start is known to lie within d, avoids a sum that
    // could overflow. A length of 0 is allowed, even at the very end.
    if (start < 0 || length < 0 || start > d || length > d - start)
        throw Error("slice [" + std::to_string(start) + ", +" + std::to_string(length) +
                    ") of axis " + std::to_string(a) + " of " + shape_text(x.shape));
    Shape os = x.shape;
    os[static_cast<std::size_t>(a)] = length;
    Tensor o = Tensor::uninitialized(os);
    const std::int64_t outer = span_count(x.shape, 0, a),
                       inner = span_count(x.shape, a + 1, x.rank());
    for (std::int64_t ou = 0; ou < outer; ++ou)
        std::copy(x.data.begin() + (ou * d + start) * inner,
                  x.data.begin() + (ou * d + start + length) * inner,
                  o.data.begin() + ou * length * inner);
    return o;
}

// Copies the values in their order under a new shape, of which one dimension may be -1 and is then
// worked out. For 24 values [6, -1] becomes [6, 4].
Tensor reshape(const Tensor &x, const Shape &shape) {
    Shape s = shape;
    int infer = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == -1) {
            if (infer >= 0) throw Error("reshape: two inferred dimensions");
            infer = static_cast<int>(i);
        } else {
            if (s[i] < 0) throw Error("reshape: negative dimension");
            known *= s[i];
        }
    }
    if (infer >= 0) {
        // With a known product of 0 any length would fit, so nothing can be inferred; a remainder
        // means that no whole length does.
        if (known == 0 || x.numel() % known) throw Error("reshape: cannot infer");
        s[static_cast<std::size_t>(infer)] = x.numel() / known;
    }
    if (element_count(s) != x.numel())
        throw Error("reshape " + shape_text(x.shape) + " to " + shape_text(shape));
    Tensor o = Tensor::uninitialized(s);
    std::copy(x.data.begin(), x.data.end(), o.data.begin());
    return o;
}

// Swaps two axes by swapping their strides and then reading the input in output order. [2, 3, 4]
// has strides {12, 4, 1}; swapping axes 0 and 2 gives shape [4, 3, 2] and strides {1, 4, 12}.
Tensor transpose(const Tensor &x, int axis_a, int axis_b) {
    const int r = x.rank();
    const int a = norm_axis(axis_a, r), b = norm_axis(axis_b, r);
    Shape os = x.shape;
    std::swap(os[static_cast<std::size_t>(a)], os[static_cast<std::size_t>(b)]);
    Tensor o = Tensor::uninitialized(os);
    // Leaving here for an empty tensor keeps the last dimension from being a zero divisor below.
    if (o.numel() == 0) return o;
    // Input strides, permuted into the output's axis order.
    std::vector<std::int64_t> st(static_cast<std::size_t>(r));
    std::int64_t acc = 1;
    for (int i = r; i-- > 0;) {
        st[static_cast<std::size_t>(i)] = acc;
        acc *= x.shape[static_cast<std::size_t>(i)];
    }
    std::swap(st[static_cast<std::size_t>(a)], st[static_cast<std::size_t>(b)]);
    const std::int64_t inner = os.back(), rows = o.numel() / inner, si = st.back();
    for (std::int64_t row = 0; row < rows; ++row) {
        // Turns the output row into an input offset. In the example above row 5 is index 1, 2, so
        // off is 1 * 1 + 2 * 4 = 9, and the row takes input elements 9 and 21.
        std::int64_t off = 0, rr = row;
        for (int i = r - 1; i-- > 0;) {
            off += (rr % os[static_cast<std::size_t>(i)]) * st[static_cast<std::size_t>(i)];
            rr /= os[static_cast<std::size_t>(i)];
        }
        float *d = o.data.data() + row * inner;
        for (std::int64_t i = 0; i < inner; ++i)
            d[i] = x.data[static_cast<std::size_t>(off + i * si)];
    }
    return o;
}

}  // namespace ops
}  // namespace graph
