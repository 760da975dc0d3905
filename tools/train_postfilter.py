#!/usr/bin/python3
"""Trains the post-filter's noise-predicting networks and writes their weight
files (UNET version 1 and DCNN, little-endian, as the weight loader reads them).

Run by hand from the repository root (Debian's python3-torch; nothing of it is
needed to build or test). The shipped files learnt from real material
(photographs and video that Debian ships other than the real-material
harness's, tests/fixtures/training_clips.h, each through the run's default
temporal filter at the harness's three noise levels and without noise;
coffee.png and Megamind.avi, last in the file, are the held-out scenes), each
from a fresh network that starts by predicting no noise:

    cmake --build build --target dump_postfilter_pairs
    build/dump_postfilter_pairs /tmp/real_pairs.bin --real --frames 8 --per-photo 2
    OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 tools/train_postfilter.py \
        /tmp/real_pairs.bin /tmp/unet --net unet --minutes 40 --lr 3e-4 --threads 2 \
        --check-minutes 8
    OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 tools/train_postfilter.py \
        /tmp/real_pairs.bin /tmp/dncnn --net dncnn --minutes 45 --lr 3e-4 --threads 1 \
        --check-minutes 9

(10,557 and 6,065 steps on an 8-core machine shared with other training).
Both learnt to leave the filter's output as it is: their predictions round
away in the run's 16-bit samples, on the held-out scenes and on the harness's
27 real clips and levels (+0.000 dB everywhere, checked with --eval below):
after the default filter there is little noise left that a network can tell
from the picture. The files they replace, trained on synthetic scenes only,
changed those clips by -1.83 to +0.14 dB (UNet-Lite) and -19.4 to -0.2 dB
(DnCNN). A run from the earlier UNet-Lite file instead of a
fresh network (2,622 steps) ended in the same place; twenty minutes more
from it with --loss mse gave +0.02 to +0.85 dB at the high level on eight of
the nine clips, but -3.1 to +0.24 dB at the mid level and -0.8 to -9.2 dB at
the low one.

The loss is each patch's error in decibels against the filtered input's (the
default, --loss db), so a quiet patch counts as much as a noisy one, and the
weights checked and written are a moving average of the trained ones
(--ema). --check FILE prints the gain on each scene of another pair file
every few minutes (the held-out scenes without it) and saves the weights of
that moment beside (<name>.step<N>); never check on the harness's own
clips to pick weights. Under load, few threads train faster than many
(torch's threads wait on each other). The budget is wall time, so a rerun
takes as many steps as the machine allows; --resume goes on from a weight
file. Synthetic pairs for other experiments come from the same tool:

    build/dump_postfilter_pairs /tmp/pairs.bin --scenes 72 --size 384x256 --frames 12

A weight file's effect on each of the quality harness's real clips (the
"+CNN" column of `cg_quality --learned`, within 0.03 dB) is printed by

    build/dump_postfilter_pairs /tmp/harness_real.bin --harness-real
    /usr/bin/python3 tools/train_postfilter.py /tmp/harness_real.bin - --net unet \
        --resume resources/postfilter_unet_weights.bin --eval

Inputs are the four CFA planes of a frame after the temporal filter, each
sample divided by 65535, in the order (0,0), (0,1), (1,0), (1,1); the UNet's
fifth input plane holds the frame's noise level, one value everywhere:
50 x 1.4826 x MAD(G1 - G2) / sqrt(2), the two green planes' difference over
the whole frame, MAD about the median, each median the element n/2 of the
sorted values (the host computes the same).

The networks predict the noise left in the planes, and the loss is taken
where the run takes it: after everything the run does with a prediction. The
run subtracts blend1 x the prediction, and on noisy clips (sigma above 120)
predicts again on that result and subtracts blend2 x a second prediction;
each prediction is first smoothed with the one before it (0.85 new, 0.15
previous: the first pass of the same frame, or the previous frame's last
pass). A network trained for one plain subtraction takes out half as much
noise again in the second pass, and makes frames worse.
"""
import argparse
import struct
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F


SMOOTH = 0.85  # share of the new prediction in the smoothed one
FLOOR = (4.0 / 65535.0) ** 2  # the decibel loss's error floor: 4 DN RMS


