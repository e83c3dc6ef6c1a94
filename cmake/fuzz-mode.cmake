# The libFuzzer targets, and one test that replays their seeds and past
# findings, so that the "fuzz" workflow (and "ci-asan", which builds the
# targets too) checks what it builds. Longer runs go
# through fuzz/run SECONDS.
enable_testing()
add_subdirectory(fuzz)

add_test(NAME fuzz_seeds_and_findings
  COMMAND "${PROJECT_SOURCE_DIR}/fuzz/run" --build-dir "${PROJECT_BINARY_DIR}" 0)
set_tests_properties(fuzz_seeds_and_findings PROPERTIES TIMEOUT 300)
