# cmake -DOUTPUT=<zip> -DVERSION=<version> -P GenerateUpdaterPackage.cmake
#
# Writes a small updater package: "<VERSION>/install.info" first, then the four
# files it lists, all deflated. The contents are deterministic filler; their
# digests are real, so the package validates and the instrument accepts it.
if(NOT OUTPUT OR NOT VERSION)
  message(FATAL_ERROR "OUTPUT and VERSION are required")
endif()

set(stage ${OUTPUT}.stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/${VERSION})

# Name and size of each listed file, in the order of their lines. About
# 1 MiB in all: the validation then takes several steps, each with its pause.
set(files
  rootfs.tgz 1000000
  Corvalent_KeyScannerFirmware.bin 24576
  Corvalent_Panel0Firmware.bin 16384
  Corvalent_Panel1Firmware.bin 16384)

set(info "VERSION ${VERSION}\nTIME_EST 90 Seconds\n")
set(entries ${VERSION}/install.info)
set(seed 1)
list(LENGTH files count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET files ${i} name)
  list(GET files ${j} size)
  string(RANDOM LENGTH ${size} RANDOM_SEED ${seed} contents)
  math(EXPR seed "${seed} + 1")
  file(WRITE ${stage}/${VERSION}/${name} "${contents}")
  file(MD5 ${stage}/${VERSION}/${name} digest)
  string(APPEND info "${name} ${digest}\n")
  list(APPEND entries ${VERSION}/${name})
endforeach()
file(WRITE ${stage}/${VERSION}/install.info "${info}")

file(REMOVE ${OUTPUT})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT} --format=zip "--mtime=2020-01-01 00:00:00 UTC" ${entries}
  WORKING_DIRECTORY ${stage}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${OUTPUT})
  message(FATAL_ERROR "could not write ${OUTPUT}")
endif()
file(REMOVE_RECURSE ${stage})
