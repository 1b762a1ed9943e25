import tervalo._nativecore as m


def test_imports():
    assert m.__name__ == "tervalo._nativecore"
