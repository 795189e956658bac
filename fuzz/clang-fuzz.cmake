# Toolchain of the fuzz build: clang 19 (the first one to which the g++ 12
# standard library offers std::expected), with libFuzzer's coverage and the
# address and undefined-behaviour sanitizers on every library, and the
# standard library's own checks (an index past a vector's size, front() of
# an empty one). The Debian libraries it links were built by g++ against
# the same standard library.
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(QEL_FUZZ_FLAGS "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_INIT "${QEL_FUZZ_FLAGS}")
# Deprecation warnings off: the g++ 12 standard library's std::stable_sort
# calls std::get_temporary_buffer, deprecated since C++17, and clang reports
# that inside the system header at every stable sort of ours. The g++ builds
# still report deprecated uses in our own code.
set(CMAKE_CXX_FLAGS_INIT "${QEL_FUZZ_FLAGS} -D_GLIBCXX_ASSERTIONS -Wno-deprecated-declarations -include ${CMAKE_CURRENT_LIST_DIR}/capnp_clang_compat.h")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
