#!/usr/bin/python3
"""Writes the fixture with which the tests check the shipped post-filter weight
files through the program's own loader against the training framework: a
crop of a held-out filtered frame (a pair the networks never trained on) and
what torch predicts for it with each shipped file.

Run by hand from the repository root after the weight files change (Debian's
python3-torch; nothing of it is needed to build or test):

    cmake --build build --target dump_postfilter_pairs
    build/dump_postfilter_pairs /tmp/harness_real.bin --harness-real
    /usr/bin/python3 tools/postfilter_check_fixture.py /tmp/harness_real.bin 216 \
        tests/fixtures/data/postfilter_check.bin --at 88,88 --size 64x64

(pair 216 of that file: frame 8 of the harness's astronaut photograph at the
middle noise level, through the run's default temporal filter; the harness's
clips are never trained on).

The file, little-endian: "CGPC", width and height in samples (u32 each), the
crop's samples (u16, row by row, RGGB from its top-left), the fifth input
plane's level (f32), then UNet-Lite's and DnCNN's predicted noise, each four
planes of (height / 2) x (width / 2) f32 in the order (0,0), (0,1), (1,0),
(1,1).
"""
import argparse
import itertools
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_postfilter as tp  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pairs")
    ap.add_argument("index", type=int)
    ap.add_argument("out")
    ap.add_argument("--at", default="0,0", help="x,y of the crop's top-left sample (even)")
    ap.add_argument("--size", default="64x64", help="WxH in samples (multiples of 8)")
    ap.add_argument("--resources", default="resources")
    a = ap.parse_args()
    x0, y0 = (int(v) for v in a.at.split(","))
    w, h = (int(v) for v in a.size.split("x"))
    if x0 % 2 or y0 % 2 or w % 8 or h % 8:
        sys.exit("the crop must start at even samples and span multiples of 8")

    pair = next(itertools.islice(tp.pair_records(a.pairs), a.index, None), None)
    if pair is None:
        sys.exit(f"the file holds no pair {a.index}")
    frames = pair[2]
    fh, fw = frames.shape[1:]
    if x0 + w > fw or y0 + h > fh:
        sys.exit(f"the crop leaves the {fw}x{fh} frame")
    crop = np.ascontiguousarray(frames[0, y0:y0 + h, x0:x0 + w])

    planes = tp.cfa_planes(crop.astype(np.float32) / 65535.0)
    level = tp.noise_level(planes)
    x = torch.from_numpy(planes[None])
    lv = torch.tensor([level])

    preds = []
    for kind, net, name in (("unet", tp.UNetLite(), "postfilter_unet_weights.bin"),
                            ("dncnn", tp.DnCNN(), "postfilter_1ch_weights.bin")):
        tp.load(net, kind, os.path.join(a.resources, name))
        net.eval()
        with torch.no_grad():
            preds.append(tp.run_net(net, kind, x, lv)[0].numpy().astype("<f4"))

    with open(a.out, "wb") as f:
        f.write(b"CGPC")
        f.write(struct.pack("<II", w, h))
        f.write(crop.astype("<u2").tobytes())
        f.write(struct.pack("<f", float(level)))
        for p in preds:
            f.write(p.tobytes())
    print(f"{w}x{h} at {x0},{y0}, level {level:.4f}, predictions peak "
          + ", ".join(f"{np.abs(p).max():.5f}" for p in preds) + f" -> {a.out}")


if __name__ == "__main__":
    main()