def load_pairs(paths):
    """paths: one pair file or several joined by commas -> a list of pairs,
    each planes [2, 4, h/2, w/2] (filtered, clean; sizes may differ from pair
    to pair), levels [n], sigmas [n], frame numbers [n]."""
    parts = [read_pair_file(p) for p in paths.split(",")]
    planes = [x for p in parts for x in p[0]]
    return (planes,) + tuple(np.concatenate([p[k] for p in parts]) for k in range(1, 4))


def read_pair_file(path):
    """A file of dump_postfilter_pairs: CGT2 (one frame size) or CGT3 (a
    size per pair)."""
    with open(path, "rb") as f:
        magic = f.read(4)
        if magic == b"CGT2":
            n, w, h = struct.unpack("<III", f.read(12))
            rec = np.dtype([("sigma", "<f4"), ("index", "<u4"), ("frames", "<u2", (2, h, w))])
            recs = np.fromfile(f, dtype=rec, count=n)
            frames = list(recs["frames"])
            sigmas, index = recs["sigma"], recs["index"]
        elif magic != b"CGT3":
            sys.exit("not a pair file of dump_postfilter_pairs")
    if magic == b"CGT3":
        records = list(pair_records(path))
        sigmas = [r[0] for r in records]
        index = [r[1] for r in records]
        frames = [r[2] for r in records]
    planes = [cfa_planes(fr.astype(np.float32) / 65535.0) for fr in frames]
    levels = np.array([noise_level(p[0]) for p in planes], dtype=np.float32)
    return (planes, levels, np.asarray(sigmas, dtype=np.float32),
            np.asarray(index, dtype=np.int64))


def pair_records(path):
    """The pairs of a CGT3 file of dump_postfilter_pairs one by one, each
    (sigma, frame number, frames [2, h, w] u16: filtered, clean)."""
    with open(path, "rb") as f:
        if f.read(4) != b"CGT3":
            sys.exit("not a CGT3 pair file of dump_postfilter_pairs")
        (n,) = struct.unpack("<I", f.read(4))
        for _ in range(n):
            w, h, sigma, i = struct.unpack("<IIfI", f.read(16))
            yield sigma, i, np.fromfile(f, dtype="<u2", count=2 * h * w).reshape(2, h, w)


def cfa_planes(mosaic):
    """The four colour planes of mosaics [..., h, w] as [..., 4, h/2, w/2], in
    the order (0,0), (0,1), (1,0), (1,1)."""
    return np.stack([mosaic[..., dy::2, dx::2] for dy in (0, 1) for dx in (0, 1)], axis=-3)


def blends(sigma):
    """The run's post-filter blends for its noise sigma (16-bit units):
    (blend1, blend2, two passes)."""
    b1 = 0.9 + 0.1 * min((sigma - 80) / 100.0, 1.0) if sigma > 80 else 0.9
    if sigma > 120:
        return b1, 0.3 + 0.2 * min((sigma - 120) / 60.0, 1.0), True
    return b1, 0.4, False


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


def torch_level(planes):
    """noise_level of each of a batch of plane sets [b, 4, h, w]."""
    d = (planes[:, 1] - planes[:, 2]).reshape(planes.shape[0], -1)
    k = d.shape[1] // 2 + 1
    med = d.kthvalue(k, dim=1).values.unsqueeze(1)
    mad = (d - med).abs().kthvalue(k, dim=1).values
    return 50.0 * 1.4826 * mad / np.sqrt(2.0)


def to_u16(x):
    """The frame goes back to 16-bit samples between passes (gradient passes
    straight through the rounding)."""
    q = torch.clamp(torch.round(x * 65535.0), 0, 65535) / 65535.0
    return x + (q - x).detach()


def host_passes(net, kind, x0, level0, b1, b2, two, prev):
    """What the run does to a frame: x0 [b, 4, h, w] filtered planes, level0
    [b] their whole-frame noise level, per-sample blends b1, b2 [b] and
    two-pass flags [b] (bool), prev [b, 4, h, w] the smoothed prediction
    before this frame or None. -> (output planes, the last smoothed prediction)."""
    p1 = run_net(net, kind, x0, level0)
    n1 = p1 if prev is None else prev + SMOOTH * (p1 - prev)
    x1 = to_u16(x0 - b1.view(-1, 1, 1, 1) * n1)
    if not bool(two.any()):
        return x1, n1
    p2 = run_net(net, kind, x1, torch_level(x1).detach())
    n2 = n1 + SMOOTH * (p2 - n1)
    x2 = to_u16(x1 - b2.view(-1, 1, 1, 1) * n2)
    m = two.view(-1, 1, 1, 1)
    return torch.where(m, x2, x1), torch.where(m, n2, n1)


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


