#!/usr/bin/python3
"""Writes a random-weight species classifier of MobileNetV2's architecture, for benchmarks.

Usage: make_classifier.py OUTPUT.onnx [--labels N] [--input SIDE] [--seed N]

The network takes one 1x3xSIDExSIDE crop (default 224) and gives 1xN logits (default 20 labels):
a 3x3 stem, MobileNetV2's seventeen inverted-residual blocks (expansion 6, depthwise 3x3,
ReLU6), a 1x1 convolution to 1280 channels, global average pooling and a fully connected layer.
Batch norm is taken as folded into the convolutions. OUTPUT.json beside it is the description
(docs/classifiers.md): labels species-01 ... species-N, RGB, ImageNet mean and std, square crops
with a margin of 0.1. The weights are random, scaled so the features stay bounded; the file is
about 14 MB: never commit it.
"""

import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# (expansion, channels, repeats, first stride), as in MobileNetV2.
BLOCKS = [(1, 16, 1, 1), (6, 24, 2, 2), (6, 32, 3, 2), (6, 64, 4, 2), (6, 96, 3, 1),
          (6, 160, 3, 2), (6, 320, 1, 1)]
GAIN = 1.4


class Graph:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, base):
        self.count += 1
        return f"{base}{self.count}"

    def const(self, array, base):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(np.asarray(array, np.float32), n))
        return n

    def conv(self, x, cin, cout, k=1, stride=1, groups=1, relu=True):
        fan_in = cin // groups * k * k
        w = self.rng.standard_normal((cout, cin // groups, k, k)) * GAIN / np.sqrt(fan_in)
        b = self.rng.standard_normal(cout) * 0.01
        y = self.name("conv")
        self.nodes.append(helper.make_node(
            "Conv", [x, self.const(w, "w"), self.const(b, "b")], [y], kernel_shape=[k, k],
            strides=[stride, stride], pads=[k // 2] * 4, group=groups))
        if not relu:
            return y
        z = self.name("relu6")
        self.nodes.append(helper.make_node("Clip", [y, self.const(0.0, "lo"),
                                                    self.const(6.0, "hi")], [z]))
        return z


def build(labels, side, seed):
    g = Graph(seed)
    x = g.conv("input", 3, 32, k=3, stride=2)
    cin = 32
    for t, c, n, s in BLOCKS:
        for i in range(n):
            stride = s if i == 0 else 1
            hidden = cin * t
            y = x if t == 1 else g.conv(x, cin, hidden)
            y = g.conv(y, hidden, hidden, k=3, stride=stride, groups=hidden)
            y = g.conv(y, hidden, c, relu=False)
            if stride == 1 and cin == c:
                scaled = g.name("scaled")
                g.nodes.append(helper.make_node("Mul", [y, g.const(0.3, "res")], [scaled]))
                out = g.name("add")
                g.nodes.append(helper.make_node("Add", [x, scaled], [out]))
                y = out
            x, cin = y, c
    x = g.conv(x, cin, 1280)
    pooled = g.name("pool")
    g.nodes.append(helper.make_node("GlobalAveragePool", [x], [pooled]))
    flat = g.name("flat")
    g.nodes.append(helper.make_node("Flatten", [pooled], [flat], axis=1))
    w = g.rng.standard_normal((1280, labels)) / np.sqrt(1280)
    g.nodes.append(helper.make_node("Gemm", [flat, g.const(w, "fc"),
                                             g.const(np.zeros(labels), "fcb")], ["logits"]))
    graph = helper.make_graph(
        g.nodes, "classifier",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, side, side])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, labels])],
        initializer=g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)],
                              producer_name="veldari-bench")
    onnx.checker.check_model(model)
    return model


def main():
    p = argparse.ArgumentParser()
    p.add_argument("output")
    p.add_argument("--labels", type=int, default=20)
    p.add_argument("--input", type=int, default=224)
    p.add_argument("--seed", type=int, default=7)
    a = p.parse_args()
    model = build(a.labels, a.input, a.seed)
    onnx.save(model, a.output)
    description = {
        "labels": [f"species-{i + 1:02d}" for i in range(a.labels)],
        "channel_order": "RGB",
        "scale": 1 / 255,
        "mean": [0.485, 0.456, 0.406],
        "std": [0.229, 0.224, 0.225],
        "layout": "NCHW",
        "output": "logits",
        "crop": {"rule": "square", "margin": 0.1, "fill": [0, 0, 0]},
    }
    with open(os.path.splitext(a.output)[0] + ".json", "w") as f:
        json.dump(description, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
