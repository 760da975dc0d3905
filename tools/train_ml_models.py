#!/usr/bin/python3
"""Trains the two ONNX models of the ML denoiser and the second post-filter on
Bayer clips with their clean frames, and exports them to resources/models/.

Run by hand from the repository root (Debian's python3-torch, python3-onnx and
python3-opencv; nothing of this is needed to build or test). The shipped
FastDVDnet.onnx learnt from real material: photographs and video that Debian
ships other than the quality harness's (tests/fixtures/training_clips.h),
moved along handheld-like paths, at the harness's three noise levels, each
noisy window aligned to its centre frame as the program's ML path aligns it
(the run's optical flow, core/denoise/ml_align.h):

    cmake --build build --target dump_training_scenes
    build/dump_training_scenes /tmp/ml_al --real --per-photo 2 --aligned 8
    OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 tools/train_ml_models.py /tmp/ml_al \
        resources/models --only video --video-minutes 65 --threads 8 --video-batch 8 \
        --video-loss relative
    for run in "12 1e-3" "50 1e-3" "24 5e-4" "45 5e-4" "40 3e-4"; do set -- $run
        cp /tmp/ml_al/FastDVDnet.pt /tmp/init.pt
        OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 tools/train_ml_models.py /tmp/ml_al \
            resources/models --only video --video-minutes $1 --video-lr $2 --threads 8 \
            --video-batch 8 --video-loss relative --video-init /tmp/init.pt
    done

(on an 8-core machine that ran little else: 31,125 steps from the identity in
65 minutes, then 6,375, 25,375, 11,850, 21,600 and 15,075
more). The shipped file's first 65 minutes were trained before the blend
(below) existed, its next 62 before the blend saw the frames' distances
from the centre, the next 24 before it saw them over 3 x 3 cells; the 45
after that saw them over 3 x 3 and over 7 x 7 cells (4 threads, beside
another run of the same length), and the last 40 had the gate, the 7 x 7
inputs dropped (about a tenth of the time per tile) with their rows of
the blend cut from the file. Each step added what was new at zero and went
on from the file before; --video-init grows a blend that saw fewer inputs.
The loss weighs each crop's squared
error by its noise variance: the plain squared error lets the high noise
level's errors drown the low level's, and a network trained on it learns to
leave low-noise frames as they are. On the held-out windows, the last eighth
of the dump (coffee.png, ihc.png and segments of Megamind.avi), the shipped
file lifts a noisy frame by 6.43 dB on average (before the 3 x 3 distances
and the gate 5.96 dB, without the blend 5.38 dB).

That file had learnt nothing below the harness's lowest noise and smoothed
fine picture away there. The shipped file went on from it for 50 more
minutes (17,275 steps, 3 threads, beside another run of the same length)
on a dump that also holds a quarter of that level (dump_training_scenes
writes it), with half the crops' noise maps overstating the noise by up to
twice, as the run's noise figure does on fine texture at little noise:

    OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 tools/train_ml_models.py /tmp/ml_al \
        resources/models --only video --video-minutes 50 --video-lr 3e-4 --threads 3 \
        --video-batch 8 --video-loss relative --video-jitter 1.0 \
        --video-init resources/models/FastDVDnet.onnx

(the file before was kept only as exported: --video-init reads an ONNX file
too, its batch normalisation folded into the convolutions and then kept
frozen). On the held-out windows it lifts a noisy frame by 4.12 dB on
average over the four levels (the file before 3.50 dB), its last colour
plane by 1.52 dB at the quarter level, 2.42 at the low, 4.27 at the middle
and 6.87 at the high one (the file before -0.34, 2.33, 4.17 and 6.78). The
run beside it, without the overstated noise maps, did as well on those
windows and 0.07 to 0.67 dB better on the synthetic scenes (this file
0.02 to 0.92 dB worse there than the file before, but for the panning scene
at the high level), but near moving edges on the quality harness's clips it
left more error than the noisy clip on four rows (the tree in wind at the
low level; the fur, the forward-moving graffiti and the ripples at the
quarter level) where this file leaves more on two (the fur, 1.04 times, and
the ripples, 1.004 times, at the quarter level).

The shipped PostFilterDnCNN.onnx learnt from the same real material through
the run's default temporal filter (the pair file of tools/train_postfilter.py),
as the program applies it, from the identity:

    build/dump_postfilter_pairs /tmp/real_pairs.bin --real --frames 8 --per-photo 2
    OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 tools/train_ml_models.py /tmp/ml_al \
        resources/models --only post --post-pairs /tmp/real_pairs.bin --post-minutes 45 \
        --post-lr 3e-4 --threads 1

(15,625 steps in 45 minutes on an 8-core machine shared with other
training). Like the first post-filter's networks it learnt to leave the
filter's output as it is: on the held-out scenes, and on the quality
harness's real clips after the default filter, it changes no clip by as much
as 0.001 dB (the file it replaces, trained on synthetic scenes with a share
of their noise, made those clips worse by 0.07 to 8.7 dB). Without
--post-pairs it trains on the clips' clean frames plus a random share of
their own noise.

The last eighth of the clips (and of the pair file's scenes) is kept out of
training; after the export each model is run through OpenCV on those as the
program feeds it, and the PSNR gain over its input is printed: ship a model only when it
does not make them worse. After shipping a model, write the fixture of the
test that checks it against torch again (tools/onnx_check_fixture.py).

Options: --threads N (torch threads, default 3), --video-steps N, --post-steps N,
--video-minutes M, --post-minutes M (a wall-time budget in place of steps),
--only video|post, --video-init FILE / --post-init FILE (go on from a saved
FastDVDnet.pt / PostFilterDnCNN.pt), --video-loss mse|relative (relative:
each crop's squared error over its noise variance), --video-batch N,
--post-pairs FILE, --post-lr RATE / --video-lr RATE (the peak of the
one-cycle rate); --video-steps 0 only exports and checks the --video-init file.

FastDVDnet.onnx: the two-stage video denoiser (three first-stage blocks over
overlapping frame triplets, one second-stage block over their outputs; each
block a small U-Net with a residual on its centre frame) and a blend of the
five frames with its estimate (FastDVDnet below), narrowed so that it
trains on a shared CPU in minutes and a 1080p frame runs in a few seconds:
16 channels at half and 32 at quarter resolution, and no feature map at full
resolution (a 2 x 2 stride-2 convolution in, a 2 x 2 transposed one out).
Each block's last convolution starts at zero, so the network starts as the
identity on the centre frame and a short run only moves it from there.
Exported at opset 13 (the blend's softmax over one axis). Inputs
"frames" 1x5x1024x1024 (one colour plane of five frames, 0..1) and
"noise_map" 1x1x1024x1024 (noise sigma / 65535); output "denoised"
1x1x1024x1024.

PostFilterDnCNN.onnx: a residual DnCNN over a half-resolution colour plane,
input "input" 1x1xHxW, output "output" 1x1xHxW (the denoised picture), H and W
free. It is trained on the clean picture plus a random share of the clip's
own noise, so it removes what a temporal filter leaves.
"""
import argparse
import glob
import math
import os
import struct
import sys
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_postfilter as tp  # noqa: E402


