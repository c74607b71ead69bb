# Every executable exports its symbols (-rdynamic): a framework host is found by the functions
# it exports by name (the process-storage connectors), and the libraries it loads bind to them.
set(CMAKE_ENABLE_EXPORTS ON)

# qel_component_files(<out> <kind>)
# The files of the component in this folder and its area sub-folders. <kind> is "sources"
# (every .cc but tests and benchmarks), "tests" (every <unit>_test.cc) or "doubles" (the .cc
# files of the component's testing/ folders, linked into its test executable only).
# Left out everywhere: testdata/ (helper programs with their own targets) and sub-folders with a
# CMakeLists.txt of their own (a separate target).
function(qel_component_files out kind)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.cc)
  file(GLOB_RECURSE targets RELATIVE ${dir} ${dir}/*/CMakeLists.txt)
  foreach(target_file IN LISTS targets)
    get_filename_component(target_dir ${target_file} DIRECTORY)
    list(FILTER files EXCLUDE REGEX "^${target_dir}/")
  endforeach()
  list(FILTER files EXCLUDE REGEX "(^|/)testdata/")
  if(kind STREQUAL "sources")
    list(FILTER files EXCLUDE REGEX "(^|/)testing/")
    list(FILTER files EXCLUDE REGEX "_(test|bench)\\.cc$")
  elseif(kind STREQUAL "tests")
    list(FILTER files INCLUDE REGEX "_test\\.cc$")
  elseif(kind STREQUAL "doubles")
    list(FILTER files INCLUDE REGEX "(^|/)testing/")
    list(FILTER files EXCLUDE REGEX "_(test|bench)\\.cc$")
  else()
    message(FATAL_ERROR "qel_component_files: unknown kind ${kind}")
  endif()
  list(TRANSFORM files PREPEND ${dir}/)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# qel_component(NAME <name> [DEPS <targets>...])
# One static library per component folder: every .cc of the folder and its area sub-folders
# except tests, benchmarks and test doubles (see qel_component_files). Headers are included as
# "<component>/<area>/<file>.h" from src/.
function(qel_component)
  cmake_parse_arguments(C "" "NAME" "DEPS" ${ARGN})
  qel_component_files(sources sources)
  add_library(qel_${C_NAME} STATIC ${sources})
  target_include_directories(qel_${C_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(qel_${C_NAME} PUBLIC ${C_DEPS})
  qel_precompile_headers(qel_${C_NAME} std_headers.h)
  if(QEL_UNITY_LIBS)
    # Each source names its own log site (QEL_SITE, see log/levels.h): a batch forgets the
    # previous file's before the next one defines it.
    set_target_properties(qel_${C_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
      UNITY_BUILD_CODE_BEFORE_INCLUDE "#undef QEL_SITE")
  endif()
endfunction()

# qel_precompile_headers(<target> <header in cmake/pch>)
# Every source of <target> is compiled with the header precompiled (QEL_PCH, on by default).
# One header is precompiled once per tree, by a small object library of its own that compiles
# as its users do (qel_pch_owner), and every other target reuses it: precompiling it per target
# cost about 5 s of a processor for each of some forty targets, most of it the same work.
function(qel_precompile_headers target header)
  if(NOT QEL_PCH)
    return()
  endif()
  string(MAKE_C_IDENTIFIER ${header} key)
  get_property(owner GLOBAL PROPERTY QEL_PCH_OWNER_${key})
  if(NOT owner)
    message(FATAL_ERROR "qel_precompile_headers: no owner of ${header} (qel_pch_owner first)")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# qel_pch_owner(<header in cmake/pch> [TESTS] [DEPS <targets>...])
# The object library that precompiles <header> for the targets that reuse it: it links what they
# link for their compile flags (the precompiled header is used only where the flags agree, which
# -Winvalid-pch would report), and with TESTS compiles as the test executables do.
function(qel_pch_owner header)
  cmake_parse_arguments(O "TESTS" "" "DEPS" ${ARGN})
  if(NOT QEL_PCH)
    return()
  endif()
  string(MAKE_C_IDENTIFIER ${header} key)
  set(owner qel_pch_${key})
  set(source ${PROJECT_BINARY_DIR}/qel_pch_owner.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The translation unit that precompiles a shared header (cmake/qel.cmake).\n")
  endif()
  add_library(${owner} OBJECT ${source})
  target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${owner} PRIVATE ${O_DEPS})
  if(O_TESTS)
    # Compiled as an executable's sources are (position-independent for an executable, not a
    # library), or the header would not be used.
    set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF QEL_EXECUTABLE_CODE ON)
    target_compile_options(${owner} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    if(QEL_SANITIZE)
      target_compile_options(${owner} PRIVATE -O0)
    endif()
  endif()
  target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${header})
  set_property(GLOBAL PROPERTY QEL_PCH_OWNER_${key} ${owner})
endfunction()

# qel_concurrency_test_files(<out> <files>...)
# The test files among <files> that hold a suite named "*Concurrency*". A tree built with
# QEL_CONCURRENCY_TESTS_ONLY (the ThreadSanitizer tree) compiles only these: it runs nothing else.
# Editing a test file configures the tree again, so a suite added to a file is never missed.
function(qel_concurrency_test_files out)
  set(found)
  foreach(file IN LISTS ARGN)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} suites REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([^)]*Concurrency")
    if(suites)
      list(APPEND found ${file})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# qel_component_tests(NAME <name> LABEL <label> [DEPS <targets>...])
# Every <unit>_test.cc of the folder and its area sub-folders, with the test doubles of its
# testing/ folders, forms one GoogleTest executable. Test suites
# whose name contains "Concurrency" exercise threads and locks: they also carry the label
# "concurrency" so that the ThreadSanitizer run can pick them out.
function(qel_component_tests)
  cmake_parse_arguments(T "" "NAME;LABEL" "DEPS" ${ARGN})
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  qel_component_files(tests tests)
  if(QEL_CONCURRENCY_TESTS_ONLY)
    qel_concurrency_test_files(tests ${tests})
  endif()
  if(NOT tests)
    return()
  endif()
  qel_component_files(doubles doubles)
  set(exe ${T_NAME}_tests)
  add_executable(${exe} ${tests} ${doubles})
  if(QEL_SANITIZE)
    # The test files themselves compile without optimisation in the sanitizer trees: they are
    # half of what those trees compile and take twice as long at -O1, while the code under test
    # keeps the level the sanitizers are made for.
    target_compile_options(${exe} PRIVATE -O0)
  endif()
  target_link_libraries(${exe} PRIVATE ${T_DEPS} qel_test_support GTest::gtest GTest::gmock)
  qel_precompile_headers(${exe} test_headers.h)
  if(QEL_UNITY_TESTS)
    # A test file's helpers are local to it, so a batch compiles them side by side.
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  qel_embed_version_image(${exe})
  if(QEL_CONCURRENCY_TESTS_ONLY)
    add_dependencies(qel_concurrency_tests ${exe})
  else()
    gtest_discover_tests(${exe}
      TEST_FILTER "-*Concurrency*"
      PROPERTIES LABELS "${T_LABEL}" ENVIRONMENT "QEL_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
  gtest_discover_tests(${exe}
    TEST_FILTER "*Concurrency*"
    TEST_LIST ${exe}_concurrency
    PROPERTIES ENVIRONMENT "QEL_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests cannot pass a list-valued property, so the two labels are set by a
  # script that CTest includes after the discovered tests.
  set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_concurrency_labels.cmake)
  file(WRITE ${labels_script}
    "if(${exe}_concurrency)\n"
    "  set_tests_properties(\${${exe}_concurrency} PROPERTIES LABELS \"${T_LABEL};concurrency\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
endfunction()

# qel_embed_version_image(<executable>)
# Every executable of the project carries the version resource (src/platform/winver.h): links
# the object that places the generated PE image in the section "qel_version_image".
function(qel_embed_version_image target)
  target_link_libraries(${target} PRIVATE qel_version_image)
endfunction()
