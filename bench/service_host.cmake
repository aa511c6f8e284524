# Upload, open and close of a generated 1,000-page OFD package through tarnwell-app against the
# same requests sent straight to tarnwell-ofd-service (needs the tests' package generator).
if(TARGET ofd-package-gen)
  tarnwell_bench(service_host_bench SOURCES service_host_bench.cpp LIBS base)
  if(TARGET service_host_bench)
    add_dependencies(service_host_bench tarnwell-app tarnwell-ofd-service ofd-package-gen)
    target_compile_definitions(service_host_bench PRIVATE
      TARNWELL_APP="$<TARGET_FILE:tarnwell-app>"
      OFD_SERVICE_PROGRAM="$<TARGET_FILE:tarnwell-ofd-service>"
      OFD_PACKAGE_GEN="$<TARGET_FILE:ofd-package-gen>")
  endif()
endif()