def load_clips(folder):
    clips = []
    for path in sorted(glob.glob(os.path.join(folder, "clip_*.bin"))):
        with open(path, "rb") as f:
            w, h, n, _, _ = struct.unpack("<5i", f.read(20))
            (sigma,) = struct.unpack("<f", f.read(4))
            data = np.frombuffer(f.read(), dtype="<u2").astype(np.float32) / 65535.0
        frames = data.reshape(2, n, h, w)
        # Four colour planes per frame, phases (0,0), (0,1), (1,0), (1,1).
        planes = np.stack([frames[:, :, p::2, q::2] for p in (0, 1) for q in (0, 1)], axis=1)
        # planes: [clean/noisy, phase, frame, h/2, w/2]
        clips.append((planes, sigma / 65535.0))
    if not clips:
        sys.exit("no clip_*.bin in " + folder)
    return clips


def conv(i, o, stride=1, groups=1):
    return nn.Conv2d(i, o, 3, stride=stride, padding=1, groups=groups, bias=False)


class CvBlock(nn.Module):
    def __init__(self, i, o):
        super().__init__()
        self.body = nn.Sequential(conv(i, o), nn.BatchNorm2d(o), nn.ReLU(inplace=True),
                                  conv(o, o), nn.BatchNorm2d(o), nn.ReLU(inplace=True))

    def forward(self, x):
        return self.body(x)


