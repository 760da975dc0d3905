#!/usr/bin/python3
"""Trains the post-filter's noise-predicting networks and writes their weight
files (UNET version 1 and DCNN, little-endian, as the weight loader reads them).

Run by hand from the repository root (Debian's python3-torch; nothing of it is
needed to build or test):

    cmake --build build --target dump_postfilter_pairs
    build/dump_postfilter_pairs /tmp/pairs.bin --scenes 48 --size 384x256 --frames 6
    /usr/bin/python3 tools/train_postfilter.py /tmp/pairs.bin resources --net unet --minutes 15
    /usr/bin/python3 tools/train_postfilter.py /tmp/pairs.bin resources --net dncnn --minutes 15

Inputs are the four CFA planes of a frame after the temporal filter, each
sample divided by 65535, in the order (0,0), (0,1), (1,0), (1,1); the UNet's
fifth input plane holds the frame's noise level, one value everywhere:
50 x 1.4826 x MAD(G1 - G2) / sqrt(2), the two green planes' difference over
the whole frame, MAD about the median, each median the element n/2 of the
sorted values (the host computes the same). The target is the noise left in
the planes (filtered minus clean, same scale): the host subtracts a share of
the prediction.
"""
import argparse
import struct
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

torch.set_num_threads(2)


def load_pairs(path):
    with open(path, "rb") as f:
        head = f.read(16)
        if head[:4] != b"CGTP":
            sys.exit("not a pair file")
        n, w, h = struct.unpack("<III", head[4:16])
        data = np.fromfile(f, dtype="<u2", count=n * 2 * w * h)
    data = data.reshape(n, 2, h, w).astype(np.float32) / 65535.0
    # CFA planes: [n, 2, 4, h/2, w/2]
    planes = np.stack([data[:, :, dy::2, dx::2] for dy in (0, 1) for dx in (0, 1)], axis=2)
    levels = np.array([noise_level(p[0]) for p in planes], dtype=np.float32)
    return planes, levels


