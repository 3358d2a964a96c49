"""Finding a release on the model hub and downloading the files a pack is made from."""
import hashlib
import os
import sys
from dataclasses import dataclass, field

from families import Family

# Files of a transformers release that a pack needs; weights are chosen below.
_SMALL_FILES = ("config.json", "README.md", "LICENSE", "LICENSE.txt", "LICENSE.md", "NOTICE",
                "NOTICE.txt", "preprocessor_config.json", "tokenizer_config.json",
                "special_tokens_map.json", "tokenizer.json")


class ToolError(Exception):
    """A failure the tool reports as one line, without a traceback."""


@dataclass
class Release:
    hub_name: str
    revision: str
    licence: str  # the model card's licence identifier, or ""
    siblings: list[str] = field(default_factory=list)  # file names in the release
    folder: str = ""  # local snapshot
    files: dict[str, str] = field(default_factory=dict)  # name -> sha256 of what was read


def _http_status(error: Exception) -> int | None:
    response = getattr(error, "response", None)
    return getattr(response, "status_code", None)


def find_release(family: Family, hub_name: str | None, revision: str | None) -> Release:
    """The first release the hub serves: the one named, or the family's in order of
    preference. Says on stderr which names the hub refused."""
    from huggingface_hub import HfApi
    from huggingface_hub.utils import HfHubHTTPError, RepositoryNotFoundError, RevisionNotFoundError

    names = [hub_name] if hub_name else list(family.releases)
    api = HfApi()
    refusals = []
    for name in names:
        try:
            info = api.model_info(name, revision=revision)
        except RevisionNotFoundError:
            raise ToolError(f"the hub has no revision {revision} of {name}")
        except RepositoryNotFoundError:
            refusals.append(f"the hub has no model {name}")
            continue
        except HfHubHTTPError as e:
            status = _http_status(e)
            refusals.append(f"the hub refused {name} (HTTP {status})" if status
                            else f"the hub could not be asked for {name}: {e}")
            continue
        except OSError as e:
            raise ToolError(f"the model hub cannot be reached: {_reason(e)}")
        for refusal in refusals:
            print(f"make-pack: {refusal}; trying the next release of the family", file=sys.stderr)
        if refusals:
            print(f"make-pack: using {name}, the nearest {family.id} release the hub serves",
                  file=sys.stderr)
        card = info.card_data or {}
        licence = card.get("license", "") if hasattr(card, "get") else ""
        return Release(hub_name=name, revision=info.sha or revision or "main",
                       licence=licence or "",
                       siblings=[s.rfilename for s in (info.siblings or [])])
    raise ToolError("; ".join(refusals) if refusals else "no release to try")


def _reason(error: Exception) -> str:
    """The innermost cause of a connection failure, in a few words."""
    import re

    from huggingface_hub import constants

    found = re.findall(r"\[Errno -?\d+\] ([^\"')\]]+)", str(error))
    return f"{constants.ENDPOINT}: {found[-1] if found else type(error).__name__}"


def _weights(siblings: list[str]) -> list[str]:
    """The transformers weight files of a release: sharded or single safetensors."""
    index = "model.safetensors.index.json"
    if index in siblings:
        return [index] + sorted(s for s in siblings
                                if s.startswith("model-") and s.endswith(".safetensors"))
    if "model.safetensors" in siblings:
        return ["model.safetensors"]
    if "pytorch_model.bin" in siblings:
        return ["pytorch_model.bin"]
    raise ToolError("the release has no transformers weights (model.safetensors)")


def download(release: Release, family: Family, cache_dir: str | None = None) -> Release:
    """Downloads what a pack needs into the hub client's cache (resuming a download that
    was cut off) and records each file's SHA-256."""
    from huggingface_hub import hf_hub_download
    from huggingface_hub.utils import HfHubHTTPError

    siblings = release.siblings
    for name in family.tokenizer_files:
        if name not in siblings:
            raise ToolError(f"{release.hub_name} has no {name}")
    wanted = [f for f in _SMALL_FILES if f in siblings] + list(family.tokenizer_files)
    wanted += _weights(siblings)
    folder = None
    for i, name in enumerate(wanted, 1):
        print(f"Downloading {name} ({i} of {len(wanted)})", file=sys.stderr, flush=True)
        try:
            path = hf_hub_download(release.hub_name, name, revision=release.revision,
                                   cache_dir=cache_dir)
        except HfHubHTTPError as e:
            raise ToolError(f"download of {name} failed (HTTP {_http_status(e)}); "
                            "run make-pack again to resume")
        except OSError as e:
            if getattr(e, "errno", None) == 28:
                raise ToolError(f"not enough disk space for {name}: {e}")
            raise ToolError(f"download of {name} was cut off ({e}); run make-pack again to resume")
        except Exception as e:  # the hub client's connection errors
            raise ToolError(f"download of {name} was cut off ({type(e).__name__}: {e}); "
                            "run make-pack again to resume")
        folder = os.path.dirname(path) if folder is None else folder
        release.files[name] = sha256_file(path)
    release.folder = folder
    return release


def sha256_file(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            digest.update(chunk)
    return digest.hexdigest()