class DenBlock(nn.Module):
    """One block of the two-stage network: three frames and the noise map in,
    the centre frame's estimate out. Its first convolution goes straight to
    half resolution (a 2 x 2 stride-2 convolution sees every sample) and its
    last comes back with a 2 x 2 transposed convolution: no feature map is
    kept at full resolution, where a 1024 tile costs most in memory traffic."""

    def __init__(self, ch=(16, 32)):
        super().__init__()
        c1, c2 = ch
        self.inc = nn.Sequential(nn.Conv2d(6, c1, 2, stride=2, bias=False), nn.BatchNorm2d(c1),
                                 nn.ReLU(inplace=True), conv(c1, c1), nn.BatchNorm2d(c1),
                                 nn.ReLU(inplace=True))
        self.down = nn.Sequential(conv(c1, c2, stride=2), nn.BatchNorm2d(c2),
                                  nn.ReLU(inplace=True), CvBlock(c2, c2))
        self.up = nn.ConvTranspose2d(c2, c1, 2, stride=2, bias=False)
        self.mid = CvBlock(c1, c1)
        self.outc = nn.ConvTranspose2d(c1, 1, 2, stride=2, bias=False)
        # The block starts as the identity on its centre frame: a short run on
        # a shared CPU then only moves it from there, never from a random guess.
        nn.init.zeros_(self.outc.weight)

    def forward(self, a, b, c, nm, features=False):
        x0 = self.inc(torch.cat((a, nm, b, nm, c, nm), dim=1))
        x1 = self.up(self.down(x0))
        f = self.mid(x0 + x1)
        out = b - self.outc(f)
        return (out, f) if features else out


# The blend's gate (see FastDVDnet): where a frame's mean squared difference
# from the centre over 3 x 3 cells, over 4 sigma^2, passes tau, its weight's
# logit falls by beta per unit.
GATE = (2.0, 4.0)


class FastDVDnet(nn.Module):
    """The two stages, and a blend at the end: per sample, weights over the
    five aligned noisy frames and the second stage's estimate (a softmax of
    six maps at full resolution). Averaging aligned frames is what a
    convolutional network of this size does worst on its own; the blend lets
    it weigh them where they agree and fall back on its estimate where they
    do not. The blend sees the second stage's features and how far each
    frame is from the centre against the noise (d^2 / (d^2 + 4 sigma^2)),
    per 2 x 2 cell and over the 3 x 3 cells around it: where the flow left
    an edge or an occlusion misplaced, that is what tells a neighbour not to
    be taken. A fixed gate stands behind what it learnt: a frame whose mean
    squared difference over those 3 x 3 cells passes 8 sigma^2 (four times
    what two noisy samples of one thing differ by) loses e^4 of its weight
    for every 4 sigma^2 more. Windows aligned by the run's flow seldom show
    a neighbour far off, and training went on to trust neighbours until a
    disc moving across a panning background (its flow the background's)
    came out worse than the noisy frame; the gate keeps such a neighbour
    out whatever the training saw, and leaves near matches to the blend."""

    def __init__(self):
        super().__init__()
        self.temp1 = DenBlock()
        self.temp2 = DenBlock()
        self.blend = nn.ConvTranspose2d(self.temp2.outc.in_channels + 10, 6, 2, stride=2)
        # Starts on the second stage's estimate alone (weight 0.998).
        nn.init.zeros_(self.blend.weight)
        with torch.no_grad():
            self.blend.bias.copy_(torch.tensor([0.0, 0.0, 0.0, 0.0, 0.0, 8.0]))
        # Fixed sums and differences as convolutions: OpenCV runs those
        # faster than reductions over channels, and its element-wise layers
        # take no broadcast of one map over five.
        self.register_buffer("sum6", torch.ones(1, 6, 1, 1), persistent=False)
        self.register_buffer("from_centre", (torch.eye(5) - torch.eye(5)[2:3]).view(5, 5, 1, 1),
                             persistent=False)
        self.register_buffer("cell5", torch.full((5, 1, 2, 2), 0.25), persistent=False)
        self.register_buffer("noise5", torch.full((5, 1, 2, 2), 4 * 0.25), persistent=False)
        self.register_buffer("tiny5", torch.full((5,), 1e-12), persistent=False)
        self.register_buffer("box3", torch.full((5, 1, 3, 3), 1 / 9), persistent=False)
        tau, beta = GATE
        self.register_buffer("eye5", torch.eye(5).view(5, 5, 1, 1), persistent=False)
        self.register_buffer("minus_tau", torch.full((5,), -tau), persistent=False)
        pen = torch.zeros(5, 6, 2, 2)
        for k in range(5):
            pen[k, k] = -beta
        self.register_buffer("pen_up", pen, persistent=False)

    def forward(self, frames, noise_map):
        f = [frames[:, k:k + 1] for k in range(5)]
        x20 = self.temp1(f[0], f[1], f[2], noise_map)
        x21 = self.temp1(f[1], f[2], f[3], noise_map)
        x22 = self.temp1(f[2], f[3], f[4], noise_map)
        y, feat = self.temp2(x20, x21, x22, noise_map, features=True)
        d = F.conv2d(frames, self.from_centre)
        d2 = F.conv2d(d * d, self.cell5, stride=2, groups=5)
        n2 = F.conv2d(noise_map * noise_map, self.noise5, self.tiny5, stride=2)
        d2w = F.conv2d(d2, self.box3, padding=1, groups=5)
        n2w = F.conv2d(n2, self.box3, self.tiny5, padding=1, groups=5)
        logits = self.blend(torch.cat((feat, d2 / (d2 + n2), d2w / (d2w + n2w)), dim=1))
        gate = F.relu(F.conv2d(d2w / n2w, self.eye5, self.minus_tau))
        w = torch.softmax(logits + F.conv_transpose2d(gate, self.pen_up, stride=2), dim=1)
        return F.conv2d(w * torch.cat((frames, y), dim=1), self.sum6)


