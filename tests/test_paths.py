from pathlib import Path

import pytest

from tarnel import paths


def test_bundle_dir_under_the_configured_root(monkeypatch, tmp_path):
    monkeypatch.setenv("TARNEL_ARTIFACTS", str(tmp_path))
    assert paths.product_bundle_dir("p 1", "dent") == tmp_path / "products" / "p 1" / "dent"
    monkeypatch.setenv("TARNEL_ARTIFACTS", str(tmp_path / "moved"))
    assert paths.product_bundle_dir("불량", "dent") == tmp_path / "moved" / "products" / "불량" / "dent"
    assert not (tmp_path / "products").exists()


def test_default_root_follows_xdg_data_home(monkeypatch, tmp_path):
    monkeypatch.delenv("TARNEL_ARTIFACTS", raising=False)
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    assert paths.product_bundle_dir("p", "dent") == tmp_path / "tarnel/artifacts/products/p/dent"
    monkeypatch.delenv("XDG_DATA_HOME")
    assert paths.artifacts_root() == Path.home() / ".local/share/tarnel/artifacts"


@pytest.mark.parametrize(
    ("product_id", "error"),
    [
        (None, TypeError),
        (7, TypeError),
        (Path("p"), TypeError),
        ("", ValueError),
        (".", ValueError),
        ("..", ValueError),
        ("a/b", ValueError),
        ("/abs", ValueError),
        ("a\\b", ValueError),
        ("a\0b", ValueError),
        ("a\nb", ValueError),
        ("a\x7fb", ValueError),
    ],
)
def test_product_id_must_be_one_plain_component(product_id, error):
    with pytest.raises(error, match="product id"):
        paths.product_bundle_dir(product_id, "dent")


def test_module_name_is_checked_too():
    with pytest.raises(ValueError, match=r"module name is not a plain path component: '\.\.'"):
        paths.product_bundle_dir("p", "..")
