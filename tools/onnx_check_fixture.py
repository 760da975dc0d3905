#!/usr/bin/python3
"""Writes the fixture with which the tests check the shipped ONNX models
(resources/models/) as the program runs them (OpenCV) against the training
framework: torch evaluates each exported graph, node by node, with its own
operators, on crops of held-out filtered frames (pairs no model trained on).

Run by hand from the repository root after a model changes (Debian's
python3-torch and python3-onnx; nothing of them is needed to build or test):

    cmake --build build --target dump_postfilter_pairs
    build/dump_postfilter_pairs /tmp/harness_real.bin --harness-real
    /usr/bin/python3 tools/onnx_check_fixture.py /tmp/harness_real.bin 214 \
        tests/fixtures/data/onnx_check.bin --at 88,88 --size 64

(pairs 214 to 218 of that file: frames 6 to 10 of the harness's astronaut
photograph at the middle noise level, through the run's default temporal
filter; the harness's clips are never trained on). Each model sees the crop's
top-left colour plane (every second sample of every second row), as a 0..1
plane of size x size: the second post-filter that of the middle frame, the
video denoiser those of the five frames, with a noise map of the pair's
sigma / 65535.

The file, little-endian: "CGOC", the plane size (u32), the five planes (u16,
plane after plane), the noise map's value (f32), then PostFilterDnCNN's and
FastDVDnet's outputs, each size x size f32.
"""
import argparse
import itertools
import os
import struct
import sys

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_postfilter as tp  # noqa: E402


def attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def evaluate(path, feeds):
    """The graph at path on feeds {name: tensor}, each node by torch's own
    operator; the graph's first output."""
    m = onnx.load(path)
    opset = m.opset_import[0].version
    v = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in m.graph.initializer}
    v.update(feeds)
    for n in m.graph.node:
        a, x = attrs(n), [v[i] if i else None for i in n.input]
        op = n.op_type
        if op == "Constant":
            y = torch.from_numpy(numpy_helper.to_array(a["value"]).copy())
        elif op in ("Conv", "ConvTranspose"):
            pads = a.get("pads", [0, 0, 0, 0])
            if pads[0] != pads[2] or pads[1] != pads[3]:
                sys.exit(f"{n.name}: uneven padding")
            args = dict(stride=a.get("strides", [1, 1]), padding=pads[:2],
                        dilation=a.get("dilations", [1, 1]), groups=a.get("group", 1))
            bias = x[2] if len(x) > 2 else None
            y = (F.conv2d if op == "Conv" else F.conv_transpose2d)(x[0], x[1], bias, **args)
        elif op == "Relu":
            y = F.relu(x[0])
        elif op == "Add":
            y = x[0] + x[1]
        elif op == "Sub":
            y = x[0] - x[1]
        elif op == "Mul":
            y = x[0] * x[1]
        elif op == "Div":
            y = x[0] / x[1]
        elif op == "Concat":
            y = torch.cat(x, a["axis"])
        elif op == "Softmax":
            if opset < 13:  # before 13 the axis and all after it count as one
                sys.exit(f"{n.name}: Softmax before opset 13 is not evaluated here")
            y = torch.softmax(x[0], a.get("axis", -1))
        elif op == "Slice":
            y = x[0]
            starts, ends = x[1].tolist(), x[2].tolist()
            axes = x[3].tolist() if len(x) > 3 and x[3] is not None else list(range(len(starts)))
            steps = x[4].tolist() if len(x) > 4 and x[4] is not None else [1] * len(starts)
            for s, e, ax, st in zip(starts, ends, axes, steps):
                idx = [slice(None)] * y.dim()
                idx[ax] = slice(s, e, st)
                y = y[tuple(idx)]
        else:
            sys.exit(f"{n.name}: operator {op} is not evaluated here")
        v[n.output[0]] = y
    return v[m.graph.output[0].name]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pairs")
    ap.add_argument("first", type=int, help="index of the first of five consecutive pairs")
    ap.add_argument("out")
    ap.add_argument("--at", default="0,0", help="x,y of the crop's top-left sample (even)")
    ap.add_argument("--size", type=int, default=64, help="plane size (a multiple of 4)")
    ap.add_argument("--models", default="resources/models")
    a = ap.parse_args()
    x0, y0 = (int(v) for v in a.at.split(","))
    s = a.size
    if x0 % 2 or y0 % 2 or s % 4:
        sys.exit("the crop must start at even samples and the size divide by 4")

    pairs = list(itertools.islice(tp.pair_records(a.pairs), max(a.first, 0), a.first + 5))
    if a.first < 0 or len(pairs) < 5:
        sys.exit(f"the file holds no five pairs from {a.first} on")
    fh, fw = pairs[0][2].shape[1:]
    if x0 + 2 * s > fw or y0 + 2 * s > fh:
        sys.exit(f"the crop leaves the {fw}x{fh} frame")
    planes = [np.ascontiguousarray(fr[0, y0:y0 + 2 * s:2, x0:x0 + 2 * s:2]) for _, _, fr in pairs]
    sigma = pairs[-1][0]
    stack = np.stack(planes).astype(np.float32) / 65535.0
    noise = np.float32(sigma / 65535.0)

    with torch.no_grad():
        post = evaluate(f"{a.models}/PostFilterDnCNN.onnx",
                        {"input": torch.from_numpy(stack[2][None, None].copy())})
        video = evaluate(f"{a.models}/FastDVDnet.onnx",
                         {"frames": torch.from_numpy(stack[None].copy()),
                          "noise_map": torch.full((1, 1, s, s), float(noise))})
    with open(a.out, "wb") as f:
        f.write(b"CGOC")
        f.write(struct.pack("<I", s))
        f.write(np.stack(planes).astype("<u2").tobytes())
        f.write(struct.pack("<f", float(noise)))
        for y in (post, video):
            f.write(y.numpy().astype("<f4").reshape(s, s).tobytes())
    print(f"{s}x{s} planes at {x0},{y0}, noise {noise:.5f}; outputs change the input by at most "
          f"{float((post[0, 0] - torch.from_numpy(stack[2])).abs().max()):.5f} and "
          f"{float((video[0, 0] - torch.from_numpy(stack[2])).abs().max()):.5f} -> {a.out}")


if __name__ == "__main__":
    main()