class DnCNN(nn.Module):
    def __init__(self, ch=24, depth=8):
        super().__init__()
        layers = [nn.Conv2d(1, ch, 3, padding=1), nn.ReLU(inplace=True)]
        for _ in range(depth - 2):
            layers += [conv(ch, ch), nn.BatchNorm2d(ch), nn.ReLU(inplace=True)]
        layers += [nn.Conv2d(ch, 1, 3, padding=1)]
        nn.init.zeros_(layers[-1].weight)
        nn.init.zeros_(layers[-1].bias)
        self.body = nn.Sequential(*layers)

    def forward(self, x):
        return x - self.body(x)


def video_batch(clips, rng, batch, crop, jitter=0.0):
    """Crops of five aligned frames, their noise maps and clean centres. With
    jitter J, half the crops' noise maps overstate the noise by a factor up
    to 1 + J (log-uniform), as the run's estimate does on fine texture at
    little noise; the target then carries the true sigma as a second channel
    for relative_loss."""
    frames, nmaps, targets = [], [], []
    for _ in range(batch):
        planes, sigma = clips[rng.integers(len(clips))]
        told = sigma
        if jitter > 0 and rng.random() < 0.5:
            told = sigma * math.exp(rng.uniform(0.0, math.log1p(jitter)))
        _, _, n, ph, pw = planes.shape
        phase = rng.integers(4)
        t = rng.integers(2, n - 2)
        y = rng.integers(0, ph - crop + 1)
        x = rng.integers(0, pw - crop + 1)
        frames.append(planes[1, phase, t - 2:t + 3, y:y + crop, x:x + crop])
        target = planes[0, phase, t:t + 1, y:y + crop, x:x + crop]
        if jitter > 0:
            target = np.concatenate((target, np.full((1, crop, crop), sigma, np.float32)))
        targets.append(target)
        nmaps.append(np.full((1, crop, crop), told, np.float32))
    return (torch.from_numpy(np.stack(frames)), torch.from_numpy(np.stack(nmaps)),
            torch.from_numpy(np.stack(targets)))


def relative_loss(out, frames, noise_map, target):
    """Each crop's squared error over its noise variance: a crop at the low
    noise level counts as much as one at the high level, where the plain
    squared error lets the high level's errors drown the low level's (a
    network trained on it learns to leave low-noise frames as they are)."""
    if target.shape[1] == 2:  # the true sigma beside a jittered noise map
        target, noise_map = target[:, :1], target[:, 1:]
    var = noise_map.mean(dim=(1, 2, 3)) ** 2
    return (((out - target) ** 2).mean(dim=(1, 2, 3)) / var.clamp_min(1e-10)).mean()


def half_res(p):
    return 0.25 * (p[..., 0::2, 0::2] + p[..., 0::2, 1::2] + p[..., 1::2, 0::2] + p[..., 1::2, 1::2])


