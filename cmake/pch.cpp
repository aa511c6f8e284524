// The translation unit that carries a precompiled header (see tarnwell_use_precompiled_headers).
