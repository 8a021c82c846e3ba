"""EngineManifest: five fixed texts, read-only, with a one-line repr."""

import pytest

import tovi_memory_core as tmc

FIELDS = {
    "version": "0.2.1-stable",
    "fingerprint": "TOVI-CORE-JOL-SIMD-PRO-v2-2026",
    "simd_support": "AVX2-Enabled (Manual Intrinsics)",
    "memory_layout": "Simulated CSR (Quantized u16)",
    "optimization_level": "Release (Full O3)",
}
REPR = "ToviCore Engine Manifest [v0.2.1-stable | SIMD: AVX2-Enabled (Manual Intrinsics) | Layout: Simulated CSR (Quantized u16)]"


def engines():
    fresh = tmc.CognitiveGraphEngine()
    configured = tmc.CognitiveGraphEngine()
    configured.configure(1, 2)
    configured.batch_add_connections([(1, 2, 0.5)])
    cleared = tmc.CognitiveGraphEngine()
    cleared.batch_add_connections([(1, 2, 0.5)])
    cleared.clear_graph()
    return [fresh, configured, cleared]


@pytest.mark.parametrize("engine", engines(), ids=["new", "configured", "cleared"])
def test_fields_are_fixed(engine):
    manifest = engine.get_manifest()
    assert type(manifest) is tmc.EngineManifest
    assert {name: getattr(manifest, name) for name in FIELDS} == FIELDS
    assert repr(manifest) == str(manifest) == REPR


def test_each_call_makes_an_independent_object():
    engine = tmc.CognitiveGraphEngine()
    first, second = engine.get_manifest(), engine.get_manifest()
    assert first is not second and first != second and hash(first) != hash(second)
    assert all(getattr(first, n) == getattr(second, n) for n in FIELDS)
    del engine  # a manifest outlives its engine
    assert first.version == "0.2.1-stable"


def test_read_only_fields():
    manifest = tmc.CognitiveGraphEngine().get_manifest()
    with pytest.raises(AttributeError):
        manifest.version = "x"
    with pytest.raises(AttributeError):
        manifest.extra = 1
    assert manifest.version == "0.2.1-stable"
    assert list(n for n in vars(tmc.EngineManifest) if n in FIELDS) == list(FIELDS)
    assert all(getattr(tmc.EngineManifest, n).__doc__ is None for n in FIELDS)


def test_get_manifest_takes_no_arguments():
    with pytest.raises(TypeError):
        tmc.CognitiveGraphEngine().get_manifest(1)
