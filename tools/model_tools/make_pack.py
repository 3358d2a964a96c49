"""Makes a signed Vellora model pack from a model family's published weights.

  make-pack clip|siglip2 [--out ZIP] [--hub-name NAME] [--revision REV]
  make-pack --public-key

Downloads the release from the model hub by name, exports its image and text towers to ONNX
with the program's interfaces, adds the tokenizer files, provenance and licence texts, signs
the manifest with the user's own Ed25519 key (made on first use, owner-only, in the user's
configuration folder) and writes the pack ZIP, whose path it prints last.
"""
import argparse
import base64
import hashlib
import json
import os
import platform
import shutil
import signal
import sys
import tempfile
import warnings

from families import FAMILIES, Family
from hub import Release, ToolError, download, find_release
import pack

_MIT = """Permission is hereby granted, free of charge, to any person obtaining a copy of this
software and associated documentation files (the "Software"), to deal in the Software without
restriction, including without limitation the rights to use, copy, modify, merge, publish,
distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the
Software is furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING
BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM,
DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
"""


# Changes whenever the maker writes packs differently, so a pack made by an earlier version
# is never taken for one of this version's.
MAKER_VERSION = 2


def say(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def default_out(family: Family, release: Release, key) -> str:
    """Where a pack goes unless the user says: named by the release, the maker's version and
    the signing key, so that packs signed by another key never take each other's place."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    name = release.hub_name.replace("/", "--")
    signer = hashlib.sha256(pack.public_key_text(key).encode()).hexdigest()[:8]
    return os.path.join(base, "vellora", "packs", f"{family.id}-{name}-{release.revision[:12]}"
                                                  f"-v{MAKER_VERSION}-{signer}.zip")


def licence_texts(release: Release) -> tuple[str, str]:
    """LICENSE.txt and NOTICE.txt: the release's own licence file where it has one, else the
    text of the licence its model card names."""
    own = next((f for f in ("LICENSE", "LICENSE.txt", "LICENSE.md") if f in release.files), None)
    origin = f"{release.hub_name} at revision {release.revision} (https://huggingface.co/{release.hub_name})"
    if own:
        with open(os.path.join(release.folder, own), encoding="utf-8", errors="replace") as f:
            licence = f.read()
    elif release.licence == "apache-2.0" and os.path.exists("/usr/share/common-licenses/Apache-2.0"):
        with open("/usr/share/common-licenses/Apache-2.0") as f:
            licence = f"The model {origin} is published under the Apache License 2.0:\n\n" + f.read()
    elif release.licence == "mit":
        licence = (f"The model {origin} is published under the MIT licence by its authors:\n\n"
                   f"Copyright (c) the authors of {release.hub_name}\n\n" + _MIT)
    elif release.licence:
        licence = (f"The model {origin} is published under the licence '{release.licence}', "
                   "as its model card states; see the model card for its terms.\n")
    else:
        raise ToolError(f"{release.hub_name} states no licence; a pack needs one")
    notice = f"This pack holds {origin}, converted to ONNX for Vellora by make-pack.\n"
    for name in ("NOTICE", "NOTICE.txt"):
        if name in release.files:
            with open(os.path.join(release.folder, name), encoding="utf-8", errors="replace") as f:
                notice += "\n" + f.read()
    return licence, notice


def tool_versions() -> dict[str, str]:
    import huggingface_hub
    import onnx
    import torch
    import transformers

    return {"python": platform.python_version(), "torch": torch.__version__,
            "transformers": transformers.__version__, "onnx": onnx.__version__,
            "huggingface_hub": huggingface_hub.__version__}


def check_space(folder: str, release: Release) -> None:
    weights = sum(os.path.getsize(os.path.join(release.folder, n)) for n in release.files
                  if n.endswith((".safetensors", ".bin")))
    # The exported models, their scratch copies and the ZIP.
    needed = 3 * weights + (256 << 20)
    free = shutil.disk_usage(folder).free
    if free < needed:
        raise ToolError(f"not enough disk space in {folder}: {needed / 2**30:.2f} GiB needed, "
                        f"{free / 2**30:.2f} GiB free")


def make(family: Family, out: str | None, hub_name: str | None, revision: str | None) -> str:
    import torch

    from export import check_interface, export
    from towers import load_model, model_dimension, towers

    key = pack.signing_key()  # before the long work, so a key problem shows at once
    if out and os.path.exists(out):
        raise ToolError(f"{out} already exists; remove it or choose another --out")
    say(f"Finding {hub_name or family.name} on the model hub")
    release = download(find_release(family, hub_name, revision), family)
    out = os.path.abspath(out or default_out(family, release, key))
    if os.path.exists(out):
        raise ToolError(f"{out} already exists; remove it or choose another --out")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    check_space(os.path.dirname(out), release)

    stage = tempfile.mkdtemp(prefix=".make-pack-", dir=os.path.dirname(out))
    try:
        say(f"Loading {release.hub_name}")
        torch.set_num_threads(max(1, min(os.cpu_count() or 1, 8)))
        model = load_model(release.folder)
        native = model_dimension(model)
        image, text = towers(model, family)
        say(f"Exporting the image encoder (1 of 2): {family.pixels} px in, {native} values out")
        members = export(image, torch.zeros(1, 3, family.pixels, family.pixels), "pixels",
                         stage, "image", family.dimension)
        check_interface(os.path.join(stage, "image.onnx"), "pixels", 1,
                        [1, 3, family.pixels, family.pixels], family.dimension)
        say(f"Exporting the text encoder (2 of 2): {family.tokens} tokens in")
        members += export(text, torch.zeros(1, family.tokens, dtype=torch.int64), "input_ids",
                          stage, "text", family.dimension)
        check_interface(os.path.join(stage, "text.onnx"), "input_ids", 7, [1, family.tokens],
                        family.dimension)
        del model, image, text

        for name in family.tokenizer_files:
            shutil.copyfile(os.path.join(release.folder, name), os.path.join(stage, name))
        licence, notice = licence_texts(release)
        provenance = {
            "hubName": release.hub_name,
            "revision": release.revision,
            "licence": release.licence,
            "files": dict(sorted(release.files.items())),
            "tools": tool_versions(),
            "maker": MAKER_VERSION,
            "opset": 17,
            "embedding": {"model": native, "pack": family.dimension,
                          "padding": "zeros" if native < family.dimension else "none"},
        }
        texts = {"LICENSE.txt": licence, "NOTICE.txt": notice,
                 "provenance.json": json.dumps(provenance, indent=1) + "\n"}
        for name, content in texts.items():
            with open(os.path.join(stage, name), "w", encoding="utf-8") as f:
                f.write(content)
        members += list(family.tokenizer_files) + list(texts)

        say("Signing the manifest")
        manifest = pack.manifest_bytes(family.id, stage, members)
        signature = base64.b64encode(key.sign(manifest)).decode()
        say(f"Writing {out}")
        pack.write_zip(out, stage, members, manifest, signature,
                       progress=lambda name: say(f"  adding {name}"))
        return out
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def _interrupt(*_):
    raise KeyboardInterrupt()


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="make-pack", description=__doc__.split("\n\n")[0])
    parser.add_argument("model", nargs="?", choices=sorted(FAMILIES), help="the model family")
    parser.add_argument("--out", help="where to write the pack ZIP (default: under ~/.cache/vellora/packs)")
    parser.add_argument("--hub-name", help="a hub release to use instead of the family's")
    parser.add_argument("--revision", help="a revision of the release (default: its main branch)")
    parser.add_argument("--public-key", action="store_true",
                        help="print the base64 public key of your pack-signing key")
    args = parser.parse_args(argv)
    # The exporter's tracing notes are for model authors, not for someone making a pack.
    warnings.filterwarnings("ignore")
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        if args.public_key:
            print(pack.public_key_text(pack.signing_key()))
            return 0
        if not args.model:
            parser.error("name the model family: clip or siglip2")
        print(make(FAMILIES[args.model], args.out, args.hub_name, args.revision))
        return 0
    except ToolError as e:
        say(f"make-pack: {e}")
        return 1
    except KeyboardInterrupt:
        say("make-pack: cancelled; nothing was written under the pack's name")
        return 130
    except OSError as e:
        if e.errno == 28:
            say(f"make-pack: not enough disk space: {e}")
        else:
            say(f"make-pack: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
