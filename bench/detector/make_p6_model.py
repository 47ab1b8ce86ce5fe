#!/usr/bin/python3
"""Writes a random-weight detector with the MegaDetector v5a architecture, for benchmarks.

Usage: make_p6_model.py OUTPUT.onnx [--seed N] [--width W --depth D --input S]

The network is a YOLOv5x6-class P6 detector (depth 1.33, width 1.25: C3 blocks, SPPF, four
detection heads at strides 8/16/32/64, three anchors each, three classes) at 1280x1280, laid out
as the exported model is: one input 1x3x1280x1280 and one output 1x102000x8 (cx, cy, w, h in
input pixels, objectness, three class scores). Batch norm is taken as folded into the
convolutions, as in an export. The weights are random, scaled so that the features stay bounded
through the depth of the network; objectness is held low except in a few fixed rows, so that
only a few rows pass a threshold of 0.1. The file is about 570 MB: never commit it.
--width, --depth and --input make a smaller network of the same structure (the tests use one
of width 0.25, depth 0.33 at 640x640).
"""

import argparse
import math
import os
import sys
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

INPUT = 1280
CLASSES = 3
OUTPUTS = 5 + CLASSES
DEPTH, WIDTH = 1.33, 1.25
ANCHORS = [  # (w, h) in input pixels, per stride
    (8, [(19, 27), (44, 40), (38, 94)]),
    (16, [(96, 68), (86, 152), (180, 137)]),
    (32, [(140, 301), (303, 264), (238, 542)]),
    (64, [(436, 615), (739, 380), (925, 792)]),
]
# Objectness: a strongly negative bias keeps the network's own objectness near 0.0025; a few
# fixed rows (PASSING_ROWS of the 102000, spread over the four heads) get 0.3 added in the
# decoding constants, so that, as with real camera-trap images, only a few rows pass 0.1 and
# suppression works on a realistic number of candidates whatever the picture.
OBJECTNESS_BIAS = -6.0
PASSING_ROWS = 24
PASSING_BOOST = 0.3
# Weight scale: standard deviation GAIN / sqrt(fan-in), residual branches RESIDUAL_GAIN. Random
# features of a deep network drift with depth; these values keep them within about 1e-3..10 on
# smooth and on noisy pictures alike (never overflowing to infinity or sinking to denormals),
# which is what matters for timing.
GAIN = 1.5
RESIDUAL_GAIN = 0.3


def channels(c):
    return int(math.ceil(c * WIDTH / 8) * 8)


def depth(n):
    return max(round(n * DEPTH), 1)


def scaled(width, depth_multiple, size):
    """Sets the width and depth multiples and the input size of the next build()."""
    global WIDTH, DEPTH, INPUT
    WIDTH, DEPTH, INPUT = width, depth_multiple, size


