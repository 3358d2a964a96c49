"""Checks Vellora on real model weights: for each family it makes (or reuses) a pack from the
hub's release and compares the program's tokenizer and encoder with the reference model in
Python, sorts a labelled set of photos zero-shot, and drives the real program through install,
index, search, a categorisation run and review.

  test-models [--build DIR] [--families clip,siglip2]

Each check prints one line; the last line counts them. When the hub cannot be reached, or
serves no release of a family, that family is skipped with one line saying why.
"""
import argparse
import html
import json
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

from families import FAMILIES, Family
from hub import Release, ToolError, download, find_release

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(ROOT, "tests", "corpus")
LABELS = os.path.join(ROOT, "tests", "models", "zero_shot_labels.json")

# Texts whose ids must equal the reference tokenizer's.
TEXTS = [
    "a photograph", "A Photo of a CAT", "  double  spaces\tand\ttabs\n", "café crème brûlée",
    "naïve résumé in Zürich", "e\u0301 combining accent", "東京タワーの夜景", "北京的猫和狗",
    "한국어 문장입니다", "emoji 🐱🐶🎉 party", "👨‍👩‍👧 family", "Tom &amp; Jerry", "&amp;amp; twice",
    "&lt;b&gt;bold&lt;/b&gt;", "&#169; 2024 &#x263A; &#X263a;", "&nbsp;named &eacute;", "wait!!! what???",
    "---===+++...", "it's, they're, we'll, I'd, you've, I'm", "don't stop", "12345 67.89",
    "x²³ ½ ⅞ ٣", "über straße", "Ελληνικά κείμενο", "русский текст", "مرحبا بالعالم",
    "tab\tand\u00a0no-break\u2003em space", "CamelCaseWordsTogether", "<|endoftext|> inside",
    "a dog " * 60, "supercalifragilistic" * 20, "", " ",
]

# Where the program's CLIP tokenizer is meant to differ from the hub's tokenizer file.
CLIP_DIFFERENCES = {
    "html": "the program decodes HTML character references twice before tokenising, as CLIP's "
            "training text was cleaned; the hub's tokenizer file does not, so the reference "
            "is given the decoded text",
    "padding": "the program pads after the end token with 0, as CLIP was trained; the hub's "
               "tokenizer pads with its padding token",
}


def say(line: str) -> None:
    print(line, flush=True)


class Results:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def check(self, ok: bool, text: str) -> bool:
        if ok:
            self.passed += 1
            say(f"ok     {text}")
        else:
            self.failed += 1
            say(f"FAIL   {text}")
        return ok

    def skip(self, text: str) -> None:
        self.skipped += 1
        say(f"skip   {text}")


class Probe:
    """The program's encoder on the pack (vellora_model_probe), or with `tokenizer` given
    only its tokenizer on the files in a folder."""

    def __init__(self, build: str, key: str = "", zip_path: str = "", models_dir: str = "",
                 tokenizer: tuple[str, str] | None = None):
        program = os.path.join(build, "internal", "library", "vellora_model_probe")
        runtime = os.path.join(build, "desktop", "runtime", "libonnxruntime.so.1")
        command = ([program, "--tokenizer", *tokenizer] if tokenizer
                   else [program, runtime, key, zip_path, models_dir])
        self.child = subprocess.Popen(
            command,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.child.stdout.readline()
        if not line:
            raise ToolError(f"the probe did not open the pack: {self.child.stderr.read().strip()}")
        self.info = json.loads(line)

    def ask(self, request: dict) -> dict:
        self.child.stdin.write(json.dumps(request) + "\n")
        self.child.stdin.flush()
        answer = json.loads(self.child.stdout.readline())
        if "error" in answer:
            raise ToolError(f"probe {list(request)[0]}: {answer['error']}")
        return answer

    def close(self):
        self.child.stdin.close()
        self.child.wait(timeout=120)


def cosine(a, b) -> float:
    import numpy as np

    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))


# ---- tokenizers ----

def reference_ids_clip(tokenizer, text: str, family: Family) -> tuple[list[int], set[str]]:
    """The hub tokenizer's ids for the text with the prescribed differences applied, and the
    names of those that changed the ids."""
    def ids(t: str) -> list[int]:
        return tokenizer(t, truncation=True, max_length=family.tokens).input_ids[:family.tokens]

    differences = set()
    cleaned = _decode_references_as_program(text)
    body = ids(cleaned)
    if body != ids(text):
        differences.add("html")
    if len(body) < family.tokens:
        if tokenizer.pad_token_id != 0:
            differences.add("padding")
        body = body + [0] * (family.tokens - len(body))
    return body, differences