def post_batch(clips, rng, batch, crop):
    inputs, targets = [], []
    for _ in range(batch):
        planes, _ = clips[rng.integers(len(clips))]
        _, _, n, ph, pw = planes.shape
        phase, t = rng.integers(4), rng.integers(n)
        y = rng.integers(0, (ph - 2 * crop) // 2 + 1) * 2
        x = rng.integers(0, (pw - 2 * crop) // 2 + 1) * 2
        clean = half_res(planes[0, phase, t, y:y + 2 * crop, x:x + 2 * crop])
        noisy = half_res(planes[1, phase, t, y:y + 2 * crop, x:x + 2 * crop])
        share = rng.uniform(0.1, 1.0)
        inputs.append((clean + share * (noisy - clean))[None])
        targets.append(clean[None])
    return torch.from_numpy(np.stack(inputs)), torch.from_numpy(np.stack(targets))


def as_the_program_runs(net, x):
    """The second post-filter as the program applies it to colour planes x
    [..., h, w] (0..1) after the temporal filter: the network on each plane's
    half-resolution picture, its noise estimate (input minus output, the
    output clamped to 0..1) subtracted from every sample of its quad, then 0.7
    of that and 0.3 of the input."""
    d = half_res(x)
    noise = d - net(d).clamp(0, 1)
    up = noise.repeat_interleave(2, dim=-2).repeat_interleave(2, dim=-1)
    return 0.7 * (x - up).clamp(0, 1) + 0.3 * x


class AsTheProgramRuns(nn.Module):
    """A network for training through as_the_program_runs."""

    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return as_the_program_runs(self.net, x)


def filtered_pairs(path):
    """The colour planes of a pair file of dump_postfilter_pairs (the
    temporal filter's output and the clean frame), whole scenes: a list of
    scenes, each a list of [2, 4, h/2, w/2] arrays (filtered, clean)."""
    scenes = []
    for _, index, frames in tp.pair_records(path):
        if index == 0 or not scenes:
            scenes.append([])
        scenes[-1].append(tp.cfa_planes(frames.astype(np.float32) / 65535.0))
    return scenes


def filtered_batch(pairs, rng, batch, crop):
    inputs, targets = [], []
    for _ in range(batch):
        planes = pairs[rng.integers(len(pairs))]
        _, _, ph, pw = planes.shape
        phase = rng.integers(4)
        y = rng.integers(0, (ph - 2 * crop) // 2 + 1) * 2
        x = rng.integers(0, (pw - 2 * crop) // 2 + 1) * 2
        inputs.append(planes[0, phase, y:y + 2 * crop, x:x + 2 * crop][None])
        targets.append(planes[1, phase, y:y + 2 * crop, x:x + 2 * crop][None])
    return torch.from_numpy(np.stack(inputs)), torch.from_numpy(np.stack(targets))


def decibel_loss(out, x, clean):
    """Each crop's error in decibels against the filtered input's, with the
    pair trainer's floor: a crop the filter left clean counts as much as a
    noisy one, and the network learns to leave it alone."""
    err = ((out - clean) ** 2).mean(dim=(1, 2, 3)) + tp.FLOOR
    ref = ((x - clean) ** 2).mean(dim=(1, 2, 3)) + tp.FLOOR
    return (10.0 / math.log(10.0)) * torch.log(err / ref).mean()


def cv_post_filter(net, plane):
    """The second post-filter (an OpenCV network) on one 0..1 colour plane as
    the program applies it."""
    def forward(d):
        net.setInput(d.numpy()[None, None].astype(np.float32), "input")
        return torch.from_numpy(net.forward("output")[0, 0])
    return as_the_program_runs(forward, torch.from_numpy(plane)).numpy()


def verify_filtered(path, scenes):
    """The exported second post-filter through OpenCV as the program applies
    it, on held-out scenes of a pair file: the gain over the temporal filter
    alone per scene (whole frames, every colour plane)."""
    import cv2
    net = cv2.dnn.readNetFromONNX(path)
    gains = []
    for scene in scenes:
        before = after = 0.0
        for planes in scene:
            for phase in range(4):
                plane, clean = planes[0, phase], planes[1, phase]
                out = cv_post_filter(net, plane)
                before += float(np.mean((plane - clean) ** 2))
                after += float(np.mean((out - clean) ** 2))
        gains.append(10 * math.log10(before / after))
    return gains


def train(model, steps, make_batch, name, minutes=None, loss_fn=None, max_lr=2e-3,
          frozen_bn=False):
    """Adam with a one-cycle rate over `steps`, or, with `minutes`, over that
    much wall time (on a shared machine the step rate is not known ahead).
    frozen_bn: batch normalisation keeps its stored statistics (a network
    recovered from an exported file has them folded into its convolutions)."""
    if not minutes and steps <= 0:  # only export (and check) the network given
        model.eval()
        return
    opt = torch.optim.Adam(model.parameters(), lr=max_lr / 25)
    model.train()
    if frozen_bn:
        for m in model.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.eval()
    t0, avg, step = time.time(), None, 0
    while True:
        done = (time.time() - t0) / (60 * minutes) if minutes else step / steps
        if done >= 1:
            break
        # Warm up over the first 10 %, then a cosine down to nothing.
        lr = max_lr * (done / 0.1 if done < 0.1 else 0.5 + 0.5 * math.cos(math.pi * (done - 0.1) / 0.9))
        for g in opt.param_groups:
            g["lr"] = max(lr, max_lr / 1000)
        *inputs, target = make_batch()
        out = model(*inputs)
        loss = loss_fn(out, *inputs, target) if loss_fn else F.mse_loss(out, target)
        opt.zero_grad()
        loss.backward()
        opt.step()
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        if step % 25 == 0:
            what = f"loss {avg:+.4f}" if loss_fn else f"loss PSNR {-10 * math.log10(max(avg, 1e-12)):.2f} dB"
            print(f"{name} step {step} ({done:.0%}) {what}  {time.time() - t0:.0f}s", flush=True)
        step += 1
    model.eval()


def state_from_onnx(path):
    """A FastDVDnet state dict from an exported file, whose batch
    normalisation the exporter folded into the convolutions: a network of
    random weights is exported the same way, each of its folded weights is
    matched to its module by value, and the file's tensor at the same node
    goes to that module; each batch normalisation becomes the identity with
    the folded bias as its shift. The result computes what the file does."""
    import onnx
    import tempfile
    from onnx import numpy_helper
    probe = FastDVDnet()
    mods = dict(probe.named_modules())
    g = torch.Generator().manual_seed(1)
    with torch.no_grad():
        for p in probe.parameters():
            p.copy_(torch.randn(p.shape, generator=g) * 0.1)
        for m in probe.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.running_mean.copy_(torch.randn(m.running_mean.shape, generator=g))
                m.running_var.copy_(torch.rand(m.running_var.shape, generator=g) + 0.5)
    probe.eval()
    follow = {}  # a convolution -> the batch normalisation after it
    for name, m in mods.items():
        if isinstance(m, nn.Sequential):
            kids = [(name + "." + k if name else k, c) for k, c in m.named_children()]
            for (a, ma), (b, mb) in zip(kids, kids[1:]):
                if isinstance(ma, nn.Conv2d) and isinstance(mb, nn.BatchNorm2d):
                    follow[a] = b

    def folded(name):
        w = mods[name].weight.detach()
        if name in follow:
            bn = mods[follow[name]]
            w = w * (bn.weight / torch.sqrt(bn.running_var + bn.eps)).detach().view(-1, 1, 1, 1)
        return w.numpy()

    convs = {n: folded(n) for n, m in mods.items() if isinstance(m, (nn.Conv2d, nn.ConvTranspose2d))}
    with tempfile.TemporaryDirectory() as d:
        probe_path = os.path.join(d, "probe.onnx")
        with torch.no_grad():
            torch.onnx.export(probe, (torch.zeros(1, 5, 64, 64), torch.zeros(1, 1, 64, 64)),
                              probe_path, input_names=["frames", "noise_map"],
                              output_names=["denoised"], opset_version=13)
        inline_identities(probe_path)
        probe_file = onnx.load(probe_path)
    shipped = onnx.load(path)

    def conv_nodes(m):
        inits = {x.name: numpy_helper.to_array(x) for x in m.graph.initializer}
        return [[inits.get(i) for i in n.input] for n in m.graph.node
                if n.op_type in ("Conv", "ConvTranspose")]

    ours, theirs = conv_nodes(probe_file), conv_nodes(shipped)
    if len(ours) != len(theirs):
        sys.exit(f"--video-init {path}: {len(theirs)} convolutions, FastDVDnet has {len(ours)}")
    found = {}
    for a, b in zip(ours, theirs):
        if a[1] is None:
            continue
        hit = [n for n, w in convs.items() if w.shape == a[1].shape and np.allclose(w, a[1], atol=1e-5)]
        if len(hit) == 1 and b[1] is not None and b[1].shape == a[1].shape:
            found[hit[0]] = (b[1], b[2] if len(b) > 2 else None)
    if len(found) != len(convs):
        sys.exit(f"--video-init {path}: matched {len(found)} of {len(convs)} convolutions")
    state = probe.state_dict()
    for name, (w, b) in found.items():
        state[name + ".weight"] = torch.from_numpy(w.copy())
        if name in follow:
            bn = follow[name]
            n = w.shape[0]
            state[bn + ".running_mean"] = torch.zeros(n)
            state[bn + ".running_var"] = torch.full((n,), 1.0 - mods[bn].eps)
            state[bn + ".weight"] = torch.ones(n)
            state[bn + ".bias"] = torch.zeros(n) if b is None else torch.from_numpy(b.copy())
        elif mods[name].bias is not None:
            state[name + ".bias"] = torch.from_numpy(b.copy())
    return state


def folded_bn(state):
    """Whether a state's batch normalisation is the identity that
    state_from_onnx leaves (every running mean 0, every variance 1 - eps),
    as in a file recovered from an exported one or a run that went on from
    it: training with batch statistics would undo the fold."""
    eps = nn.BatchNorm2d(1).eps
    var = [k for k in state if k.endswith(".running_var")]
    return bool(var) and all(
        bool(torch.all(state[k[:-len("var")] + "mean"] == 0)) and
        torch.allclose(state[k], torch.full_like(state[k], 1.0 - eps)) for k in var)


def inline_identities(path):
    """The exporter shares the first-stage weights through Identity nodes over
    initializers, which OpenCV's importer cannot read: give each its own copy."""
    import onnx
    m = onnx.load(path)
    inits = {t.name: t for t in m.graph.initializer}
    keep = []
    for n in m.graph.node:
        if n.op_type == "Identity" and n.input[0] in inits:
            t = onnx.TensorProto()
            t.CopyFrom(inits[n.input[0]])
            t.name = n.output[0]
            m.graph.initializer.append(t)
        else:
            keep.append(n)
    del m.graph.node[:]
    m.graph.node.extend(keep)
    onnx.save(m, path)


def psnr(a, b):
    return 10 * math.log10(1.0 / max(float(np.mean((a - b) ** 2)), 1e-12))


def verify_video(path, clips):
    """Runs the exported model through OpenCV as the program feeds it (one
    plane of five frames mirrored out to a 1024 tile, sigma / 65535) and
    returns the mean PSNR gain over the noisy centre frame on held-out clips."""
    import cv2
    net = cv2.dnn.readNetFromONNX(path)
    gains = []
    for planes, sigma in clips:
        _, _, n, ph, pw = planes.shape
        for phase in range(4):
            t = n // 2
            tile = np.pad(planes[1, phase, t - 2:t + 3], ((0, 0), (0, 1024 - ph), (0, 1024 - pw)),
                          mode="reflect")[None].astype(np.float32)
            net.setInput(tile, "frames")
            net.setInput(np.full((1, 1, 1024, 1024), sigma, np.float32), "noise_map")
            out = np.clip(net.forward("denoised")[0, 0, :ph, :pw], 0, 1)
            clean = planes[0, phase, t]
            gains.append(psnr(out, clean) - psnr(planes[1, phase, t], clean))
        print(f"  sigma {sigma * 65535:7.1f}: PSNR {psnr(planes[1, 0, t], planes[0, 0, t]):.2f} -> "
              f"{psnr(out, clean):.2f} dB (last plane)")
    return float(np.mean(gains))


def verify_post(path, clips, share=0.5):
    """The post-filter as the program applies it to a partly denoised plane:
    the network's noise estimate at half resolution taken from the full
    plane, blended 70 : 30 with the input; mean PSNR gain on held-out clips."""
    import cv2
    net = cv2.dnn.readNetFromONNX(path)
    gains = []
    for planes, _ in clips:
        _, _, n, ph, pw = planes.shape
        for phase in range(4):
            clean = planes[0, phase, n // 2]
            plane = clean + share * (planes[1, phase, n // 2] - clean)
            out = cv_post_filter(net, plane)
            gains.append(psnr(out, clean) - psnr(plane, clean))
    return float(np.mean(gains))


def check_onnx(path):
    import onnx
    m = onnx.load(path)
    onnx.checker.check_model(m)
    ops = sorted({n.op_type for n in m.graph.node})
    print(f"{path}: opset {m.opset_import[0].version}, ops {', '.join(ops)}, "
          f"{os.path.getsize(path) / 1e6:.2f} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenes")
    ap.add_argument("out")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--video-steps", type=int, default=500)
    ap.add_argument("--post-steps", type=int, default=2500)
    ap.add_argument("--video-minutes", type=float, help="train for this long instead")
    ap.add_argument("--post-minutes", type=float, help="train for this long instead")
    ap.add_argument("--only", choices=["video", "post"])
    ap.add_argument("--video-init", help="go on from this state dict (FastDVDnet.pt) or "
                    "exported file (FastDVDnet.onnx); batch normalisation folded into the "
                    "convolutions stays frozen")
    ap.add_argument("--video-jitter", type=float, default=0.0,
                    help="half the crops' noise maps overstate the noise by up to 1 + J")
    ap.add_argument("--post-init", help="go on from this state dict (PostFilterDnCNN.pt)")
    ap.add_argument("--video-loss", choices=["mse", "relative"], default="mse",
                    help="relative: each crop's squared error over its noise variance")
    ap.add_argument("--video-batch", type=int, default=4)
    ap.add_argument("--post-pairs", help="train the second post-filter on this pair file of "
                    "dump_postfilter_pairs (the temporal filter's output), as the program applies it")
    ap.add_argument("--post-lr", type=float, default=2e-3)
    ap.add_argument("--video-lr", type=float, default=2e-3)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(7)
    rng = np.random.default_rng(7)
    clips = load_clips(args.scenes)
    # The last eighth of the clips (the last sources of the dump, all their
    # noise levels) is kept out of training to check the exported models.
    cut = len(clips) - max(len(clips) // 8, 1)
    held = clips[cut:]
    clips = clips[:cut]
    os.makedirs(args.out, exist_ok=True)

    if args.only in (None, "video"):
        net = FastDVDnet()
        frozen_bn = False
        if args.video_init:
            # A file saved before the blend existed starts the blend afresh.
            state = (state_from_onnx(args.video_init) if args.video_init.endswith(".onnx")
                     else torch.load(args.video_init))
            bw = state.get("blend.weight")
            if bw is not None and bw.shape[0] < net.blend.weight.shape[0]:
                # A blend that did not see the frames' distances: theirs start at zero.
                grown = torch.zeros_like(net.blend.weight)
                grown[:bw.shape[0]] = bw
                state["blend.weight"] = grown
            frozen_bn = folded_bn(state)
            missing, _ = net.load_state_dict(state, strict=False)
            if any(not k.startswith("blend.") for k in missing):
                sys.exit("--video-init: not a FastDVDnet state: missing " + ", ".join(missing))
        if args.video_jitter > 0 and args.video_loss != "relative":
            sys.exit("--video-jitter goes with --video-loss relative")
        train(net, args.video_steps,
              lambda: video_batch(clips, rng, args.video_batch, 48, args.video_jitter),
              "FastDVDnet", args.video_minutes,
              relative_loss if args.video_loss == "relative" else None, args.video_lr,
              frozen_bn=frozen_bn)
        torch.save(net.state_dict(), os.path.join(args.scenes, "FastDVDnet.pt"))
        path = os.path.join(args.out, "FastDVDnet.onnx")
        with torch.no_grad():
            torch.onnx.export(net, (torch.zeros(1, 5, 1024, 1024), torch.zeros(1, 1, 1024, 1024)),
                              path, input_names=["frames", "noise_map"],
                              output_names=["denoised"], opset_version=13)
        inline_identities(path)
        check_onnx(path)
        print(f"FastDVDnet on held-out clips: {verify_video(path, held):+.2f} dB")

    if args.only in (None, "post"):
        net = DnCNN()
        if args.post_init:
            net.load_state_dict(torch.load(args.post_init))
        if args.post_pairs:
            scenes = filtered_pairs(args.post_pairs)
            scene_cut = len(scenes) - max(len(scenes) // 8, 1)
            pairs = [p for scene in scenes[:scene_cut] for p in scene if min(p.shape[2:]) >= 96]
            train(AsTheProgramRuns(net), args.post_steps,
                  lambda: filtered_batch(pairs, rng, 16, 48), "PostFilterDnCNN",
                  args.post_minutes, decibel_loss, args.post_lr)
        else:
            # A crop is taken at half resolution from twice its size in a plane.
            big = [c for c in clips if min(c[0].shape[3:]) >= 96]
            if not big:
                sys.exit("no clip has colour planes of 96 x 96 samples to train the post-filter on")
            train(net, args.post_steps, lambda: post_batch(big, rng, 16, 48), "PostFilterDnCNN",
                  args.post_minutes, max_lr=args.post_lr)
        torch.save(net.state_dict(), os.path.join(args.scenes, "PostFilterDnCNN.pt"))
        path = os.path.join(args.out, "PostFilterDnCNN.onnx")
        with torch.no_grad():
            torch.onnx.export(net, torch.zeros(1, 1, 64, 64), path, input_names=["input"],
                              output_names=["output"], opset_version=11,
                              dynamic_axes={"input": {2: "H", 3: "W"},
                                            "output": {2: "H", 3: "W"}})
        check_onnx(path)
        if args.post_pairs:
            gains = verify_filtered(path, scenes[scene_cut:])
            print("PostFilterDnCNN after the temporal filter on held-out scenes (dB): " +
                  " ".join(f"{g:+.3f}" for g in gains))
        else:
            print(f"PostFilterDnCNN on held-out clips: {verify_post(path, held):+.2f} dB")


if __name__ == "__main__":
    main()
