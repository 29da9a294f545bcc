# nlohmann-json for a cross build. The library is header-only, so the target can use the build
# machine's Debian headers; but the target must not see the rest of /usr/include (the build
# machine's C library would shadow mingw's). So the include folder holds only a link to them.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_host_json_dir ${CMAKE_BINARY_DIR}/host-json/include)
  file(MAKE_DIRECTORY ${_host_json_dir})
  file(CREATE_LINK /usr/include/nlohmann ${_host_json_dir}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_host_json_dir}
    INTERFACE_COMPILE_FEATURES cxx_std_11)
  unset(_host_json_dir)
endif()
