"""Writes model bundles as the engine loads them.

A bundle is a folder (`Name.mlmodelc`) holding `model.pt`, a TorchScript module whose `forward` takes and
returns `Dict[str, Tensor]`, and `model.json`, the description of its inputs, outputs and states:

    {"inputs":  [{"name": "x", "dataType": "float32", "shape": [1, 80, 100],
                  "shapeRange": [[1, 1], [80, 80], [1, null]]}],
     "outputs": [...], "states": [...], "metadata": {"k": "v"}, "functions": ["forward"]}

The loader checks every input and output against the description (names, data types, shapes), so
`check_bundle` runs the saved program once and checks its outputs the same way before a bundle is trusted.
"""

from __future__ import annotations

import copy
import hashlib
import json
import os
import shutil
import tempfile
from typing import Dict, Iterable, List, Optional, Sequence

import torch

DATA_TYPES = {"float32": torch.float32, "float16": torch.float16, "float64": torch.float64, "int32": torch.int32}


def feature(name: str, data_type: str, shape: Sequence[int], free_axes: Iterable[int] = (),
            lower: int = 1, upper: Optional[int] = None) -> dict:
    """One feature; the axes in `free_axes` accept any size from `lower` to `upper` (None: unbounded)."""
    if data_type not in DATA_TYPES:
        raise ValueError(f"unknown data type {data_type}")
    value = {"name": name, "dataType": data_type, "shape": [int(s) for s in shape]}
    free = set(free_axes)
    if free:
        value["shapeRange"] = [[lower, upper] if axis in free else [int(s), int(s)] for axis, s in enumerate(shape)]
    return value


def description(inputs: List[dict], outputs: List[dict], states: Optional[List[dict]] = None,
                metadata: Optional[Dict[str, str]] = None) -> dict:
    names_in = [f["name"] for f in inputs + (states or [])]
    names_out = [f["name"] for f in outputs + (states or [])]
    if len(set(names_in)) != len(names_in) or len(set(names_out)) != len(names_out):
        raise ValueError("a feature name is used twice")
    value: dict = {"inputs": inputs, "outputs": outputs}
    if states:
        value["states"] = states
    if metadata:
        value["metadata"] = {str(k): str(v) for k, v in metadata.items()}
    value["functions"] = ["forward"]
    return value


def _shape_allowed(described: dict, shape: Sequence[int]) -> bool:
    if "shapeRange" in described:
        ranges = described["shapeRange"]
        return len(ranges) == len(shape) and all(
            lo <= s and (hi is None or s <= hi) for (lo, hi), s in zip(ranges, shape))
    if "enumeratedShapes" in described:
        return any(list(shape) == list(e) for e in described["enumeratedShapes"])
    return list(shape) == list(described["shape"])


def check_outputs(desc: dict, outputs: Dict[str, torch.Tensor]) -> None:
    """Raises ValueError when outputs miss a described feature or break its type or shape."""
    for described in desc["outputs"] + desc.get("states", []):
        name = described["name"]
        if name not in outputs:
            raise ValueError(f"output {name} is missing")
        tensor = outputs[name]
        if tensor.dtype != DATA_TYPES[described["dataType"]]:
            raise ValueError(f"output {name} is {tensor.dtype}, described as {described['dataType']}")
        if not _shape_allowed(described, tensor.shape):
            raise ValueError(f"output {name} has shape {list(tensor.shape)}, not allowed by {described}")
        if tensor.is_floating_point() and not bool(torch.isfinite(tensor).all()):
            raise ValueError(f"output {name} holds non-finite values")


def write_bundle(folder: str, module: torch.nn.Module, desc: dict) -> None:
    """Scripts a copy of `module` (the live module keeps training) and installs the bundle at `folder`.

    The folder is built beside its destination and replaces it only once complete.
    """
    exported = copy.deepcopy(module).cpu().eval()
    for parameter in exported.parameters():
        parameter.requires_grad_(False)
    scripted = torch.jit.script(exported)
    parent = os.path.dirname(os.path.abspath(folder))
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".staging-", dir=parent)
    try:
        torch.jit.save(scripted, os.path.join(staging, "model.pt"))
        with open(os.path.join(staging, "model.json"), "w", encoding="utf-8") as f:
            json.dump(desc, f, indent=2)
            f.write("\n")
        if os.path.exists(folder):
            old = folder.rstrip("/") + ".old"
            shutil.rmtree(old, ignore_errors=True)
            os.replace(folder, old)
            os.replace(staging, folder)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.replace(staging, folder)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise


def load_bundle(folder: str):
    """(TorchScript module, description) of a written bundle."""
    with open(os.path.join(folder, "model.json"), encoding="utf-8") as f:
        desc = json.load(f)
    return torch.jit.load(os.path.join(folder, "model.pt"), map_location="cpu"), desc


def check_bundle(folder: str, inputs: Dict[str, torch.Tensor]) -> Dict[str, torch.Tensor]:
    """Runs the saved program on `inputs` (checked against the description) and checks its outputs."""
    program, desc = load_bundle(folder)
    for described in desc["inputs"] + desc.get("states", []):
        tensor = inputs.get(described["name"])
        if tensor is None or tensor.dtype != DATA_TYPES[described["dataType"]] or not _shape_allowed(described, tensor.shape):
            raise ValueError(f"{folder}: example input {described['name']} does not fit its description")
    with torch.no_grad():
        outputs = program(inputs)
    check_outputs(desc, outputs)
    return outputs


def sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_checksums(root: str, index_name: str = "SHA256SUMS") -> List[str]:
    """Writes `root/SHA256SUMS` (sha256sum's format, paths relative to root, sorted) over every file."""
    lines = []
    for directory, folders, files in os.walk(root):
        folders.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if relative == index_name or name.endswith(".part"):
                continue
            lines.append(f"{sha256(path)}  {relative}")
    lines.sort(key=lambda line: line.split("  ", 1)[1])
    temporary = os.path.join(root, index_name + ".part")
    with open(temporary, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(temporary, os.path.join(root, index_name))
    return lines
