# Uploads of a 1 MB and a 64 MiB OFD posted by the app's own page in WebKitGTK under a private Xvfb,
# through the host into tarnwell-ofd-service, against the same bytes handed to the service directly
# (needs the tests' package generator).
if(TARGET ofd-package-gen)
  tarnwell_bench(service_upload_gtk SOURCES service_upload_gtk.cpp LIBS host_core framework_test_display base)
  if(TARGET service_upload_gtk)
    add_dependencies(service_upload_gtk tarnwell-app tarnwell-ofd-service ofd-package-gen)
    target_compile_definitions(service_upload_gtk PRIVATE
      TARNWELL_APP="$<TARGET_FILE:tarnwell-app>"
      OFD_SERVICE_PROGRAM="$<TARGET_FILE:tarnwell-ofd-service>"
      OFD_PACKAGE_GEN="$<TARGET_FILE:ofd-package-gen>")
  endif()
endif()
