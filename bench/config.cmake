# Access checks, own-content serving and context assembly.
tarnwell_bench(config_bench SOURCES config_bench.cpp LIBS app_config app_web_assets)
