# nlohmann-json and CLI11 for a cross build: both are headers alone, so the
# machine's own Debian packages serve any target. Only their two folders are
# shown to the cross compiler (through links in the build folder), never the
# rest of the machine's /usr/include, whose C library headers are Linux's.
find_path(velto_nlohmann_json_include nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(velto_cli11_include CLI/CLI.hpp NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(velto_header_only "${PROJECT_BINARY_DIR}/header-only")
file(MAKE_DIRECTORY "${velto_header_only}")
file(CREATE_LINK "${velto_nlohmann_json_include}/nlohmann" "${velto_header_only}/nlohmann" SYMBOLIC)
file(CREATE_LINK "${velto_cli11_include}/CLI" "${velto_header_only}/CLI" SYMBOLIC)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${velto_header_only}")
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE "${velto_header_only}")
