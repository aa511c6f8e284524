# Atomic artifact saves against write + fsync + rename, and fingerprints against sha256sum.
tarnwell_bench(artifact_save_bench SOURCES artifact_save_bench.cpp LIBS artifact_save base)
