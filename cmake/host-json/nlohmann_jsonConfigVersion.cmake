# The version is that of Debian's package on the build machine (nlohmann-json3-dev).
set(_host_json_version /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
if(EXISTS ${_host_json_version} AND EXISTS /usr/include/nlohmann/json.hpp)
  include(${_host_json_version})
else()
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
unset(_host_json_version)
