# The tab model: publication against the number of windows, and a new tab's round trip under
# a private Xvfb against creating the same window directly.
tarnwell_bench(native_tabs_bench SOURCES native_tabs_bench.cpp LIBS document_windows)
tarnwell_bench(tab_open SOURCES tab_open.cpp LIBS document_windows framework_test_display)
# The native tab drag: one look of the drag thread and desktop_tab_destination against the
# number of document windows, on the headless backend.
tarnwell_bench(native_drag_bench SOURCES native_drag_bench.cpp LIBS document_windows)
# ... and the same with real windows under a private Xvfb (the button held with XTest).
pkg_check_modules(NATIVE_DRAG_GTK IMPORTED_TARGET xtst x11)
if(TARGET PkgConfig::NATIVE_DRAG_GTK)
  tarnwell_bench(native_drag_gtk SOURCES native_drag_gtk.cpp
                 LIBS document_windows framework_test_display PkgConfig::NATIVE_DRAG_GTK)
endif()
