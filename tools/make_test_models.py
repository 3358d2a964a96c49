#!/usr/bin/python3
"""Writes small ONNX models with the real encoder interfaces, for tests and benchmarks.

Text models take `input_ids` (int64 [1, Tokens]) and image models `pixels` (float32
[1, 3, P, P]); both give `embedding` (float32 [1, Dimension]). They carry meaning so that
features can be tested for it:

  <family>_image.onnx        the mean colour of the picture (undoing the family's pixel scale
                             and offsets) on embedding axes 0, 1, 2 (red, green, blue), plus a
                             small constant on axis 3 so that black is not a zero vector.
  <family>_text.onnx         axis k is 1 when the k-th colour word's token id occurs in the
                             text (--colour-ids, in red, green, blue order), plus the same
                             constant on axis 3; so "red" lands where a red picture does.
  <family>_grey_zero.onnx    an image model whose output is zero for mid grey (128, 128, 128).
  <family>_slow.onnx         an image model that multiplies 512 x 512 matrices --slow-steps
                             times: long enough to cancel mid-run.

Usage: make_test_models.py --out DIR --family clip|siglip2 --colour-ids R,G,B [--slow-steps N]
Needs Debian's python3-onnx and python3-numpy (run with /usr/bin/python3).
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FAMILIES = {
    # dimension, pixels, tokens, scale, offsets (the encoder's pixel constants)
    "clip": (768, 224, 76, np.float32(0.0146016795),
             [np.float32(-1.7922626), np.float32(-1.7520971), np.float32(-1.4802197)]),
    "siglip2": (1152, 384, 64, np.float32(2 / 255), [np.float32(-1)] * 3),
}
BIAS = 0.1


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="vellora-test-models")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def colour_means(family, grey_zero=False):
    """Nodes from `pixels` to `rgb` [1, 3]: each channel's mean intensity in 0..1."""
    _, _, _, scale, offsets = FAMILIES[family]
    shift = np.array(offsets, dtype=np.float32).reshape(1, 3)
    inits = [const("range", np.float32(255) * scale)]
    if grey_zero:
        # Distance from mid grey, with a dead zone that absorbs rounding: exactly
        # zero for the grey picture.
        shift = shift + np.float32(128) * scale
        nodes = [
            helper.make_node("ReduceMean", ["pixels"], ["mean"], axes=[2, 3], keepdims=0),
            helper.make_node("Sub", ["mean", "shift"], ["offset"]),
            helper.make_node("Abs", ["offset"], ["distance"]),
            helper.make_node("Sub", ["distance", "dead_zone"], ["beyond"]),
            helper.make_node("Relu", ["beyond"], ["shifted"]),
            helper.make_node("Div", ["shifted", "range"], ["rgb"]),
        ]
        inits.append(const("dead_zone", np.float32(1e-3)))
    else:
        nodes = [
            helper.make_node("ReduceMean", ["pixels"], ["mean"], axes=[2, 3], keepdims=0),
            helper.make_node("Sub", ["mean", "shift"], ["shifted"]),
            helper.make_node("Div", ["shifted", "range"], ["rgb"]),
        ]
    inits.append(const("shift", shift))
    return nodes, inits


def image_model(family, path, grey_zero=False):
    dim, p, _, _, _ = FAMILIES[family]
    nodes, inits = colour_means(family, grey_zero)
    w = np.zeros((3, dim), dtype=np.float32)
    w[0, 0] = w[1, 1] = w[2, 2] = 1
    bias = np.zeros(dim, dtype=np.float32)
    if not grey_zero:
        bias[3] = BIAS
    nodes += [helper.make_node("MatMul", ["rgb", "w"], ["projected"]),
              helper.make_node("Add", ["projected", "bias"], ["embedding"])]
    inits += [const("w", w), const("bias", bias)]
    graph = helper.make_graph(
        nodes, "image", [helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, p, p])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])], inits)
    save(graph, path)


def text_model(family, path, colour_ids):
    dim, _, tokens, _, _ = FAMILIES[family]
    w = np.zeros((3, dim), dtype=np.float32)
    w[0, 0] = w[1, 1] = w[2, 2] = 1
    bias = np.zeros(dim, dtype=np.float32)
    bias[3] = BIAS
    nodes = [
        helper.make_node("Unsqueeze", ["input_ids", "last_axis"], ["ids3"]),
        helper.make_node("Equal", ["ids3", "colour_ids"], ["hits"]),
        helper.make_node("Cast", ["hits"], ["hits_f"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMax", ["hits_f"], ["present"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["present", "w"], ["projected"]),
        helper.make_node("Add", ["projected", "bias"], ["embedding"]),
    ]
    inits = [const("last_axis", np.array([2], dtype=np.int64)),
             const("colour_ids", np.array(colour_ids, dtype=np.int64)),
             const("w", w), const("bias", bias)]
    graph = helper.make_graph(
        nodes, "text", [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, tokens])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])], inits)
    save(graph, path)


def slow_model(family, path, steps):
    dim, p, _, _, _ = FAMILIES[family]
    n = 512
    rng = np.random.default_rng(5)
    nodes, inits = colour_means(family)
    nodes += [helper.make_node("MatMul", ["rgb", "spread"], ["row"]),
              helper.make_node("Expand", ["row", "square"], ["x0"])]
    inits += [const("spread", rng.standard_normal((3, n)).astype(np.float32)),
              const("square", np.array([n, n], dtype=np.int64)),
              const("weights", (rng.standard_normal((n, n)) / np.sqrt(n)).astype(np.float32)),
              const("out", rng.standard_normal((n, dim)).astype(np.float32) / np.sqrt(n))]
    for i in range(steps):
        nodes += [helper.make_node("MatMul", [f"x{i}", "weights"], [f"m{i}"]),
                  helper.make_node("Tanh", [f"m{i}"], [f"x{i + 1}"])]
    nodes += [helper.make_node("ReduceMean", [f"x{steps}"], ["pooled"], axes=[0], keepdims=1),
              helper.make_node("MatMul", ["pooled", "out"], ["embedding"])]
    graph = helper.make_graph(
        nodes, "slow", [helper.make_tensor_value_info("pixels", TensorProto.FLOAT, [1, 3, p, p])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dim])], inits)
    save(graph, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--family", required=True, choices=sorted(FAMILIES))
    parser.add_argument("--colour-ids", required=True, help="token ids of red, green, blue")
    parser.add_argument("--slow-steps", type=int, default=200)
    args = parser.parse_args()
    ids = [int(v) for v in args.colour_ids.split(",")]
    os.makedirs(args.out, exist_ok=True)
    f = args.family
    image_model(f, os.path.join(args.out, f"{f}_image.onnx"))
    image_model(f, os.path.join(args.out, f"{f}_grey_zero.onnx"), grey_zero=True)
    text_model(f, os.path.join(args.out, f"{f}_text.onnx"), ids)
    slow_model(f, os.path.join(args.out, f"{f}_slow.onnx"), args.slow_steps)


if __name__ == "__main__":
    main()
