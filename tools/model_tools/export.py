"""Exports a tower to ONNX with the names and shapes the program opens: the graph in
MODEL.onnx and its weights in one external file, MODEL.onnx.data. ONNX Runtime maps external
weights into memory instead of parsing them out of the graph's protobuf, which makes opening a
model of a gigabyte ten times faster, and a protobuf file could not hold more than 2 GiB."""
import os
import shutil
import tempfile

import onnx
import torch

from hub import ToolError

OPSET = 17


def _dims(value_info) -> list:
    return [d.dim_value if d.HasField("dim_value") else d.dim_param
            for d in value_info.type.tensor_type.shape.dim]


def check_interface(path: str, input_name: str, input_type: int, input_shape: list,
                    dimension: int) -> None:
    """Refuses a model whose graph lacks the one input and the one output the program
    opens, with their types and shapes."""
    model = onnx.load(path, load_external_data=False)
    inputs = [i for i in model.graph.input
              if i.name not in {t.name for t in model.graph.initializer}]
    outputs = list(model.graph.output)
    name = os.path.basename(path)
    if [i.name for i in inputs] != [input_name]:
        raise ToolError(f"exported {name} has inputs {[i.name for i in inputs]}, "
                        f"expected exactly '{input_name}'")
    if [o.name for o in outputs] != ["embedding"]:
        raise ToolError(f"exported {name} has outputs {[o.name for o in outputs]}, "
                        "expected exactly 'embedding'")
    if inputs[0].type.tensor_type.elem_type != input_type or _dims(inputs[0]) != input_shape:
        raise ToolError(f"exported {name}: input '{input_name}' is not "
                        f"{onnx.TensorProto.DataType.Name(input_type)} {input_shape}")
    out = outputs[0]
    if out.type.tensor_type.elem_type != onnx.TensorProto.FLOAT or _dims(out) != [1, dimension]:
        raise ToolError(f"exported {name}: output 'embedding' is "
                        f"{onnx.TensorProto.DataType.Name(out.type.tensor_type.elem_type)} "
                        f"{_dims(out)}, expected FLOAT [1, {dimension}]")


def export(tower: torch.nn.Module, example: torch.Tensor, input_name: str, out_dir: str,
           stem: str, dimension: int) -> list[str]:
    """Writes OUT_DIR/STEM.onnx (and STEM.onnx.data when needed); returns the file names."""
    scratch = tempfile.mkdtemp(prefix=f".export-{stem}-", dir=out_dir)
    try:
        raw = os.path.join(scratch, f"{stem}.onnx")
        with torch.no_grad():
            torch.onnx.export(tower, (example,), raw, input_names=[input_name],
                              output_names=["embedding"], opset_version=OPSET,
                              do_constant_folding=True, dynamo=False)
        model = onnx.load(raw, load_external_data=True)
        # The exporter may leave the padded output's shape unnamed; it is fixed.
        out = model.graph.output[0].type.tensor_type
        if len(out.shape.dim) == 2:
            for dim, value in zip(out.shape.dim, [1, dimension]):
                if not dim.HasField("dim_value"):
                    dim.dim_value = value
        target = os.path.join(out_dir, f"{stem}.onnx")
        onnx.save_model(model, target, save_as_external_data=True, all_tensors_to_one_file=True,
                        location=f"{stem}.onnx.data", size_threshold=1024)
        return [f"{stem}.onnx", f"{stem}.onnx.data"]
    except OSError as e:
        if e.errno == 28:
            raise ToolError(f"not enough disk space to export {stem}.onnx in {out_dir}")
        raise
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
