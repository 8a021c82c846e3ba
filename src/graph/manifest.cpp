// The manifest's fixed texts and its one-line summary.
#include "graph/manifest.h"

namespace tovi::graph {

// Each call returns the same five texts, in field order: version, fingerprint, SIMD support,
// memory layout, optimisation level.
EngineManifest make_manifest() {
    return EngineManifest{
        "0.2.1-stable",
        "TOVI-CORE-JOL-SIMD-PRO-v2-2026",
        "AVX2-Enabled (Manual Intrinsics)",
        "Simulated CSR (Quantized u16)",
        "Release (Full O3)",
    };
}

// The fingerprint and the optimisation level are left out of the summary.
std::string manifest_repr(const EngineManifest& manifest) {
    return "ToviCore Engine Manifest [v" + manifest.version + " | SIMD: " + manifest.simd_support +
           " | Layout: " + manifest.memory_layout + "]";
}

}  // namespace tovi::graph
