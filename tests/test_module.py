import volumeOps


def test_module_offers_exactly_the_three_operations():
    public = [name for name in dir(volumeOps) if not name.startswith("__")]
    assert public == ["average", "hessian", "variance"]
    assert volumeOps.__doc__ is None