def median_at_half(v):
    return np.partition(v, v.size // 2)[v.size // 2]


def noise_level(planes):
    """The fifth input plane's value for a frame's four CFA planes."""
    d = (planes[1] - planes[2]).ravel().astype(np.float32)
    mad = median_at_half(np.abs(d - median_at_half(d)))
    return np.float32(50.0 * 1.4826 * mad / np.sqrt(2.0))


class UNetLite(nn.Module):
    """Two levels, bilinear upsampling: the version-1 layer table."""

    def __init__(self, cin=5, cout=4):
        super().__init__()
        pairs = [(cin, 32), (32, 32), (32, 64), (64, 64), (64, 128), (128, 64), (128, 64),
                 (64, 32), (64, 32), (32, cout)]
        self.convs = nn.ModuleList([nn.Conv2d(i, o, 3, padding=1) for i, o in pairs])

    def forward(self, x):
        c = self.convs
        r = F.relu
        s0 = r(c[1](r(c[0](x))))
        s1 = r(c[3](r(c[2](F.avg_pool2d(s0, 2)))))
        b = r(c[5](r(c[4](F.avg_pool2d(s1, 2)))))
        u = F.interpolate(b, size=s1.shape[-2:], mode="bilinear", align_corners=False)
        d1 = r(c[7](r(c[6](torch.cat([u, s1], 1)))))
        u = F.interpolate(d1, size=s0.shape[-2:], mode="bilinear", align_corners=False)
        return c[9](r(c[8](torch.cat([u, s0], 1))))


class DnCNN(nn.Module):
    """A plain stack of 3x3 convolutions on one plane at a time."""

    def __init__(self, width=24, layers=6):
        super().__init__()
        chans = [1] + [width] * (layers - 1) + [1]
        self.convs = nn.ModuleList(
            [nn.Conv2d(chans[i], chans[i + 1], 3, padding=1) for i in range(layers)])

    def forward(self, x):
        for i, conv in enumerate(self.convs):
            x = conv(x)
            if i < len(self.convs) - 1:
                x = F.relu(x)
        return x


def run_net(net, kind, planes, levels):
    """planes: [b, 4, h, w], levels: [b] -> predicted noise [b, 4, h, w]."""
    if kind == "unet":
        level = levels.reshape(-1, 1, 1, 1).expand(-1, 1, planes.shape[2], planes.shape[3])
        return net(torch.cat([planes, level], 1))
    b, c, h, w = planes.shape
    return net(planes.reshape(b * c, 1, h, w)).reshape(b, c, h, w)


def psnr(a, b):
    mse = float(((a - b) ** 2).mean())
    return 10 * np.log10(1.0 / max(mse, 1e-20))


def write_u32(f, *vals):
    f.write(struct.pack("<" + "I" * len(vals), *vals))


def write_layer(f, conv):
    w = conv.weight.detach().cpu().numpy().astype("<f4").ravel()
    b = conv.bias.detach().cpu().numpy().astype("<f4").ravel()
    write_u32(f, w.size)
    f.write(w.tobytes())
    write_u32(f, b.size)
    f.write(b.tobytes())


def save(net, kind, path):
    with open(path, "wb") as f:
        if kind == "unet":
            f.write(b"UNET")
            write_u32(f, 1, 5, 4, 2)
        else:
            f.write(b"DCNN")
            write_u32(f, 1, 1, net.convs[0].out_channels, len(net.convs))
        for conv in net.convs:
            write_layer(f, conv)


def load(net, kind, path):
    """Starts from an earlier weight file of the same network."""
    with open(path, "rb") as f:
        f.read(4 + (16 if kind == "unet" else 16))
        for conv in net.convs:
            (wc,) = struct.unpack("<I", f.read(4))
            w = np.frombuffer(f.read(4 * wc), dtype="<f4")
            (bc,) = struct.unpack("<I", f.read(4))
            b = np.frombuffer(f.read(4 * bc), dtype="<f4")
            conv.weight.data = torch.from_numpy(w.copy()).reshape(conv.weight.shape)
            conv.bias.data = torch.from_numpy(b.copy())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pairs")
    ap.add_argument("outdir")
    ap.add_argument("--net", choices=["unet", "dncnn"], required=True)
    ap.add_argument("--minutes", type=float, default=15)
    ap.add_argument("--patch", type=int, default=48)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--resume", help="an earlier weight file to start from")
    ap.add_argument("--lr", type=float, default=1e-3)
    args = ap.parse_args()
    torch.manual_seed(7)
    rng = np.random.default_rng(7)

    planes, levels = load_pairs(args.pairs)
    n = planes.shape[0]
    val, val_levels = planes[n - n // 8:], levels[n - n // 8:]
    train, train_levels = planes[: n - n // 8], levels[: n - n // 8]
    net = UNetLite() if args.net == "unet" else DnCNN()
    if args.resume:
        load(net, args.net, args.resume)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    p = args.patch
    ph, pw = train.shape[3], train.shape[4]
    deadline = time.time() + args.minutes * 60
    # The noise left is small on the [0, 1] scale: weigh the loss up so the
    # optimiser's steps start at a useful size.
    scale = 1e4
    step = 0
    while time.time() < deadline:
        idx = rng.integers(0, train.shape[0], args.batch)
        ys = rng.integers(0, ph - p + 1, args.batch)
        xs = rng.integers(0, pw - p + 1, args.batch)
        batch = np.stack([train[i, :, :, y:y + p, x:x + p] for i, y, x in zip(idx, ys, xs)])
        t = torch.from_numpy(np.ascontiguousarray(batch))
        noisy, clean = t[:, 0], t[:, 1]
        pred = run_net(net, args.net, noisy, torch.from_numpy(train_levels[idx]))
        loss = scale * F.mse_loss(pred, noisy - clean)
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        if step % 200 == 0:
            print(f"step {step} loss {loss.item():.4f}", flush=True)
        if step == 1500 and args.lr > 3e-4:
            for g in opt.param_groups:
                g["lr"] = 3e-4

    net.eval()
    gains = {b: [] for b in (0.5, 0.9, 1.0)}
    with torch.no_grad():
        for i in range(val.shape[0]):
            t = torch.from_numpy(val[i])
            noisy, clean = t[0:1], t[1:2]
            pred = run_net(net, args.net, noisy, torch.from_numpy(val_levels[i:i + 1]))
            for b in gains:
                gains[b].append(psnr((noisy - b * pred).numpy(), clean.numpy()) -
                                psnr(noisy.numpy(), clean.numpy()))
    for b, g in gains.items():
        print(f"held-out PSNR gain at blend {b}: {np.mean(g):.3f} dB", flush=True)
    name = "postfilter_unet_weights.bin" if args.net == "unet" else "postfilter_1ch_weights.bin"
    save(net, args.net, f"{args.outdir}/{name}")
    print(f"{step} steps; wrote {args.outdir}/{name}")


if __name__ == "__main__":
    main()
