# Packages the deliverables build against; scripts/bootstrap installs them.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(CURL REQUIRED)
pkg_check_modules(SAFEC REQUIRED IMPORTED_TARGET libsafec)

find_path(PAM_INCLUDE_DIR security/pam_modules.h REQUIRED)
find_library(PAM_LIBRARY pam REQUIRED)
add_library(qel_pam INTERFACE)
target_include_directories(qel_pam INTERFACE ${PAM_INCLUDE_DIR})
target_link_libraries(qel_pam INTERFACE ${PAM_LIBRARY})

if(QEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