class Graph:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits = [], []
        self.count = 0
        self.params = 0
        self.macs = 0

    def name(self, base):
        self.count += 1
        return f"{base}_{self.count}"

    def const(self, array, base="c"):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), n))
        return n

    def node(self, op, inputs, base=None, **attrs):
        out = self.name(base or op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def conv(self, x, c1, c2, size, k, s=1, act=True, bias=None, gain=None):
        """Convolution (+ folded batch norm) and SiLU; returns (output, spatial size)."""
        p = k // 2 if k != 6 else 2
        w = self.rng.standard_normal((c2, c1, k, k), dtype=np.float32)
        w *= np.float32((GAIN if gain is None else gain) / math.sqrt(c1 * k * k))
        b = np.zeros((c2,), np.float32) if bias is None else bias
        out_size = (size + 2 * p - k) // s + 1
        self.params += w.size + b.size
        self.macs += w.size * out_size * out_size
        y = self.node("Conv", [x, self.const(w, "w"), self.const(b, "b")], "conv",
                      kernel_shape=[k, k], strides=[s, s], pads=[p, p, p, p])
        if act:
            y = self.node("Mul", [y, self.node("Sigmoid", [y])], "silu")
        return y, out_size

    def bottleneck(self, x, c, size, shortcut):
        y, _ = self.conv(x, c, c, size, 1)
        # A residual branch starts small, as in the usual initialisation of residual networks,
        # so that a chain of twelve of them does not blow the features up.
        y, _ = self.conv(y, c, c, size, 3, gain=RESIDUAL_GAIN if shortcut else None)
        return self.node("Add", [x, y]) if shortcut else y

    def c3(self, x, c1, c2, size, n, shortcut=True):
        c_ = c2 // 2
        a, _ = self.conv(x, c1, c_, size, 1)
        for _ in range(n):
            a = self.bottleneck(a, c_, size, shortcut)
        b, _ = self.conv(x, c1, c_, size, 1)
        y = self.node("Concat", [a, b], axis=1)
        return self.conv(y, 2 * c_, c2, size, 1)[0]

    def sppf(self, x, c1, c2, size):
        c_ = c1 // 2
        y, _ = self.conv(x, c1, c_, size, 1)
        pools = [y]
        for _ in range(3):
            pools.append(self.node("MaxPool", [pools[-1]], kernel_shape=[5, 5], strides=[1, 1],
                                   pads=[2, 2, 2, 2]))
        cat = self.node("Concat", pools, axis=1)
        return self.conv(cat, 4 * c_, c2, size, 1)[0]

    def upsample(self, x):
        scales = self.const(np.array([1, 1, 2, 2], np.float32), "scales")
        roi = self.const(np.array([], np.float32), "roi")
        return self.node("Resize", [x, roi, scales], mode="nearest")

    def detect(self, x, c, size, stride, anchors, passing):
        """One head: 1 x (3*size*size) x 8 rows, decoded to input pixels as the export does."""
        bias = np.zeros((3 * OUTPUTS,), np.float32)
        for a in range(3):
            bias[a * OUTPUTS + 4] = OBJECTNESS_BIAS
            bias[a * OUTPUTS + 5:(a + 1) * OUTPUTS] = -2.0
        y, _ = self.conv(x, c, 3 * OUTPUTS, size, 1, act=False, bias=bias)
        cells = size * size
        y = self.node("Reshape", [y, self.const(np.array([1, 3, OUTPUTS, cells], np.int64))])
        y = self.node("Transpose", [y], perm=[0, 1, 3, 2])  # 1 x 3 x cells x 8
        s = self.node("Sigmoid", [y])
        # xy = (2s - 0.5 + grid) * stride and wh = (2s)^2 * anchor, as one polynomial
        # s*s*A + s*B + C with per-element constants, so that no Split or Slice is needed.
        A = np.zeros((1, 3, cells, OUTPUTS), np.float32)
        B = np.zeros_like(A)
        C = np.zeros_like(A)
        gy, gx = np.meshgrid(np.arange(size, dtype=np.float32), np.arange(size, dtype=np.float32),
                             indexing="ij")
        for a, (aw, ah) in enumerate(anchors):
            B[0, a, :, 0] = B[0, a, :, 1] = 2.0 * stride
            C[0, a, :, 0] = (gx.ravel() - 0.5) * stride
            C[0, a, :, 1] = (gy.ravel() - 0.5) * stride
            A[0, a, :, 2] = 4.0 * aw
            A[0, a, :, 3] = 4.0 * ah
            B[0, a, :, 4:] = 1.0
        rows = self.rng.choice(3 * cells, size=passing, replace=False)
        C[0, rows // cells, rows % cells, 4] = PASSING_BOOST
        ss = self.node("Mul", [s, s])
        y = self.node("Add", [self.node("Mul", [ss, self.const(A, "A")]),
                              self.node("Mul", [s, self.const(B, "B")])])
        y = self.node("Add", [y, self.const(C, "C")])
        return self.node("Reshape", [y, self.const(np.array([1, 3 * cells, OUTPUTS], np.int64))])


def build(seed):
    g = Graph(seed)

    def cat(a, b):
        return g.node("Concat", [a, b], axis=1)

    s = INPUT
    c = [channels(v) for v in (64, 128, 256, 512, 768, 1024)]
    x, s = g.conv("images", 3, c[0], s, 6, 2)           # P1/2
    x, s = g.conv(x, c[0], c[1], s, 3, 2)               # P2/4
    x = g.c3(x, c[1], c[1], s, depth(3))
    x, s = g.conv(x, c[1], c[2], s, 3, 2)               # P3/8
    p3 = x = g.c3(x, c[2], c[2], s, depth(6))
    x, s = g.conv(x, c[2], c[3], s, 3, 2)               # P4/16
    p4 = x = g.c3(x, c[3], c[3], s, depth(9))
    x, s = g.conv(x, c[3], c[4], s, 3, 2)               # P5/32
    p5 = x = g.c3(x, c[4], c[4], s, depth(3))
    x, s = g.conv(x, c[4], c[5], s, 3, 2)               # P6/64
    x = g.c3(x, c[5], c[5], s, depth(3))
    x = g.sppf(x, c[5], c[5], s)
    s6, s5, s4, s3 = s, s * 2, s * 4, s * 8

    h12, _ = g.conv(x, c[5], c[4], s6, 1)
    x = g.c3(cat(g.upsample(h12), p5), 2 * c[4], c[4], s5, depth(3), False)
    h16, _ = g.conv(x, c[4], c[3], s5, 1)
    x = g.c3(cat(g.upsample(h16), p4), 2 * c[3], c[3], s4, depth(3), False)
    h20, _ = g.conv(x, c[3], c[2], s4, 1)
    out3 = g.c3(cat(g.upsample(h20), p3), 2 * c[2], c[2], s3, depth(3),
                False)
    x, _ = g.conv(out3, c[2], c[2], s3, 3, 2)
    out4 = g.c3(cat(x, h20), 2 * c[2], c[3], s4, depth(3), False)
    x, _ = g.conv(out4, c[3], c[3], s4, 3, 2)
    out5 = g.c3(cat(x, h16), 2 * c[3], c[4], s5, depth(3), False)
    x, _ = g.conv(out5, c[4], c[4], s5, 3, 2)
    out6 = g.c3(cat(x, h12), 2 * c[4], c[5], s6, depth(3), False)

    heads = []
    features = [(out3, c[2], s3), (out4, c[3], s4), (out5, c[4], s5), (out6, c[5], s6)]
    for (stride, anchors), (feat, ch, size) in zip(ANCHORS, features):
        heads.append(g.detect(feat, ch, size, stride, anchors, PASSING_ROWS // len(ANCHORS)))
    g.nodes.append(helper.make_node("Concat", heads, ["output"], axis=1))
    rows = sum(3 * (INPUT // st) ** 2 for st, _ in ANCHORS)

    graph = helper.make_graph(
        g.nodes, "p6_detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, INPUT, INPUT])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, rows, OUTPUTS])],
        initializer=g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)],
                              producer_name="veldari-bench")
    return model, g.params, g.macs, rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--width", type=float, default=WIDTH)
    ap.add_argument("--depth", type=float, default=DEPTH)
    ap.add_argument("--input", type=int, default=INPUT)
    args = ap.parse_args()
    scaled(args.width, args.depth, args.input)
    start = time.time()
    model, params, macs, rows = build(args.seed)
    data = model.SerializeToString()
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    tmp = args.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, args.output)
    print(f"{args.output}: {len(data) / 1e6:.0f} MB, {params / 1e6:.1f} M parameters, "
          f"{2 * macs / 1e9:.0f} GFLOPs per image (convolutions), output 1x{rows}x{OUTPUTS}, "
          f"{time.time() - start:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
