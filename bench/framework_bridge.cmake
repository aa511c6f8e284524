# The command bridge against a loopback fetch, in a real WebKitGTK page (starts its own Xvfb).
tarnwell_bench(framework_bridge SOURCES framework_bridge.cpp LIBS framework framework_test_display)
