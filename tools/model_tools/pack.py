"""The user's pack-signing key, the signed manifest and the pack ZIP."""
import base64
import hashlib
import json
import os
import tempfile
import zipfile

from hub import ToolError

MEMBER_LIMIT = 24
TOTAL_LIMIT = 8 << 30


def config_dir() -> str:
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "vellora")


def key_paths() -> tuple[str, str]:
    folder = config_dir()
    return os.path.join(folder, "pack-signing.key"), os.path.join(folder, "pack-signing.pub")


def signing_key():
    """The user's Ed25519 key, made on first use and kept owner-only. Its public half is
    also written beside it as base64 text, for the build to read without Python."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    private_path, public_path = key_paths()
    if os.path.exists(private_path):
        if os.stat(private_path).st_mode & 0o077:
            raise ToolError(f"{private_path} may be read by others; make it owner-only "
                            "(chmod 600) first")
        with open(private_path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        if not isinstance(key, Ed25519PrivateKey):
            raise ToolError(f"{private_path} is not an Ed25519 key")
    else:
        os.makedirs(os.path.dirname(private_path), mode=0o700, exist_ok=True)
        key = Ed25519PrivateKey.generate()
        pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
        fd = os.open(private_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(pem)
    public = public_key_text(key)
    try:
        with open(public_path) as f:
            stored = f.read().strip()
    except FileNotFoundError:
        stored = None
    if stored != public:
        with open(public_path + ".tmp", "w") as f:
            f.write(public + "\n")
        os.replace(public_path + ".tmp", public_path)
    return key


def public_key_text(key) -> str:
    from cryptography.hazmat.primitives import serialization

    raw = key.public_key().public_bytes(serialization.Encoding.Raw,
                                        serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def file_digest(path: str) -> tuple[int, str]:
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 22):
            digest.update(chunk)
            size += len(chunk)
    return size, digest.hexdigest()


def manifest_bytes(model: str, folder: str, members: list[str]) -> bytes:
    if len(members) > MEMBER_LIMIT:
        raise ToolError(f"a pack holds at most {MEMBER_LIMIT} members")
    files = {}
    total = 0
    for name in sorted(members):
        size, digest = file_digest(os.path.join(folder, name))
        total += size
        files[name] = {"bytes": size, "sha256": digest}
    if total > TOTAL_LIMIT:
        raise ToolError("the pack's members exceed 8 GiB together")
    return json.dumps({"schema": 1, "model": model, "files": files}, indent=1).encode()


def write_zip(out: str, folder: str, members: list[str], manifest: bytes, signature: str,
              progress=None) -> None:
    """Writes the ZIP under a temporary name beside OUT and renames it only when complete,
    so no half-written archive ever has the final name."""
    directory = os.path.dirname(os.path.abspath(out))
    fd, partial = tempfile.mkstemp(prefix=".make-pack-", suffix=".zip.part", dir=directory)
    os.close(fd)
    try:
        # Weights barely compress; stored entries keep writing and installing fast.
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
            z.writestr("manifest.json", manifest)
            z.writestr("manifest.sig", signature + "\n")
            for name in members:
                if progress:
                    progress(name)
                z.write(os.path.join(folder, name), name)
        with open(partial, "rb") as f:
            os.fsync(f.fileno())
        os.chmod(partial, 0o644)
        if os.path.exists(out):
            raise ToolError(f"{out} appeared while the pack was written; it was left alone")
        os.rename(partial, out)
    except OSError as e:
        if e.errno == 28:
            raise ToolError(f"not enough disk space to write {out}")
        raise
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
