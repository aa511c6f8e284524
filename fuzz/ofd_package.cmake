# The document service's package reader and XML access.
tarnwell_fuzz(ofd_package_fuzz SOURCES ofd_package_fuzz.cpp LIBS ofd_service_core)