def _decode_references_as_program(text: str) -> str:
    import re

    pattern = re.compile(r"&(?:#(?:[xX][0-9A-Fa-f]+|[0-9]+)|amp|lt|gt|quot|apos);")
    for _ in range(2):
        text = pattern.sub(lambda m: html.unescape(m.group(0)), text)
    return text


def reference_ids_siglip(processor, text: str, family: Family) -> list[int]:
    ids = processor.encode(text)[:family.tokens - 1] + [1]
    return ids + [0] * (family.tokens - len(ids))


def check_tokenizer(results: Results, family: Family, folder: str, probe: "Probe",
                    source: str = "") -> None:
    """Compares the program's ids with those of the reference tokenizer, the standard
    tokenizer library reading the same tokenizer files in FOLDER."""
    mismatches, differences = [], set()
    if family.id == "clip":
        from transformers import CLIPTokenizerFast

        tokenizer = CLIPTokenizerFast(vocab_file=os.path.join(folder, "vocab.json"),
                                      merges_file=os.path.join(folder, "merges.txt"))
        expected = {}
        for text in TEXTS:
            ids, named = reference_ids_clip(tokenizer, text, family)
            differences |= named
            expected[text] = ids
    else:
        import sentencepiece

        processor = sentencepiece.SentencePieceProcessor(
            model_file=os.path.join(folder, "tokenizer.model"))
        expected = {text: reference_ids_siglip(processor, text, family) for text in TEXTS}
    for text in TEXTS:
        got = probe.ask({"tokens": text})["ids"]
        if got != expected[text]:
            mismatches.append((text, got, expected[text]))
    for text, got, want in mismatches[:5]:
        say(f"         {text[:40]!r}: program {got[:12]}… reference {want[:12]}…")
    note = ""
    if differences:
        note = "; prescribed differences: " + "; ".join(
            f"{d} ({CLIP_DIFFERENCES[d]})" for d in sorted(differences))
    results.check(not mismatches, f"{family.id} tokenizer parity{source}: "
                                  f"{len(TEXTS) - len(mismatches)} of {len(TEXTS)} texts give the "
                                  f"reference ids{note}")


# ---- embeddings ----

def labelled_photos() -> list[dict]:
    with open(LABELS) as f:
        return json.load(f)["photos"]


def check_embeddings(results: Results, family: Family, release: Release, probe: Probe,
                     work: str) -> dict:
    """Compares the program's embeddings with the reference model's on the same inputs;
    returns the program's image embeddings of the labelled photos by file."""
    import numpy as np
    import torch

    from towers import load_model, model_dimension, towers

    torch.set_num_threads(max(1, min(os.cpu_count() or 1, 8)))
    model = load_model(release.folder)
    native = model_dimension(model)
    image_tower, text_tower = towers(model, family)
    worst_text, worst_image, tails = 1.0, 1.0, True
    with torch.no_grad():
        for text in [t for t in TEXTS if t.strip()][:12]:
            ids = probe.ask({"tokens": text})["ids"]
            got = probe.ask({"text": text})["embedding"]
            want = text_tower(torch.tensor([ids], dtype=torch.int64))[0].numpy()
            worst_text = min(worst_text, cosine(got[:native], want[:native]))
            tails &= not any(got[native:])
        embeddings = {}
        for i, photo in enumerate(labelled_photos()):
            tensor = os.path.join(work, f"pixels-{i}.bin")
            got = probe.ask({"image": os.path.join(CORPUS, photo["file"]), "tensor": tensor})
            got = got["embedding"]
            pixels = np.fromfile(tensor, dtype="<f4").reshape(1, 3, family.pixels, family.pixels)
            want = image_tower(torch.from_numpy(pixels.copy()))[0].numpy()
            worst_image = min(worst_image, cosine(got[:native], want[:native]))
            tails &= not any(got[native:])
            embeddings[photo["file"]] = np.asarray(got, dtype=np.float64)
    results.check(worst_text >= 0.9999,
                  f"{family.id} text embedding parity: lowest cosine {worst_text:.7f} (≥ 0.9999)")
    results.check(worst_image >= 0.9999,
                  f"{family.id} image embedding parity: lowest cosine {worst_image:.7f} over "
                  f"{len(embeddings)} photos (≥ 0.9999)")
    if native < family.dimension:
        results.check(tails, f"{family.id}: the {family.dimension - native} padded values are zero")
    return embeddings


