"""Exports a tower to ONNX with the names and shapes the program opens, one file per model
(plus one external weight file, MODEL.onnx.data, when the weights pass what one protobuf
file can hold)."""
import os
import shutil
import tempfile

import onnx
import torch

from hub import ToolError

# A protobuf file cannot pass 2 GiB; stay well below it.
_SINGLE_FILE_LIMIT = 1_800_000_000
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
        weights = sum(os.path.getsize(os.path.join(scratch, f)) for f in os.listdir(scratch))
        model = onnx.load(raw, load_external_data=True)
        # The exporter may leave the padded output's shape unnamed; it is fixed.
        out = model.graph.output[0].type.tensor_type
        if len(out.shape.dim) == 2:
            for dim, value in zip(out.shape.dim, [1, dimension]):
                if not dim.HasField("dim_value"):
                    dim.dim_value = value
        target = os.path.join(out_dir, f"{stem}.onnx")
        names = [f"{stem}.onnx"]
        if weights > _SINGLE_FILE_LIMIT:
            onnx.save_model(model, target, save_as_external_data=True,
                            all_tensors_to_one_file=True, location=f"{stem}.onnx.data",
                            size_threshold=1024)
            names.append(f"{stem}.onnx.data")
        else:
            onnx.save_model(model, target)
        return names
    except OSError as e:
        if e.errno == 28:
            raise ToolError(f"not enough disk space to export {stem}.onnx in {out_dir}")
        raise
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
