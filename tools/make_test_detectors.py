#!/usr/bin/python3
"""Writes small detector models with the real YuNet and NanoDet interfaces, for tests.

The face model takes `input` (float32 [1, 3, 640, 640]) and gives cls_8 ... bbox_32; the
animal model takes `input.1` (float32 [1, 3, 416, 416]) and gives 792, 814, 836 (class scores,
[1, cells, 80]) and 795, 817, 839 (box distributions, [1, cells, 32]). Every output is a
constant laid out by a JSON specification, so a test places known boxes:

  {"kind": "face" | "animal",
   "values": {"<output>": [[flat index, value], ...]},   sparse values; the rest is "fill"
   "fill": {"<output>": value},                          default 0
   "shapes": {"<output>": [dims]},                       replaces an output's real shape
   "blue": ["<output>", flat index]}                     that value becomes the mean of the
                                                         input's plane 0 divided by 255

Usage: make_test_detectors.py --spec JSON --out FILE
Needs Debian's python3-onnx and python3-numpy (run with /usr/bin/python3).
"""
import argparse
import json

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

STRIDES = (8, 16, 32)


def outputs(kind):
    """The real outputs of the kind: name and shape, in the detector's order."""
    if kind == "face":
        side = 640
        out = []
        for prefix, width in (("cls", 1), ("obj", 1), ("bbox", 4)):
            for s in STRIDES:
                out.append((f"{prefix}_{s}", [1, (side // s) ** 2, width]))
        return "input", side, out
    side = 416
    cls = [("792", 8), ("814", 16), ("836", 32)]
    dist = [("795", 8), ("817", 16), ("839", 32)]
    out = [(n, [1, (side // s) ** 2, 80]) for n, s in cls]
    out += [(n, [1, (side // s) ** 2, 32]) for n, s in dist]
    return "input.1", side, out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spec", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    spec = json.loads(args.spec)
    input_name, side, outs = outputs(spec["kind"])
    values = spec.get("values", {})
    fill = spec.get("fill", {})
    shapes = spec.get("shapes", {})
    blue = spec.get("blue")

    nodes = [
        helper.make_node("Slice", [input_name, "starts", "ends", "axes"], ["plane0"]),
        helper.make_node("ReduceMean", ["plane0"], ["blue_mean"], axes=[0, 1, 2, 3], keepdims=0),
        helper.make_node("Mul", ["blue_mean", "scale"], ["blue_value"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
        numpy_helper.from_array(np.array(1 / 255, dtype=np.float32), "scale"),
    ]
    graph_outputs = []
    for name, shape in outs:
        shape = shapes.get(name, shape)
        data = np.full(int(np.prod(shape)), np.float32(fill.get(name, 0)), dtype=np.float32)
        for index, value in values.get(name, []):
            data[index] = value
        mask = np.zeros_like(data)
        if blue and blue[0] == name:
            data[blue[1]] = 0
            mask[blue[1]] = 1
        inits.append(numpy_helper.from_array(data.reshape(shape), f"{name}_base"))
        inits.append(numpy_helper.from_array(mask.reshape(shape), f"{name}_mask"))
        # Every output depends on the input, so the runtime cannot fold the graph away.
        nodes.append(helper.make_node("Mul", [f"{name}_mask", "blue_value"], [f"{name}_blue"]))
        nodes.append(helper.make_node("Add", [f"{name}_base", f"{name}_blue"], [name]))
        graph_outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
    graph = helper.make_graph(
        nodes, spec["kind"],
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, [1, 3, side, side])],
        graph_outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="vellora-test-detectors")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, args.out)


if __name__ == "__main__":
    main()
