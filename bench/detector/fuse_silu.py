#!/usr/bin/python3
"""Writes a copy of an ONNX model with every SiLU written as one node: each Mul(x, Sigmoid(x))
whose Sigmoid feeds nothing else becomes a node of type Swish, which OpenCV's importer makes
into its Swish layer (one activation, which a convolution before it can take in). An
experiment for docs/benchmarks.md, not used by the product.

Usage: fuse_silu.py IN.onnx OUT.onnx
"""

import sys
from collections import Counter

import onnx
from onnx import helper


def main(src, dst):
    model = onnx.load(src)
    graph = model.graph
    consumers = Counter(i for n in graph.node for i in n.input)
    sigmoid_of = {n.output[0]: n for n in graph.node if n.op_type == "Sigmoid"}
    drop = set()
    nodes = []
    for n in graph.node:
        if n.op_type == "Mul" and len(n.input) == 2:
            for a, b in ((0, 1), (1, 0)):
                s = sigmoid_of.get(n.input[b])
                if s is not None and s.input[0] == n.input[a] and consumers[s.output[0]] == 1:
                    drop.add(s.output[0])
                    nodes.append(helper.make_node("Swish", [n.input[a]], [n.output[0]],
                                                  name="swish_" + n.output[0]))
                    break
            else:
                nodes.append(n)
        else:
            nodes.append(n)
    nodes = [n for n in nodes if not (n.op_type == "Sigmoid" and n.output[0] in drop)]
    fused = len(graph.node) - len(nodes)
    del graph.node[:]
    graph.node.extend(nodes)
    onnx.save(model, dst)
    print("%d SiLU pairs written as Swish nodes" % fused)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