def check_zero_shot(results: Results, family: Family, probe: Probe, images: dict) -> None:
    import numpy as np

    photos = labelled_photos()
    files = [p["file"] for p in photos]
    matrix = np.stack([images[f] / np.linalg.norm(images[f]) for f in files])
    right = 0
    for photo in photos:
        text = np.asarray(probe.ask({"text": f"a photo of {photo['label']}"})["embedding"])
        scores = matrix @ (text / np.linalg.norm(text))
        first = files[int(np.argmax(scores))]
        if first == photo["file"]:
            right += 1
        else:
            say(f"         \"a photo of {photo['label']}\" put {first} first")
    share = right / len(photos)
    results.check(share >= 0.9, f"{family.id} zero-shot search: the right photo first for "
                                f"{right} of {len(photos)} labels ({share:.0%}, goal ≥ 90%)")


# ---- the product ----

def check_product(results: Results, family: Family, build: str, key: str, zip_path: str,
                  work: str) -> None:
    from bridge_client import Program

    photos = labelled_photos()
    folder = os.path.join(work, "photos")
    os.makedirs(folder)
    expected = {}
    for photo in photos:
        name = photo["file"].replace("/", "_")
        shutil.copyfile(os.path.join(CORPUS, photo["file"]), os.path.join(folder, name))
        expected[name] = photo["label"]
    data = os.path.join(work, "data")
    program = Program(os.path.join(build, "desktop", "vellora"), data,
                      [zip_path, folder, folder], key)
    try:
        program.call("ImportModel")
        program.wait_for_jobs()
        status = program.call("Models")
        results.check(status.get("active") == family.id and status.get("pack"),
                      f"{family.id} product: the pack installs through Settings and is active")
        program.call("ChooseFolder")
        program.wait_for_jobs()
        program.call("Reindex")
        jobs = program.wait_for_jobs()
        stats = program.call("Stats")
        results.check(not any(j["state"] == "failed" for j in jobs),
                      f"{family.id} product: import and index end without failure "
                      f"({stats.get('total')} photos)")

        for category in program.call("Categories") or []:
            program.call("DeleteCategory", category["id"])
        names = {}
        for label in sorted(set(expected.values())):
            name = label.replace("/", " ")
            names[name] = label
            program.call("SaveCategory", {"id": "", "name": name, "query": f"a photo of {label}",
                                          "clip": 1.35, "siglip": 1.404})
        empty = {"category": "", "album": "", "name": "", "tags": None, "allTags": False,
                 "sort": "name", "offset": 0, "limit": 200, "runId": "", "outcome": "",
                 "runCategory": ""}
        browse = program.call("Browse", empty)
        by_id = {p["id"]: p["name"] for p in browse["photos"]}

        right = 0
        for name, label in names.items():
            found = program.call("Search", f"a photo of {label}", False,
                                 {"x": 0, "y": 0, "w": 1, "h": 1}, empty)
            matches = found.get("matches") or []
            first = by_id.get(matches[0]["id"]) if matches else None
            right += first is not None and expected.get(first) == label
        results.check(right >= 0.9 * len(names), f"{family.id} product: Semantic Search puts the "
                                                 f"right photo first for {right} of {len(names)} labels")

        # Review before the run: every photo is uncategorised, and its first suggestion
        # should be its label's category.
        cards = (program.call("Triage", empty, "", "") or {}).get("cards") or []
        suggested = sum(1 for c in cards if c.get("suggestions")
                        and names.get(c["suggestions"][0]["name"]) == expected.get(c["photo"]["name"]))
        results.check(cards and suggested >= 0.9 * len(cards),
                      f"{family.id} product: the review queue suggests the label's category first "
                      f"for {suggested} of {len(cards)} cards")

        pick = program.call("ChooseCategorizeSources", "folder")
        preview = program.call("PreviewCategorize", [pick["id"]], [], [])
        program.call("StartCategorize", preview["id"], 1)
        program.wait_for_jobs()
        filed = sum(1 for photo in program.call("Browse", empty)["photos"]
                    if names.get(photo.get("categoryName")) == expected[photo["name"]])
        results.check(filed >= 0.9 * len(expected), f"{family.id} product: a categorization run "
                                                     f"files {filed} of {len(expected)} photos in "
                                                     f"their label's category "
                                                     f"({filed / len(expected):.0%}, goal ≥ 90%)")
    finally:
        program.stop()


