# cmake -DFOLDER=<folder> -P GenerateUsbBootStandIns.cmake
#
# Writes stand-ins for the USB boot files (see UsbBootFiles.cmake): firmware
# of the real sizes with deterministic filler, a boot configuration whose
# initramfs line names the script-execute image, a small image, and a small
# archive of a boot partition.
if(NOT FOLDER)
  message(FATAL_ERROR "FOLDER is required")
endif()
file(MAKE_DIRECTORY ${FOLDER})

set(seed 11)
foreach(file_and_size bootcode.bin:51992 start.elf:438936 bootcode4.bin:99540 start4.elf:293564
                      scriptexecute.img:65536)
  string(REPLACE ":" ";" pair ${file_and_size})
  list(GET pair 0 name)
  list(GET pair 1 size)
  string(RANDOM LENGTH ${size} RANDOM_SEED ${seed} contents)
  math(EXPR seed "${seed} + 1")
  file(WRITE ${FOLDER}/${name} "${contents}")
endforeach()

file(WRITE ${FOLDER}/config.txt
  "# Stand-in boot configuration of the updater\n"
  "[all]\n"
  "initramfs scriptexecute.img\n")

set(stage ${FOLDER}/boot_partition.stage)
file(REMOVE_RECURSE ${stage})
file(WRITE ${stage}/config.txt "# Stand-in boot configuration\n[all]\nkernel=kernel8.img\n")
file(WRITE ${stage}/cmdline.txt "console=serial0,115200 root=/dev/mmcblk0p2 rootwait\n")
string(RANDOM LENGTH 20000 RANDOM_SEED 5 kernel)
file(WRITE ${stage}/kernel8.img "${kernel}")
file(WRITE ${stage}/overlays/README "Stand-in overlays folder\n")
file(REMOVE ${FOLDER}/boot_partition.zip)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${FOLDER}/boot_partition.zip --format=zip "--mtime=2020-01-01 00:00:00 UTC"
    config.txt cmdline.txt kernel8.img overlays/README
  WORKING_DIRECTORY ${stage}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT EXISTS ${FOLDER}/boot_partition.zip)
  message(FATAL_ERROR "could not write ${FOLDER}/boot_partition.zip")
endif()
file(REMOVE_RECURSE ${stage})
