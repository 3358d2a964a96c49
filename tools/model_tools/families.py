"""The two model families a Vellora pack can hold, as the program's built-in table has them,
with the hub releases they are made from."""
from dataclasses import dataclass


@dataclass(frozen=True)
class Family:
    id: str
    name: str
    dimension: int  # embedding length the program expects
    pixels: int  # side of the square image input
    tokens: int  # fixed token sequence length
    # Hub releases in order of preference: the family's release first, then the nearest
    # published releases of the same family, tried only when the hub refuses the ones before.
    releases: tuple[str, ...]
    tokenizer_files: tuple[str, ...]

    # Pixel scale and per-channel offsets of the program's preparation (value = byte *
    # scale + offset, single precision), so that Python code can rebuild the same tensor.
    scale: float = 0.0
    offsets: tuple[float, float, float] = (0.0, 0.0, 0.0)


CLIP = Family(
    id="clip",
    name="CLIP ViT-L/14 DataComp.XL",
    dimension=768,
    pixels=224,
    tokens=76,
    releases=("laion/CLIP-ViT-L-14-DataComp.XL-s13B-b90K", "openai/clip-vit-large-patch14"),
    tokenizer_files=("vocab.json", "merges.txt"),
    scale=0.0146016795,
    offsets=(-1.7922626, -1.7520971, -1.4802197),
)

SIGLIP2 = Family(
    id="siglip2",
    name="SigLIP 2 SO400M/14",
    dimension=1152,
    pixels=384,
    tokens=64,
    releases=("google/siglip2-so400m-patch14-384", "google/siglip2-base-patch16-384"),
    tokenizer_files=("tokenizer.model",),
    scale=2 / 255,
    offsets=(-1.0, -1.0, -1.0),
)

FAMILIES = {f.id: f for f in (CLIP, SIGLIP2)}
