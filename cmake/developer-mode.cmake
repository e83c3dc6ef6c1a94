# What only the project's own developers build: the test suite, the
# examples and the benchmarks. CTest is the single way to run the tests.
enable_testing()
add_subdirectory(examples)
add_subdirectory(tests)

option(ORV_BUILD_BENCHMARKS "Build the benchmarks (run them with bench/run)" ON)
if(ORV_BUILD_BENCHMARKS)
  add_subdirectory(bench)
endif()
