# The tab model: publication against the number of windows, and a new tab's round trip under
# a private Xvfb against creating the same window directly.
tarnwell_bench(native_tabs_bench SOURCES native_tabs_bench.cpp LIBS document_windows)
tarnwell_bench(tab_open SOURCES tab_open.cpp LIBS document_windows framework_test_display)