def held_out(net, kind, planes, levels, sigmas, index):
    """Mean PSNR gain over the temporal filter alone: one plain subtraction at
    0.9, and the run's passes with smoothing across each scene's frames."""
    single, host = [], []
    prev = None
    with torch.no_grad():
        for i in range(len(planes)):
            t = torch.from_numpy(planes[i])
            x0, clean = t[0:1], t[1:2]
            lv = torch.from_numpy(levels[i:i + 1])
            base = psnr(x0.numpy(), clean.numpy())
            single.append(psnr((x0 - 0.9 * run_net(net, kind, x0, lv)).numpy(), clean.numpy()) - base)
            if index[i] == 0:
                prev = None
            b1, b2, two = blends(float(sigmas[i]))
            out, prev = host_passes(net, kind, x0, lv, torch.tensor([b1]), torch.tensor([b2]),
                                    torch.tensor([two]), prev)
            host.append(psnr(out.numpy(), clean.numpy()) - base)
    return float(np.mean(single)), float(np.mean(host))


def per_scene(net, kind, planes, levels, sigmas, index):
    """PSNR gain of the run's passes over the temporal filter alone, scene by
    scene (whole frames, as the harness measures)."""
    scenes, prev = [], None
    with torch.no_grad():
        for i in range(len(planes)):
            t = torch.from_numpy(planes[i])
            x0, clean = t[0:1], t[1:2]
            if index[i] == 0:
                scenes.append(([], []))
                prev = None
            b1, b2, two = blends(float(sigmas[i]))
            out, last = host_passes(net, kind, x0, torch.from_numpy(levels[i:i + 1]),
                                    torch.tensor([b1]), torch.tensor([b2]), torch.tensor([two]),
                                    prev)
            prev = last
            scenes[-1][0].append(float(((x0 - clean) ** 2).mean()))
            scenes[-1][1].append(float(((out - clean) ** 2).mean()))
    return [10 * np.log10(np.mean(a) / np.mean(b)) for a, b in scenes]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pairs")
    ap.add_argument("outdir", help="where the weight file goes (- for nowhere)")
    ap.add_argument("--net", choices=["unet", "dncnn"], required=True)
    ap.add_argument("--minutes", type=float, default=15)
    ap.add_argument("--patch", type=int, default=48)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--resume", help="an earlier weight file to start from")
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--threads", type=int, default=4, help="other work shares the machine")
    ap.add_argument("--check", help="a pair file whose gain per scene is printed every "
                    "--check-minutes, the weights saved beside (default: the held-out scenes)")
    ap.add_argument("--check-minutes", type=float, default=5)
    ap.add_argument("--loss", choices=["mse", "db"], default="db",
                    help="mse: the batch's squared error; db: the mean over the batch of each "
                    "patch's error relative to the filtered input's, in decibels")
    ap.add_argument("--ema", type=float, default=0.999,
                    help="the weights checked and written are this moving average of the "
                    "trained ones (0: the trained ones themselves)")
    ap.add_argument("--eval", action="store_true",
                    help="only print the --resume weights' gain on each scene of the pair file")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    if args.eval:
        net = UNetLite() if args.net == "unet" else DnCNN()
        load(net, args.net, args.resume)
        data = load_pairs(args.pairs)
        print("gain per scene (dB): " +
              " ".join(f"{g:+.3f}" for g in per_scene(net, args.net, *data)), flush=True)
        return
    torch.manual_seed(7)
    rng = np.random.default_rng(7)

    planes, levels, sigmas, index = load_pairs(args.pairs)
    n = len(planes)
    # Whole scenes are held out: the split falls on a scene's first frame.
    cut = n - n // 8
    while cut < n and index[cut] != 0:
        cut += 1
    val = (planes[cut:], levels[cut:], sigmas[cut:], index[cut:])
    p = args.patch
    # Pairs large enough for a patch, drawn in proportion to their area.
    usable = [i for i in range(cut) if min(planes[i].shape[2:]) >= p]
    area = np.array([planes[i].shape[2] * planes[i].shape[3] for i in usable], dtype=np.float64)
    draw = area / area.sum()
    net = UNetLite() if args.net == "unet" else DnCNN()
    if args.resume:
        load(net, args.net, args.resume)
    else:
        # A fresh network starts by predicting no noise, leaving the frames as
        # the temporal filter left them: a random start takes hundreds of
        # steps only to stop damaging the quiet scenes.
        nn.init.zeros_(net.convs[-1].weight)
        nn.init.zeros_(net.convs[-1].bias)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    # The quiet scenes' gain swings by a few tenths of a dB from one step to
    # the next; an average of the recent weights holds the trend without it.
    avg = UNetLite() if args.net == "unet" else DnCNN()
    avg.load_state_dict(net.state_dict())
    avg.eval()
    # The noise left is small on the [0, 1] scale: weigh the loss up so the
    # optimiser's steps start at a useful size.
    scale = 1e4
    name = "postfilter_unet_weights.bin" if args.net == "unet" else "postfilter_1ch_weights.bin"
    # Without a check file the held-out scenes are checked.
    check = load_pairs(args.check) if args.check else val
    start = time.time()
    deadline = start + args.minutes * 60
    next_check = start + args.check_minutes * 60
    lowered = False
    step = 0
    while time.time() < deadline:
        idx = [usable[k] for k in rng.choice(len(usable), args.batch, p=draw)]
        crops = []
        for i in idx:
            ph, pw = planes[i].shape[2:]
            y, x = rng.integers(0, ph - p + 1), rng.integers(0, pw - p + 1)
            crops.append(planes[i][:, :, y:y + p, x:x + p])
        t = torch.from_numpy(np.ascontiguousarray(np.stack(crops)))
        x0, clean = t[:, 0], t[:, 1]
        bl = [blends(float(sigmas[i])) for i in idx]
        b1 = torch.tensor([b[0] for b in bl])
        b2 = torch.tensor([b[1] for b in bl])
        two = torch.tensor([b[2] for b in bl])
        # Trained without the previous frame's share in the first pass (0.15
        # of a prediction on mostly the same noise): three times the steps
        # in the same time. The held-out figure below includes it.
        out, _ = host_passes(net, args.net, x0, torch.from_numpy(levels[idx]), b1, b2, two,
                             None)
        if args.loss == "db":
            # Quiet patches count as much as noisy ones: with the plain squared
            # error the noisiest scenes outweigh the quiet ones a hundredfold,
            # and the network learns to cost the quiet ones a little.
            # A patch the filter left (nearly) clean counts with an error
            # floor of FLOOR: the network must leave it alone, and the ratio
            # of two roundings must not rule the batch.
            err = ((out - clean) ** 2).mean(dim=(1, 2, 3)) + FLOOR
            ref = ((x0 - clean) ** 2).mean(dim=(1, 2, 3)) + FLOOR
            loss = (10.0 / np.log(10.0)) * torch.log(err / ref).mean()
        else:
            loss = scale * F.mse_loss(out, clean)
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        with torch.no_grad():
            for a, w in zip(avg.parameters(), net.parameters()):
                a.mul_(args.ema).add_(w, alpha=1.0 - args.ema)
        if step % 50 == 0:
            if args.loss == "db":
                print(f"step {step} loss {loss.item():+.4f} dB", flush=True)
            else:
                base = scale * float(((x0 - clean) ** 2).mean())
                print(f"step {step} loss {loss.item():.4f} (filtered alone {base:.4f})", flush=True)
        if check is not None and time.time() > next_check:
            gains = per_scene(avg, args.net, *check)
            print(f"step {step} ({(time.time() - start) / 60:.1f} min) gain per checked scene "
                  f"(dB; mean {np.mean(gains):+.3f}, least {min(gains):+.3f}): " +
                  " ".join(f"{g:+.3f}" for g in gains), flush=True)
            if args.outdir != "-":
                save(avg, args.net, f"{args.outdir}/{name}.step{step}")
            next_check = time.time() + args.check_minutes * 60
        if not lowered and time.time() > start + 0.6 * args.minutes * 60:
            for g in opt.param_groups:
                g["lr"] = args.lr * 0.3
            lowered = True

    single, host = held_out(avg, args.net, *val)
    print(f"held-out PSNR gain over the temporal filter: {single:.3f} dB as one subtraction "
          f"at 0.9, {host:.3f} dB as the run applies it", flush=True)
    if args.outdir == "-":
        return
    save(avg, args.net, f"{args.outdir}/{name}")
    print(f"{step} steps; wrote {args.outdir}/{name}")


if __name__ == "__main__":
    main()
