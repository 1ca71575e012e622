# Packages the whole build needs; scripts/bootstrap installs them. libqel
# links only Threads (and rt); the other platform libraries are looked up by
# the deliverables that link them, through qel_require below.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

if(QEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# qel_require(<name>...) from a deliverable's own CMakeLists: looks the named
# libraries up for that directory and below. Names and the targets they give:
#   OpenSSL  OpenSSL::Crypto, OpenSSL::SSL (version 3)
#   CURL     CURL::libcurl
#   safec    PkgConfig::SAFEC
#   PAM      qel_pam
macro(qel_require)
  foreach(qel_req_name ${ARGN})
    if(qel_req_name STREQUAL "OpenSSL")
      find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
    elseif(qel_req_name STREQUAL "CURL")
      find_package(CURL REQUIRED)
    elseif(qel_req_name STREQUAL "safec")
      find_package(PkgConfig REQUIRED)
      if(NOT TARGET PkgConfig::SAFEC)
        pkg_check_modules(SAFEC REQUIRED IMPORTED_TARGET GLOBAL libsafec)
      endif()
    elseif(qel_req_name STREQUAL "PAM")
      if(NOT TARGET qel_pam)
        find_path(PAM_INCLUDE_DIR security/pam_modules.h REQUIRED)
        find_library(PAM_LIBRARY pam REQUIRED)
        add_library(qel_pam INTERFACE)
        target_include_directories(qel_pam INTERFACE ${PAM_INCLUDE_DIR})
        target_link_libraries(qel_pam INTERFACE ${PAM_LIBRARY})
      endif()
    else()
      message(FATAL_ERROR "qel_require: unknown dependency ${qel_req_name}")
    endif()
  endforeach()
endmacro()
