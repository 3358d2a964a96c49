"""The pack maker's handling of bad input, without downloading a model."""
import errno
import os
import stat
import tempfile
import unittest
import zipfile
from unittest import mock

import onnx
from onnx import TensorProto, helper

import pack
from export import check_interface
from families import SIGLIP2
from hub import ToolError, find_release


def identity_model(path: str, input_name: str, output_name: str, shape: list) -> None:
    graph = helper.make_graph(
        [helper.make_node("Identity", [input_name], [output_name])], "g",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, shape)])
    onnx.save_model(helper.make_model(graph), path)


class ExportInterfaceTest(unittest.TestCase):
    def test_names_and_shapes_are_checked(self):
        cases = [  # input name, output name, shape, expected message part
            ("x", "embedding", [1, 4], "expected exactly 'pixels'"),
            ("pixels", "image_embeds", [1, 4], "expected exactly 'embedding'"),
            ("pixels", "embedding", [1, 4], "input 'pixels' is not FLOAT [1, 3, 2, 2]"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "image.onnx")
            for input_name, output_name, shape, message in cases:
                identity_model(path, input_name, output_name, shape)
                with self.assertRaises(ToolError) as caught:
                    check_interface(path, "pixels", TensorProto.FLOAT, [1, 3, 2, 2], 4)
                self.assertIn(message, str(caught.exception))
            identity_model(path, "pixels", "embedding", [1, 4])
            check_interface(path, "pixels", TensorProto.FLOAT, [1, 4], 4)


class ZipTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        for name, data in (("image.onnx", b"i" * 1000), ("text.onnx", b"t" * 10)):
            with open(os.path.join(self.folder, name), "wb") as f:
                f.write(data)
        self.out = os.path.join(self.folder, "pack.zip")

    def leftovers(self):
        return [n for n in os.listdir(self.folder) if n.endswith(".part") or n == "pack.zip"]

    def test_complete_zip_holds_manifest_signature_and_members(self):
        manifest = pack.manifest_bytes("siglip2", self.folder, ["image.onnx", "text.onnx"])
        pack.write_zip(self.out, self.folder, ["image.onnx", "text.onnx"], manifest, "c2ln")
        with zipfile.ZipFile(self.out) as z:
            self.assertEqual(z.namelist(), ["manifest.json", "manifest.sig", "image.onnx", "text.onnx"])
            self.assertEqual(z.read("manifest.json"), manifest)

    def test_failures_leave_no_archive_under_its_name(self):
        failures = [OSError(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()]
        for failure in failures:
            def fail(name, failure=failure):
                if name == "text.onnx":
                    raise failure
            with self.assertRaises((ToolError, KeyboardInterrupt)) as caught:
                pack.write_zip(self.out, self.folder, ["image.onnx", "text.onnx"], b"{}", "c2ln",
                               progress=fail)
            if isinstance(failure, OSError):
                self.assertIn("not enough disk space", str(caught.exception))
            self.assertEqual(self.leftovers(), [])

    def test_an_existing_file_is_never_replaced(self):
        with open(self.out, "w") as f:
            f.write("mine")
        with self.assertRaises(ToolError):
            pack.write_zip(self.out, self.folder, ["image.onnx"], b"{}", "c2ln")
        with open(self.out) as f:
            self.assertEqual(f.read(), "mine")


class SigningKeyTest(unittest.TestCase):
    def test_key_is_made_once_owner_only_and_refused_when_readable_by_others(self):
        with tempfile.TemporaryDirectory() as home, \
                mock.patch.dict(os.environ, {"XDG_CONFIG_HOME": home}):
            first = pack.public_key_text(pack.signing_key())
            private, public = pack.key_paths()
            self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(private)).st_mode), 0o700)
            self.assertEqual(pack.public_key_text(pack.signing_key()), first)
            with open(public) as f:
                self.assertEqual(f.read().strip(), first)
            os.chmod(private, 0o644)
            with self.assertRaises(ToolError):
                pack.signing_key()


class HubTest(unittest.TestCase):
    def test_unreachable_hub_is_one_clear_line(self):
        with mock.patch("huggingface_hub.constants.ENDPOINT", "http://127.0.0.1:9"), \
                mock.patch("huggingface_hub.hf_api.constants.ENDPOINT", "http://127.0.0.1:9"):
            with self.assertRaises(ToolError) as caught:
                find_release(SIGLIP2, "google/siglip2-base-patch16-384", None)
        self.assertIn("cannot be reached", str(caught.exception))

    def test_unknown_name_is_refused_without_falling_back(self):
        try:
            find_release(SIGLIP2, "vellora-tests/no-such-model", None)
        except ToolError as e:
            self.assertIn("vellora-tests/no-such-model", str(e))
            if "cannot be reached" in str(e):
                self.skipTest(str(e))
        else:
            self.fail("an unknown model was found")


if __name__ == "__main__":
    unittest.main()
