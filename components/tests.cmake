# Tests of the components (label unit). Included from CMakeLists.txt.

# One test binary per component, from the sources in <component>/tests/.
foreach(c vindle tamsik quarantine dravel)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${c}/tests/*.cpp)
  if(test_sources)
    zelto_add_test(zelto_${c}_tests LABELS unit SOURCES ${test_sources}
                   LIBS zelto_${c} zelto_common)
  endif()
endforeach()
# The dravel unit tests reach into its private outbox.
target_include_directories(zelto_dravel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/dravel/src)

# The colony against real nats-server processes on loopback ports, with shields in temporary
# homes (label colony).
file(GLOB colony_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dravel/tests/colony/*.cpp)
if(colony_test_sources AND NATS_SERVER_PROGRAM)
  zelto_add_test(zelto_colony_tests LABELS colony SOURCES ${colony_test_sources}
                 LIBS zelto_dravel zelto_tamsik zelto_common)
  # A supervised run's record on its way to the colony (the supervision library comes later in
  # the build order, so it is linked by name).
  target_link_libraries(zelto_colony_tests PRIVATE zelto_supervision)
  target_include_directories(zelto_colony_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/dravel/tests)
  target_link_libraries(zelto_colony_tests PRIVATE PkgConfig::NATS)
  target_compile_definitions(zelto_colony_tests PRIVATE ZELTO_NATS_SERVER="${NATS_SERVER_PROGRAM}")
endif()

# Fake component libraries, each in its own folder under the name of a real one, so the
# loader tests can assemble any set of real and broken components.
set(ZELTO_FAKES_DIR ${CMAKE_BINARY_DIR}/component-fakes)
function(zelto_fake_component target component folder source)
  add_library(${target} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/loader/tests/fakes/${source})
  target_include_directories(${target} PRIVATE
                             ${CMAKE_CURRENT_SOURCE_DIR}/${component}/include)
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME zelto_${component}
                        LIBRARY_OUTPUT_DIRECTORY ${ZELTO_FAKES_DIR}/${folder})
endfunction()
zelto_fake_component(zelto_fake_vindle_no_factory vindle no_factory vindle_no_factory.cpp)
zelto_fake_component(zelto_fake_tamsik_other_version tamsik other_version
                     tamsik_other_version.cpp)
zelto_fake_component(zelto_fake_quarantine_raises quarantine raises quarantine_raises.cpp)
# A library holding the loader, in a folder of its own.
add_library(zelto_fake_loader_host SHARED ${CMAKE_CURRENT_SOURCE_DIR}/loader/tests/fakes/loader_host.cpp)
target_link_libraries(zelto_fake_loader_host PRIVATE zelto_component_loader)
set_target_properties(zelto_fake_loader_host PROPERTIES
                      LIBRARY_OUTPUT_DIRECTORY ${ZELTO_FAKES_DIR}/host)

file(GLOB loader_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/loader/tests/*.cpp)
if(NOT loader_test_sources)
  return()
endif()
zelto_add_test(zelto_loader_tests LABELS unit SOURCES ${loader_test_sources}
               LIBS zelto_component_loader zelto_sensor zelto_common ${CMAKE_DL_LIBS})
add_dependencies(zelto_loader_tests zelto_vindle zelto_tamsik zelto_quarantine zelto_dravel
                 zelto_fake_vindle_no_factory zelto_fake_tamsik_other_version
                 zelto_fake_quarantine_raises zelto_fake_loader_host)
target_compile_definitions(zelto_loader_tests PRIVATE
                           ZELTO_COMPONENT_DIR="$<TARGET_FILE_DIR:zelto_vindle>"
                           ZELTO_FAKES_DIR="${ZELTO_FAKES_DIR}")

# The scanner's tests also reach its shell model and the everyday command corpus.
if(TARGET zelto_vindle_tests)
  target_include_directories(zelto_vindle_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/vindle/src)
  target_link_libraries(zelto_vindle_tests PRIVATE PkgConfig::TREE_SITTER)
  target_compile_definitions(zelto_vindle_tests PRIVATE
    ZELTO_EVERYDAY_COMMANDS="${CMAKE_CURRENT_SOURCE_DIR}/vindle/tests/everyday_commands.txt")
endif()

# The sensor: enclosures built for real (user namespaces are needed; a system without them
# still runs the tests of the diagnosis).
add_executable(sensor_driver ${CMAKE_CURRENT_SOURCE_DIR}/sensor/tests/sensor_driver.cpp)
target_link_libraries(sensor_driver PRIVATE zelto_sensor nlohmann_json::nlohmann_json)
zelto_add_test(zelto_sensor_tests LABELS unit
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sensor/tests/enclosure_test.cpp
                       ${CMAKE_CURRENT_SOURCE_DIR}/sensor/tests/supervisor_process_test.cpp
                       ${CMAKE_CURRENT_SOURCE_DIR}/sensor/tests/diagnosis_test.cpp
                       ${CMAKE_CURRENT_SOURCE_DIR}/sensor/src/diagnosis.cpp
                       ${CMAKE_CURRENT_SOURCE_DIR}/sensor/init/processes.cpp
               LIBS zelto_sensor zelto_common)
add_dependencies(zelto_sensor_tests sensor_driver)
target_compile_definitions(zelto_sensor_tests PRIVATE
                           SENSOR_DRIVER="$<TARGET_FILE:sensor_driver>")

# The sensor's guard against real confined children (Landlock and seccomp notification).
zelto_add_test(zelto_sensor_guard_tests LABELS unit
               SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sensor/tests/guard_test.cpp
               LIBS zelto_sensor_guard)
target_include_directories(zelto_sensor_guard_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/sensor/src/guard)
