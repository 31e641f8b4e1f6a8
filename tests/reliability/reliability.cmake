# Extra wiring of the reliability tests (included from tests/CMakeLists.txt
# once test_reliability exists): the tool they drive, the library it is made
# of (for its text readers), and the fuzz targets, compiled in so that the
# ordinary run replays the fuzz seeds and every kept find.
add_dependencies(test_reliability dmtavlin)
file(GLOB reliability_fuzz_targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
target_sources(test_reliability PRIVATE ${reliability_fuzz_targets})
target_include_directories(test_reliability PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_link_libraries(test_reliability PRIVATE dmtavlin_core)
# The fuzz sources leave out their libFuzzer entry point here; each exposes
# its body under its own name instead.
target_compile_definitions(test_reliability PRIVATE DMTAVLIN_FUZZ_NO_ENTRY
                           DMTAVLIN_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")
# The stalled-server tests start a throwaway server of their own with the
# project's script.
target_compile_definitions(test_reliability PRIVATE DMTAVLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