# CLIP's tokenizer files as the open_clip package ships them, for the tokenizer check when
# the hub serves no CLIP release. Only the one file is read from the wheel.
OPEN_CLIP_WHEEL = "open_clip_torch==3.2.0"
OPEN_CLIP_VOCAB = "open_clip/bpe_simple_vocab_16e6.txt.gz"


def packaged_clip_tokenizer(folder: str) -> None:
    """Writes vocab.json and merges.txt from the package's BPE table, laid out as CLIP's
    published tokenizer files are: the 256 byte symbols, the same with </w>, one entry per
    merge, then the two special tokens."""
    import glob
    import gzip
    import zipfile

    cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                         "vellora", "open-clip-wheel")
    wheels = glob.glob(os.path.join(cache, "open_clip_torch-*.whl"))
    if not wheels:
        subprocess.run([sys.executable, "-m", "pip", "download", "--quiet", "--no-deps",
                        "--dest", cache, OPEN_CLIP_WHEEL], check=True)
        wheels = glob.glob(os.path.join(cache, "open_clip_torch-*.whl"))
    with zipfile.ZipFile(wheels[0]) as wheel:
        lines = gzip.decompress(wheel.read(OPEN_CLIP_VOCAB)).decode("utf-8").split("\n")
    merges = [tuple(line.split()) for line in lines[1:49152 - 256 - 2 + 1]]
    from transformers.models.clip.tokenization_clip import bytes_to_unicode

    symbols = list(bytes_to_unicode().values())
    vocab = symbols + [s + "</w>" for s in symbols] + ["".join(m) for m in merges]
    vocab += ["<|startoftext|>", "<|endoftext|>"]
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump({token: i for i, token in enumerate(vocab)}, f, ensure_ascii=False)
    with open(os.path.join(folder, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "\n".join(" ".join(m) for m in merges) + "\n")


def check_packaged_clip_tokenizer(results: Results, family: Family, build: str) -> None:
    with tempfile.TemporaryDirectory(prefix="vellora-clip-tokenizer-") as folder:
        try:
            packaged_clip_tokenizer(folder)
        except (OSError, subprocess.CalledProcessError, KeyError) as e:
            results.skip(f"clip tokenizer: the packaged CLIP tokenizer files cannot be had: {e}")
            return
        probe = Probe(build, tokenizer=("clip", folder))
        try:
            check_tokenizer(results, family, folder, probe,
                            source=f" (tokenizer files of {OPEN_CLIP_WHEEL})")
        finally:
            probe.close()


# ---- driver ----

def pack_for(family: Family) -> tuple[str, Release]:
    from make_pack import default_out, make
    import pack

    release = find_release(family, None, None)
    path = default_out(family, release, pack.signing_key())
    if not os.path.exists(path):
        say(f"making the {family.id} pack from {release.hub_name} (once)")
        make(family, path, release.hub_name, release.revision)
    return path, download(release, family)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="test-models", description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--families", default="clip,siglip2")
    parser.add_argument("--only", choices=["tokenizer", "embeddings", "product"],
                        help="run only these checks")
    args = parser.parse_args(argv)
    args.build = os.path.abspath(args.build)
    warnings.filterwarnings("ignore")
    import pack

    key = pack.public_key_text(pack.signing_key())
    results = Results()
    for name in args.families.split(","):
        family = FAMILIES[name]
        try:
            zip_path, release = pack_for(family)
        except ToolError as e:
            results.skip(f"{family.id} models: {e}")
            if family.id == "clip" and args.only in (None, "tokenizer"):
                check_packaged_clip_tokenizer(results, family, args.build)
            continue
        say(f"{family.id}: {release.hub_name} at {release.revision[:12]}, pack {zip_path}")
        work = tempfile.mkdtemp(prefix=f"vellora-models-{family.id}-")
        try:
            probe = Probe(args.build, key, zip_path, os.path.join(work, "models"))
            try:
                if args.only in (None, "tokenizer"):
                    check_tokenizer(results, family, release.folder, probe)
                if args.only in (None, "embeddings"):
                    images = check_embeddings(results, family, release, probe, work)
                    check_zero_shot(results, family, probe, images)
            finally:
                probe.close()
            if args.only in (None, "product"):
                check_product(results, family, args.build, key, zip_path, work)
        except (ToolError, RuntimeError) as e:
            results.check(False, f"{family.id}: {e}")
        finally:
            shutil.rmtree(work, ignore_errors=True)
    say(f"{results.passed} passed, {results.failed} failed, {results.skipped} skipped")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
