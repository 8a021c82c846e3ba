// The engine manifest: five fixed texts describing the engine for diagnostics.
#pragma once

#include <string>

namespace tovi::graph {

struct EngineManifest {
    std::string version;
    std::string fingerprint;
    std::string simd_support;
    std::string memory_layout;
    std::string optimization_level;
};

// A new manifest with the engine's fixed texts; it reads nothing at run time.
EngineManifest make_manifest();

// "ToviCore Engine Manifest [v{version} | SIMD: {simd_support} | Layout: {memory_layout}]"
std::string manifest_repr(const EngineManifest& manifest);

}  // namespace tovi::graph
